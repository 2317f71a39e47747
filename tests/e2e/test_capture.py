"""Screen capture services under a private Xvfb + PulseAudio: the capture
stream (display area, window, excluded windows, system audio), the
screenshots of the screen recorder, driven through vorlet-capture-probe."""
import json
import operator
import os
import signal
import statistics
import subprocess
import threading
import time

import pytest

from desktop import ffprobe, quit_tool

TOOLS = os.environ.get("VORLET_TOOLS_DIR", "")
PROBE = os.path.join(TOOLS, "vorlet-capture-probe")
PAINT = os.path.join(TOOLS, "vorlet-paint-window")

BG = (0x20, 0x20, 0x20)
RED = (0xFF, 0, 0)
GREEN = (0, 0xFF, 0)
BLUE = (0, 0, 0xFF)
WHITE = (0xFF, 0xFF, 0xFF)


class Window:
    def __init__(self, desktop, x, y, w, h, color, name):
        self.proc = subprocess.Popen([PAINT, str(x), str(y), str(w), str(h), "%02x%02x%02x" % color, name],
                                     env=desktop.env(), stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.id = int(self.proc.stdout.readline())

    def command(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        assert self.proc.stdout.readline().strip() == "ok"

    def close(self):
        quit_tool(self.proc)


@pytest.fixture
def windows(desktop):
    made = []

    def make(x, y, w, h, color, name="w"):
        win = Window(desktop, x, y, w, h, color, name)
        made.append(win)
        return win
    yield make
    for win in made:
        win.close()


class Probe:
    """vorlet-capture-probe running in the background; lines are collected."""

    def __init__(self, desktop, *args):
        self.proc = subprocess.Popen([PROBE, *args], env=desktop.env(), stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True)
        self.lines = []
        self.started = threading.Event()

        def pump():
            for raw in self.proc.stdout:
                line = json.loads(raw)
                self.lines.append(line)
                if line["type"] in ("started", "start-error"):
                    self.started.set()
            self.started.set()
        self.thread = threading.Thread(target=pump, daemon=True)
        self.thread.start()

    def finish(self, timeout=30):
        try:
            self.proc.wait(timeout=timeout)
        finally:
            if self.proc.poll() is None:
                self.proc.kill()
                self.proc.wait()
        self.thread.join(5)
        return self.lines

    def frames(self):
        return [l for l in self.lines if l["type"] == "frame"]


def run_probe(desktop, *args, timeout=30):
    result = desktop.run(PROBE, *args, check=False, timeout=timeout)
    lines = [json.loads(l) for l in result.stdout.splitlines() if l.strip()]
    return result, lines


def close_to(rgb, expected, tolerance=24):
    return all(abs(a - b) <= tolerance for a, b in zip(rgb, expected))


def contents(desktop):
    return run_probe(desktop, "contents")[1][0]


def png_pixels(desktop, path):
    """(width, height, rgb bytes) of a PNG, decoded by ffmpeg."""
    info = json.loads(desktop.run("ffprobe", "-v", "error", "-show_streams", "-of", "json", path).stdout)
    w, h = info["streams"][0]["width"], info["streams"][0]["height"]
    raw = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-f", "rawvideo", "-pix_fmt", "rgb24", "-"],
                         capture_output=True, check=True, timeout=30).stdout
    return w, h, raw


def pixel(image, x, y):
    w, _, raw = image
    i = (y * w + x) * 3
    return tuple(raw[i:i + 3])


@pytest.fixture
def two_monitors_at_1_5(desktop, windows):
    """LEFT (primary) and RIGHT at 640 px each, scale 1.5, a plain background."""
    desktop.xrandr_two_monitors()
    desktop.set_dpi(144)
    windows(0, 0, desktop.width, desktop.height, BG, "background")
    displays = contents(desktop)["displays"]
    assert len(displays) == 2
    return displays


def test_display_stream_on_second_monitor(desktop, windows, two_monitors_at_1_5):
    left, right = two_monitors_at_1_5
    assert right["frame"][0] == pytest.approx(640 / 1.5)
    # Red at 700,100 px on the root = 60,100 px on RIGHT = 40,66.7 points from its top left.
    windows(700, 100, 60, 30, RED, "red")
    h = right["frame"][3]
    # 101 x 50 points whose top left is at 20,50 points; given from the bottom left.
    area = f"20,{h - 50 - 50},101,50"
    _, lines = run_probe(desktop, "recorder", "--display", str(right["id"]), "--area", area,
                         "--out", desktop.tmp, "--name", "unused")
    config = lines[0]
    assert (config["width"], config["height"]) == (151, 75)
    assert config["sourceRect"] == pytest.approx([20, 50, 101, 50])

    rect = ",".join(str(v) for v in config["sourceRect"])
    # Capture pixels start at 30,75 on RIGHT: red spans x 30..90, y 25..55.
    probe = Probe(desktop, "stream", "--display", str(right["id"]), "--rect", rect, "--size", "151x75",
                  "--seconds", "0.5", "--sample", "60,40", "--sample", "5,5", "--sample", "140,70",
                  "--sample", "60,10")
    probe.finish()
    frames = probe.frames()
    complete = [f for f in frames if f["status"] == 0]
    assert complete, probe.lines
    first = complete[0]
    assert (first["pixelWidth"], first["pixelHeight"]) == (151, 75)
    red, corner, far, above = first["samples"]
    assert close_to(red, RED) and close_to(corner, BG) and close_to(far, BG) and close_to(above, BG)
    for f in frames:
        assert f["queue"] == "desktop-output"
        assert (f["width"], f["height"]) == (151, 75)
        assert f["duration"] == pytest.approx(1 / 60, abs=1e-6)
        assert 0 <= f["now"] - f["pts"] < 0.5  # stamped on the monotonic clock
    pts = [f["pts"] for f in frames]
    assert all(a < b for a, b in zip(pts, pts[1:]))
    # Ticks keep to a 60 Hz grid: a late one does not push back the rest.
    assert statistics.median(b - a for a, b in zip(pts, pts[1:])) == pytest.approx(1 / 60, abs=0.0005)


BLACK = (0, 0, 0)


# Areas reaching past the 1280 x 800 display (scale 1): the frame keeps the
# area's size, the part on the display lands at its own offset, the rest is black.
@pytest.mark.parametrize("rect,red,samples", ids=["60-percent-past-the-right", "past-the-top-left"], argvalues=[
    # 500 x 200 from 1080,50: 200 px on the display, the red window 100 px of them.
    ((1080, 50, 500, 200), (1180, 100, 100, 50),
     [((110, 60), RED), ((190, 90), RED), ((90, 75), BG), ((230, 75), BLACK), ((450, 150), BLACK)]),
    # 500 x 300 from -300,-100: the display's corner lands at 300,100.
    ((-300, -100, 500, 300), (20, 20, 60, 40),
     [((330, 130), RED), ((370, 150), RED), ((310, 110), BG), ((250, 140), BLACK), ((350, 50), BLACK)]),
])
def test_an_area_reaching_past_its_display_is_cropped_not_stretched(desktop, windows, rect, red, samples):
    windows(0, 0, desktop.width, desktop.height, BG, "background")
    windows(*red, RED, "red")
    display = contents(desktop)["displays"][0]
    x, y, w, h = rect
    probe = Probe(desktop, "stream", "--display", str(display["id"]), "--rect", f"{x},{y},{w},{h}",
                  "--size", f"{w}x{h}", "--seconds", "0.5",
                  *[arg for (sx, sy), _ in samples for arg in ("--sample", f"{sx},{sy}")])
    probe.finish()
    complete = [f for f in probe.frames() if f["status"] == 0]
    assert complete, probe.lines
    assert (complete[0]["pixelWidth"], complete[0]["pixelHeight"]) == (w, h)
    got = complete[-1]["samples"]
    assert all(close_to(value, want) for value, (_, want) in zip(got, samples)), (got, samples)

    # The screenshot of the same area agrees (the area given from the display's bottom left).
    area = f"{x},{display['frame'][3] - y - h},{w},{h}"
    result, lines = run_probe(desktop, "recorder", "--display", str(display["id"]), "--area", area,
                              "--out", desktop.tmp, "--name", "shot")
    image = png_pixels(desktop, os.path.join(desktop.tmp, "shot.png"))
    assert image[:2] == (w, h)
    assert all(close_to(pixel(image, sx, sy), want) for (sx, sy), want in samples)


def test_idle_frames_until_a_window_draws(desktop, windows):
    windows(0, 0, desktop.width, desktop.height, BG, "background")
    red = windows(100, 100, 80, 80, RED, "red")
    display = contents(desktop)["displays"][0]
    probe = Probe(desktop, "stream", "--display", str(display["id"]), "--rect", "50,50,200,200",
                  "--size", "200x200", "--seconds", "2", "--sample", "90,90")
    assert probe.started.wait(10)
    time.sleep(1.0)
    changed_at = time.monotonic()
    red.command("color 00ff00")
    lines = probe.finish()
    frames = probe.frames()
    complete = [f for f in frames if f["status"] == 0]
    assert frames[0]["status"] == 0 and close_to(frames[0]["samples"][0], RED)
    # A static screen: idle frames only, and nothing grabbed for them.
    between = [f for f in frames[1:] if f["pts"] < changed_at - 0.05]
    assert len(between) > 30 and all(f["status"] == 1 and "samples" not in f for f in between)
    later = [f for f in complete if f["pts"] >= changed_at - 0.05]
    assert later and close_to(later[0]["samples"][0], GREEN)
    assert frames[-1]["status"] == 1  # static again after the change
    end = [l for l in lines if l["type"] == "end"][0]
    # A grab that finds the picture unchanged (damage reported twice for one
    # drawing) delivers an idle frame, never the picture again.
    assert len(complete) <= end["grabs"] <= 4


def test_a_stalled_capture_keeps_its_grid_and_counts_the_ticks_it_missed(desktop, windows):
    windows(0, 0, desktop.width, desktop.height, BG, "background")
    display = contents(desktop)["displays"][0]
    probe = Probe(desktop, "stream", "--display", str(display["id"]), "--rect", "0,0,100,100",
                  "--size", "100x100", "--seconds", "2")
    assert probe.started.wait(10)
    time.sleep(0.5)
    # The whole process stands still for a while, as on a machine that is
    # busy elsewhere.
    os.kill(probe.proc.pid, signal.SIGSTOP)
    time.sleep(0.3)
    os.kill(probe.proc.pid, signal.SIGCONT)
    probe.finish()
    frames = probe.frames()
    # A still screen: the first frame is the only picture; the rest are idle
    # frames stamped at their ticks.
    assert [f["status"] for f in frames[1:]] == [1] * (len(frames) - 1)
    ticks = frames[1:]
    after = max(range(1, len(ticks)), key=lambda i: ticks[i]["pts"] - ticks[i - 1]["pts"])
    stall = ticks[after]["pts"] - ticks[after - 1]["pts"]
    assert stall >= 0.25, stall
    # The ticks that fell into the stall are counted and carried by the next
    # frame; the rest of the ticks keep their places: every tick of the run
    # is either delivered or counted.
    assert ticks[after]["missedTicksBefore"] == pytest.approx(stall * 60 - 1, abs=1.5)
    served = sum(1 + f["missedTicksBefore"] + f["droppedBefore"] for f in ticks[1:])
    assert served == pytest.approx((ticks[-1]["pts"] - ticks[0]["pts"]) * 60, abs=1.5)


def test_window_capture_of_a_covered_window(desktop, windows):
    windows(0, 0, desktop.width, desktop.height, BG, "background")
    target = windows(100, 100, 200, 100, BLUE, "target")
    cover = windows(200, 50, 300, 200, WHITE, "cover")  # covers the right half
    probe = Probe(desktop, "stream", "--window", str(target.id), "--size", "200x100", "--seconds", "1.5",
                  "--sample", "50,50", "--sample", "150,50")
    assert probe.started.wait(10)
    time.sleep(0.7)
    target.command("color ff0000")  # drawing while covered still reaches the stream
    probe.finish()
    complete = [f for f in probe.frames() if f["status"] == 0]
    assert complete, probe.lines
    assert all((f["pixelWidth"], f["pixelHeight"]) == (200, 100) for f in complete)
    assert close_to(complete[-1]["samples"][0], RED) and close_to(complete[-1]["samples"][1], RED)
    blue = [f for f in complete if close_to(f["samples"][0], BLUE)]
    assert blue and close_to(blue[-1]["samples"][1], BLUE)
    assert cover.proc.poll() is None


def test_window_capture_follows_a_resize(desktop, windows):
    target = windows(100, 100, 100, 100, BLUE, "target")
    probe = Probe(desktop, "stream", "--window", str(target.id), "--size", "100x100", "--seconds", "1.2",
                  "--sample", "50,50", "--sample", "10,90", "--sample", "5,45")
    assert probe.started.wait(10)
    time.sleep(0.4)
    target.command("size 200 50")
    target.command("color 00ff00")
    probe.finish()
    complete = [f for f in probe.frames() if f["status"] == 0]
    # The new pixmap (named again after the resize) is fitted into the
    # stream's size: 100 x 25 across the middle, black above and below.
    assert close_to(complete[0]["samples"][0], BLUE) and close_to(complete[0]["samples"][1], BLUE)
    center, below, left = complete[-1]["samples"]
    assert close_to(center, GREEN) and close_to(left, GREEN) and close_to(below, BLACK)
    assert not [l for l in probe.lines if l["type"] == "error"]


# The project's own reparenting manager, openbox with picom's shadows, and mutter.
@pytest.mark.parametrize("kind", ["bare", "frame", "openbox+picom+shadows", "mutter"])
def test_excluded_window_absent_from_frames_and_screenshots(desktop, windows, kind):
    set_up_desktop(desktop, kind)
    windows(0, 0, desktop.width, desktop.height, BG, "background")
    red_window = windows(100, 100, 100, 100, RED, "red")
    hidden = windows(150, 150, 100, 100, WHITE, "hidden")  # over the red one's corner
    time.sleep(0.5 if kind != "bare" else 0)  # placed and decorated
    # A window manager puts the clients inside its frames: the points follow them.
    rx, ry, _, _ = client_geometry(desktop, red_window.id)
    at = lambda x, y: (x + rx - 100, y + ry - 100)
    display = contents(desktop)["displays"][0]
    probe = Probe(desktop, "stream", "--display", str(display["id"]), "--rect", "0,0,400,400", "--size", "400x400",
                  "--exclude", str(hidden.id), "--seconds", "0.7",
                  *[arg for x, y in (at(175, 175), at(225, 225), at(120, 120)) for arg in ("--sample", f"{x},{y}")])
    probe.finish()
    complete = [f for f in probe.frames() if f["status"] == 0]
    assert complete, probe.lines
    under_red, under_nothing, red = complete[-1]["samples"]
    assert close_to(under_red, RED) and close_to(red, RED)
    assert close_to(under_nothing, BG)

    h = display["frame"][3]
    area = f"0,{h - 400},400,400"  # the top-left 400 x 400 points
    for name, extra, expect in (("without", ["--exclude", str(hidden.id)], RED),
                                ("with", [], WHITE),
                                ("unlisted", ["--exclude", f"-1,{hidden.id}"], WHITE)):
        result, lines = run_probe(desktop, "recorder", "--display", str(display["id"]), "--area", area,
                                  "--out", desktop.tmp, "--name", name, "--hold-stream", *extra)
        assert lines[-1]["type"] == "end", (lines, result.stderr)
        image = png_pixels(desktop, os.path.join(desktop.tmp, name + ".png"))
        assert image[:2] == (400, 400)
        assert close_to(pixel(image, *at(175, 175)), expect), name
        assert close_to(pixel(image, *at(120, 120)), RED) and close_to(pixel(image, *at(300, 300)), BG)


def test_window_screenshot_replaces_a_file_and_reports_failures(desktop, windows):
    windows(0, 0, desktop.width, desktop.height, BG, "background")
    target = windows(300, 200, 120, 80, GREEN, "target")
    path = os.path.join(desktop.tmp, "shot.png")
    old = b"old contents that are not a png" * 100
    with open(path, "wb") as f:
        f.write(old)
    # A name already taken: the new screenshot replaces the file whole.
    result, lines = run_probe(desktop, "recorder", "--window", str(target.id), "--out", desktop.tmp, "--name", "shot")
    assert result.stderr == ""
    assert lines[0]["width"] == 120 and lines[0]["height"] == 80
    image = png_pixels(desktop, path)
    assert image[:2] == (120, 80) and close_to(pixel(image, 60, 40), GREEN)
    assert [n for n in os.listdir(desktop.tmp) if n.startswith("shot")] == ["shot.png"]

    missing = os.path.join(desktop.tmp, "no-such-folder")
    result, _ = run_probe(desktop, "recorder", "--window", str(target.id), "--out", missing, "--name", "shot")
    assert result.stderr.startswith("Failed to write screenshot: ") and "No such file" in result.stderr
    assert not os.path.exists(missing)

    target.close()
    display = contents(desktop)["displays"][0]
    result, _ = run_probe(desktop, "recorder", "--display", str(display["id"]), "--area", "0,0,10,10",
                          "--out", desktop.tmp, "--name", "x")
    assert result.stderr == ""
    result, lines = run_probe(desktop, "recorder", "--window", str(target.id), "--out", desktop.tmp, "--name", "x")
    assert lines[-1]["text"] == f"Target window not found: {target.id}"


def test_stream_reports_a_closed_window(desktop, windows):
    target = windows(10, 10, 50, 50, RED, "target")
    probe = Probe(desktop, "stream", "--window", str(target.id), "--size", "50x50", "--seconds", "1.5")
    assert probe.started.wait(10)
    time.sleep(0.3)
    target.close()
    lines = probe.finish()
    errors = [l for l in lines if l["type"] == "error"]
    assert [e["text"] for e in errors] == [f"The target window {target.id} was closed"]
    assert lines[-1]["type"] == "end"


def test_stream_survives_the_x_server_going_away(desktop, windows):
    display = contents(desktop)["displays"][0]
    probe = Probe(desktop, "stream", "--display", str(display["id"]), "--size", "64x64", "--rect", "0,0,64,64",
                  "--seconds", "1.5")
    assert probe.started.wait(10)
    time.sleep(0.3)
    desktop.xvfb.terminate()
    desktop.xvfb.wait(10)
    lines = probe.finish()
    assert probe.proc.returncode == 0, probe.proc.stderr.read()
    assert [l["text"] for l in lines if l["type"] == "error"] == ["Lost the connection to the X server"]


def test_system_audio_buffers(desktop):
    display = contents(desktop)["displays"][0]
    tone = desktop.play_tone(seconds=8)
    try:
        time.sleep(0.5)
        # An idle null sink may hold the first data back for up to 2 s.
        probe = Probe(desktop, "stream", "--display", str(display["id"]), "--size", "32x32", "--rect", "0,0,32,32",
                      "--audio", "--seconds", "4")
        probe.finish()
    finally:
        tone.kill()
        tone.wait()
    audio = [l for l in probe.lines if l["type"] == "audio"]
    assert len(audio) > 40, probe.lines[:5]
    assert all(a["rate"] == 48000 and a["channels"] == 2 for a in audio)
    assert max(a["peak"] for a in audio) > 3000
    for a in audio:
        # The first sample was played before the buffer arrived, and not long before.
        assert 0 < a["now"] - a["pts"] < 1.0
        assert a["queue"] == "dsa-output"  # the label shortened to a 15-byte thread name
    # Buffers follow each other by sample count; a busy machine may lose data
    # now and then, after which the timing restarts from a fresh measurement.
    contiguous = [abs(b["pts"] - a["pts"] - a["duration"]) <= 1e-3 for a, b in zip(audio, audio[1:])]
    assert sum(contiguous) >= 0.9 * len(contiguous)


def test_audio_capture_stops_on_a_silent_sink_and_reports_a_lost_server(desktop):
    display = contents(desktop)["displays"][0]
    args = ("stream", "--display", str(display["id"]), "--size", "32x32", "--rect", "0,0,32,32", "--audio",
            "--seconds", "1")
    desktop.pactl("suspend-sink", "vorlet_null", "1")  # its monitor delivers nothing
    began = time.monotonic()
    probe = Probe(desktop, *args)
    lines = probe.finish(timeout=15)
    assert lines[-1]["type"] == "end" and time.monotonic() - began < 8
    desktop.pactl("suspend-sink", "vorlet_null", "0")

    probe = Probe(desktop, *args[:-1], "3")
    assert probe.started.wait(10)
    time.sleep(0.5)
    desktop.pulse.terminate()
    desktop.pulse.wait(10)
    lines = probe.finish()
    errors = [l for l in probe.proc.stderr.read().splitlines() if l.strip()]
    assert len(errors) == 1 and errors[0].startswith("System audio of sink vorlet_null stopped: lost the connection"), errors
    assert lines[-1]["type"] == "end"


# -- Real desktops: a reparenting window manager with a compositing manager,
# GNOME's mutter (which composites itself: shadows, invisible resize borders,
# a desktop of its own), and the bare server.

DESKTOP_KINDS = ["bare", "openbox+picom", "openbox+xcompmgr", "openbox+picom+shadows", "mutter"]
DESKTOP_COLOUR = (0x33, 0x66, 0xCC)


def set_up_desktop(desktop, kind):
    """The desktop's colour, then the window manager and compositing manager
    of `kind` ("bare", "WM" or "WM+COMPOSITOR[+shadows]")."""
    desktop.run("xsetroot", "-solid", "#%02x%02x%02x" % DESKTOP_COLOUR)
    if kind == "bare":
        return
    wm, *rest = kind.split("+")
    desktop.start_wm(wm)
    if rest:
        desktop.start_compositor(rest[0], shadows=rest[1:] == ["shadows"])


def client_geometry(desktop, xid):
    """(x, y, width, height) of a window on the root, in pixels."""
    out = desktop.run("xwininfo", "-id", str(xid)).stdout
    value = lambda key: int(out.split(key + ":")[1].split()[0])
    return (value("Absolute upper-left X"), value("Absolute upper-left Y"), value("Width"), value("Height"))


def frame_of(desktop, xid):
    """The window's frame (x, y, w, h) as the shareable content lists it (scale 1: pixels)."""
    [window] = [w for w in contents(desktop)["windows"] if w["id"] == xid]
    return tuple(int(round(v)) for v in window["frame"])


def wait_for_window(desktop, pattern):
    for _ in range(100):
        found = desktop.run("xdotool", "search", "--onlyvisible", "--class", pattern, check=False).stdout.split()
        if found:
            return int(found[0])
        time.sleep(0.1)
    raise AssertionError("no window of class " + pattern)


def movie_frames(path):
    """(width, height, [(time, rgb bytes) of each frame the movie holds])."""
    info = json.loads(subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_streams",
                                      "-show_frames", "-show_entries", "frame=best_effort_timestamp_time",
                                      "-of", "json", str(path)], capture_output=True, text=True,
                                     check=True).stdout)
    w, h = info["streams"][0]["width"], info["streams"][0]["height"]
    times = [float(f["best_effort_timestamp_time"]) for f in info["frames"]]
    raw = subprocess.run(["ffmpeg", "-v", "error", "-i", str(path), "-fps_mode", "passthrough", "-f", "rawvideo",
                          "-pix_fmt", "rgb24", "-"], capture_output=True, check=True, timeout=60).stdout
    size = w * h * 3
    frames = [raw[i:i + size] for i in range(0, len(raw) - size + 1, size)]
    assert len(frames) == len(times), (len(frames), len(times))
    return w, h, list(zip(times, frames))


def frame_at(path, seconds):
    """(width, height, rgb bytes) of the picture shown at `seconds` into the movie."""
    w, h, frames = movie_frames(path)
    shown = [frame for at, frame in frames if at <= seconds]
    assert shown, (path, seconds, [at for at, _ in frames])
    return w, h, shown[-1]


def rgb_at(w, frame, x, y):
    i = (y * w + x) * 3
    return tuple(frame[i:i + 3])


def mean_difference(w, a, b, box=None, outside=()):
    """Mean absolute difference per channel over the pixels of `box`
    (x0, y0, x1, y1; the whole frame when None) that lie outside every
    rectangle (x0, y0, x1, y1) of `outside`."""
    x0, y0, x1, y1 = box or (0, 0, w, len(a) // (3 * w))
    total = count = 0
    for y in range(y0, y1):
        # The row's runs between the rectangles that cross it.
        cuts = sorted((max(x0, r[0]), min(x1, r[2])) for r in outside if r[1] <= y < r[3] and r[0] < r[2])
        start = x0
        for cut0, cut1 in cuts + [(x1, x1)]:
            if cut0 > start:
                i, j = (y * w + start) * 3, (y * w + cut0) * 3
                total += sum(map(abs, map(operator.sub, a[i:j], b[i:j])))
                count += j - i
            start = max(start, cut1)
    return total / max(count, 1)


def grab_screen(desktop, width, height):
    """rgb bytes of the screen's top-left width x height, as it shows now."""
    return subprocess.run(["ffmpeg", "-v", "error", "-f", "x11grab", "-video_size", f"{width}x{height}", "-i",
                           desktop.display + "+0,0", "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"],
                          env=desktop.env(), capture_output=True, check=True, timeout=30).stdout


def record_screen(desktop, agents, out, display, area, exclude=()):
    x, y, w, h = area
    os.makedirs(out, exist_ok=True)
    args = ["record-screen", "-o", str(out), "-d", str(display), "-x", str(x), "-y", str(y), "-w", str(w),
            "-h", str(h)]
    for xid in exclude:
        args += ["-e", str(xid)]
    return agents(desktop, *args)


def start_agents(*agents_):
    for agent in agents_:
        assert agent.read_json(timeout=30) == {"type": "ready"}, agent.stderr
    for agent in agents_:
        agent.send({"type": "start"})
    for agent in agents_:
        assert agent.read_json(timeout=30) == {"type": "start"}, agent.stderr


def start_with_and_without(desktop, agents, tmp_path, hidden):
    """Two recordings of the top-left 640 x 480 of the first display, started
    together: "without" plain, "with" excluding the window `hidden`."""
    display = contents(desktop)["displays"][0]
    area = (0, int(display["frame"][3]) - 480, 640, 480)
    without = record_screen(desktop, agents, tmp_path / "without", display["id"], area)
    excluded = record_screen(desktop, agents, tmp_path / "with", display["id"], area, [hidden.id])
    start_agents(without, excluded)
    return without, excluded


def stop_agents(*agents_):
    for agent in agents_:
        agent.send({"type": "stop"})
    for agent in agents_:
        assert agent.read_json(timeout=60) == {"type": "finish"}, agent.stderr
        agent.close_stdin()  # an interactive agent ends with its input
        assert agent.wait(30) == 0


@pytest.mark.parametrize("kind", DESKTOP_KINDS)
def test_exclusion_keeps_the_desktop_and_window_shapes(desktop, windows, agents, tmp_path, kind):
    set_up_desktop(desktop, kind)
    red = windows(80, 80, 200, 150, RED, "red")
    hidden = windows(200, 160, 200, 160, WHITE, "hidden")  # over the red one's corner, and the desktop
    eyes = subprocess.Popen(["xeyes", "-geometry", "150x100+440+60"], env=desktop.env(),
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        eyes_id = wait_for_window(desktop, "XEyes")
        time.sleep(1.0)  # placed, decorated and painted
        without, excluded = start_with_and_without(desktop, agents, tmp_path, hidden)
        time.sleep(1.5)
        stop_agents(without, excluded)
        eyes_box = client_geometry(desktop, eyes_id)
        hidden_frame = frame_of(desktop, hidden.id)
        red_frame = frame_of(desktop, red.id)
    finally:
        eyes.kill()
        eyes.wait()
    w, h, plain = movie_frames(tmp_path / "without" / "video.mov")
    _, _, composed = movie_frames(tmp_path / "with" / "video.mov")
    assert (w, h) == (640, 480) and plain and composed
    a, b = plain[-1][1], composed[-1][1]
    hx, hy, hw, hh = hidden_frame
    excluded_rect = (hx, hy, hx + hw, hy + hh)
    ex, ey, ew, eh = eyes_box
    shadows = kind.endswith("+shadows") or kind == "mutter"
    # Outside the excluded window the pictures agree, shadows and all that a
    # compositing manager paints included.
    assert mean_difference(w, a, b, outside=[excluded_rect]) <= 3
    assert mean_difference(w, a, b, box=(ex, ey, ex + ew, ey + eh)) <= 3
    # The desktop as the screen shows it (a compositing manager paints its
    # own colour over the root's), also where only the excluded window was.
    desktop_seen = rgb_at(w, a, 20, 460)
    if kind == "bare":
        assert close_to(desktop_seen, DESKTOP_COLOUR, 8)
    # mutter's desktop is no single colour (a vignette): what the screen
    # shows there once the window is gone.
    points = ((hx + hw - 10, hy + hh - 10), (hx + hw - 10, hy + 10))
    desktop.run("xdotool", "windowunmap", str(hidden.id))
    for _ in range(100):
        screen = grab_screen(desktop, 640, 480)
        if not any(close_to(rgb_at(640, screen, x, y), WHITE, 8) for x, y in points):
            break
        time.sleep(0.1)
    # Under mutter these points were never seen uncovered during the
    # recording: its desktop there is estimated from the nearest seen parts.
    tolerance = 12 if kind == "mutter" else 8
    for x, y in points:
        assert close_to(rgb_at(w, b, x, y), rgb_at(640, screen, x, y), tolerance), (x, y, rgb_at(w, b, x, y),
                                                                                   rgb_at(640, screen, x, y))
    # Under the excluded window the red one shows, with no band around it
    # (mutter's frames reach 10 pixels past what they paint).
    assert close_to(rgb_at(w, b, 260, 200), RED, 30)
    rx, ry, rw, rh = red_frame
    for x, y in ((rx + rw + 3, (hy + ry + rh) // 2), ((hx + rx + rw) // 2, ry + rh + 3)):
        assert hx <= x < hx + hw and hy <= y < hy + hh, (x, y)
        assert not close_to(rgb_at(w, b, x, y), (0, 0, 0), 12) and not close_to(rgb_at(w, b, x, y), RED, 60), \
            (x, y, rgb_at(w, b, x, y))
    # The shaped window keeps its shape: the desktop shows in its corners
    # (with shadows, the screen shows xeyes' own shadow there).
    for x, y in ((ex + 2, ey + 2), (ex + ew - 3, ey + eh - 3)):
        assert close_to(rgb_at(w, b, x, y), rgb_at(w, a, x, y), 8), (x, y, rgb_at(w, b, x, y))
        if not shadows:
            assert close_to(rgb_at(w, a, x, y), desktop_seen, 8), (x, y, rgb_at(w, a, x, y))


def record_window(desktop, agents, out, display, xid):
    os.makedirs(out, exist_ok=True)
    agent = agents(desktop, "interactive")
    assert agent.read_json(timeout=20) == {"type": "ready"}
    agent.send({"type": "record-screen", "outputPath": str(out), "displayId": display, "recordKind": "video",
                "area": {"x": 0, "y": 0, "width": 10, "height": 10}, "targetWindow": xid})
    start_agents(agent)
    return agent


def content_box(w, frame, threshold=60):
    """(x0, y0, x1, y1) of the pixels brighter than black bars."""
    h = len(frame) // (3 * w)
    xs, ys = [], []
    for y in range(0, h):
        for x in range(0, w):
            if max(rgb_at(w, frame, x, y)) > threshold:
                xs.append(x)
                ys.append(y)
    return min(xs), min(ys), max(xs) + 1, max(ys) + 1


@pytest.mark.parametrize("kind", ["bare", "openbox+picom", "mutter"])
def test_a_resized_window_keeps_its_proportions(desktop, windows, agents, tmp_path, kind):
    set_up_desktop(desktop, kind)
    ORANGE = (0xFF, 0x90, 0x20)
    target = windows(100, 100, 300, 200, ORANGE, "target")
    time.sleep(0.5)
    display = contents(desktop)["displays"][0]["id"]
    agent = record_window(desktop, agents, tmp_path, display, target.id)
    began = time.monotonic()
    frames = [frame_of(desktop, target.id)]
    changes = []  # when each stage ended, by the movie's clock
    for size in ("600 200", "150 300"):
        time.sleep(1.2)
        changes.append(time.monotonic() - began)
        target.command("size " + size)
        time.sleep(0.3)  # the window manager follows
        frames.append(frame_of(desktop, target.id))
    time.sleep(1.2)
    changes.append(time.monotonic() - began)
    stop_agents(agent)
    first = frames[0]
    for index, frame in enumerate(frames):
        # The picture shown shortly before the stage ended.
        end = changes[index] - 0.2
        w, h, picture = frame_at(tmp_path / "video.mov", end)
        assert (w, h) == (first[2] - first[2] % 2, first[3] - first[3] % 2)
        x0, y0, x1, y1 = content_box(w, picture)
        want = frame[2] / frame[3]
        assert (x1 - x0) / (y1 - y0) == pytest.approx(want, rel=0.05), (index, (x0, y0, x1, y1), frame)
        # Fitted and centred: touching two opposite sides, even bars on the others.
        assert (x0 <= 1 and x1 >= w - 1) or (y0 <= 1 and y1 >= h - 1), (index, (x0, y0, x1, y1))
        assert abs(x0 - (w - x1)) <= 2 and abs(y0 - (h - y1)) <= 2, (index, (x0, y0, x1, y1))


def test_a_minimised_window_holds_its_last_picture(desktop, windows, agents, tmp_path):
    set_up_desktop(desktop, "openbox+picom")
    target = windows(100, 100, 300, 200, GREEN, "target")
    time.sleep(0.5)
    display = contents(desktop)["displays"][0]["id"]
    agent = record_window(desktop, agents, tmp_path, display, target.id)
    began = time.monotonic()
    time.sleep(1.0)
    minimised_at = time.monotonic() - began
    desktop.run("xdotool", "windowminimize", str(target.id))
    time.sleep(2.0)  # longer than the window manager's iconify animation
    stop_agents(agent)
    w, h, frames = movie_frames(tmp_path / "video.mov")
    duration = float(ffprobe(str(tmp_path / "video.mov"))["format"]["duration"])
    assert duration > minimised_at + 1.5  # the recording went on meanwhile
    shown_before = [frame for at, frame in frames if at < minimised_at]
    assert shown_before and close_to(rgb_at(w, shown_before[-1], w // 2, h // 2), GREEN, 30)
    # No later frame differs from that picture: no frame of the animation.
    for at, frame in frames:
        if at >= minimised_at:
            assert mean_difference(w, shown_before[-1], frame) <= 3, (at, minimised_at)


def test_a_compositing_manager_coming_and_going_during_an_exclusion(desktop, windows, agents, tmp_path):
    set_up_desktop(desktop, "bare")
    desktop.start_wm("openbox")
    windows(80, 80, 200, 150, RED, "red")
    hidden = windows(200, 160, 200, 160, WHITE, "hidden")
    time.sleep(0.5)
    without, excluded = start_with_and_without(desktop, agents, tmp_path, hidden)
    time.sleep(0.7)
    picom = desktop.start_compositor("picom")
    time.sleep(1.0)
    desktop.stop_desktop_proc(picom)
    time.sleep(1.0)
    stop_agents(without, excluded)
    hx, hy, hw, hh = frame_of(desktop, hidden.id)
    for agent in (without, excluded):
        assert "error" not in agent.stderr.lower(), agent.stderr
    # Every frame decodes (movie_frames checks the count against ffprobe's).
    w, _, composed = movie_frames(tmp_path / "with" / "video.mov")
    _, _, plain = movie_frames(tmp_path / "without" / "video.mov")
    # The excluded window never shows, whoever draws the screen.
    for at, frame in composed:
        assert not close_to(rgb_at(w, frame, hx + hw - 20, hy + hh - 20), WHITE, 60), at
    # Once the compositing manager has gone, the root's own colour is back.
    assert close_to(rgb_at(w, composed[-1][1], hx + hw - 20, hy + hh - 20), DESKTOP_COLOUR, 8)
    assert mean_difference(w, plain[-1][1], composed[-1][1], outside=[(hx, hy, hx + hw, hy + hh)]) <= 3


@pytest.mark.parametrize("kind", ["bare", "openbox+picom"])
def test_composed_frames_follow_a_window_whose_shape_changes(desktop, windows, kind):
    set_up_desktop(desktop, kind)
    red = windows(100, 100, 200, 200, RED, "red")
    holey = windows(120, 120, 160, 160, GREEN, "holey")
    hidden = windows(400, 100, 100, 100, WHITE, "hidden")
    time.sleep(0.5 if kind != "bare" else 0)
    gx, gy, _, _ = client_geometry(desktop, holey.id)
    points = [(gx + 80, gy + 80), (gx + 20, gy + 20), (gx + 140, gy + 140)]  # hole 1, hole 2, never a hole
    display = contents(desktop)["displays"][0]
    probe = Probe(desktop, "stream", "--display", str(display["id"]), "--rect", "0,0,640,480", "--size", "640x480",
                  "--exclude", str(hidden.id), "--seconds", "3",
                  *[arg for x, y in points for arg in ("--sample", f"{x},{y}")])
    assert probe.started.wait(10)
    time.sleep(0.4)
    changes = []
    for order in ("shape 60 60 40 40", "shape none", "shape 10 10 30 30"):
        changes.append(time.monotonic())
        holey.command(order)
        time.sleep(0.7)
    lines = probe.finish()
    assert not [l for l in lines if l["type"] == "error"], lines
    complete = [f for f in probe.frames() if f["status"] == 0]

    def shown_before(moment):
        before = [f for f in complete if f["pts"] < moment]
        assert before, (moment, complete[:1])
        return before[-1]["samples"]
    expected = [(RED, GREEN, GREEN), (GREEN, GREEN, GREEN), (GREEN, RED, GREEN)]
    ends = changes[1:] + [float("inf")]
    for end, want in zip(ends, expected):
        got = shown_before(end)
        assert all(close_to(g, w) for g, w in zip(got, want)), (got, want)
    assert red.proc.poll() is None


def set_wallpaper(desktop, left, right, period=16):
    """Vertical stripes `period` pixels wide on the root, published in
    _XROOTPMAP_ID as wallpaper setters do (the pixmap outlives this client)."""
    import ctypes
    import ctypes.util
    x11 = ctypes.CDLL(ctypes.util.find_library("X11"))
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    for name, args in (("XDefaultRootWindow", [ctypes.c_void_p]),
                       ("XCreatePixmap", [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_uint, ctypes.c_uint, ctypes.c_uint]),
                       ("XInternAtom", [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int])):
        getattr(x11, name).restype = ctypes.c_ulong
        getattr(x11, name).argtypes = args
    x11.XCreateGC.restype = ctypes.c_void_p
    x11.XCreateGC.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_void_p]
    x11.XSetForeground.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_ulong]
    x11.XFillRectangle.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_void_p, ctypes.c_int, ctypes.c_int,
                                   ctypes.c_uint, ctypes.c_uint]
    x11.XSetWindowBackgroundPixmap.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong]
    x11.XClearWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
    x11.XChangeProperty.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_int,
                                    ctypes.c_int, ctypes.c_void_p, ctypes.c_int]
    x11.XSetCloseDownMode.argtypes = [ctypes.c_void_p, ctypes.c_int]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    dpy = x11.XOpenDisplay(desktop.display.encode())
    root = x11.XDefaultRootWindow(dpy)
    pixmap = x11.XCreatePixmap(dpy, root, 2 * period, period, 24)
    gc = x11.XCreateGC(dpy, pixmap, 0, None)
    for offset, (r, g, b) in ((0, left), (period, right)):
        x11.XSetForeground(dpy, gc, (r << 16) | (g << 8) | b)
        x11.XFillRectangle(dpy, pixmap, gc, offset, 0, period, period)
    x11.XSetWindowBackgroundPixmap(dpy, root, pixmap)
    x11.XClearWindow(dpy, root)
    value = ctypes.c_ulong(pixmap)
    x11.XChangeProperty(dpy, root, x11.XInternAtom(dpy, b"_XROOTPMAP_ID", 0), 20, 32, 0,  # XA_PIXMAP, replace
                        ctypes.byref(value), 1)
    x11.XSetCloseDownMode(dpy, 1)  # RetainPermanent
    x11.XCloseDisplay(dpy)


@pytest.mark.parametrize("kind", ["bare", "openbox+picom", "mutter"])
def test_exclusion_shows_the_published_wallpaper(desktop, windows, agents, tmp_path, kind):
    set_up_desktop(desktop, kind)
    stripes = [(0x20, 0x80, 0x20), (0x80, 0x20, 0x80)]
    set_wallpaper(desktop, *stripes)
    time.sleep(0.3)  # a compositing manager reads it again
    hidden = windows(200, 160, 200, 160, WHITE, "hidden")
    time.sleep(0.5)
    without, excluded = start_with_and_without(desktop, agents, tmp_path, hidden)
    time.sleep(1.0)
    stop_agents(without, excluded)
    hx, hy, hw, hh = frame_of(desktop, hidden.id)
    w, _, plain = movie_frames(tmp_path / "without" / "video.mov")
    _, _, composed = movie_frames(tmp_path / "with" / "video.mov")
    a, b = plain[-1][1], composed[-1][1]
    assert mean_difference(w, a, b, outside=[(hx, hy, hx + hw, hy + hh)]) <= 3
    if kind == "mutter":
        # mutter paints a desktop of its own, not the published one: under
        # the excluded window is what the screen shows once it is gone.
        desktop.run("xdotool", "windowunmap", str(hidden.id))
        points = [(x, hy + hh // 2) for x in range(hx + 10, hx + hw - 10, 30)]
        for _ in range(100):
            screen = grab_screen(desktop, 640, 480)
            if not any(close_to(rgb_at(640, screen, x, y), WHITE, 8) for x, y in points):
                break
            time.sleep(0.1)
        for x, y in points:
            assert close_to(rgb_at(w, b, x, y), rgb_at(640, screen, x, y), 12), (x, rgb_at(w, b, x, y),
                                                                                rgb_at(640, screen, x, y))
        return
    # Under the excluded window the stripes go on, tiled from the root's origin.
    for x in range(hx + 4, hx + hw - 4, 8):
        want = stripes[(x // 16) % 2]
        got = rgb_at(w, b, x, hy + hh // 2)
        if (x % 16) in (0, 15):
            continue  # an edge, blurred by the encoding
        assert close_to(got, want, 30), (x, got, want)


def test_window_capture_goes_on_while_a_compositing_manager_comes_and_goes(desktop, windows):
    set_up_desktop(desktop, "openbox")
    target = windows(100, 100, 200, 100, BLUE, "target")
    time.sleep(0.5)
    probe = Probe(desktop, "stream", "--window", str(target.id), "--size", "202x121", "--seconds", "4",
                  "--sample", "100,70")
    assert probe.started.wait(10)
    changes = []
    for step in ("picom", "color ff0000", "stop", "color 00ff00"):
        time.sleep(0.6)
        if step == "picom":
            picom = desktop.start_compositor("picom")
        elif step == "stop":
            desktop.stop_desktop_proc(picom)
        else:
            changes.append(time.monotonic())
            target.command(step)
    time.sleep(0.6)
    lines = probe.finish()
    assert not [l for l in lines if l["type"] == "error"], lines
    complete = [f for f in probe.frames() if f["status"] == 0]
    # Drawing reaches the stream with or without the compositing manager.
    for moment, colour in zip(changes[1:] + [float("inf")], (RED, GREEN)):
        shown = [f for f in complete if f["pts"] < moment]
        assert close_to(shown[-1]["samples"][0], colour), (shown[-1], colour)


def parent_of(desktop, xid):
    tree = desktop.run("xwininfo", "-id", str(xid), "-tree").stdout
    return (int(tree.split("Parent window id: ")[1].split()[0], 16),
            int(tree.split("Root window id: ")[1].split()[0], 16))


def wait_until_framed(desktop, xid, framed):
    """Waits until a window manager holds the window in a frame (or, with
    framed False, until the window is back on the root)."""
    deadline = time.monotonic() + 20
    while True:
        parent, root = parent_of(desktop, xid)
        if (parent != root) == framed:
            return
        assert time.monotonic() < deadline, ("framed" if framed else "on the root", xid)
        time.sleep(0.05)


@pytest.mark.parametrize("how", [signal.SIGKILL, signal.SIGTERM], ids=["crash", "exit"])
def test_a_window_recording_goes_on_through_a_window_managers_death_and_restart(desktop, windows, agents,
                                                                                tmp_path, how):
    set_up_desktop(desktop, "openbox")
    openbox = desktop._desktop_procs[-1]
    target = windows(100, 100, 200, 100, BLUE, "target")
    wait_until_framed(desktop, target.id, True)
    display = contents(desktop)["displays"][0]["id"]
    agent = record_window(desktop, agents, tmp_path, display, target.id)
    began = time.monotonic()
    time.sleep(2)
    openbox.send_signal(how)
    openbox.wait()
    wait_until_framed(desktop, target.id, False)  # the server put it back on the root
    target.command("color ff0000")
    red_at = time.monotonic() - began
    time.sleep(1)
    desktop.start_wm("openbox")
    wait_until_framed(desktop, target.id, True)
    target.command("color 00ff00")
    green_at = time.monotonic() - began
    time.sleep(1)
    stop_agents(agent)
    assert "closed" not in agent.stderr, agent.stderr
    w, h, frames = movie_frames(tmp_path / "video.mov")

    def colour_shown(moment):
        shown = [frame for at, frame in frames if at <= moment]
        return rgb_at(w, shown[-1], w // 2, h // 2)
    assert close_to(colour_shown(2 - 0.3), BLUE, 30)
    # Drawn while no window manager ran, and after the new one framed it.
    assert close_to(colour_shown(red_at + 0.8), RED, 30), (red_at, [at for at, _ in frames])
    assert close_to(colour_shown(green_at + 0.8), GREEN, 30), (green_at, [at for at, _ in frames])
