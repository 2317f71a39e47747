"""Recordings that meet the faults of a real desktop: the X server going away,
a full disk, a flood of windows. The real binary under a private Xvfb and
PulseAudio; the files it leaves are read back with ffprobe/ffmpeg and a JSON
parser."""
import json
import os
import re
import subprocess
import time
from dataclasses import dataclass
from typing import Callable, Optional

import pytest

from desktop import ffprobe, x_atom

LOGS = ["keystrokes.json", "mousemoves.json", "mouseclicks.json", "mousedrags.json", "scrollwheel.json"]


def tool(name):
    return os.path.join(os.environ["VORLET_TOOLS_DIR"], name)


def wait_until(predicate, timeout, step=0.05):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(step)
    return None


def stderr_lines(agent):
    return [line for line in agent.stderr.split("\n") if line]


def decodes_every_frame(path):
    """Every packet decodes without an error (frame by frame: the null
    muxer's frame-rate guess would complain about 60 fps with jitter)."""
    r = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-map", "0", "-f", "framemd5", "-"],
                       capture_output=True, text=True)
    return r.returncode == 0 and not r.stderr.strip()


def packet_times(path, stream="v:0"):
    out = subprocess.run(["ffprobe", "-v", "error", "-select_streams", stream, "-show_entries", "packet=pts_time",
                          "-of", "csv=p=0", path], capture_output=True, text=True, check=True).stdout
    return sorted(float(t) for t in out.split() if t and t != "N/A")


def rss_mb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


def move_pointer(desktop, steps):
    for _ in range(steps):
        desktop.run("xdotool", "mousemove_relative", "--", "3", "2")


@dataclass
class Fault:
    """One fault during a running recording and what it must leave behind."""
    name: str
    # Where the recording goes (a fixture's name), and whether it is the
    # interactive mode's with system audio or the command line's without.
    outdir: str
    interactive: bool
    # Strikes once the recording has run a while.
    strike: Callable
    # The one standard-error line it makes, before "stop" is sent.
    stderr_line: str
    # The reply to "stop" ("{outdir}" stands for the folder, "<t>" for a
    # number of seconds in either).
    stop_reply: dict
    # The movie ends at the fault (True), or merely holds a recorded part.
    ends_at_fault: bool
    metadata: bool
    # Runs after the report, before "stop".
    aftermath: Optional[Callable] = None


@pytest.fixture
def plain_dir(tmp_path):
    d = tmp_path / "rec"
    d.mkdir()
    return d


def tmpfs(tmp_path, size):
    """A tmpfs of `size` at tmp_path/small, for as long as the generator runs."""
    mount = tmp_path / "small"
    mount.mkdir()
    if os.geteuid() != 0:
        pytest.skip("mounting a tmpfs needs root")
    r = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size}", "tmpfs", str(mount)],
                       capture_output=True, text=True)
    if r.returncode != 0:
        pytest.skip("cannot mount a tmpfs: " + r.stderr.strip())
    try:
        yield mount
    finally:
        subprocess.run(["umount", "-l", str(mount)], check=False)


@pytest.fixture
def small_disk(tmp_path):
    """A 24 MiB tmpfs: the movie of a noisy picture fills it in seconds."""
    yield from tmpfs(tmp_path, "24m")


def kill_x_server(desktop, outdir):
    desktop.xvfb.terminate()
    desktop.xvfb.wait(10)


def let_the_disk_fill(desktop, outdir):
    pass  # the noisy picture does it


def fill_up(path):
    fd = os.open(path, os.O_WRONLY | os.O_CREAT, 0o644)
    try:
        while True:
            os.write(fd, b"\0" * 65536)
    except OSError:
        pass
    finally:
        os.close(fd)


def type_into_a_full_disk(desktop, outdir):
    # The movie gave back the room it kept; another program takes it, and
    # the activity logs then meet the full disk too (1600 key records).
    fill_up(outdir / "filler")
    desktop.run("xdotool", "key", "--repeat", "800", "--delay", "1", "a", timeout=60)


LOST_X = "Got error from stream: Lost the connection to the X server"
NO_SPACE = "Cannot write to {outdir}/video.mov: No space left on device; the movie is kept up to <t> s"


def says(text, line):
    """Whether `line` is `text`, "<t>" standing for seconds like 4.2."""
    return re.fullmatch(re.escape(text).replace(re.escape("<t>"), r"\d+\.\d"), line) is not None


FAULTS = [
    Fault("x-server-killed", "plain_dir", True, kill_x_server, LOST_X, {"type": "finish"},
          ends_at_fault=True, metadata=True),
    Fault("x-server-killed-command-line", "plain_dir", False, kill_x_server, LOST_X, {"type": "finish"},
          ends_at_fault=True, metadata=True),
    Fault("disk-full", "small_disk", True, let_the_disk_fill, NO_SPACE, {"type": "error", "error": NO_SPACE},
          ends_at_fault=False, metadata=False, aftermath=type_into_a_full_disk),
]


def main_display(desktop):
    monitors = desktop.run("xrandr", "--listmonitors").stdout.split("\n")
    return x_atom(desktop, monitors[1].split()[-1])


@pytest.mark.parametrize("fault", FAULTS, ids=[f.name for f in FAULTS])
def test_a_fault_mid_recording_leaves_a_playable_movie_and_valid_logs(desktop, agents, request, fault):
    outdir = request.getfixturevalue(fault.outdir)
    expected_line = fault.stderr_line.format(outdir=outdir)
    stop_reply = {k: v.format(outdir=outdir) for k, v in fault.stop_reply.items()}
    # A noisy picture in the recorded area: every frame changes, and costs.
    noise = subprocess.Popen([tool("vorlet-noise-window"), "0", "0", "320", "240", "16"], env=desktop.env(),
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    tone = desktop.play_tone(seconds=40)
    try:
        assert noise.stdout.readline().strip()
        display = main_display(desktop)
        if fault.interactive:
            agent = agents(desktop, "interactive")
            assert agent.read_json(timeout=20) == {"type": "ready"}
            agent.send({"type": "record-screen", "outputPath": str(outdir), "displayId": display,
                        "recordKind": "video", "systemAudio": True,
                        "area": {"x": 0, "y": 800 - 240, "width": 320, "height": 240}})
        else:
            agent = agents(desktop, "record-screen", "-o", str(outdir), "-d", str(display), "-x", "0",
                           "-y", str(800 - 240), "-w", "320", "-h", "240")
        assert agent.read_json(timeout=30) == {"type": "ready"}
        agent.send("start")
        assert agent.read_json(timeout=30) == {"type": "start"}
        move_pointer(desktop, 5)
        time.sleep(3)
        fault.strike(desktop, outdir)
        struck = time.monotonic()
        # Reported while the recording goes on, not when it is stopped.
        assert wait_until(lambda: any(says(expected_line, line) for line in stderr_lines(agent)), 30), agent.stderr
        if fault.aftermath:
            fault.aftermath(desktop, outdir)
        agent.send("stop")
        reply = agent.read_json(timeout=30)
        assert reply.keys() == stop_reply.keys() and all(says(v, reply[k]) for k, v in stop_reply.items()), reply
        if fault.interactive:
            # The dialogue goes on as after any failed or finished recording.
            agent.send("ping")
            assert agent.read_json(timeout=10) == {"type": "pong"}
            agent.close_stdin()
        assert agent.wait(timeout=20) == 0
    finally:
        tone.kill()
        tone.wait()
        noise.kill()
        noise.wait()

    # One line for the fault; a log file may add one of its own on a full disk,
    # and a track that refused samples after the fault says how many at stop.
    lines = stderr_lines(agent)
    print(f"{fault.name}: stderr {lines}; files {sorted((p.name, p.stat().st_size) for p in outdir.iterdir())}")
    assert says(expected_line, lines[0]), lines
    assert all(line.startswith("Failed to write to file: ") or re.fullmatch(r"[a-z ]+: skipped \d+ of \d+ [a-z ]+( \(\d+ missed ticks, \d+ queue drops\))?", line)
               for line in lines[1:]), lines

    movie = str(outdir / "video.mov")
    probe = ffprobe(movie)
    assert [s["codec_type"] for s in probe["streams"]] == (["video", "audio"] if fault.interactive else ["video"])
    assert decodes_every_frame(movie)
    frames = packet_times(movie)
    assert frames[-1] > 2.0, frames[-5:]  # seconds of noise made it to disk

    for name in LOGS:
        raw = (outdir / name).read_bytes()
        assert raw.endswith(b"]\n"), (name, raw[-40:])
        assert isinstance(json.loads(raw), list)
    assert len(json.loads((outdir / "mousemoves.json").read_bytes())) >= 1

    if fault.metadata:
        meta = json.loads((outdir / "metadata.json").read_text())
        if fault.ends_at_fault:
            # The movie plays up to the loss: its last frame was captured in
            # the moments before the server was gone (`struck`).
            assert struck - 1.5 <= meta["startUptime"] + frames[-1] <= struck, (meta, frames[-3:], struck)
        # The screen list is the one from before the loss.
        assert len(meta["screens"]) == 1 and meta["screens"][0]["id"] == display
        assert meta["hasAudio"] is fault.interactive
        assert meta["endUptime"] - meta["startUptime"] == pytest.approx(frames[-1], abs=0.5)
    else:
        assert not (outdir / "metadata.json").exists()


def test_a_flood_of_windows_does_not_starve_a_recording_that_excludes_one(desktop, agents, tmp_path):
    outdir = tmp_path / "rec"
    outdir.mkdir()
    excluded = subprocess.Popen([tool("vorlet-paint-window"), "200", "100", "100", "80", "ff0000", "excluded"],
                                env=desktop.env(), stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        xid = int(excluded.stdout.readline())
        display = main_display(desktop)
        agent = agents(desktop, "record-screen", "-o", str(outdir), "-d", str(display), "-x", "0", "-y", "500",
                       "-w", "400", "-h", "300", "--exclude-window", str(xid))
        assert agent.read_json(timeout=30) == {"type": "ready"}
        agent.send("start")
        assert agent.read_json(timeout=30) == {"type": "start"}
        rate, seconds = 10000, 6
        flood = subprocess.Popen([tool("vorlet-window-flood"), str(rate), str(seconds), "50", "20", "20"],
                                 env=desktop.env(), stdout=subprocess.PIPE, text=True)
        flood_began = time.monotonic()
        peak_rss = 0.0
        while flood.poll() is None:
            peak_rss = max(peak_rss, rss_mb(agent.proc.pid))
            time.sleep(0.1)
        flood_ended = time.monotonic()
        created = int(flood.stdout.read().split()[-1])
        asked = time.monotonic()
        agent.send("stop")
        assert agent.read_json(timeout=30) == {"type": "finish"}
        answered = time.monotonic() - asked
        assert agent.wait(timeout=20) == 0
    finally:
        excluded.kill()
        excluded.wait()
    print(f"flood: {created / (flood_ended - flood_began):.0f} windows/s, peak RSS {peak_rss:.0f} MB, "
          f"stop answered in {answered:.2f} s")
    assert created >= 0.3 * rate * seconds  # the flood really was one
    assert peak_rss < 300
    assert answered < 2  # no backlog of events to wade through first

    meta = json.loads((outdir / "metadata.json").read_text())
    frames = packet_times(str(outdir / "video.mov"))
    # Frames kept coming during the flood: at least 10 in every second of it.
    flood_start = flood_began - meta["startUptime"]
    flood_end = flood_ended - meta["startUptime"]
    per_second = []
    second = flood_start + 0.5
    while second + 1 <= flood_end - 0.5:
        per_second.append(len([t for t in frames if second <= t < second + 1]))
        second += 1
    print(f"frames in each second of the flood: {per_second}")
    assert len(per_second) >= 3 and min(per_second) >= 10, per_second
    assert decodes_every_frame(str(outdir / "video.mov"))


def video_frames(path):
    """How many video frames of the movie decode."""
    r = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-map", "0:v", "-f", "framemd5", "-"],
                       capture_output=True, text=True)
    return len([line for line in r.stdout.splitlines() if line and not line.startswith("#")]) if r.returncode == 0 else 0


@pytest.mark.parametrize("free_kib", [500, 600, 700])
def test_a_nearly_full_disk_keeps_no_movie_without_a_picture(desktop, agents, tmp_path, free_kib):
    """An 8 MiB tmpfs with only `free_kib` left when the recording starts: the
    first key frame of a noisy picture may not fit. Whatever is kept holds a
    picture; a movie that had none is gone, and the error says so."""
    disk_mount = tmpfs(tmp_path, "8m")
    disk = next(disk_mount)
    noise = subprocess.Popen([tool("vorlet-noise-window"), "0", "0", "320", "240", "16"], env=desktop.env(),
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    tone = desktop.play_tone(seconds=40)
    try:
        outdir = disk / "rec"
        outdir.mkdir()
        st = os.statvfs(disk)
        fd = os.open(disk / "filler", os.O_WRONLY | os.O_CREAT, 0o644)
        try:
            os.posix_fallocate(fd, 0, st.f_bavail * st.f_frsize - free_kib * 1024)
        finally:
            os.close(fd)
        assert noise.stdout.readline().strip()
        agent = agents(desktop, "interactive")
        assert agent.read_json(timeout=20) == {"type": "ready"}
        agent.send({"type": "record-screen", "outputPath": str(outdir), "displayId": main_display(desktop),
                    "recordKind": "video", "systemAudio": True,
                    "area": {"x": 0, "y": 800 - 240, "width": 320, "height": 240}})
        replies = [agent.read_json(timeout=30)]
        if replies[-1] == {"type": "ready"}:
            agent.send("start")
            replies.append(agent.read_json(timeout=30))
            if replies[-1] == {"type": "start"}:
                time.sleep(3)
                agent.send("stop")
                replies.append(agent.read_json(timeout=30))
        agent.send("ping")
        assert agent.read_json(timeout=10) == {"type": "pong"}
        agent.close_stdin()
        assert agent.wait(timeout=20) == 0
        files = sorted((p.name, p.stat().st_size) for p in outdir.iterdir())
        print(f"{free_kib} KiB free: replies {replies}; files {files}; stderr {stderr_lines(agent)}")

        movie = outdir / "video.mov"
        if movie.exists():
            assert video_frames(str(movie)) >= 1, files
            assert decodes_every_frame(str(movie))
        if replies[-1] == {"type": "finish"}:
            assert movie.exists() and (outdir / "metadata.json").exists(), files
        elif len(replies) == 3 and not movie.exists():
            assert replies[-1]["type"] == "error" and "removed" in replies[-1]["error"], replies
        if replies[-1]["type"] == "error" and len(replies) < 3:
            # Failed before it recorded: nothing of it is left.
            assert files == [], files
    finally:
        tone.kill()
        tone.wait()
        noise.kill()
        noise.wait()
        disk_mount.close()
