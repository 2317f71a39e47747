"""Signals a recording can meet besides SIGTERM, SIGINT and SIGHUP: each one
whose default would end the process stops the recording as SIGTERM does
(every file finished, "finish", exit 0); SIGXFSZ is ignored, so a write past
the file-size limit fails like a write to a full disk."""
import json
import os
import re
import signal
import time

import pytest

from desktop import decodes_cleanly, ffprobe, x_atom
from test_capture_timing import Counter
from test_faults import AREA, monitors, parents, start_recording, wait_until_stopped  # noqa: F401 (fixtures)
from test_record_screen import LOGS, read_log

SIGNAL_AFTER = 1.5
# The capture's own diagnostics on a busy machine (frames or audio buffers
# it could not take): not about signals.
SKIPS = re.compile(r"\S+: skipped \d+ of \d+ .*")


def said(parent):
    """The agent's standard-error lines, the capture's skip counts left out."""
    return [line for line in parent.stderr().splitlines() if not SKIPS.fullmatch(line)]

STOPPING = [signal.SIGUSR1, signal.SIGUSR2, signal.SIGALRM, signal.SIGVTALRM, signal.SIGPROF, signal.SIGIO,
            signal.SIGXCPU, signal.SIGPWR, signal.SIGSTKFLT, signal.SIGRTMIN, signal.SIGTRAP, signal.SIGSYS,
            signal.SIGQUIT]


def assert_finished_recording(out, recorded, at_most):
    """A playable movie of video and system audio as long as the recording,
    its metadata and its five logs."""
    video = str(out / "video.mov")
    probe = ffprobe(video)
    assert [s["codec_type"] for s in probe["streams"]] == ["video", "audio"]
    duration = float(probe["format"]["duration"])
    assert recorded - 0.3 <= duration <= at_most + 0.3, (recorded, duration, at_most)
    assert decodes_cleanly(video)
    meta = json.loads((out / "metadata.json").read_text())
    assert meta["endUptime"] - meta["startUptime"] == pytest.approx(duration, abs=0.3)
    for name in LOGS:
        read_log(out / name)


@pytest.mark.parametrize("signum", STOPPING + [signal.SIGXFSZ], ids=lambda s: s.name)
def test_a_signal_during_a_recording_finishes_it_or_is_ignored(monitors, parents, tmp_path, signum):
    out = tmp_path / "rec"
    out.mkdir()
    tone = monitors.play_tone(seconds=30)
    try:
        parent, started = start_recording(parents, monitors, out, "interactive")
        time.sleep(SIGNAL_AFTER)
        parent.proc.send_signal(signum)
        signalled = time.monotonic()
        if signum == signal.SIGXFSZ:
            # Ignored: the recording goes on until "stop".
            time.sleep(1)
            assert parent.proc.poll() is None
            parent.send("stop")
            signalled = time.monotonic()
        assert parent.read_json(timeout=10) == {"type": "finish"}
        finished = time.monotonic()
        parent.close_stdin()
        assert parent.proc.wait(timeout=10) == 0, parent.stderr()
    finally:
        tone.kill()
    assert_finished_recording(out, signalled - started, finished - started)
    if signum == signal.SIGXFSZ:
        assert said(parent) == []
    else:
        name = "SIGRTMIN+0" if signum == signal.SIGRTMIN else signum.name
        assert said(parent) == [f"Received {name}: stopping the recording"]


def test_a_stray_signal_during_the_stop_does_not_cut_it_short(monitors, parents, tmp_path):
    """Only a second request to end (SIGTERM, SIGINT, SIGHUP, SIGQUIT) ends
    the process at once; a repeating stray signal leaves the stop alone."""
    out = tmp_path / "rec"
    out.mkdir()
    parent, started = start_recording(parents, monitors, out, "interactive")
    time.sleep(SIGNAL_AFTER)
    # Both are pending when the agent runs again, and taken lowest number
    # first: SIGUSR2 comes while SIGUSR1's stop is under way.
    parent.proc.send_signal(signal.SIGSTOP)
    wait_until_stopped(parent.proc.pid)
    parent.proc.send_signal(signal.SIGUSR1)
    parent.proc.send_signal(signal.SIGUSR2)
    signalled = time.monotonic()
    parent.proc.send_signal(signal.SIGCONT)
    assert parent.read_json(timeout=10) == {"type": "finish"}
    finished = time.monotonic()
    assert parent.proc.wait(timeout=10) == 0
    assert_finished_recording(out, signalled - started, finished - started)
    assert said(parent) == ["Received SIGUSR1: stopping the recording"]


def signal_masks(pid):
    """Each thread's name, blocked and ignored signals (sets of numbers)."""
    def numbers(hex_mask):
        mask = int(hex_mask, 16)
        return {n for n in range(1, 65) if mask >> (n - 1) & 1}
    threads = []
    for task in os.listdir(f"/proc/{pid}/task"):
        with open(f"/proc/{pid}/task/{task}/status") as f:
            fields = dict(line.rstrip("\n").split(":\t", 1) for line in f if ":\t" in line)
        threads.append((fields["Name"], numbers(fields["SigBlk"]), numbers(fields["SigIgn"])))
    return threads


def test_every_thread_of_a_recording_leaves_the_signals_to_the_watcher(monitors, parents, tmp_path):
    """Threads that libraries start (sound server, X, encoders) included: a
    thread that took a stop signal itself would die of its default."""
    out = tmp_path / "rec"
    out.mkdir()
    parent, _ = start_recording(parents, monitors, out, "interactive")
    monitors.run("xdotool", "mousemove", "50", "750", "click", "1")
    assert parent.read_json()["type"] == "screenshot"
    stops = {int(s) for s in STOPPING} | {signal.SIGTERM, signal.SIGINT, signal.SIGHUP} | \
        set(range(signal.SIGRTMIN, signal.SIGRTMAX + 1))
    faults = {signal.SIGSEGV, signal.SIGBUS, signal.SIGFPE, signal.SIGILL, signal.SIGABRT}
    threads = signal_masks(parent.proc.pid)
    assert len(threads) > 5
    for name, blocked, ignored in threads:
        assert stops <= blocked and not faults & blocked, (name, stops - blocked, faults & blocked)
        assert {signal.SIGPIPE, signal.SIGXFSZ} <= ignored, name
    parent.send("stop")
    assert parent.read_json() == {"type": "finish"}


@pytest.mark.parametrize("signum", STOPPING, ids=lambda s: s.name)
def test_a_signal_outside_a_recording_ends_the_process_quietly(monitors, parents, signum):
    parent = parents(monitors, "interactive")
    assert parent.read_json() == {"type": "ready"}
    parent.proc.send_signal(signum)
    assert parent.proc.wait(timeout=5) == 0
    parent.expect_end_of_output()
    assert parent.stderr() == ""


@pytest.mark.parametrize("signum", [signal.SIGSEGV, signal.SIGBUS, signal.SIGFPE, signal.SIGILL, signal.SIGABRT],
                         ids=lambda s: s.name)
def test_a_fault_signal_keeps_its_default_and_ends_a_recording_at_once(monitors, parents, tmp_path, signum):
    """A fault must not wait for a stop that a broken process may never
    finish."""
    out = tmp_path / "rec"
    out.mkdir()
    parent, _ = start_recording(parents, monitors, out, "interactive", cwd=tmp_path)
    parent.proc.send_signal(signum)
    # cwd is the test's own folder, so a core dump, if the system writes
    # one, lands there.
    assert parent.proc.wait(timeout=5) == -signum


@pytest.mark.parametrize("limit", [1_000_000, 12_000])
def test_a_file_size_limit_leaves_a_playable_movie_or_a_clear_error(monitors, parents, tools_dir, tmp_path, limit):
    """1 MB: the sound server's shared memory is refused, the recording is
    not. 12 kB: the movie itself passes the limit while a counter changes it
    60 times a second; its write fails as on a full disk."""
    out = tmp_path / "rec"
    out.mkdir()
    counter = Counter(monitors, tools_dir, tmp_path / "counter.log", at=(10, 720), cell=6)
    try:
        parent = parents(monitors, f"--fsize={limit}", os.environ["VORLET_AGENT"], "interactive",
                         binary="/usr/bin/prlimit")
        assert parent.read_json() == {"type": "ready"}
        parent.send({"type": "record-screen", "outputPath": str(out), "displayId": x_atom(monitors, "LEFT"),
                     "area": AREA, "recordKind": "interactive", "systemAudio": True})
        assert parent.read_json() == {"type": "ready"}
        parent.send("start")
        assert parent.read_json() == {"type": "start"}
        started = time.monotonic()
        time.sleep(5)
        parent.send("stop")
        ended = time.monotonic()
        reply = parent.read_json()
        finished = time.monotonic()
        parent.close_stdin()
        assert parent.proc.wait(timeout=10) == 0, parent.stderr()
    finally:
        counter.painted()
    if limit == 1_000_000:
        assert reply == {"type": "finish"}
    if reply == {"type": "finish"}:
        assert_finished_recording(out, ended - started, finished - started)
    else:
        # The failed write, named as a full disk's would be, and the movie
        # kept as far as it reached the disk.
        assert reply["type"] == "error", reply
        assert re.fullmatch(re.escape(f"Cannot write to {out}/video.mov: File too large") +
                            r"; the movie is kept up to \d+\.\d s", reply["error"]), reply
        assert all(os.path.getsize(p) <= limit for p in out.iterdir())
