"""When the screen movie's frames were taken and what they show, measured
from the decoded movie against a counter window.

The counter (tests/support/tools/vorlet-counter-window.cpp) paints a new
binary value 60 times a second and logs on CLOCK_MONOTONIC, the clock of the
movie's times, when each value began and finished painting. A frame's time
in seconds since system start is the metadata's startUptime plus its time in
the movie.
"""
import json
import os
import statistics
import subprocess
import time

import pytest

from desktop import Desktop, ffprobe, key_frame_indices, quit_tool, x_atom

WIDTH, HEIGHT = 1920, 1080
BITS = 16
CELL = 16
COUNTER_AT = (100, 100)
# The whole display, so the movie's pixels are the screen's.
AREA = ["-x", "0", "-y", "0", "-w", str(WIDTH), "-h", str(HEIGHT)]
# What the machine's clock reading around a paint may be off by.
SLACK = 0.002


@pytest.fixture
def desktop():
    d = Desktop(width=WIDTH, height=HEIGHT)
    try:
        d.run("xrandr", "--setmonitor", "*MAIN", f"{WIDTH}/{WIDTH}x{HEIGHT}/{HEIGHT}+0+0", "screen")
        yield d
    finally:
        d.close()


class Counter:
    def __init__(self, desktop, tools_dir, log, at=COUNTER_AT, cell=CELL):
        self.log = log
        self.proc = subprocess.Popen([os.path.join(tools_dir, "vorlet-counter-window"), *map(str, at),
                                      str(cell), str(log)],
                                     env=desktop.env(), stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.proc.stdout.readline()  # the window number
        assert self.proc.stdout.readline().strip() == "ready"

    def painted(self):
        """Ends the counter; each value painted: (value, began, finished) in s."""
        quit_tool(self.proc)
        with open(self.log) as f:
            return [(int(v), int(b) / 1e9, int(e) / 1e9) for v, b, e in (line.split() for line in f)]


def record(desktop, agents, outdir):
    """A command-line recording of the display; returns it after "ready"."""
    outdir.mkdir()
    agent = agents(desktop, "record-screen", "-o", str(outdir), "-d", str(x_atom(desktop, "MAIN")), *AREA)
    assert agent.read_json(timeout=30) == {"type": "ready"}
    return agent


def record_for(agent, seconds):
    """Starts the recording, stops it `seconds` later and waits for the agent
    to end; returns when "start" was sent."""
    sent = time.monotonic()
    agent.send({"type": "start"})
    assert agent.read_json(timeout=30) == {"type": "start"}
    time.sleep(seconds)
    agent.send({"type": "stop"})
    assert agent.read_json(timeout=60) == {"type": "finish"}
    assert agent.wait(timeout=20) == 0
    return sent


def frames(outdir):
    """Every frame of the movie: (time since system start, counter value)."""
    movie = str(outdir / "video.mov")
    start = json.loads((outdir / "metadata.json").read_text())["startUptime"]
    times = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "frame=pts_time",
                            "-of", "csv=p=0", movie], capture_output=True, text=True, check=True).stdout.split()
    x, y = COUNTER_AT
    raw = subprocess.run(["ffmpeg", "-v", "error", "-i", movie, "-vf", f"crop={BITS * CELL}:{CELL}:{x}:{y}",
                          "-fps_mode", "passthrough", "-f", "rawvideo", "-pix_fmt", "gray", "-"],
                         capture_output=True, check=True).stdout
    size = BITS * CELL * CELL
    assert len(raw) == size * len(times), (len(raw), len(times))
    out = []
    for i, t in enumerate(times):
        row = raw[i * size + (CELL // 2) * BITS * CELL:][:BITS * CELL]
        levels = [row[bit * CELL + CELL // 2] for bit in range(BITS)]
        # Each value is copied to the screen in one request: never half drawn.
        assert all(v < 64 or v > 192 for v in levels), (i, levels)
        out.append((start + float(t.strip(",")), sum(1 << bit for bit, v in enumerate(levels) if v > 192)))
    return out


def shown(painted):
    """value -> (finished painting, when the next value began): while the
    screen surely showed it."""
    return {v: (e, nxt[1]) for (v, _, e), nxt in zip(painted, painted[1:])}


def test_each_movie_begins_with_the_screen_at_the_start(desktop, agents, tools_dir, tmp_path):
    counter = Counter(desktop, tools_dir, tmp_path / "counter.log")
    starts = []
    for i in range(5):
        agent = record(desktop, agents, tmp_path / f"rec{i}")
        time.sleep(0.3)  # warm-up frames come in and are held back
        starts.append(record_for(agent, 0.5))
    windows = shown(counter.painted())

    for i, sent in enumerate(starts):
        outdir = tmp_path / f"rec{i}"
        meta = json.loads((outdir / "metadata.json").read_text())
        got = frames(outdir)
        (t0, value), (t1, _) = got[0], got[1]
        on_from, on_until = windows[value]
        print(f"recording {i}: first frame {1000 * (t0 - sent):.1f} ms after start, showing "
              f"{1000 * (on_from - sent):.1f}..{1000 * (on_until - sent):.1f} ms; next frame {1000 * (t1 - t0):.1f} ms later")
        # The first picture was on screen within 20 ms of "start"...
        assert on_from <= sent + 0.020 and on_until >= sent - 0.020, (i, sent, on_from, on_until)
        # ... read after "start" was sent, at the movie's start time...
        assert meta["startUptime"] == pytest.approx(t0, abs=1e-6)
        assert t0 >= sent, (i, t0 - sent)
        # ... and capture went on from there (no frozen start).
        assert t1 - t0 < 0.040, (i, t1 - t0)


def test_a_60_hz_counter_is_recorded_value_by_value(desktop, agents, tools_dir, tmp_path):
    counter = Counter(desktop, tools_dir, tmp_path / "counter.log")
    outdir = tmp_path / "rec"
    agent = record(desktop, agents, outdir)
    record_for(agent, 30)
    painted = counter.painted()
    got = frames(outdir)
    began = {v: b for v, b, _ in painted}

    spacing = statistics.median(b[0] - a[0] for a, b in zip(got, got[1:]))
    values = [v for _, v in got]
    during = {v for v, b, _ in painted if got[0][0] <= b <= got[-1][0]}
    print(f"{len(got)} frames, median spacing {1000 * spacing:.2f} ms, "
          f"{len(during & set(values))} of {len(during)} values, "
          f"{sum(a == b for a, b in zip(values, values[1:]))} repeated, "
          f"{sum(t < began.get(v, 0) - SLACK for t, v in got)} early; stderr {agent.stderr!r}")

    # The ticks keep to 60 a second.
    assert 0.0166 <= spacing <= 0.01675, spacing
    # Nearly every value painted while the movie ran is in it.
    assert len(during & set(values)) >= 0.97 * len(during), (len(during & set(values)), len(during))
    # No picture twice (but for the writer's own repeat of the last picture,
    # made as a key frame when one is due), no frame older than what it shows.
    keys = key_frame_indices(str(outdir / "video.mov"))
    twice = [a for i, (a, b) in enumerate(zip(values, values[1:])) if a == b and i + 1 not in keys]
    assert not twice, twice
    early = [(t, v, began[v]) for t, v in got if v in began and t < began[v] - SLACK]
    assert not early, early[:5]

    # Whatever the track skipped is told with its causes.
    skipped = [line for line in agent.stderr.splitlines() if ": skipped " in line]
    assert all(line.startswith("screen: skipped ") and " missed ticks, " in line and line.endswith(" queue drops)")
               for line in skipped), skipped


def test_stop_right_after_start_on_a_still_screen_has_a_movie(desktop, agents, tmp_path):
    for i in range(30):
        outdir = tmp_path / f"rec{i}"
        agent = record(desktop, agents, outdir)
        # Both requests in one write.
        agent.send("start\nstop")
        assert agent.read_json(timeout=30) == {"type": "start"}, i
        assert agent.read_json(timeout=60) == {"type": "finish"}, (i, agent.stderr)
        assert agent.wait(timeout=20) == 0
        stream = ffprobe(str(outdir / "video.mov"))["streams"][0]
        assert int(stream["nb_frames"]) >= 1, i
    # The screen's colours are tagged for what they are: sRGB in BT.601
    # limited-range YUV.
    assert (stream["color_primaries"], stream["color_transfer"], stream["color_space"], stream["color_range"]) == \
        ("bt709", "iec61966-2-1", "smpte170m", "tv")


MODE_720 = ["1280x720", "74.48", "1280", "1336", "1472", "1664", "720", "721", "724", "746", "-hsync", "+vsync"]


def mean_level(movie, seconds, crop):
    """The mean grey level of `crop` (w:h:x:y) in the frame shown at `seconds`."""
    raw = subprocess.run(["ffmpeg", "-v", "error", "-ss", f"{seconds:.3f}", "-i", movie, "-frames:v", "1",
                          "-vf", f"crop={crop}", "-f", "rawvideo", "-pix_fmt", "gray", "-"],
                         capture_output=True, check=True).stdout
    assert raw
    return sum(raw) / len(raw)


def test_a_display_recording_goes_on_through_mode_changes_and_a_new_monitor_split(agents, tools_dir, tmp_path):
    d = Desktop(width=WIDTH, height=HEIGHT)
    try:
        d.run("xsetroot", "-solid", "#808080")  # a grey desktop, so black past the screen's edge shows
        counter = Counter(d, tools_dir, tmp_path / "counter.log")
        outdir = tmp_path / "rec"
        outdir.mkdir()
        agent = agents(d, "record-screen", "-o", str(outdir), "-d", str(x_atom(d, "screen")), *AREA)
        assert agent.read_json(timeout=30) == {"type": "ready"}
        agent.send({"type": "start"})
        assert agent.read_json(timeout=30) == {"type": "start"}
        time.sleep(1)
        d.run("xrandr", "--newmode", *MODE_720)
        d.run("xrandr", "--addmode", "screen", "1280x720")
        small_from = time.monotonic()
        d.run("xrandr", "--output", "screen", "--mode", "1280x720")
        time.sleep(1.5)
        small_until = time.monotonic()
        d.run("xrandr", "--output", "screen", "--mode", "1920x1080")
        time.sleep(1)
        # The recorded display goes away: its output now makes another monitor.
        d.run("xrandr", "--setmonitor", "OTHER", f"{WIDTH}/{WIDTH}x{HEIGHT}/{HEIGHT}+0+0", "screen")
        time.sleep(1)
        agent.send({"type": "stop"})
        assert agent.read_json(timeout=60) == {"type": "finish"}
        assert agent.wait(timeout=20) == 0
        counter.painted()

        movie = str(outdir / "video.mov")
        stream = ffprobe(movie)["streams"][0]
        assert (stream["width"], stream["height"]) == (WIDTH, HEIGHT)
        got = frames(outdir)
        gaps = [(round(b[0] - a[0], 3), round(a[0] - got[0][0], 3)) for a, b in zip(got, got[1:])]
        print(f"{len(got)} frames, longest gap {max(gaps)} s; stderr {agent.stderr!r}")
        # The counter's picture moved on throughout: no frozen stretch.
        assert max(gaps)[0] < 0.100, max(gaps)
        assert all(a[1] != b[1] for a, b in zip(got, got[1:]))
        start = got[0][0]
        right = f"{WIDTH - 1280}:{HEIGHT}:1280:0"
        assert mean_level(movie, (small_from + small_until) / 2 - start, right) < 10  # past the small screen
        assert mean_level(movie, (small_from + small_until) / 2 - start, "1000:600:200:50") > 80
        assert mean_level(movie, got[-1][0] - start - 0.05, right) > 80  # the whole screen again

        meta = json.loads((outdir / "metadata.json").read_text())
        assert meta["recordScreen"] in [s["id"] for s in meta["screens"]], meta
        assert f"The recorded display {meta['recordScreen']} went away" in agent.stderr
    finally:
        d.close()
