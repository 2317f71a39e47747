"""Screen capture services under a private Xvfb + PulseAudio: the capture
stream (display area, window, excluded windows, system audio), the
screenshots of the screen recorder, driven through vorlet-capture-probe."""
import json
import os
import subprocess
import threading
import time

import pytest

from desktop import quit_tool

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
        assert 0 <= f["now"] - f["pts"] < 0.5  # stamped on the monotonic clock at the tick
    pts = [f["pts"] for f in frames]
    assert pts == sorted(pts)
    assert min(b - a for a, b in zip(pts, pts[1:])) >= 1 / 60 - 0.002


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
    assert end["grabs"] == len(complete) <= 4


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
                  "--sample", "50,50", "--sample", "10,90")
    assert probe.started.wait(10)
    time.sleep(0.4)
    target.command("size 200 50")
    target.command("color 00ff00")
    probe.finish()
    complete = [f for f in probe.frames() if f["status"] == 0]
    # The new pixmap (named again after the resize) is scaled into the stream's size.
    assert close_to(complete[0]["samples"][0], BLUE)
    assert close_to(complete[-1]["samples"][0], GREEN) and close_to(complete[-1]["samples"][1], GREEN)
    assert not [l for l in probe.lines if l["type"] == "error"]


def test_excluded_window_absent_from_frames_and_screenshots(desktop, windows):
    windows(0, 0, desktop.width, desktop.height, BG, "background")
    windows(100, 100, 100, 100, RED, "red")
    hidden = windows(150, 150, 100, 100, WHITE, "hidden")  # over the red one's corner
    display = contents(desktop)["displays"][0]
    probe = Probe(desktop, "stream", "--display", str(display["id"]), "--rect", "0,0,400,400", "--size", "400x400",
                  "--exclude", str(hidden.id), "--seconds", "0.7",
                  "--sample", "175,175", "--sample", "225,225", "--sample", "120,120")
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
        assert close_to(pixel(image, 175, 175), expect), name
        assert close_to(pixel(image, 120, 120), RED) and close_to(pixel(image, 300, 300), BG)


def test_window_screenshot_replaces_file_and_reports_failures(desktop, windows):
    windows(0, 0, desktop.width, desktop.height, BG, "background")
    target = windows(300, 200, 120, 80, GREEN, "target")
    path = os.path.join(desktop.tmp, "shot.png")
    with open(path, "wb") as f:
        f.write(b"old contents that are not a png" * 100)
    result, lines = run_probe(desktop, "recorder", "--window", str(target.id), "--out", desktop.tmp, "--name", "shot")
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
    assert [e["text"] for e in errors] == ["The captured window was closed"]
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
