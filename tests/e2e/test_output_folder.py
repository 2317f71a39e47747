"""The output folder a parent hands to a screen recording, as parents really
leave it: reused after an earlier recording, with links or other entries
under the recording's names, on a process short of file descriptors; and
what reaches the folder and the parent around the start."""
import json
import os
import threading
import time

import pytest

from desktop import decodes_cleanly, x_atom
from test_record_screen import LOGS, read_log

AREA = {"x": 0, "y": 0, "width": 200, "height": 100}
OUTSIDE_CONTENTS = b"the user's own file\n"


@pytest.fixture
def monitors(desktop):
    desktop.xrandr_two_monitors()
    return desktop


@pytest.fixture
def out(tmp_path):
    d = tmp_path / "rec"
    d.mkdir()
    return d


def begin(agents, desktop, out, mode, nofile=None, camera=None):
    """A screen recording of the interactive kind, asked for the way `mode`
    says, under a limit of `nofile` open files when given, with the test
    build's synthetic camera when `camera` is given; returns the agent after
    the request (its reply not yet read)."""
    left = x_atom(desktop, "LEFT")
    args = (["interactive"] if mode == "interactive" else
            ["record-screen", "-o", str(out), "-d", str(left), "-x", "0", "-y", "0", "-w", "200", "-h", "100",
             "-r", "interactive", *(["-c", camera] if camera else [])])
    binary = os.path.abspath(os.environ["VORLET_AGENT_TESTBUILD" if camera else "VORLET_AGENT"])
    env = {"VORLET_TEST_DEVICES": "camera"} if camera else None
    if nofile:
        agent = agents(desktop, f"--nofile={nofile}", binary, *args, binary="/usr/bin/prlimit", env_extra=env)
    else:
        agent = agents(desktop, *args, binary=binary, env_extra=env)
    if mode == "interactive":
        assert agent.read_json(timeout=30) == {"type": "ready"}
        agent.send({"type": "record-screen", "outputPath": str(out), "displayId": left, "area": AREA,
                    "recordKind": "interactive", **({"camera": camera} if camera else {})})
    return agent


def click(desktop, out, times=1):
    """Clicks, and waits until the recording has logged every press: the
    events reach the agent a little after xdotool returns."""
    for _ in range(times):
        desktop.run("xdotool", "mousemove", "50", "50", "click", "1")
    deadline = time.monotonic() + 30
    while (out / "mouseclicks.json").read_bytes().count(b'"leftMouseDown"') < times:
        assert time.monotonic() < deadline, (out / "mouseclicks.json").read_bytes()
        time.sleep(0.05)


def finish(agent):
    """Stops the recording; the lines after "start", up to "finish"."""
    agent.send("stop")
    lines = []
    while True:
        line = agent.read_json(timeout=60)
        lines.append(line)
        if line["type"] in ("finish", "error"):
            return lines


def stderr_lines(agent):
    # The agent has exited: what it wrote is all there once the pipe is read.
    deadline = time.monotonic() + 10
    while agent.proc.poll() is None and time.monotonic() < deadline:
        time.sleep(0.05)
    time.sleep(0.2)
    return [line for line in agent.stderr.split("\n") if line]


def end(agent, mode):
    if mode == "interactive":
        agent.send("ping")
        assert agent.read_json() == {"type": "pong"}
        agent.close_stdin()
    assert agent.wait(timeout=10) == 0, agent.stderr


def assert_screenshots_exist(out, lines):
    for line in lines:
        if line["type"] == "screenshot":
            path = out / (line["name"] + ".png")
            assert path.is_file() and not path.is_symlink(), line
            assert path.read_bytes().startswith(b"\x89PNG"), line


@pytest.mark.parametrize("mode", ["record-screen", "interactive"])
def test_a_folder_reused_after_an_earlier_recording_is_recorded_again(monitors, agents, out, mode):
    # What a first recording leaves once the parent has moved its movie away.
    long = b"x" * 100_000
    for name in [*LOGS, "metadata.json"]:
        (out / name).write_bytes(long)
    (out / "screenshot-12_5.png").write_bytes(b"an earlier screenshot")
    agent = begin(agents, monitors, out, mode)
    assert agent.read_json(timeout=30) == {"type": "ready"}
    agent.send("start")
    assert agent.read_json(timeout=30) == {"type": "start"}
    click(monitors, out, 2)
    lines = finish(agent)
    assert lines[-1] == {"type": "finish"}, lines
    end(agent, mode)

    assert len([line for line in lines if line["type"] == "screenshot"]) == 2, lines
    assert_screenshots_exist(out, lines)
    meta = json.loads((out / "metadata.json").read_text())
    assert meta["recordKind"] == "interactive"
    presses = [c for c in read_log(out / "mouseclicks.json") if c["type"] == "leftMouseDown"]
    assert len(presses) == 2
    for name in LOGS:
        for item in read_log(out / name):
            assert item["timestamp"] >= meta["startUptime"], (name, item)
    # Nothing of the earlier recording is deleted that the new one did not replace.
    assert (out / "screenshot-12_5.png").read_bytes() == b"an earlier screenshot"
    assert decodes_cleanly(str(out / "video.mov"))


def link_outside(entry, outside):
    entry.symlink_to(outside)


def hard_link_outside(entry, outside):
    os.link(outside, entry)


def named_pipe(entry, outside):
    os.mkfifo(entry)


def folder(entry, outside):
    entry.mkdir()


def dangling_link(entry, outside):
    outside.unlink()
    entry.symlink_to(outside)


# A log is emptied in place, so only a regular file of this folder alone can
# be one; anything else under its name is refused before anything is
# recorded. An existing movie is refused; a folder under the metadata's name
# could never be replaced.
@pytest.mark.parametrize("mode, name, make, error", [
    ("record-screen", "mousemoves.json", link_outside, "Cannot open {path}: it is a symbolic link, not a regular file"),
    ("interactive", "scrollwheel.json", dangling_link,
     "Cannot open {path}: it is a symbolic link, not a regular file"),
    ("interactive", "keystrokes.json", hard_link_outside, "Cannot open {path}: it has other hard links"),
    ("record-screen", "mouseclicks.json", named_pipe, "Cannot open {path}: it is a named pipe, not a regular file"),
    ("interactive", "mousedrags.json", folder, "Cannot open {path}: it is a folder, not a regular file"),
    ("record-screen", "metadata.json", folder, "Cannot write {path}: it is a folder"),
    ("interactive", "video.mov", dangling_link, "Cannot create {path}: File exists"),
], ids=lambda v: v.__name__ if callable(v) else v)
def test_an_entry_a_log_cannot_be_is_refused_and_nothing_outside_is_touched(monitors, agents, tmp_path, out, mode,
                                                                           name, make, error):
    (out / "keystrokes.json" if name != "keystrokes.json" else out / "mouseclicks.json").write_bytes(b"old log")
    outside = tmp_path / "outside.json"
    outside.write_bytes(OUTSIDE_CONTENTS)
    make(out / name, outside)
    before = sorted(os.listdir(out))
    agent = begin(agents, monitors, out, mode)
    assert agent.read_json(timeout=30) == {"type": "error", "error": error.format(path=f"{out}/{name}")}
    end(agent, mode)
    assert stderr_lines(agent) == []
    # Refused before any file was opened: the earlier log keeps its contents.
    assert sorted(os.listdir(out)) == before
    assert b"old log" in [(out / n).read_bytes() for n in ("keystrokes.json", "mouseclicks.json")
                          if (out / n).is_file()]
    if make is dangling_link:
        assert not os.path.lexists(outside)
    else:
        assert outside.read_bytes() == OUTSIDE_CONTENTS


def screenshot_names_around_now(seconds):
    """The names a click within `seconds` from now gets: its event time in
    milliseconds on the monotonic clock, as the shortest decimal."""
    first = int(time.monotonic() * 1000)
    return ["screenshot-" + repr(ms / 1000).replace(".", "_") for ms in range(first, first + int(seconds * 1000))]


# A file written whole replaces a link under its name: the link goes, what
# it pointed to stays as it was.
@pytest.mark.parametrize("mode", ["record-screen", "interactive"])
def test_a_link_under_the_metadata_or_a_screenshot_name_is_replaced_not_followed(monitors, agents, tmp_path, out,
                                                                                  mode):
    outside = tmp_path / "outside.json"
    outside.write_bytes(OUTSIDE_CONTENTS)
    (out / "metadata.json").symlink_to(outside)
    agent = begin(agents, monitors, out, mode)
    assert agent.read_json(timeout=30) == {"type": "ready"}
    agent.send("start")
    assert agent.read_json(timeout=30) == {"type": "start"}
    # A link under every name a click of the next seconds can get.
    candidates = screenshot_names_around_now(8)
    for name in candidates:
        (out / (name + ".png")).symlink_to(outside)
    click(monitors, out)
    lines = finish(agent)
    assert lines[-1] == {"type": "finish"}, lines
    end(agent, mode)
    shots = [line for line in lines if line["type"] == "screenshot"]
    assert len(shots) == 1 and shots[0]["name"] in candidates, lines
    assert_screenshots_exist(out, shots)
    assert not (out / "metadata.json").is_symlink()
    assert json.loads((out / "metadata.json").read_text())["recordKind"] == "interactive"
    assert outside.read_bytes() == OUTSIDE_CONTENTS
    # The other links are left as they were.
    assert sum(1 for p in out.iterdir() if p.is_symlink()) == len(candidates) - 1


class Clicker:
    """Clicks the left button again and again on a thread, as a user would."""

    def __init__(self, desktop, repeat=1):
        self.desktop = desktop
        self.repeat = repeat
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.stopping.is_set():
            self.desktop.run("xdotool", "mousemove", "50", "50", "click", "--repeat", str(self.repeat),
                             "--delay", "0", "1", check=False)
            time.sleep(0.02)

    def stop(self):
        self.stopping.set()
        self.thread.join(timeout=30)


# Clicks go on while the parent asks for the start and the first frames
# arrive (a camera's first frame comes after the screen's): none from before
# the first screen frame is logged, and no "screenshot" line comes before
# the "start" reply. Clicks made in pairs may share a millisecond, and so a
# name: every line still names a file that exists.
@pytest.mark.parametrize("mode", ["record-screen", "interactive"])
def test_nothing_from_before_the_start_is_logged_or_announced(monitors, agents, out, mode):
    agent = begin(agents, monitors, out, mode, camera="vorlet-test-camera")
    assert agent.read_json(timeout=30) == {"type": "ready"}
    clicker = Clicker(monitors, repeat=2)
    try:
        time.sleep(0.5)
        agent.send("start")
        assert agent.read_json(timeout=30) == {"type": "start"}
        time.sleep(1.5)
    finally:
        clicker.stop()
    lines = finish(agent)
    assert lines[-1] == {"type": "finish"}, lines
    end(agent, mode)
    meta = json.loads((out / "metadata.json").read_text())
    for name in LOGS:
        for item in read_log(out / name):
            assert item["timestamp"] >= meta["startUptime"], (name, item)
    presses = [c for c in read_log(out / "mouseclicks.json") if c["type"] == "leftMouseDown"]
    shots = [line for line in lines if line["type"] == "screenshot"]
    assert presses and len(shots) == len(presses), (len(shots), len(presses))
    assert_screenshots_exist(out, shots)
    for shot in shots:
        seconds = float(shot["name"][len("screenshot-"):].replace("_", "."))
        assert seconds >= meta["startUptime"], shot


# The file-descriptor limits around what a recording needs: it fails before
# "ready" (an "error", nothing left), or it records, and every click then
# is logged and either has its screenshot or one line on standard error.
@pytest.mark.parametrize("limit", [16, 18, 20, 22, 24, 28])
def test_a_process_short_of_file_descriptors_loses_nothing_in_silence(monitors, agents, out, limit):
    agent = begin(agents, monitors, out, "record-screen", nofile=limit)
    reply = agent.read_json(timeout=30)
    if reply["type"] == "ready":
        agent.send("start")
        reply = agent.read_json(timeout=30)
    if reply["type"] == "error":
        assert "Too many open files" in reply["error"], reply
        assert agent.wait(timeout=10) == 0
        assert os.listdir(out) == []
        return
    assert reply == {"type": "start"}
    click(monitors, out, 4)
    lines = finish(agent)
    assert agent.wait(timeout=10) == 0
    if lines[-1]["type"] == "error":
        assert "Too many open files" in lines[-1]["error"], lines
        return
    assert lines[-1] == {"type": "finish"}, lines
    shots = [line for line in lines if line["type"] == "screenshot"]
    assert_screenshots_exist(out, shots)
    failed = [line for line in stderr_lines(agent) if line.startswith("Failed to write screenshot: ")]
    presses = [c for c in read_log(out / "mouseclicks.json") if c["type"] == "leftMouseDown"]
    assert len(presses) == 4, (limit, presses)
    assert len(shots) + len(failed) == 4, (limit, shots, failed)
    assert all("Too many open files" in line for line in failed), failed


BIG = 2 ** 63 - 1


# Sizes computed from the area never overflow: an area no desktop can hold
# is refused before anything is opened, naming the field.
@pytest.mark.parametrize("mode, area, error", [
    ("record-screen", {"width": BIG}, "width 9223372036854775807"),
    ("interactive", {"width": BIG, "height": BIG}, "width 9223372036854775807"),
    ("interactive", {"x": -BIG - 1}, "x -9223372036854775808"),
    ("record-screen", {"height": 2_000_000}, "height 2000000"),
    ("interactive", {"y": -1_048_577}, "y -1048577"),
], ids=["width", "width and height", "x", "height", "y"])
def test_an_area_out_of_range_is_refused_before_anything_is_opened(monitors, agents, out, mode, area, error):
    left = x_atom(monitors, "LEFT")
    whole = {**AREA, **area}
    if mode == "interactive":
        agent = agents(monitors, "interactive")
        assert agent.read_json(timeout=30) == {"type": "ready"}
        agent.send({"type": "record-screen", "outputPath": str(out), "displayId": left, "area": whole,
                    "recordKind": "interactive"})
    else:
        agent = agents(monitors, "record-screen", "-o", str(out), "-d", str(left), "-x", str(whole["x"]),
                       "-y", str(whole["y"]), "-w", str(whole["width"]), "-h", str(whole["height"]))
    assert agent.read_json(timeout=30) == {
        "type": "error", "error": f"Invalid area: {error} is out of range (at most 1048576 points either way)"}
    end(agent, mode)
    assert os.listdir(out) == []
