"""A parent that stops reading the agent's standard output holds nothing
back: while its pipe is full the clicks are still logged and shot at the
moment they happen, and at the end the agent finishes its files and exits
within a few seconds although nobody reads what it still had to say."""
import fcntl
import os
import re
import signal
import subprocess
import time

import pytest

from test_capture_timing import BITS, Counter, shown
from test_faults import AREA, monitors, parents, start_recording  # noqa: F401 (fixtures)
from test_record_screen import read_log
from test_signals import assert_finished_recording

CLICKS = 1000
CLICK_EVERY_MS = 20
# The counter's cells inside the recorded area (AREA: the 200 x 100 pixels
# at the bottom-left of the 800-pixel-high left monitor).
CELL = 6
COUNTER_IN_AREA = (10, 20)
AREA_TOP = 800 - AREA["height"]
# A screenshot must show the screen as it was within this long after its
# click.
WITHIN = 0.100
# What the clocks of the X server and of the counter may be apart by.
SLACK = 0.005
DROPPED = re.compile(r"Standard output was not read in time: (\d+) lines? dropped")


def counter_values(pngs):
    """The counter value that each screenshot shows, in one ffmpeg run."""
    listing = pngs[0].parent.parent / "screenshots.txt"
    listing.write_text("".join(f"file '{p}'\n" for p in pngs))
    x, y = COUNTER_IN_AREA
    raw = subprocess.run(["ffmpeg", "-v", "error", "-f", "concat", "-safe", "0", "-i", str(listing),
                          "-vf", f"crop={BITS * CELL}:{CELL}:{x}:{y}", "-fps_mode", "passthrough",
                          "-f", "rawvideo", "-pix_fmt", "gray", "-"], capture_output=True, check=True).stdout
    size = BITS * CELL * CELL
    assert len(raw) == size * len(pngs), (len(raw), len(pngs))
    values = []
    for i in range(len(pngs)):
        row = raw[i * size + (CELL // 2) * BITS * CELL:][:BITS * CELL]
        levels = [row[bit * CELL + CELL // 2] for bit in range(BITS)]
        assert all(v < 64 or v > 192 for v in levels), (pngs[i].name, levels)
        values.append(sum(1 << bit for bit, v in enumerate(levels) if v > 192))
    return values


def click_time(png):
    """The click's time (s since system start) that the screenshot's name
    carries."""
    return float(png.stem[len("screenshot-"):].replace("_", "."))


def end_by_stop(parent):
    parent.send("stop")
    parent.close_stdin()


def end_by_sigterm(parent):
    parent.proc.send_signal(signal.SIGTERM)


@pytest.mark.parametrize("end", [end_by_stop, end_by_sigterm], ids=["stop, stdin closed", "SIGTERM"])
def test_a_parent_that_stops_reading_holds_nothing_back(monitors, parents, tools_dir, tmp_path, end):
    out = tmp_path / "rec"
    out.mkdir()
    counter = Counter(monitors, tools_dir, tmp_path / "counter.log",
                      at=(COUNTER_IN_AREA[0], AREA_TOP + COUNTER_IN_AREA[1]), cell=CELL)
    tone = monitors.play_tone(seconds=120)
    try:
        parent, started = start_recording(parents, monitors, out, "interactive")
        # From here on the parent reads nothing: a pipe of one page is full
        # after some forty "screenshot" lines.
        fcntl.fcntl(parent.proc.stdout.fileno(), fcntl.F_SETPIPE_SZ, 4096)
        monitors.run("xdotool", "mousemove", "150", "300", "click", "--repeat", str(CLICKS),
                     "--delay", str(CLICK_EVERY_MS), "1", timeout=300)
        end(parent)
        ended = time.monotonic()
        assert parent.proc.wait(timeout=5) == 0, parent.stderr()
        exited = time.monotonic()
    finally:
        tone.kill()
        painted = counter.painted()

    assert_finished_recording(out, ended - started, exited - started)
    downs = [c for c in read_log(out / "mouseclicks.json") if c["type"] == "leftMouseDown"]
    assert len(downs) == CLICKS
    pngs = sorted(out.glob("screenshot-*.png"), key=click_time)
    assert [click_time(p) for p in pngs] == [pytest.approx(c["timestamp"], abs=0.0005) for c in downs]

    # Each screenshot shows what was on screen within 100 ms of its click.
    windows = shown(painted)
    late = []
    for png, value in zip(pngs, counter_values(pngs)):
        on_from, on_until = windows[value]
        clicked = click_time(png)
        if on_until < clicked - SLACK or on_from > clicked + WITHIN:
            late.append((png.name, round(on_from - clicked, 3)))
    assert not late, (len(late), late[:10])

    # The lines that reached the pipe came in order and name files that
    # exist; what could not be written was counted on stderr, once.
    arrived = b""
    while chunk := os.read(parent.proc.stdout.fileno(), 65536):
        arrived += chunk
    lines = [line for line in arrived.decode().split("\n") if line]
    names = [line for line in lines if '"screenshot"' in line]
    assert lines == names, lines
    assert [re.search(r'"name":"([^"]+)"', n).group(1) + ".png" for n in names] == [p.name for p in pngs[:len(names)]]
    said = parent.stderr().splitlines()
    counts = [int(m.group(1)) for m in map(DROPPED.fullmatch, said) if m]
    # Every screenshot line and "finish" that did not arrive.
    assert counts == [CLICKS + 1 - len(lines)], said
