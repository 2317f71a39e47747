"""select-screen and select-window against a real X server with two monitors
at scale 1.5 (Xft.dpi 144), driven by XTest pointer motion.

A selection installs its pointer monitor before it prints its launch line,
so a test may move at once after that line. Moves from xdotool make the
server flush its output (xdotool's own requests have replies); the `quiet`
sender makes none, as a user's mouse makes none, so on a bare server only
the agent itself can get what it records out of the server's buffer."""
import json
import os
import subprocess
import time

import pytest

from desktop import set_root_window_list
from test_faults import Parent
from xtest import XTest

SCALE = 1.5


def start_selection(agents, desktop, *args):
    return agents(desktop, *args)


class Pointer:
    """Moves the pointer as a mouse does: next to the target with XTest
    absolute motion, then onto it with XTest relative motion (the one that
    also makes raw XInput events)."""

    def __init__(self, desktop):
        self.desktop = desktop

    def move_to(self, x, y):
        # Jump next to the target, then step onto it.
        step = 1 if x > 0 else -1
        self.desktop.run("xdotool", "mousemove", str(x - step), str(y))
        self.desktop.run("xdotool", "mousemove_relative", "--", str(step), "0")

    def button(self, action, button):
        self.desktop.run("xdotool", action, str(button))


@pytest.fixture(params=["bare", "openbox+picom"])
def screen(request, desktop):
    """Two monitors at scale 1.5, on a bare X server and on a desktop with a
    reparenting window manager and a compositing manager."""
    desktop.wm = request.param != "bare"
    if desktop.wm:
        desktop.start_wm("openbox")
        desktop.start_compositor("picom")
    desktop.xrandr_two_monitors()
    desktop.set_dpi(144)
    return desktop


@pytest.fixture
def quiet(screen):
    """XTest input that asks nothing of the server and so flushes nothing."""
    sender = XTest(screen.display)
    yield sender
    sender.close()


@pytest.fixture
def windows(screen):
    """Starts vorlet-test-window processes; all are stopped at the end."""
    started = []

    def open_windows(*args):
        proc = subprocess.Popen([os.path.join(os.environ["VORLET_TOOLS_DIR"], "vorlet-test-window"), *args],
                                env=screen.env(), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)
        started.append(proc)
        count = 1 + args.count("--window")
        return proc, [int(proc.stdout.readline()) for _ in range(count)]
    yield open_windows
    for proc in started:
        proc.kill()
        proc.wait()


def frame_bounds(desktop, xid):
    """The bounds select-window reports for a window, in points: those of
    the root's child that holds it (a window manager's frame, or the window
    itself), border included."""
    def info(window, *args):
        return desktop.run("xwininfo", "-id", str(window), *args).stdout
    window = xid
    while True:
        tree = info(window, "-tree")
        root = int(tree.split("Root window id: ")[1].split()[0], 16)
        parent = int(tree.split("Parent window id: ")[1].split()[0], 16)
        if parent == root:
            break
        window = parent
    text = info(window)

    def field(name):
        return int(text.split(name + ":")[1].split()[0])
    border = field("Border width")
    x, y = field("Absolute upper-left X") - border, field("Absolute upper-left Y") - border
    return {"x": x / SCALE, "y": y / SCALE, "width": (field("Width") + 2 * border) / SCALE,
            "height": (field("Height") + 2 * border) / SCALE}


def change_desktop(screen):
    """A change of the current desktop that leaves the windows on screen: a
    window manager switches away and back; without one the property is set."""
    if screen.wm:
        screen.run("xdotool", "set_desktop", "1")
        screen.run("xdotool", "set_desktop", "0")
    else:
        screen.run("xprop", "-root", "-f", "_NET_CURRENT_DESKTOP", "32c", "-set", "_NET_CURRENT_DESKTOP", "1")


def atom(desktop, name):
    out = desktop.run("xlsatoms", "-name", name).stdout.split()
    return int(out[0])


def test_select_screen_follows_the_pointer_across_monitors(screen, agents):
    left, right = atom(screen, "LEFT"), atom(screen, "RIGHT")
    pointer = Pointer(screen)
    pointer.move_to(100, 300)
    agent = start_selection(agents, screen, "select-screen")
    # Launch reports the display under the pointer.
    assert agent.read_line() == '{"id": %d}' % left
    pointer.move_to(300, 400)
    agent.expect_no_line(0.5)

    # Pixel 640 is the first column of RIGHT: LEFT's right edge belongs to it.
    pointer.move_to(640, 400)
    assert agent.read_line() == '{"id": %d}' % right
    pointer.move_to(900, 100)
    agent.expect_no_line(0.5)
    pointer.move_to(639, 400)
    assert agent.read_line() == '{"id": %d}' % left
    pointer.move_to(640, 400)
    assert agent.read_line() == '{"id": %d}' % right

    # The top row lies on the monitors' top edge, outside both: the selection stays.
    pointer.move_to(100, 0)
    agent.expect_no_line(0.5)
    pointer.move_to(100, 10)
    assert agent.read_line() == '{"id": %d}' % left

    # A drag is not a mouse move.
    pointer.button("mousedown", 1)
    pointer.move_to(900, 300)
    agent.expect_no_line(0.5)
    pointer.button("mouseup", 1)
    pointer.move_to(901, 300)
    assert agent.read_line() == '{"id": %d}' % right
    assert agent.proc.poll() is None


def test_select_screen_follows_absolute_motion(screen, agents):
    # XTest absolute motion, as remote desktops, tablets and automation move the pointer.
    left, right = atom(screen, "LEFT"), atom(screen, "RIGHT")
    screen.run("xdotool", "mousemove", "100", "300")
    agent = start_selection(agents, screen, "select-screen")
    assert agent.read_line() == '{"id": %d}' % left
    for x, expected in ((1000, right), (639, left), (640, right), (5, left)):
        screen.run("xdotool", "mousemove", str(x), "500")
        assert agent.read_line() == '{"id": %d}' % expected


@pytest.mark.parametrize("motion", ["absolute", "relative"])
def test_select_screen_reports_each_crossing_of_a_quiet_pointer(screen, agents, quiet, motion):
    """Every crossing is reported, and in order, when nothing but the pointer
    moves: the server sends what it records only when it flushes some
    client's output, and the sender here makes none."""
    left, right = atom(screen, "LEFT"), atom(screen, "RIGHT")
    quiet.move(100, 300)
    quiet.sync()
    agent = start_selection(agents, screen, "select-screen")
    assert agent.read_line() == '{"id": %d}' % left
    x = 100
    for crossing in range(10):
        target = 700 if crossing % 2 == 0 else 600
        if motion == "absolute":
            quiet.move(target, 300 + crossing)
        else:
            quiet.move_by(target - x, 1)
        x = target
        # Generous: only that it is reported at all, not how fast.
        assert agent.read_line(5) == '{"id": %d}' % (right if target >= 640 else left), crossing


def test_select_screen_reports_a_move_made_at_once_after_the_launch_line(screen, agents, quiet):
    """The launch line comes once the pointer is followed: a move at once
    after it is never lost (ten starts)."""
    left, right = atom(screen, "LEFT"), atom(screen, "RIGHT")
    results = []
    for start in range(10):
        quiet.move(100, 300)
        quiet.sync()
        agent = start_selection(agents, screen, "select-screen")
        first = agent.read_line()
        quiet.move(1000, 500)
        try:
            second = agent.read_line(5)
        except AssertionError as e:
            second = str(e).split(";")[0]
        results.append((start, first, second))
        agent.kill()
    expected = [(start, '{"id": %d}' % left, '{"id": %d}' % right) for start in range(10)]
    assert results == expected


def test_select_screen_a_drag_begun_before_launch_is_not_a_move(screen, agents):
    left = atom(screen, "LEFT")
    pointer = Pointer(screen)
    pointer.move_to(100, 300)
    pointer.button("mousedown", 1)
    agent = start_selection(agents, screen, "select-screen")
    assert agent.read_line() == '{"id": %d}' % left
    pointer.move_to(900, 300)
    agent.expect_no_line(0.5)
    pointer.button("mouseup", 1)


def test_select_screen_moving_inside_one_display_prints_one_line(screen, agents):
    pointer = Pointer(screen)
    pointer.move_to(700, 200)
    agent = start_selection(agents, screen, "select-screen")
    assert agent.read_line() == '{"id": %d}' % atom(screen, "RIGHT")
    for x in (710, 800, 1000, 1279):
        pointer.move_to(x, 500)
    agent.expect_no_line(0.5)


def first_window_line(agent, pointer, x, y):
    """Moves onto (x, y) until the agent answers: with no window under the
    pointer at launch there is no launch line, so nothing shows when the
    launch is done and the pointer followed."""
    for attempt in range(40):
        pointer.move_to(x + attempt % 2, y)
        try:
            return window_line_within(agent, 0.5)
        except AssertionError as e:
            if "no line" not in str(e):
                raise
    raise AssertionError("the agent never answered a mouse move; stderr: " + agent.stderr)


def window_line_within(agent, timeout):
    line = agent.read_line(timeout)
    assert ": " not in line and ", " not in line  # compact
    return json.loads(line)


def window_line(agent):
    line = agent.read_line()
    assert ": " not in line and ", " not in line  # compact
    return json.loads(line)


def test_select_window_reports_front_window_and_null_once(screen, agents, windows):
    pointer = Pointer(screen)
    pointer.move_to(1200, 700)  # the bare desktop
    proc, (back, front) = windows(
        "--geometry", "150x150+30+30", "--title", "Back", "--class", "BackApp", "--pid", "111",
        "--window", "--geometry", "150x150+120+120", "--title", "Front/ü", "--class", "FrontApp", "--pid", "222")
    agent = start_selection(agents, screen, "select-window")
    agent.expect_no_line(1)  # nothing under the pointer at launch

    assert first_window_line(agent, pointer, 60, 60) == {"name": "Back", "number": back, "owner": "BackApp", "pid": 111,
                                  "bounds": frame_bounds(screen, back)}
    if not screen.wm:
        assert frame_bounds(screen, back) == {"x": 20, "y": 20, "width": 100, "height": 100}
    pointer.move_to(150, 150)  # both overlap here; Front is in front
    got = window_line(agent)
    assert got["number"] == front and got["name"] == "Front/ü" and got["owner"] == "FrontApp" and got["pid"] == 222
    assert got["bounds"] == frame_bounds(screen, front)
    if not screen.wm:
        assert got["bounds"] == {"x": 80, "y": 80, "width": 100, "height": 100}
    pointer.move_to(160, 160)
    agent.expect_no_line(0.5)

    # Back to Back directly: no null in between.
    pointer.move_to(40, 40)
    assert window_line(agent)["number"] == back
    # Back's right edge (bare: pixel 180 = 120 points = X + Width) is inside.
    bounds = frame_bounds(screen, back)
    edge = round((bounds["x"] + bounds["width"]) * SCALE)
    assert screen.wm or edge == 180
    pointer.move_to(edge, 60)
    agent.expect_no_line(0.5)
    pointer.move_to(edge + 1, 60)
    assert agent.read_line() == "null"
    pointer.move_to(600, 700)
    pointer.move_to(1000, 100)
    agent.expect_no_line(0.5)
    pointer.move_to(250, 250)
    assert window_line(agent)["number"] == front


def test_select_window_passes_over_the_ignored_process(screen, agents, windows):
    pointer = Pointer(screen)
    _, (behind, ignored) = windows(
        "--geometry", "200x200+300+300", "--title", "Behind", "--pid", "333",
        "--window", "--geometry", "200x200+350+350", "--title", "Ignored", "--pid", "444")
    # Both windows are under the pointer at launch; the ignored one is in front.
    pointer.move_to(400, 400)
    agent = start_selection(agents, screen, "select-window", "--ignore-pid", "444")
    assert window_line(agent)["number"] == behind
    pointer.move_to(520, 520)  # only the ignored window is here
    assert agent.read_line() == "null"
    pointer.move_to(410, 410)
    assert window_line(agent)["number"] == behind

    # A pid without windows changes nothing.
    other = start_selection(agents, screen, "select-window", "--ignore-pid", "999999")
    assert window_line(other)["number"] == ignored
    pointer.move_to(320, 320)
    assert window_line(other)["number"] == behind


def test_select_window_sees_new_windows_only_after_a_desktop_change(screen, agents, windows):
    pointer = Pointer(screen)
    _, (first,) = windows("--geometry", "100x100+30+30", "--title", "First")
    pointer.move_to(60, 60)
    agent = start_selection(agents, screen, "select-window")
    # The launch line comes after the snapshot: the next window is surely new.
    assert window_line(agent)["number"] == first
    _, (late,) = windows("--geometry", "100x100+600+300", "--no-pid")
    pointer.move_to(650, 350)
    assert agent.read_line() == "null"  # the late window is not in the snapshot yet
    agent.expect_no_line(0.5)

    change_desktop(screen)
    agent.expect_no_line(0.5)  # a refresh prints nothing by itself
    pointer.move_to(651, 350)
    # A window without name and class whose pid is unknown: empty texts.
    assert window_line(agent) == {"name": "", "number": late, "owner": "", "pid": 0,
                                  "bounds": frame_bounds(screen, late)}
    if not screen.wm:
        assert frame_bounds(screen, late) == {"x": 400, "y": 200, "width": 66.66666666666667,
                                              "height": 66.66666666666667}


def test_select_window_skips_docks_and_override_redirect_windows(screen, agents, windows):
    pointer = Pointer(screen)
    pointer.move_to(1200, 700)
    _, (normal, _dock, _popup) = windows(
        "--geometry", "300x300+30+30", "--title", "Normal",
        "--window", "--geometry", "100x100+40+40", "--type", "dock",
        "--window", "--geometry", "100x100+200+200", "--override-redirect")
    agent = start_selection(agents, screen, "select-window")
    assert first_window_line(agent, pointer, 60, 60)["number"] == normal
    pointer.move_to(250, 250)
    agent.expect_no_line(0.5)


def stacking_list(desktop):
    out = desktop.run("xprop", "-root", "_NET_CLIENT_LIST_STACKING").stdout
    return [int(w, 16) for w in out.split("#", 1)[1].replace(",", " ").split()] if "#" in out else []


def test_select_window_follows_the_servers_stacking_not_a_stale_client_list(screen, agents, windows):
    """A window manager may leave _NET_CLIENT_LIST_STACKING as it was after a
    click raised a window (icewm and fluxbox do): the list here says Front
    is on top, while the server has Back raised above it."""
    pointer = Pointer(screen)
    pointer.move_to(1200, 700)
    _, (back, front) = windows("--geometry", "150x150+30+30", "--title", "Back",
                               "--window", "--geometry", "150x150+120+120", "--title", "Front")
    if screen.wm:
        # The manager raises Back's frame and lists it on top; then the list
        # is made stale.
        deadline = time.monotonic() + 20
        while stacking_list(screen)[-1:] != [back]:
            assert time.monotonic() < deadline, stacking_list(screen)
            screen.run("xdotool", "windowactivate", str(back), check=False)
            time.sleep(0.1)
    else:
        screen.run("xdotool", "windowraise", str(back))
    set_root_window_list(screen, "_NET_CLIENT_LIST_STACKING", [back, front])  # bottom to top
    agent = start_selection(agents, screen, "select-window")
    assert first_window_line(agent, pointer, 150, 150)["number"] == back  # both overlap here
    pointer.move_to(250, 250)  # only Front is here
    assert window_line(agent)["number"] == front


@pytest.mark.parametrize("command", ["select-screen", "select-window"])
@pytest.mark.parametrize("move", ["within the item", "onto another item"])
def test_selection_ends_when_nobody_reads_its_output(screen, windows, command, move):
    """A parent that died (or closed its end) leaves no selection running:
    the next pointer move ends it, with exit code 0."""
    pointer = Pointer(screen)
    windows("--geometry", "300x300+30+30", "--title", "One",
            "--window", "--geometry", "300x300+700+300", "--title", "Two")
    pointer.move_to(100, 100)
    # The test holds the pipe itself: a reader thread would keep it open.
    parent = Parent(screen, [command])
    try:
        parent.read_json(timeout=20)  # the item under the pointer at launch
        pointer.move_to(800, 400)  # onto the other item
        parent.read_json(timeout=20)
        parent.close_stdout()
        if move == "within the item":
            screen.run("xdotool", "mousemove_relative", "--", "5", "5")
        else:
            pointer.move_to(100, 100)
        assert parent.proc.wait(timeout=2) == 0
        assert parent.stderr() == ""
    finally:
        parent.kill()


@pytest.mark.parametrize("display", [None, ":99999"], ids=["unset", "unreachable"])
@pytest.mark.parametrize("command", [["select-screen"], ["select-window"], ["select-window", "--ignore-pid", "5"]])
def test_selection_without_a_display_prints_nothing_and_keeps_running(desktop, agent_bin, command, display):
    env = desktop.env()
    if display is None:
        del env["DISPLAY"]
    else:
        env["DISPLAY"] = display
    proc = subprocess.Popen([agent_bin, *command], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    try:
        with pytest.raises(subprocess.TimeoutExpired):
            proc.wait(timeout=3)
    finally:
        proc.terminate()
        out, err = proc.communicate(timeout=10)
    assert (out, err) == ("", "")


def test_select_window_under_mutter_reports_the_visible_window(desktop, agents):
    """mutter's frames reach 10 pixels past what they paint (invisible resize
    borders): the bounds are the window the user sees, the client and the
    decorations _NET_FRAME_EXTENTS names."""
    desktop.start_wm("mutter")
    proc = subprocess.Popen([os.path.join(os.environ["VORLET_TOOLS_DIR"], "vorlet-test-window"),
                             "--geometry", "300x200+300+200", "--title", "Target", "--class", "TargetApp"],
                            env=desktop.env(), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    try:
        xid = int(proc.stdout.readline())
        extents = None
        for _ in range(100):  # managed and decorated
            out = desktop.run("xprop", "-id", str(xid), "_NET_FRAME_EXTENTS").stdout
            if "=" in out:
                extents = [int(v) for v in out.split("=")[1].split(",")]
                break
            time.sleep(0.1)
        assert extents, "mutter did not decorate the window"
        left, right, top, bottom = extents
        client = desktop.run("xwininfo", "-id", str(xid)).stdout
        field = lambda text, name: int(text.split(name + ":")[1].split()[0])
        cx, cy = field(client, "Absolute upper-left X"), field(client, "Absolute upper-left Y")
        visible = {"x": cx - left, "y": cy - top, "width": field(client, "Width") + left + right,
                   "height": field(client, "Height") + top + bottom}
        outer = frame_bounds(desktop, xid)
        # The frame itself is larger than what it shows.
        assert outer["width"] * SCALE > visible["width"] and outer["height"] * SCALE > visible["height"], (outer, visible)

        pointer = Pointer(desktop)
        pointer.move_to(20, 20)
        agent = start_selection(agents, desktop, "select-window")
        got = first_window_line(agent, pointer, cx + 50, cy + 50)
        assert got["number"] == xid and got["bounds"] == visible, (got, visible)
        # A point on the invisible border is on no window.
        pointer.move_to(visible["x"] - 4, cy + 50)
        assert agent.read_line() == "null"
    finally:
        proc.kill()
        proc.wait()
