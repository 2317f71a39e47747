"""Screen recordings on a Wayland desktop through the desktop's ScreenCast
portal and PipeWire: GNOME's compositor headless with its portal
(wayland_desktop.py), a native Wayland client that paints a known counter,
and the portal's dialog answered by the test's own driver."""
import json
import os
import signal
import stat
import subprocess
import threading
import time

import pytest

from desktop import _wait_for, ffprobe, key_frame_indices, quit_tool
from wayland_desktop import PortalDialog, WaylandCounter, WaylandDesktop, missing_programs

pytestmark = pytest.mark.skipif(bool(missing_programs()),
                                reason=f"the Wayland desktop's programs are missing: {missing_programs()}")

WIDTH, HEIGHT = 1920, 1080
BITS, CELL = 16, 20
GROUND = (0x30, 0x60, 0xA0)


@pytest.fixture
def desktop():
    d = WaylandDesktop(WIDTH, HEIGHT, x11=False, portal=True)
    try:
        yield d
    finally:
        d.close()


@pytest.fixture
def dialog(desktop):
    driver = PortalDialog(desktop)
    try:
        yield driver
    finally:
        driver.close()


@pytest.fixture
def user_dir(desktop):
    """Folders the agent (the desktop's user) can write in."""
    def make(name):
        path = os.path.join(desktop.tmp, name)
        os.makedirs(path)
        os.chown(path, desktop.user.pw_uid, desktop.user.pw_gid)
        return path
    return make


def agent_binary(desktop):
    return desktop.reachable(os.environ["VORLET_AGENT"])


class Counter(WaylandCounter):
    """The Wayland counter, fullscreen: its cells at the monitor's top left."""

    def __init__(self, desktop, still=False):
        super().__init__(desktop, cell=CELL, ground="%02x%02x%02x" % GROUND, still=still)
        if not still:
            # Running steadily, and what the compositor shows of it too.
            _wait_for(lambda: self.count() >= 60, 20, "the counter's first second")

    def count(self):
        with open(self.log) as f:
            return sum(1 for _ in f)


def perms(desktop, *args):
    return desktop.run(agent_binary(desktop), "perms", *args, timeout=150)


def screens(desktop):
    """The agent's screen list on this desktop (the platform probe's)."""
    probe = desktop.reachable(os.path.join(os.environ["VORLET_TOOLS_DIR"], "vorlet-platform-probe"))
    return json.loads(desktop.run(probe, "screens").stdout)["screens"]


def record(desktop, agents, outdir, area=(0, 0, WIDTH, HEIGHT), extra=(), env_extra=None):
    """A command-line recording of the monitor; returns the agent."""
    x, y, w, h = area
    display = screens(desktop)[0]["number"]
    return agents(desktop, "record-screen", "-o", outdir, "-d", str(display), "-x", str(x), "-y", str(y),
                  "-w", str(w), "-h", str(h), *extra, binary=agent_binary(desktop), env_extra=env_extra)


def record_for(agent, seconds, during=None, ready_within=150):
    assert agent.read_json(timeout=ready_within) == {"type": "ready"}, agent.stderr
    agent.send({"type": "start"})
    assert agent.read_json(timeout=30) == {"type": "start"}
    time.sleep(seconds)
    if during:
        during()
    agent.send({"type": "stop"})
    assert agent.read_json(timeout=60) == {"type": "finish"}, agent.stderr
    assert agent.wait(timeout=30) == 0


def frames(outdir, cut_bits=0):
    """Every frame of the movie: (time since system start, counter value,
    mean luma of the ground below the cells). The movie shows the monitor
    from its top, and from its left but for the first `cut_bits` cells:
    those bits are left out of the value."""
    movie = os.path.join(outdir, "video.mov")
    start = json.load(open(os.path.join(outdir, "metadata.json")))["startUptime"]
    times = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "frame=pts_time",
                            "-of", "csv=p=0", movie], capture_output=True, text=True, check=True).stdout.split()
    bits = BITS - cut_bits
    # The row of cells and, below it, a band of ground as wide.
    height = 2 * CELL
    raw = subprocess.run(["ffmpeg", "-v", "error", "-i", movie, "-vf", f"crop={bits * CELL}:{height}:0:0",
                          "-fps_mode", "passthrough", "-enc_time_base", "-1", "-f", "rawvideo", "-pix_fmt", "gray", "-"],
                         capture_output=True, check=True).stdout
    row = bits * CELL
    size = row * height
    assert len(raw) == size * len(times), (len(raw), len(times))
    out = []
    for i, t in enumerate(times):
        picture = raw[i * size:(i + 1) * size]
        levels = [picture[(CELL // 2) * row + bit * CELL + CELL // 2] for bit in range(bits)]
        assert all(v < 64 or v > 192 for v in levels), (i, levels)
        ground = picture[(CELL + 4) * row:(2 * CELL - 4) * row]
        out.append((start + float(t.strip(",")), sum(1 << (bit + cut_bits) for bit, v in enumerate(levels) if v > 192),
                    sum(ground) / len(ground)))
    return out


def ground_luma():
    """The ground's BT.601 luma, as the movie decoded to full-range gray gives it."""
    r, g, b = GROUND
    return 0.299 * r + 0.587 * g + 0.114 * b


def check_counter(outdir, painted, cut_bits=0):
    got = frames(outdir, cut_bits)
    mask = ~((1 << cut_bits) - 1)
    painted = [(v & mask, b, e) for v, b, e in painted]
    values = [v for _, v, _ in got]
    seconds = got[-1][0] - got[0][0]
    print(f"{len(got)} frames over {seconds:.2f} s, {len(set(values))} values")
    # The counter as painted, moving, in order: no black picture, no made-up value.
    # (0 is the counter's first picture, shown before it logs.)
    shown = {v for v, _, _ in painted} | {0}
    assert set(values) <= shown, sorted(set(values) - shown)[:5]
    assert values == sorted(values)
    # Headless mutter renders and copies each picture in software (some 15
    # to 20 a second at 1080p here, fewer on a busy machine), whatever the
    # client paints: every picture it sends is a new value in the movie.
    assert len(set(values)) >= 5, values
    # A picture shown twice is only the movie writer's own repeat of the last
    # picture, made as a key frame when one is due, never a picture
    # delivered twice.
    keys = key_frame_indices(os.path.join(outdir, "video.mov"))
    twice = [(i, round(tb - ta, 3), a) for i, ((ta, a, _), (tb, b, _)) in enumerate(zip(got, got[1:]))
             if a == b and i + 1 not in keys]
    assert not twice, (len(got), twice)
    # The picture's colours are the client's.
    worst = max(abs(g - ground_luma()) for _, _, g in got)
    assert worst <= 3, (worst, ground_luma(), sorted({round(g, 1) for _, _, g in got}))


def decode_errors(movie):
    """What the decoder says of the whole movie. Frames are taken as they
    are timed, in the movie's own time base: the compositor's pace varies,
    and a frame rate made up for them would put two frames in one slot."""
    r = subprocess.run(["ffmpeg", "-v", "error", "-i", movie, "-fps_mode", "passthrough", "-enc_time_base", "-1",
                        "-f", "null", "-"],
                       capture_output=True, text=True)
    return r.stderr.strip() + ("" if r.returncode == 0 else f" (exit {r.returncode})")


def token_file(desktop):
    return os.path.join(desktop.tmp, "home", ".local", "state", "vorlet-agent", "screencast-token")


def test_one_dialog_then_display_and_area_recordings_show_the_client(desktop, dialog, agents, user_dir):
    assert json.loads(perms(desktop, "check").stdout) == {"capture": False, "a11y": False}
    # perms request-capture runs the dialog once and keeps the grant's token only.
    asking = threading.Thread(target=dialog.accept, daemon=True)
    asking.start()
    answer = perms(desktop, "request-capture")
    asking.join()
    assert (answer.returncode, answer.stdout) == (0, "")
    assert json.loads(perms(desktop, "check").stdout) == {"capture": True, "a11y": False}
    assert stat.S_IMODE(os.stat(token_file(desktop)).st_mode) == 0o600
    # Asked again, the desktop renews the grant without a dialog.
    again = desktop.run(agent_binary(desktop), "perms", "request-capture", timeout=60)
    assert (again.returncode, again.stdout, again.stderr) == (0, "", "")

    # Both recordings start on that grant: nobody answers a dialog now, and
    # one left open would keep "ready" back past the wait.
    counter = Counter(desktop)
    display = user_dir("display")
    record_for(record(desktop, agents, display), 3, ready_within=20)
    # The area: 600x200 points from the monitor's top, two cells in from its
    # left; given from the bottom left, as the agent's areas are.
    area = user_dir("area")
    record_for(record(desktop, agents, area, area=(2 * CELL, HEIGHT - 200, 600, 200)), 3, ready_within=20)
    painted = counter.painted()

    assert ffprobe(os.path.join(display, "video.mov"))["streams"][0]["width"] == WIDTH
    check_counter(display, painted)
    stream = ffprobe(os.path.join(area, "video.mov"))["streams"][0]
    assert (stream["width"], stream["height"]) == (600, 200)
    check_counter(area, painted, cut_bits=2)
    meta = json.load(open(os.path.join(display, "metadata.json")))
    assert [(s["width"], s["height"]) for s in meta["screens"]] == [(WIDTH, HEIGHT)]
    assert meta["recordScreen"] == screens(desktop)[0]["number"]


def test_a_still_screen_makes_a_movie_of_the_full_length(desktop, dialog, agents, user_dir):
    Counter(desktop, still=True)
    outdir = user_dir("still")
    agent = record(desktop, agents, outdir)
    dialog.accept()
    sent = time.monotonic()
    record_for(agent, 3)
    took = time.monotonic() - sent
    stream = ffprobe(os.path.join(outdir, "video.mov"))["streams"][0]
    # The compositor sent one picture; the ticks made the rest of the movie.
    assert 2.9 <= float(stream["duration"]) <= took + 0.1, (stream["duration"], took)
    assert decode_errors(os.path.join(outdir, "video.mov")) == ""


def test_a_refused_dialog_is_an_error_before_ready(desktop, dialog, agents, user_dir):
    outdir = user_dir("refused")
    agent = record(desktop, agents, outdir)
    dialog.refuse()
    assert agent.read_json(timeout=60) == {"type": "error", "error": "Screen sharing was refused in the desktop's dialog"}
    agent.expect_no_line(0.5)
    assert not os.path.exists(os.path.join(outdir, "video.mov"))
    assert not os.path.exists(token_file(desktop))


@pytest.mark.parametrize("process, reason", [
    # The desktop's side of the session goes away, as when the user stops
    # sharing: mutter ends the screen cast and removes its PipeWire node.
    ("xdg-desktop-portal-gnome", "The desktop stopped sharing the screen"),
    # The sound and video server itself quits.
    ("^pipewire$", "The connection to PipeWire was lost"),
])
def test_sharing_stopped_mid_recording_ends_the_movie_there(desktop, dialog, agents, user_dir, process, reason):
    Counter(desktop)
    outdir = user_dir("stopped")
    agent = record(desktop, agents, outdir)
    dialog.accept()
    stopped = []

    def stop_sharing():
        pids = subprocess.run(["pgrep", "-u", str(desktop.user.pw_uid), "-f", process],
                              capture_output=True, text=True).stdout.split()
        assert pids
        for pid in pids:
            os.kill(int(pid), signal.SIGKILL)
        _wait_for(lambda: reason in agent.stderr, 20, "the agent to see the end of sharing")
        stopped.append(time.monotonic())

    sent = time.monotonic()
    record_for(agent, 2, during=stop_sharing)
    movie = os.path.join(outdir, "video.mov")
    assert decode_errors(movie) == ""
    duration = float(ffprobe(movie)["streams"][0]["duration"])
    # The movie holds what came before sharing stopped, and nothing after.
    assert 1.5 <= duration <= stopped[0] - sent + 0.1, (duration, stopped[0] - sent)
    lines = [line for line in agent.stderr.splitlines() if reason in line]
    assert lines == ["Got error from stream: " + reason], agent.stderr


def test_a_grant_that_cannot_be_kept_still_records(desktop, dialog, agents, user_dir):
    outdir = user_dir("unkept")
    agent = record(desktop, agents, outdir, env_extra={"XDG_STATE_HOME": "/dev/null/state"})
    dialog.accept()
    record_for(agent, 1)
    assert decode_errors(os.path.join(outdir, "video.mov")) == ""
    lines = [line for line in agent.stderr.splitlines() if "grant" in line]
    assert len(lines) == 1 and lines[0].startswith("Cannot keep the screen sharing grant: "), agent.stderr


def test_a_refused_request_keeps_nothing(desktop, dialog):
    asking = threading.Thread(target=dialog.refuse, daemon=True)
    asking.start()
    answer = perms(desktop, "request-capture")
    asking.join()
    assert (answer.returncode, answer.stdout) == (0, "")
    assert answer.stderr.strip() == "Screen sharing was refused in the desktop's dialog"
    assert json.loads(perms(desktop, "check").stdout) == {"capture": False, "a11y": False}


@pytest.mark.parametrize("area, extra, error", [
    ((0, 0, 640, 480), ["--exclude-window", "5"],
     "Windows cannot be left out of a recording on Wayland: the compositor shows no program the windows of other programs"),
    ((WIDTH + 10, 0, 640, 480), [], "The capture area lies outside the display"),
])
def test_what_cannot_be_recorded_is_an_error_before_ready(desktop, agents, user_dir, area, extra, error):
    outdir = user_dir("refused")
    agent = record(desktop, agents, outdir, area=area, extra=extra)
    assert agent.read_json(timeout=30) == {"type": "error", "error": error}
    assert not os.path.exists(os.path.join(outdir, "video.mov"))


def test_interactive_mode_keeps_its_grant_for_its_life(desktop, dialog, agents, user_dir):
    Counter(desktop)
    agent = agents(desktop, "interactive", binary=agent_binary(desktop))
    assert agent.read_json() == {"type": "ready"}
    display = screens(desktop)[0]["number"]
    for i in range(2):
        outdir = user_dir(f"take{i}")
        agent.send({"type": "record-screen", "outputPath": outdir, "displayId": display, "recordKind": "video",
                    "area": {"x": 0, "y": 0, "width": 640, "height": 480}})
        if i == 0:
            dialog.accept()
        assert agent.read_json(timeout=150 if i == 0 else 20) == {"type": "ready"}, agent.stderr
        if i == 0:
            # No stored grant serves the second take: the session's own does.
            os.remove(token_file(desktop))
        agent.send({"type": "start"})
        assert agent.read_json(timeout=30) == {"type": "start"}
        time.sleep(1)
        agent.send("stop")
        assert agent.read_json(timeout=60) == {"type": "finish"}
        assert decode_errors(os.path.join(outdir, "video.mov")) == ""
    agent.close_stdin()
    assert agent.wait(timeout=30) == 0


@pytest.fixture
def xwayland_desktop():
    d = WaylandDesktop(WIDTH, HEIGHT, x11=True, portal=True)
    try:
        yield d
    finally:
        d.close()


def test_an_x_clients_window_is_still_recorded_beside_the_portal(xwayland_desktop, agents):
    # XWayland composes each X client's window itself; with the portal there,
    # displays go through it and X windows stay with the X server.
    from test_wayland import counter_values
    desktop = xwayland_desktop
    outdir = os.path.join(desktop.tmp, "window")
    os.makedirs(outdir)
    os.chown(outdir, desktop.user.pw_uid, desktop.user.pw_gid)
    log = os.path.join(desktop.tmp, "counter.log")
    counter = subprocess.Popen([desktop.reachable(os.path.join(os.environ["VORLET_TOOLS_DIR"], "vorlet-counter-window")),
                                "100", "100", str(CELL), log],
                               env=desktop.env(), stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                               **desktop.as_user())
    try:
        window = int(counter.stdout.readline())
        assert counter.stdout.readline().strip() == "ready"
        agent = agents(desktop, "interactive", binary=agent_binary(desktop))
        assert agent.read_json() == {"type": "ready"}
        agent.send({"type": "record-screen", "outputPath": outdir, "displayId": 0, "targetWindow": window,
                    "recordKind": "video", "area": {"x": 0, "y": 0, "width": 1, "height": 1}})
        assert agent.read_json(timeout=30) == {"type": "ready"}, agent.stderr
        agent.send({"type": "start"})
        assert agent.read_json(timeout=30) == {"type": "start"}
        time.sleep(2)
        agent.send("stop")
        assert agent.read_json(timeout=60) == {"type": "finish"}
        # A window the X server does not know (a Wayland client's) is refused with the reason.
        other = os.path.join(desktop.tmp, "other")
        os.makedirs(other)
        os.chown(other, desktop.user.pw_uid, desktop.user.pw_gid)
        agent.send({"type": "record-screen", "outputPath": other, "displayId": 0, "targetWindow": 12345678,
                    "recordKind": "video", "area": {"x": 0, "y": 0, "width": 1, "height": 1}})
        assert agent.read_json(timeout=30) == {
            "type": "error",
            "error": "Window recording is not available on Wayland: "
                     "the compositor shows no program the windows of other programs"}
        agent.close_stdin()
        assert agent.wait(timeout=20) == 0
    finally:
        quit_tool(counter)
    values = counter_values(os.path.join(outdir, "video.mov"))
    assert len(set(values)) >= 30, values


INPUT_REASON = "the Wayland desktop does not let programs observe global input or the pointer"


def x_window_centre(desktop, window):
    """Where the compositor placed an X client's window, on the screen."""
    info = desktop.run("xwininfo", "-id", str(window)).stdout
    value = {k.strip(): int(v) for k, v in (line.split(":", 1) for line in info.splitlines()
                                               if line.strip().startswith(("Absolute", "Width", "Height")))}
    return (value["Absolute upper-left X"] + value["Width"] // 2, value["Absolute upper-left Y"] + value["Height"] // 2)


def test_input_and_the_pointer_are_not_observed_and_that_is_said_once(xwayland_desktop, agents):
    # XWayland's X server sees the input that reaches X clients' windows:
    # a log or a picker built on it would be silently partial. Clicks and
    # moves over an X client's window and over the rest of the screen reach
    # no log, no screenshot and no picker; each says why, once.
    desktop = xwayland_desktop
    outdir = os.path.join(desktop.tmp, "clicks")
    os.makedirs(outdir)
    os.chown(outdir, desktop.user.pw_uid, desktop.user.pw_gid)
    counter = subprocess.Popen([desktop.reachable(os.path.join(os.environ["VORLET_TOOLS_DIR"], "vorlet-counter-window")),
                                "100", "100", str(CELL), os.path.join(desktop.tmp, "counter.log")],
                               env=desktop.env(), stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                               **desktop.as_user())
    driver = PortalDialog(desktop)
    try:
        window = int(counter.stdout.readline())
        assert counter.stdout.readline().strip() == "ready"
        pickers = [agents(desktop, *command, binary=agent_binary(desktop))
                   for command in (["select-screen"], ["select-window"])]
        recording = record(desktop, agents, outdir, extra=["--record-kind", "interactive"])
        driver.accept()
        assert recording.read_json(timeout=150) == {"type": "ready"}, recording.stderr
        recording.send({"type": "start"})
        assert recording.read_json(timeout=30) == {"type": "start"}
        for place in [x_window_centre(desktop, window), (300, 900), (1500, 200), x_window_centre(desktop, window)]:
            driver.click(*place)
        time.sleep(1)
        recording.send({"type": "stop"})
        assert recording.read_json(timeout=60) == {"type": "finish"}, recording.stderr
        assert recording.wait(timeout=30) == 0
        for picker in pickers:
            picker.expect_no_line(0.5)
            assert picker.proc.poll() is None  # running until the parent ends it
    finally:
        driver.close()
        quit_tool(counter)
    assert [line for line in recording.stderr.splitlines() if line.strip()] == [
        "Input is not logged and clicks take no screenshots: " + INPUT_REASON]
    for name in ["keystrokes.json", "mousemoves.json", "mouseclicks.json", "mousedrags.json", "scrollwheel.json"]:
        with open(os.path.join(outdir, name)) as f:
            assert f.read() == "[]\n", name
    assert not [name for name in os.listdir(outdir) if name.endswith(".png")]
    assert [line for line in pickers[0].stderr.splitlines() if line.strip()] == [
        "No display can be selected: " + INPUT_REASON]
    assert [line for line in pickers[1].stderr.splitlines() if line.strip()] == [
        "No window can be selected: " + INPUT_REASON]


def test_system_audio_meets_the_picture(desktop, dialog, agents, user_dir):
    """A tone switched every 400 ms and a Wayland client whose ground turns
    bright and dark at the moments the sink plays each switch
    (vorlet-av-beacon --sound-only tells it): sound and picture edges are
    found in the decoded movie. Headless mutter sends a picture only every
    50 to 70 ms here, so a picture edge is known only between the picture
    that shows it and the one before: each edge is measured from the middle
    of the two and may lie half their spacing off."""
    from test_audio_sync import LATE_REPAINT_US, PERIOD_MS, sound_blocks, sound_edges, stream_times
    edges = 20
    flasher = WaylandCounter(desktop, cell=CELL, ground="e0e0e0", flash=True)
    beacon = subprocess.Popen([desktop.reachable(os.path.join(os.environ["VORLET_TOOLS_DIR"], "vorlet-av-beacon")),
                               "--sound-only", str(PERIOD_MS)],
                              env=desktop.env(), stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                              start_new_session=True, **desktop.as_user())
    outdir = user_dir("sync")
    try:
        assert beacon.stdout.readline().startswith("ready "), "the beacon did not start"
        agent = agents(desktop, "interactive", binary=agent_binary(desktop))
        assert agent.read_json() == {"type": "ready"}
        agent.send({"type": "record-screen", "outputPath": outdir, "displayId": screens(desktop)[0]["number"],
                    "recordKind": "video", "systemAudio": True,
                    "area": {"x": 0, "y": HEIGHT - 480, "width": 640, "height": 480}})
        dialog.accept()
        assert agent.read_json(timeout=150) == {"type": "ready"}, agent.stderr
        agent.send({"type": "start"})
        assert agent.read_json(timeout=30) == {"type": "start"}
        beacon.stdin.write(f"go {edges}\n")
        beacon.stdin.flush()
        lateness = []
        for line in beacon.stdout:  # each edge repainted as soon as it is heard
            if line.startswith("done"):
                assert line.split()[1] == "0", "the beacon's tone had gaps of its own"
                break
            flasher.flash(line.split()[2] == "on")
            lateness.append(int(line.split()[3]))
        time.sleep(PERIOD_MS / 1000 / 2)
        agent.send({"type": "stop"})
        assert agent.read_json(timeout=60) == {"type": "finish"}, agent.stderr
        agent.close_stdin()
        assert agent.wait(timeout=30) == 0
    finally:
        quit_tool(beacon)
        quit_tool(flasher.proc)
    movie = os.path.join(outdir, "video.mov")
    assert decode_errors(movie) == ""
    start = json.load(open(os.path.join(outdir, "metadata.json")))["startUptime"]
    # The pictures the compositor sent: each shows a new counter value (idle
    # ticks repeat the one before).
    pictures, last = [], None
    for t, value, luma in frames(outdir):
        if value != last:
            pictures.append((t - start, luma > 128))
        last = value
    flips = [(t, bright, t - before) for (before, was), (t, bright) in zip(pictures, pictures[1:]) if bright != was]
    (audio_start, audio_end), = stream_times(movie)["audio"]
    blocks = sound_blocks(movie, audio_start, audio_end)
    first = next(i for i, (_, peak) in enumerate(blocks) if peak > 8000)
    sounds = sound_edges(blocks[first:])
    # Silent runs of a few ms inside the tone, which this desktop's sound
    # server leaves now and then under the load of the software compositor,
    # are no edges (and are told).
    dropouts = [(a, b) for (a, on_a), (b, on_b) in zip(sounds, sounds[1:]) if not on_a and on_b and b - a < 0.050]
    sounds = [(t, on) for t, on in sounds if not any(t in pair for pair in dropouts)]
    print("silent runs inside the tone (s)", [(round(a, 3), round(b - a, 3)) for a, b in dropouts])
    # The beacon's edges come first; whatever the track holds after the last
    # one (the tone ending while a busy machine delays the stop) is not one.
    sounds = sounds[:edges]
    assert [on for _, on in sounds] == [i % 2 == 1 for i in range(edges)], [(round(t, 3), on) for t, on in sounds]
    assert len(flips) == edges, (flips, sounds)
    offsets, spacing = [], []
    for (t, on), (p, bright, gap), late in zip(sounds, flips, lateness):
        assert bright == on and abs(p - t) < 0.3, (t, on, p, bright)
        # A flash the beacon passed on late (a busy machine) says nothing
        # about the recorder.
        if late <= LATE_REPAINT_US:
            offsets.append(t - (p - gap / 2))
            spacing.append(gap)
    assert len(offsets) >= edges * 0.6, lateness
    mean = sum(offsets) / len(offsets)
    print("picture spacing ms", [round(g * 1000) for g in spacing])
    print("offsets ms", [round(o * 1000, 1) for o in offsets], "mean", round(mean * 1000, 1))
    assert all(abs(o) <= g / 2 + 0.030 for o, g in zip(offsets, spacing)), (offsets, spacing)
    assert abs(mean) <= 0.030, mean
