"""The agent on a Wayland desktop (wayland_desktop.py: GNOME's compositor,
headless), and that desktop's own parts the other tests rely on: its
portal's ScreenCast and the test driver of the portal's dialog."""
import json
import os
import subprocess
import time

import pytest

from desktop import _wait_for, ffprobe, quit_tool
from wayland_desktop import PortalDialog, WaylandCounter, WaylandDesktop, missing_programs

pytestmark = pytest.mark.skipif(bool(missing_programs()),
                                reason=f"the Wayland desktop's programs are missing: {missing_programs()}")


@pytest.fixture
def portal_desktop():
    d = WaylandDesktop(x11=False, portal=True)
    try:
        yield d
    finally:
        d.close()


@pytest.fixture
def dialog(portal_desktop):
    driver = PortalDialog(portal_desktop)
    try:
        yield driver
    finally:
        driver.close()


def test_portal_grants_a_monitor_once_and_keeps_the_grant(portal_desktop, dialog):
    client = portal_desktop.start_screen_cast()
    dialog.accept()
    first = portal_desktop.screen_cast_result(client)
    assert first["response"] == 0, first
    assert [s["size"] for s in first["streams"]] == [[1920, 1080]], first
    assert first["restore_token"], first

    # The grant's token starts the next screen cast without a dialog: no
    # one answers one now.
    again = portal_desktop.screen_cast_result(portal_desktop.start_screen_cast(first["restore_token"]))
    assert again["response"] == 0, again
    assert [s["size"] for s in again["streams"]] == [[1920, 1080]], again


def test_portal_refusal_is_an_answer(portal_desktop, dialog):
    client = portal_desktop.start_screen_cast()
    dialog.refuse()
    answer = portal_desktop.screen_cast_result(client)
    assert answer == {"response": 1, "step": "Start", "streams": [], "restore_token": ""}


@pytest.mark.parametrize("still", [False, True])
def test_wayland_client_covers_the_monitor_and_counts(portal_desktop, still):
    # What the recordings of a Wayland desktop are compared with.
    counter = WaylandCounter(portal_desktop, still=still)
    assert counter.size == (1920, 1080)
    _wait_for(lambda: len(open(counter.log).readlines()) >= 30 or still, 20, "30 values painted")
    painted = counter.painted()
    assert counter.proc.returncode == 0
    if still:
        assert painted == []
        return
    values = [v for v, _, _ in painted]
    assert values == sorted(set(values)) and values[0] >= 1
    assert all(b <= f for _, b, f in painted)


# -- XWayland without a usable portal: what its X server offers is not the
# screen, and the agent says so instead of recording black.

XWAYLAND_ERROR = ("Cannot record the screen: the X server is XWayland, which does not show the Wayland desktop; "
                  "recording it needs the desktop's ScreenCast portal")
BITS, CELL = 16, 20


@pytest.fixture
def xwayland_desktop():
    d = WaylandDesktop(x11=True, portal=False)
    try:
        yield d
    finally:
        d.close()


@pytest.fixture
def user_dir(xwayland_desktop):
    """A folder the agent (the desktop's user) can write."""
    path = os.path.join(xwayland_desktop.tmp, "out")
    os.makedirs(path)
    os.chown(path, xwayland_desktop.user.pw_uid, xwayland_desktop.user.pw_gid)
    return path


def agent_on(desktop, agents, *args):
    return agents(desktop, *args, binary=desktop.reachable(os.environ["VORLET_AGENT"]))


def xwayland_monitor(desktop):
    """The display id of XWayland's one monitor (its name's atom)."""
    atom, name = desktop.run("xlsatoms", "-name", "XWAYLAND0").stdout.split()
    return int(atom)


@pytest.mark.parametrize("channel", ["command line", "interactive"])
def test_display_recording_on_xwayland_is_refused_before_ready(xwayland_desktop, agents, user_dir, channel):
    display = xwayland_monitor(xwayland_desktop)
    if channel == "command line":
        agent = agent_on(xwayland_desktop, agents, "record-screen", "-o", user_dir, "-d", str(display),
                         "-x", "0", "-y", "0", "-w", "640", "-h", "480")
    else:
        agent = agent_on(xwayland_desktop, agents, "interactive")
        assert agent.read_json() == {"type": "ready"}
        agent.send({"type": "record-screen", "outputPath": user_dir, "displayId": display, "recordKind": "video",
                    "area": {"x": 0, "y": 0, "width": 640, "height": 480}})
    assert agent.read_json(timeout=30) == {"type": "error", "error": XWAYLAND_ERROR}
    if channel == "interactive":
        agent.send("ping")  # the channel still serves
        assert agent.read_json() == {"type": "pong"}
        agent.close_stdin()
    agent.expect_no_line(0.5)
    assert agent.wait(timeout=20) == 0
    assert not os.path.exists(os.path.join(user_dir, "video.mov"))


def test_perms_check_on_xwayland_says_no_capture(xwayland_desktop):
    agent = xwayland_desktop.reachable(os.environ["VORLET_AGENT"])
    answer = json.loads(xwayland_desktop.run(agent, "perms", "check").stdout)
    assert answer["capture"] is False


def test_window_of_an_x_client_on_xwayland_is_recorded_with_system_audio(xwayland_desktop, agents, user_dir):
    # XWayland composes each X client's window itself: its pixmap holds
    # the window's real pixels, which a window recording reads. The system
    # audio comes from the desktop's PipeWire, through its PulseAudio server.
    log = os.path.join(xwayland_desktop.tmp, "counter.log")
    counter = subprocess.Popen([xwayland_desktop.reachable(os.path.join(os.environ["VORLET_TOOLS_DIR"],
                                                                        "vorlet-counter-window")),
                                "100", "100", str(CELL), log],
                               env=xwayland_desktop.env(), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               text=True, **xwayland_desktop.as_user())
    tone = None
    try:
        window = int(counter.stdout.readline())
        assert counter.stdout.readline().strip() == "ready"
        tone = xwayland_desktop.play_tone(seconds=10)
        agent = agent_on(xwayland_desktop, agents, "interactive")
        assert agent.read_json() == {"type": "ready"}
        agent.send({"type": "record-screen", "outputPath": user_dir, "displayId": 0, "targetWindow": window,
                    "recordKind": "video", "systemAudio": True, "area": {"x": 0, "y": 0, "width": 1, "height": 1}})
        assert agent.read_json(timeout=30) == {"type": "ready"}, agent.stderr
        agent.send({"type": "start"})
        assert agent.read_json(timeout=30) == {"type": "start"}
        time.sleep(4)  # an idle null sink's monitor may hold its first data back for ~2 s
        agent.send("stop")
        assert agent.read_json(timeout=60) == {"type": "finish"}
        agent.close_stdin()
        assert agent.wait(timeout=20) == 0
    finally:
        quit_tool(counter)
        if tone is not None:
            tone.kill()
            tone.wait()
    with open(log) as f:
        painted = {int(line.split()[0]) for line in f}

    movie = os.path.join(user_dir, "video.mov")
    values = counter_values(movie)
    # The counter as painted, moving: no black picture, no made-up value.
    assert len(set(values)) >= 30, values
    assert set(values) <= painted | {0}, sorted(set(values) - painted)
    assert values == sorted(values)
    volume = subprocess.run(["ffmpeg", "-v", "info", "-i", movie, "-map", "0:a", "-af", "volumedetect", "-f", "null",
                             "-"], capture_output=True, text=True).stderr
    assert float(volume.split("max_volume:")[1].split("dB")[0]) > -40


def counter_values(movie):
    """The counter's value in each frame of a recording of its window: the
    row of cells at the bottom of the picture, centred (the window manager's
    frame is as wide left and right, and as deep at the bottom)."""
    stream = ffprobe(movie)["streams"][0]
    width, height = int(stream["width"]), int(stream["height"])
    border = (width - BITS * CELL) // 2
    top = height - border - CELL
    raw = subprocess.run(["ffmpeg", "-v", "error", "-i", movie, "-vf", f"crop={BITS * CELL}:2:{border}:{top + CELL // 2}",
                          "-fps_mode", "passthrough", "-f", "rawvideo", "-pix_fmt", "gray", "-"],
                         capture_output=True, check=True).stdout
    row = BITS * CELL
    values = []
    for i in range(len(raw) // (2 * row)):  # two rows a frame: whole chroma samples
        levels = [raw[2 * i * row + bit * CELL + CELL // 2] for bit in range(BITS)]
        assert all(v < 64 or v > 192 for v in levels), (i, levels)
        values.append(sum(1 << bit for bit, v in enumerate(levels) if v > 192))
    return values
