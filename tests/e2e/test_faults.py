"""Recordings that end the way they really do: a termination signal, a parent
that closes its pipes, and input that the channel must refuse. Whatever the
fault, the files come out finished and valid and the process exits 0."""
import json
import os
import select
import shutil
import signal
import subprocess
import threading
import time

import pytest

from desktop import decodes_cleanly, ffprobe, x_atom
from test_record_screen import LOGS, read_log

RECORD_SECONDS = 5
AREA = {"x": 0, "y": 0, "width": 200, "height": 100}


class Parent:
    """The agent with the test holding the pipe ends itself: closing one is
    then what the agent sees (a reader thread would keep standard output
    open)."""

    def __init__(self, desktop, args, cwd=None, binary=None, env_extra=None):
        self.stderr_path = os.path.join(desktop.tmp, f"agent-{time.monotonic_ns()}.stderr")
        binary = os.path.abspath(binary or os.environ["VORLET_AGENT"])
        with open(self.stderr_path, "wb") as err:
            self.proc = subprocess.Popen([binary, *args], env=desktop.env(**(env_extra or {})),
                                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=err, cwd=cwd)
        self.pending = b""

    def send(self, message):
        line = message if isinstance(message, (str, bytes)) else json.dumps(message)
        self.send_bytes((line if isinstance(line, bytes) else line.encode()) + b"\n")

    def send_bytes(self, data):
        self.proc.stdin.write(data)
        self.proc.stdin.flush()

    def read_json(self, timeout=30):
        deadline = time.monotonic() + timeout
        while b"\n" not in self.pending:
            left = deadline - time.monotonic()
            ready, _, _ = select.select([self.proc.stdout], [], [], max(0, left))
            if not ready:
                raise AssertionError(f"no line within {timeout}s; stderr: {self.stderr()}")
            chunk = os.read(self.proc.stdout.fileno(), 65536)
            if not chunk:
                raise AssertionError(f"agent closed stdout; stderr: {self.stderr()}")
            self.pending += chunk
        line, self.pending = self.pending.split(b"\n", 1)
        return json.loads(line)

    def expect_end_of_output(self, timeout=10):
        ready, _, _ = select.select([self.proc.stdout], [], [], timeout)
        assert ready and self.pending == b"" and os.read(self.proc.stdout.fileno(), 65536) == b""

    def close_stdout(self):
        self.proc.stdout.close()

    def close_stdin(self):
        self.proc.stdin.close()

    def stderr(self):
        with open(self.stderr_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def peak_rss_kib(self):
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
        raise AssertionError("no VmHWM")

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


@pytest.fixture
def parents():
    started = []

    def start(desktop, *args, **kw):
        p = Parent(desktop, list(args), **kw)
        started.append(p)
        return p
    yield start
    for p in started:
        p.kill()


@pytest.fixture
def monitors(desktop):
    desktop.xrandr_two_monitors()
    return desktop


class Clicker:
    """Clicks the left button over and over on a thread, as a user would."""

    def __init__(self, desktop):
        self.desktop = desktop
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.stopping.is_set():
            self.desktop.run("xdotool", "mousemove", "50", "50", "click", "1", check=False)
            time.sleep(0.1)

    def stop(self):
        self.stopping.set()
        self.thread.join(timeout=30)


# Each fault returns the time the recording was asked to end; the agent must
# be gone with exit code 0 within 5 s of the parent's last act.
def signal_fault(signum):
    def fault(parent, desktop):
        parent.proc.send_signal(signum)
        ended = time.monotonic()
        # The channel is still open, so the recording says it finished.
        assert parent.read_json(timeout=5) == {"type": "finish"}
        return ended, ended
    return fault


def closed_stdout(parent, desktop):
    parent.close_stdout()
    # A click makes a "screenshot" message, whose write now fails; the
    # recording goes on until the parent says "stop".
    desktop.run("xdotool", "mousemove", "50", "50", "click", "1")
    time.sleep(1)
    parent.send("stop")
    ended = time.monotonic()
    parent.close_stdin()
    return ended, time.monotonic()


def stdin_and_stdout_closed_while_clicking(parent, desktop):
    clicker = Clicker(desktop)
    try:
        time.sleep(0.5)
        parent.close_stdout()
        parent.close_stdin()
        ended = time.monotonic()
        time.sleep(0.5)
    finally:
        clicker.stop()
    return ended, ended


FAULTS = {
    "SIGTERM": signal_fault(signal.SIGTERM),
    "SIGINT": signal_fault(signal.SIGINT),
    "SIGHUP": signal_fault(signal.SIGHUP),
    "closed stdout": closed_stdout,
    "stdin and stdout closed while clicking": stdin_and_stdout_closed_while_clicking,
}


def start_recording(parents, desktop, out, mode, **kw):
    left = x_atom(desktop, "LEFT")
    if mode == "interactive":
        parent = parents(desktop, "interactive", **kw)
        assert parent.read_json() == {"type": "ready"}
        parent.send({"type": "record-screen", "outputPath": str(out), "displayId": left, "area": AREA,
                     "recordKind": "interactive", "systemAudio": True})
    else:
        parent = parents(desktop, "record-screen", "-o", str(out), "-d", str(left), "-x", "0", "-y", "0",
                         "-w", "200", "-h", "100", "-r", "interactive", **kw)
    assert parent.read_json() == {"type": "ready"}
    parent.send("start")
    assert parent.read_json() == {"type": "start"}
    return parent, time.monotonic()


@pytest.mark.parametrize("mode, fault", [("interactive", name) for name in FAULTS] +
                         [("record-screen", "SIGTERM")])
def test_fault_during_a_recording_finishes_every_file(monitors, parents, tmp_path, mode, fault):
    out = tmp_path / "rec"
    out.mkdir()
    tone = monitors.play_tone(seconds=RECORD_SECONDS + 10)
    try:
        parent, started = start_recording(parents, monitors, out, mode)
        time.sleep(RECORD_SECONDS)
        ended, last_act = FAULTS[fault](parent, monitors)
        assert parent.proc.wait(timeout=max(0.1, last_act + 5 - time.monotonic())) == 0, parent.stderr()
    finally:
        tone.kill()

    video = str(out / "video.mov")
    probe = ffprobe(video)
    kinds = [s["codec_type"] for s in probe["streams"]]
    assert kinds == (["video", "audio"] if mode == "interactive" else ["video"])
    # The movie holds the recording up to the fault.
    assert float(probe["format"]["duration"]) >= ended - started - 1
    assert decodes_cleanly(video)
    logs = {name: read_log(out / name) for name in LOGS}
    if "click" in fault:
        assert logs["mouseclicks.json"], "the clicks up to the fault are logged"
    meta = json.loads((out / "metadata.json").read_text())
    assert meta["endUptime"] > meta["startUptime"]


def test_signal_during_a_device_recording_finishes_it(desktop, parents, tmp_path):
    parent = parents(desktop, "record-device", "--out", str(tmp_path), "--device", "vorlet-test-phone",
                     binary=os.environ["VORLET_AGENT_TESTBUILD"], env_extra={"VORLET_TEST_DEVICES": "phone"})
    assert parent.read_json() == {"type": "ready"}
    parent.send("start")
    assert parent.read_json() == {"type": "start"}
    started = time.monotonic()
    time.sleep(2)
    parent.proc.send_signal(signal.SIGTERM)
    ended = time.monotonic()
    assert parent.read_json(timeout=5) == {"type": "finish"}
    assert parent.proc.wait(timeout=5) == 0
    probe = ffprobe(str(tmp_path / "video.mov"))
    assert [s["codec_type"] for s in probe["streams"]] == ["video"]
    assert float(probe["format"]["duration"]) >= ended - started - 1
    meta = json.loads((tmp_path / "metadata.json").read_text())
    assert meta["deviceId"] == "vorlet-test-phone" and meta["endUptime"] > meta["startUptime"]


def test_second_signal_ends_the_process_at_once(monitors, parents, tmp_path):
    left = x_atom(monitors, "LEFT")
    parent = parents(monitors, "record-screen", "-o", str(tmp_path), "-d", str(left), "-x", "0", "-y", "0",
                     "-w", "200", "-h", "100")
    assert parent.read_json() == {"type": "ready"}
    parent.send("start")
    assert parent.read_json() == {"type": "start"}
    # Both signals are pending when the agent runs again, so the second
    # comes while the first one's stop is still under way. Pending signals
    # are taken lowest number first, so SIGTERM is the second.
    parent.proc.send_signal(signal.SIGSTOP)
    wait_until_stopped(parent.proc.pid)
    parent.proc.send_signal(signal.SIGTERM)
    parent.proc.send_signal(signal.SIGINT)
    parent.proc.send_signal(signal.SIGCONT)
    assert parent.proc.wait(timeout=5) == 128 + signal.SIGTERM


def wait_until_stopped(pid, timeout=5):
    """Until every thread of the process has stopped: before that, a signal
    sent next may still be taken by a thread that is running."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        states = []
        for task in os.listdir(f"/proc/{pid}/task"):
            try:
                with open(f"/proc/{pid}/task/{task}/stat") as f:
                    states.append(f.read().rsplit(")", 1)[1].split()[0])
            except FileNotFoundError:
                pass
        if states and all(state in "tT" for state in states):
            return
        time.sleep(0.005)
    raise AssertionError(f"process {pid} did not stop")


def test_signal_while_waiting_for_start_cancels(monitors, parents, tmp_path):
    left = x_atom(monitors, "LEFT")
    parent = parents(monitors, "record-screen", "-o", str(tmp_path), "-d", str(left), "-x", "0", "-y", "0",
                     "-w", "200", "-h", "100")
    assert parent.read_json() == {"type": "ready"}
    parent.proc.send_signal(signal.SIGTERM)
    assert parent.read_json(timeout=5) == {"type": "finish"}
    assert parent.proc.wait(timeout=5) == 0
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("signum", [signal.SIGTERM, signal.SIGINT, signal.SIGHUP])
def test_signal_outside_a_recording_ends_the_process(monitors, parents, signum):
    parent = parents(monitors, "interactive")
    assert parent.read_json() == {"type": "ready"}
    parent.send("ping")
    assert parent.read_json() == {"type": "pong"}
    parent.proc.send_signal(signum)
    assert parent.proc.wait(timeout=5) == 0
    parent.expect_end_of_output()


def assert_nothing_written_at_the_root(since):
    for name in ["video.mov", "camera.mov", "metadata.json", *LOGS]:
        path = os.path.join("/", name)
        assert not os.path.exists(path) or os.stat(path).st_mtime < since - 1, path


@pytest.mark.parametrize("request_fields, error, mode_goes_on", [
    ({"type": "record-screen", "outputPath": "{out}/x\u0000"}, "Invalid outputPath: contains a NUL character", True),
    ({"type": "record-screen", "outputPath": ""}, "Invalid outputPath: empty", True),
    ({"type": "record-screen", "camera": "cam\u0000era"}, "Invalid camera: contains a NUL character", True),
    ({"type": "record-screen", "microphone": "\u0000"}, "Invalid microphone: contains a NUL character", True),
    # A failed device recording ends interactive mode, as any of its failures does.
    ({"type": "record-device", "deviceId": "phone\u0000"}, "Invalid deviceId: contains a NUL character", False),
    ({"type": "record-device", "outputPath": ""}, "Invalid outputPath: empty", False),
])
def test_names_a_recording_cannot_use_are_refused(monitors, parents, tmp_path, request_fields, error,
                                                  mode_goes_on):
    out = tmp_path / "out"
    out.mkdir()
    cwd = tmp_path / "cwd"
    cwd.mkdir()
    request = {"outputPath": str(out), "displayId": x_atom(monitors, "LEFT"), "area": AREA,
               "recordKind": "video", "deviceId": "phone"}
    request.update({k: v.replace("{out}", str(out)) if isinstance(v, str) else v
                    for k, v in request_fields.items()})
    since = time.time()
    parent = parents(monitors, "interactive", cwd=str(cwd))
    assert parent.read_json() == {"type": "ready"}
    parent.send(request)
    assert parent.read_json() == {"type": "error", "error": error}
    if mode_goes_on:
        parent.send("ping")
        assert parent.read_json() == {"type": "pong"}
        parent.close_stdin()
    assert parent.proc.wait(timeout=10) == 0
    assert os.listdir(out) == [] and os.listdir(cwd) == []
    assert_nothing_written_at_the_root(since)


def test_empty_output_folder_on_the_command_line_is_refused(monitors, parents, tmp_path):
    since = time.time()
    parent = parents(monitors, "record-screen", "-o", "", "-d", str(x_atom(monitors, "LEFT")),
                     "-x", "0", "-y", "0", "-w", "200", "-h", "100", cwd=str(tmp_path))
    assert parent.read_json() == {"type": "error", "error": "Invalid outputPath: empty"}
    assert parent.proc.wait(timeout=10) == 0
    assert os.listdir(tmp_path) == []
    assert_nothing_written_at_the_root(since)


def test_hostile_lines_get_one_error_each_in_bounded_memory(monitors, parents):
    parent = parents(monitors, "interactive")
    assert parent.read_json() == {"type": "ready"}

    # A 200 MB line, fed while the agent reads it.
    chunk = b"a" * (1 << 20)

    def feed():
        parent.send_bytes(b'{"type":"ping","pad":"')
        for _ in range(200):
            parent.send_bytes(chunk)
        parent.send_bytes(b'"}\n')
    feeder = threading.Thread(target=feed, daemon=True)
    feeder.start()
    reply = parent.read_json(timeout=120)
    feeder.join(timeout=120)
    assert reply["type"] == "error"
    assert reply["error"].startswith("Invalid message: line longer than the limit of ")
    assert parent.peak_rss_kib() < 100 * 1024

    # A raw NUL byte ends nothing early: the whole line is invalid.
    parent.send(b'{"type":"ping"}\x00garbage')
    assert parent.read_json() == {"type": "error", "error": "Invalid message: not valid JSON: NUL byte at offset 15"}
    parent.send("ping")
    assert parent.read_json() == {"type": "pong"}
    parent.close_stdin()
    assert parent.proc.wait(timeout=10) == 0


def remove_folder(out):
    shutil.rmtree(out)


def remove_and_recreate_folder(out):
    shutil.rmtree(out)
    out.mkdir()


def move_folder_away_and_recreate(out):
    out.rename(out.with_name("moved"))
    out.mkdir()


@pytest.mark.parametrize("mode, change, what", [
    ("record-screen", remove_folder, "removed"),
    ("interactive", remove_and_recreate_folder, "removed"),
    ("record-screen", remove_and_recreate_folder, "removed"),
    ("interactive", move_folder_away_and_recreate, "replaced"),
], ids=lambda v: v.__name__ if callable(v) else v)
def test_a_folder_removed_or_replaced_during_the_recording_makes_stop_an_error(monitors, parents, tmp_path,
                                                                               mode, change, what):
    out = tmp_path / "rec"
    out.mkdir()
    parent, _ = start_recording(parents, monitors, out, mode)
    time.sleep(1)
    change(out)
    time.sleep(0.5)
    parent.send("stop")
    assert parent.read_json(timeout=30) == {
        "type": "error", "error": f"The output folder {out} was {what} during the recording"}
    if mode == "interactive":
        parent.send("ping")
        assert parent.read_json() == {"type": "pong"}
        parent.close_stdin()
    assert parent.proc.wait(timeout=10) == 0, parent.stderr()
    # Nothing of the recording lands in a folder made in its place.
    assert not out.exists() or os.listdir(out) == []


# The limits at which each mode runs out while it opens the recording's files
# (the interactive request records the system audio as well).
@pytest.mark.parametrize("mode, limit", [("record-screen", 12), ("interactive", 16)])
def test_a_start_that_runs_out_of_file_descriptors_leaves_no_file(monitors, parents, tmp_path, mode, limit):
    out = tmp_path / "rec"
    out.mkdir()
    left = x_atom(monitors, "LEFT")
    agent = os.path.abspath(os.environ["VORLET_AGENT"])
    args = ["record-screen", "-o", str(out), "-d", str(left), "-x", "0", "-y", "0", "-w", "200", "-h", "100"]
    parent = parents(monitors, f"--nofile={limit}", agent, *(["interactive"] if mode == "interactive" else args),
                     binary="/usr/bin/prlimit")
    if mode == "interactive":
        assert parent.read_json() == {"type": "ready"}
        parent.send({"type": "record-screen", "outputPath": str(out), "displayId": left, "area": AREA,
                     "recordKind": "interactive", "systemAudio": True})
    reply = parent.read_json(timeout=30)
    if reply == {"type": "ready"}:
        parent.send("start")
        reply = parent.read_json(timeout=30)
    assert reply["type"] == "error" and "Too many open files" in reply["error"], reply
    if mode == "interactive":
        parent.close_stdin()
    assert parent.proc.wait(timeout=10) == 0, parent.stderr()
    assert os.listdir(out) == []
