"""The global input monitor under a private X server: XTest input arrives with
the right kind, position in screen coordinates (points, origin bottom-left of
the main display) and a CLOCK_MONOTONIC timestamp."""
import json
import os
import queue
import subprocess
import threading
import time

import pytest

from xtest import XTest

MOUSE_MOVED, LEFT_DOWN, LEFT_UP, RIGHT_DOWN, RIGHT_UP = 5, 1, 2, 3, 4
LEFT_DRAG, RIGHT_DRAG, OTHER_DRAG = 6, 7, 27
KEY_DOWN, KEY_UP, SCROLL, OTHER_DOWN, OTHER_UP = 10, 11, 22, 25, 26
ACTIVITY_MASK = 0xE400CFE


class Probe:
    def __init__(self, desktop, mask):
        self.proc = subprocess.Popen(
            [os.path.join(os.environ["VORLET_TOOLS_DIR"], "vorlet-platform-probe"), "input", hex(mask)],
            env=desktop.env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.lines = queue.Queue()
        threading.Thread(target=self._pump, daemon=True).start()
        assert self.lines.get(timeout=10) == "ready"

    def _pump(self):
        for line in self.proc.stdout:
            self.lines.put(line.strip())

    def events(self, count=0, settle=0.4):
        """The events so far: waits (up to 20 s) for `count` of them, then
        `settle` seconds more for any that should not come."""
        out = []
        deadline = time.monotonic() + 20
        while len(out) < count and time.monotonic() < deadline:
            try:
                out.append(json.loads(self.lines.get(timeout=0.1)))
            except queue.Empty:
                pass
        time.sleep(settle)
        while True:
            try:
                out.append(json.loads(self.lines.get_nowait()))
            except queue.Empty:
                return out

    def stop(self):
        self.proc.kill()
        self.proc.wait()


@pytest.fixture(params=["bare", "openbox+picom"])
def probes(request, desktop):
    """Probes of the input monitor on a bare X server, and on a desktop with a
    reparenting window manager and a compositing manager."""
    if request.param != "bare":
        desktop.start_wm("openbox")
        desktop.start_compositor("picom")
    desktop.xrandr_two_monitors()
    desktop.set_dpi(144)
    started = []

    def start(mask=ACTIVITY_MASK):
        p = Probe(desktop, mask)
        started.append(p)
        return p
    yield start
    for p in started:
        p.stop()


@pytest.fixture
def quiet(desktop):
    """XTest input that asks nothing of the server and so flushes nothing."""
    sender = XTest(desktop.display)
    yield sender
    sender.close()


@pytest.mark.parametrize("send, expected", ids=["relative-motion", "absolute-motion", "click", "key"], argvalues=[
    (lambda quiet, i: quiet.move_by(5, 5), [MOUSE_MOVED]),
    (lambda quiet, i: quiet.move(700 + 10 * i, 300), [MOUSE_MOVED]),
    (lambda quiet, i: quiet.click(1), [LEFT_DOWN, LEFT_UP]),
    (lambda quiet, i: quiet.key("a"), [KEY_DOWN, KEY_UP]),
])
def test_input_is_delivered_when_nothing_else_happens(desktop, probes, quiet, send, expected):
    """The server sends what RECORD takes in only when it flushes some
    client's output; here nothing but the input itself makes any."""
    quiet.move(100, 100)
    quiet.sync()
    probe = probes()
    for i in range(3):
        send(quiet, i)
    assert [e["type"] for e in probe.events(3 * len(expected))] == 3 * expected


def xdotool(desktop, *args):
    desktop.run("xdotool", *args)


def test_pointer_motion_position_delta_and_time(desktop, probes):
    xdotool(desktop, "mousemove", "300", "200")  # a warp: no event
    probe = probes()
    before = time.monotonic()
    xdotool(desktop, "mousemove_relative", "--", "30", "-15")
    after = time.monotonic()
    (event,) = probe.events(1)
    assert event["type"] == MOUSE_MOVED
    # Pixel (330, 185) on an 800-pixel-high main display at scale 1.5.
    assert event["x"] == pytest.approx(330 / 1.5)
    assert event["y"] == pytest.approx((800 - 185) / 1.5)
    assert (event["deltaX"], event["deltaY"]) == (pytest.approx(20), pytest.approx(-10))
    assert before - 0.002 <= event["timestamp"] <= after + 0.002
    assert 0 <= event["delivered"] - event["timestamp"] < 0.05


@pytest.mark.parametrize("button,down,up", [(1, LEFT_DOWN, LEFT_UP), (3, RIGHT_DOWN, RIGHT_UP),
                                            (2, OTHER_DOWN, OTHER_UP), (8, OTHER_DOWN, OTHER_UP)])
def test_buttons(desktop, probes, button, down, up):
    xdotool(desktop, "mousemove", "900", "600")
    probe = probes()
    xdotool(desktop, "click", str(button))
    events = probe.events(2)
    assert [e["type"] for e in events] == [down, up]
    for e in events:
        assert (e["x"], e["y"]) == (pytest.approx(600), pytest.approx(200 / 1.5))


def test_wheel_buttons_are_scroll_events_without_phase(desktop, probes):
    probe = probes()
    for button in (4, 5, 6, 7):
        xdotool(desktop, "click", str(button))
    events = probe.events(4)
    assert [e["type"] for e in events] == [SCROLL] * 4
    assert all(e["phase"] == 0 for e in events)


@pytest.mark.parametrize("pressed", ["after-start", "before-start"])
@pytest.mark.parametrize("button,drag", [(1, LEFT_DRAG), (3, RIGHT_DRAG), (2, OTHER_DRAG)])
def test_motion_with_a_button_held_is_a_drag(desktop, probes, button, drag, pressed):
    xdotool(desktop, "mousemove", "100", "100")
    if pressed == "before-start":
        # The monitor learns of the held button from the pointer's state.
        xdotool(desktop, "mousedown", str(button))
        probe = probes()
        xdotool(desktop, "mousemove_relative", "10", "0", "mouseup", str(button))
        count = 3
    else:
        probe = probes()
        xdotool(desktop, "mousedown", str(button), "mousemove_relative", "10", "0", "mouseup", str(button))
        count = 4
    xdotool(desktop, "mousemove_relative", "10", "0")
    types = [e["type"] for e in probe.events(count)]
    assert types[0] != MOUSE_MOVED and drag in types
    assert types[-1] == MOUSE_MOVED  # released: a plain move again


def burst(steps):
    return [arg for _ in range(steps) for arg in ("mousemove_relative", "3", "1")]


# Chains sent in one go, so the monitor reads them in a burst; each event is
# expected where it happened (root pixels).
@pytest.mark.parametrize("start,chain,expected", ids=["press-drag-release", "long-drag", "clamped-at-the-edge",
                                                     "after-a-warp", "absolute-motion"],
                         argvalues=[
    ((300, 200), ["mousemove_relative", "1", "1", "mousedown", "1", "mousemove_relative", "100", "0", "mouseup", "1"],
     [(MOUSE_MOVED, 301, 201), (LEFT_DOWN, 301, 201), (LEFT_DRAG, 401, 201), (LEFT_UP, 401, 201)]),
    ((200, 300), ["mousedown", "3"] + burst(60) + ["mouseup", "3"],
     [(RIGHT_DOWN, 200, 300)] + [(RIGHT_DRAG, 200 + 3 * k, 300 + k) for k in range(1, 61)] +
     [(RIGHT_UP, 380, 360)]),
    ((20, 300), ["mousemove_relative", "--", "-50", "0", "click", "1", "mousemove_relative", "5", "0"],
     [(MOUSE_MOVED, 0, 300), (LEFT_DOWN, 0, 300), (LEFT_UP, 0, 300), (MOUSE_MOVED, 5, 300)]),
    # XTest absolute motion (xdotool mousemove; remote desktops, automation) makes
    # no raw motion, yet it is a move, and what follows it happens at its end.
    ((300, 200), ["mousemove", "900", "500", "mousemove_relative", "10", "0", "click", "1"],
     [(MOUSE_MOVED, 900, 500), (MOUSE_MOVED, 910, 500), (LEFT_DOWN, 910, 500), (LEFT_UP, 910, 500)]),
    ((300, 200), ["mousemove", "900", "500", "click", "1", "mousemove", "100", "700", "click", "3",
                  "mousemove", "1250", "20", "mousedown", "1", "mousemove", "40", "780", "mouseup", "1"],
     [(MOUSE_MOVED, 900, 500), (LEFT_DOWN, 900, 500), (LEFT_UP, 900, 500),
      (MOUSE_MOVED, 100, 700), (RIGHT_DOWN, 100, 700), (RIGHT_UP, 100, 700),
      (MOUSE_MOVED, 1250, 20), (LEFT_DOWN, 1250, 20), (LEFT_DRAG, 40, 780), (LEFT_UP, 40, 780)]),
])
def test_events_in_a_burst_are_placed_where_they_happened(desktop, probes, start, chain, expected):
    xdotool(desktop, "mousemove", *map(str, start))
    probe = probes()
    xdotool(desktop, *chain)
    events = probe.events(len(expected))
    assert [e["type"] for e in events] == [kind for kind, _, _ in expected]
    for event, (_, px, py) in zip(events, expected):
        # Points at scale 1.5 on an 800-pixel-high main display, within one point.
        assert abs(event["x"] - px / 1.5) <= 1 and abs(event["y"] - (800 - py) / 1.5) <= 1, (event, px, py)


def test_absolute_motion_has_the_jump_as_delta(desktop, probes):
    xdotool(desktop, "mousemove", "300", "200")
    probe = probes()
    xdotool(desktop, "mousemove", "1200", "50")
    (event,) = probe.events(1)
    assert event["type"] == MOUSE_MOVED
    assert (event["x"], event["y"]) == (pytest.approx(1200 / 1.5), pytest.approx(750 / 1.5))
    assert (event["deltaX"], event["deltaY"]) == (pytest.approx(900 / 1.5), pytest.approx(-150 / 1.5))


def test_keys_but_not_modifiers_alone(desktop, probes):
    probe = probes()
    for key in ("shift", "ctrl", "alt", "super", "Caps_Lock", "Caps_Lock", "Num_Lock", "Num_Lock"):
        xdotool(desktop, "key", key)
    assert probe.events() == []
    xdotool(desktop, "key", "a")
    xdotool(desktop, "key", "shift+b")
    assert [e["type"] for e in probe.events(4)] == [KEY_DOWN, KEY_UP, KEY_DOWN, KEY_UP]


def test_a_held_key_gives_a_key_down_for_each_repeat_the_server_makes(desktop, probes):
    probe = probes()
    xdotool(desktop, "keydown", "a")
    time.sleep(1.5)  # past the server's repeat delay (660 ms by default)
    xdotool(desktop, "keyup", "a")
    types = [e["type"] for e in probe.events(3)]
    assert types[-1] == KEY_UP and types.count(KEY_UP) == 1
    assert types.count(KEY_DOWN) >= 3 and set(types[:-1]) == {KEY_DOWN}


def test_caps_lock_state(desktop, probes):
    probe = probes()
    xdotool(desktop, "click", "1")
    xdotool(desktop, "key", "Caps_Lock")
    xdotool(desktop, "click", "1")
    xdotool(desktop, "key", "Caps_Lock")
    xdotool(desktop, "click", "1")
    caps = [e["caps"] for e in probe.events(6) if e["type"] == LEFT_DOWN]
    assert caps == [False, True, False]


def test_each_monitor_gets_only_its_kinds(desktop, probes):
    moves = probes(0x20)
    keys = probes(0xC00)
    xdotool(desktop, "mousemove_relative", "5", "5")
    xdotool(desktop, "click", "1")
    xdotool(desktop, "key", "x")
    assert [e["type"] for e in keys.events(2)] == [KEY_DOWN, KEY_UP]
    assert [e["type"] for e in moves.events(1)] == [MOUSE_MOVED]


def test_timestamps_follow_the_monotonic_clock(desktop, probes):
    probe = probes()
    for _ in range(40):
        xdotool(desktop, "mousemove_relative", "1", "0")
    events = probe.events(40)
    assert len(events) == 40
    stamps = [e["timestamp"] for e in events]
    assert stamps == sorted(stamps)
    lags = sorted(e["delivered"] - e["timestamp"] for e in events)
    # The server's time is whole milliseconds of the same clock.
    assert lags[0] >= -0.0011
    print("delivery lag ms: min %.2f median %.2f max %.2f" %
          (lags[0] * 1e3, lags[len(lags) // 2] * 1e3, lags[-1] * 1e3))


# Far-apart points on the 1280x800 root, in the order they are visited.
FAR_POINTS = [(350, 540), (1270, 10), (5, 790), (1000, 400), (20, 20), (640, 790), (1279, 799), (0, 0),
              (700, 100), (90, 600), (1200, 700), (400, 30), (860, 770), (30, 400), (1100, 60), (500, 500),
              (1250, 420), (200, 760), (960, 220), (60, 90)]


@pytest.mark.parametrize("desk", ["bare", "openbox+picom"])
def test_absolute_motion_clicks_are_logged_and_shot_where_they_happened(desktop, agents, tmp_path, desk):
    from desktop import x_atom
    if desk != "bare":
        desktop.start_wm("openbox")
        desktop.start_compositor("picom")
    desktop.xrandr_two_monitors()
    desktop.set_dpi(144)
    out = tmp_path / "rec"
    out.mkdir()
    xdotool(desktop, "mousemove", "1700", "80")  # clamped to the root's corner
    agent = agents(desktop, "interactive")
    assert agent.read_json(timeout=20) == {"type": "ready"}
    agent.send({"type": "record-screen", "outputPath": str(out), "displayId": x_atom(desktop, "LEFT"),
                "recordKind": "interactive", "area": {"x": 0, "y": 0, "width": 320, "height": 240}})
    assert agent.read_json(timeout=30) == {"type": "ready"}
    agent.send("start")
    assert agent.read_json(timeout=30) == {"type": "start"}

    def points(px, py):  # root pixels to screen points at scale 1.5, main display 800 pixels high
        return px / 1.5, (800 - py) / 1.5

    for px, py in FAR_POINTS:
        xdotool(desktop, "mousemove", str(px), str(py), "click", "1")
        shot = agent.read_json(timeout=20)
        assert shot["type"] == "screenshot"
        # The message carries whole points, cut toward zero.
        assert (shot["x"], shot["y"]) == tuple(int(v) for v in points(px, py)), (px, py)
        assert (out / (shot["name"] + ".png")).read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    agent.send("stop")
    assert agent.read_json(timeout=60) == {"type": "finish"}

    with open(out / "mouseclicks.json") as f:
        clicks = json.load(f)
    downs = [c for c in clicks if c["type"] == "leftMouseDown"]
    assert [(c["x"], c["y"]) for c in downs] == [tuple(pytest.approx(v, abs=0.01) for v in points(px, py))
                                                 for px, py in FAR_POINTS]
    with open(out / "mousemoves.json") as f:
        moves = json.load(f)
    # One move to each point, with the jump from the point before as its delta.
    assert [(m["x"], m["y"]) for m in moves] == [tuple(pytest.approx(v, abs=0.01) for v in points(px, py))
                                                 for px, py in FAR_POINTS]
    previous = (1279, 80)
    for move, (px, py) in zip(moves, FAR_POINTS):
        assert (move["deltaX"], move["deltaY"]) == (pytest.approx((px - previous[0]) / 1.5, abs=0.01),
                                                    pytest.approx((py - previous[1]) / 1.5, abs=0.01))
        previous = (px, py)
