"""The test desktop itself: a private X server and sound server."""


def test_private_x_and_pulse_servers(desktop):
    info = desktop.run("xdpyinfo").stdout
    assert "RANDR" in info and "Composite" in info and "XInputExtension" in info
    sinks = desktop.pactl("list", "short", "sinks")
    assert "vorlet_null" in sinks


def test_two_monitors_and_scale(desktop):
    desktop.xrandr_two_monitors()
    desktop.set_dpi(144)
    monitors = desktop.run("xrandr", "--listmonitors").stdout
    assert "LEFT" in monitors and "RIGHT" in monitors
    assert "144" in desktop.run("xrdb", "-query").stdout
