"""The window list built from top-level X windows: order, layers, names,
owners, bounds in points and the list options."""
import json
import os
import subprocess

import pytest


@pytest.fixture
def scene(desktop):
    """Five windows, bottom to top: desktop, back, front, dock, popup."""
    desktop.xrandr_two_monitors()
    desktop.set_dpi(144)
    tool = os.path.join(os.environ["VORLET_TOOLS_DIR"], "vorlet-test-window")
    proc = subprocess.Popen(
        [tool,
         "--type", "desktop", "--geometry", "1280x800+0+0", "--class", "Desk",
         "--window", "--geometry", "150x150+30+30", "--title", "Back", "--class", "BackApp", "--pid", "111",
         "--window", "--geometry", "300x150+120+60", "--title", "Fr\u00f6nt", "--no-pid",
         "--window", "--type", "dock", "--geometry", "1280x30+0+770",
         "--window", "--override-redirect", "--geometry", "60x30+600+30"],
        env=desktop.env(), stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    ids = [int(proc.stdout.readline()) for _ in range(5)]
    yield desktop, dict(zip(["desk", "back", "front", "dock", "popup"], ids)), proc.pid
    proc.kill()
    proc.wait()


def window_list(desktop, options, relative=0):
    out = desktop.run(os.path.join(os.environ["VORLET_TOOLS_DIR"], "vorlet-platform-probe"),
                      "windows", str(options), str(relative)).stdout
    return [json.loads(line) for line in out.splitlines()]


def test_entries(scene):
    desktop, ids, pid = scene
    entries = {w["number"]: w for w in window_list(desktop, 1)}
    assert entries[ids["back"]] == {"number": ids["back"], "layer": 0, "pid": 111, "name": "Back", "owner": "BackApp",
                                    "bounds": {"x": 20.0, "y": 20.0, "width": 100.0, "height": 100.0},
                                    "onScreen": True}
    front = entries[ids["front"]]
    # No pid and no class: no owner name either.
    assert (front["name"], front["owner"], front["pid"], front["layer"]) == ("Fr\u00f6nt", None, 0, 0)
    assert front["bounds"] == {"x": 80.0, "y": 40.0, "width": 200.0, "height": 100.0}
    # No class but a pid: the process's name.
    dock = entries[ids["dock"]]
    assert (dock["owner"], dock["pid"], dock["name"]) == ("vorlet-test-win", pid, None)
    assert dock["layer"] != 0 and entries[ids["popup"]]["layer"] != 0 and entries[ids["desk"]]["layer"] != 0


@pytest.mark.parametrize("options,relative,expected", [
    (1, None, ["popup", "dock", "front", "back", "desk"]),
    (17, None, ["popup", "dock", "front", "back"]),
    (4, "front", ["back", "desk"]),
    (12, "front", ["front", "back", "desk"]),
    (2, "front", ["popup", "dock"]),
    (8, "back", ["back"]),
    (20, "dock", ["front", "back"]),
])
def test_options(scene, options, relative, expected):
    desktop, ids, _ = scene
    got = [w["number"] for w in window_list(desktop, options, ids[relative] if relative else 0)]
    assert got == [ids[name] for name in expected]


def test_a_relative_window_that_does_not_exist_gives_an_empty_list(scene):
    desktop, _, _ = scene
    assert window_list(desktop, 4, 12345) == []


@pytest.mark.parametrize("case", ["other-desktop", "hidden"])
def test_windows_that_are_mapped_but_not_on_screen(scene, case):
    desktop, ids, _ = scene
    if case == "other-desktop":
        desktop.run("xprop", "-root", "-f", "_NET_CURRENT_DESKTOP", "32c", "-set", "_NET_CURRENT_DESKTOP", "0")
        desktop.run("xprop", "-id", str(ids["back"]), "-f", "_NET_WM_DESKTOP", "32c", "-set", "_NET_WM_DESKTOP", "1")
        desktop.run("xprop", "-id", str(ids["front"]), "-f", "_NET_WM_DESKTOP", "32c", "-set", "_NET_WM_DESKTOP",
                    "4294967295")
    else:
        # Minimised, but kept mapped by its window manager.
        desktop.run("xprop", "-id", str(ids["back"]), "-f", "_NET_WM_STATE", "32a", "-set", "_NET_WM_STATE",
                    "_NET_WM_STATE_HIDDEN")
        desktop.run("xprop", "-id", str(ids["front"]), "-f", "_NET_WM_STATE", "32a", "-set", "_NET_WM_STATE",
                    "_NET_WM_STATE_ABOVE")
    on_screen = [w["number"] for w in window_list(desktop, 17)]
    assert ids["back"] not in on_screen and ids["front"] in on_screen
    everything = {w["number"]: w["onScreen"] for w in window_list(desktop, 0)}
    assert everything[ids["back"]] is False


@pytest.mark.parametrize("frames", ["plain", "override-redirect"])
def test_clients_inside_the_frames_of_a_manager_without_a_stacking_list(desktop, frames):
    tools = os.environ["VORLET_TOOLS_DIR"]
    args = [os.path.join(tools, "vorlet-frame-wm")] + (["--override-redirect-frames"] if frames != "plain" else [])
    wm = subprocess.Popen(args, env=desktop.env(), stdout=subprocess.PIPE, text=True)
    clients = None
    try:
        assert wm.stdout.readline() == "ready\n"
        clients = subprocess.Popen(
            [os.path.join(tools, "vorlet-test-window"),
             "--geometry", "100x80+200+150", "--title", "Under", "--class", "UnderApp", "--pid", "221",
             "--window", "--geometry", "120x60+250+170", "--title", "Over", "--class", "OverApp", "--pid", "222"],
            env=desktop.env(), stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        under, over = (int(clients.stdout.readline()) for _ in range(2))
        listed = [w for w in window_list(desktop, 17) if w["layer"] == 0]
        # Each frame is 20 px of title bar above its client with a 2 px border around.
        assert listed == [
            {"number": over, "layer": 0, "pid": 222, "name": "Over", "owner": "OverApp",
             "bounds": {"x": 250.0, "y": 150.0, "width": 124.0, "height": 84.0}, "onScreen": True},
            {"number": under, "layer": 0, "pid": 221, "name": "Under", "owner": "UnderApp",
             "bounds": {"x": 200.0, "y": 130.0, "width": 104.0, "height": 104.0}, "onScreen": True},
        ]
    finally:
        for proc in (clients, wm):
            if proc is not None:
                proc.kill()
                proc.wait()
