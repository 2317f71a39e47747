"""Screen recordings with the real binary under a private Xvfb and PulseAudio."""
import json
import os
import subprocess
import time

import pytest

from desktop import decodes_cleanly, ffprobe, x_atom

LOGS = ["keystrokes.json", "mousemoves.json", "mouseclicks.json", "mousedrags.json", "scrollwheel.json"]


@pytest.fixture
def scaled_desktop(desktop):
    # Two monitors of 640x800 pixels at scale 1.5: 426.67 x 533.33 points each.
    desktop.xrandr_two_monitors()
    desktop.set_dpi(144)
    return desktop


@pytest.fixture
def outdir(tmp_path):
    d = tmp_path / "rec"
    d.mkdir()
    return d


def xdotool(desktop, *args):
    desktop.run("xdotool", *args)


def start_recording(agent):
    assert agent.read_json(timeout=30) == {"type": "ready"}
    agent.send({"type": "start"})
    assert agent.read_json(timeout=30) == {"type": "start"}


def stop_recording(agent):
    agent.send("stop")
    assert agent.read_json(timeout=60) == {"type": "finish"}


def read_log(path):
    with open(path, "rb") as f:
        raw = f.read()
    assert raw.endswith(b"]\n"), raw[-40:]
    return json.loads(raw)


def test_command_line_recording_of_an_area(scaled_desktop, agents, outdir):
    right = x_atom(scaled_desktop, "RIGHT")
    left = x_atom(scaled_desktop, "LEFT")
    xdotool(scaled_desktop, "mousemove", "100", "100")
    agent = agents(scaled_desktop, "record-screen", "-o", str(outdir), "-d", str(right),
                   "-x", "10", "-y", "20", "-w", "400", "-h", "300")
    assert agent.read_json(timeout=30) == {"type": "ready"}
    # Input before "start" is not logged.
    xdotool(scaled_desktop, "key", "b")
    agent.send({"type": "start"})
    assert agent.read_json(timeout=30) == {"type": "start"}
    for _ in range(5):
        xdotool(scaled_desktop, "mousemove_relative", "--", "15", "10")
    xdotool(scaled_desktop, "click", "3")
    xdotool(scaled_desktop, "key", "a")
    xdotool(scaled_desktop, "click", "5")
    xdotool(scaled_desktop, "mousedown", "1")
    xdotool(scaled_desktop, "mousemove_relative", "--", "5", "5")
    xdotool(scaled_desktop, "mouseup", "1")
    time.sleep(1.5)
    stop_recording(agent)
    assert agent.wait(timeout=20) == 0
    xdotool(scaled_desktop, "key", "c")  # after stop: not logged

    meta_text = (outdir / "metadata.json").read_text()
    meta = json.loads(meta_text)
    assert meta_text.endswith("}\n")
    assert list(meta.keys()) == sorted(meta.keys())
    assert "cameraStartUptime" not in meta and "cameraEndUptime" not in meta
    assert meta["recordScreen"] == right
    assert meta["recordArea"] == {"height": 300, "width": 400, "x": 10, "y": 20}
    assert meta["hasAudio"] is False and meta["hasCamera"] is False
    assert meta["recordKind"] == "video"
    assert meta["platform"] == "linux"
    assert [s["id"] for s in meta["screens"]] == [left, right]
    assert meta["screens"][1]["backingScaleFactor"] == 1.5
    assert meta["screens"][1]["x"] == pytest.approx(640 / 1.5)
    assert meta["endUptime"] > meta["startUptime"]
    assert abs(meta["startTimestamp"] - time.time()) < 120

    probe = ffprobe(str(outdir / "video.mov"))
    video = probe["streams"][0]
    assert video["codec_name"] == "h264"
    assert video["profile"] == "Constrained Baseline"
    assert (video["width"], video["height"]) == (600, 450)
    assert len(probe["streams"]) == 1
    duration = float(probe["format"]["duration"])
    assert duration == pytest.approx(meta["endUptime"] - meta["startUptime"], abs=1 / 30)
    assert decodes_cleanly(str(outdir / "video.mov"))

    logs = {name: read_log(outdir / name) for name in LOGS}
    keys = logs["keystrokes.json"]
    assert [k["type"] for k in keys] == ["keyDown", "keyUp"]
    assert all(set(k) == {"redacted", "timestamp", "type"} and k["redacted"] is True for k in keys)
    assert all(meta["startUptime"] - 1 < k["timestamp"] < meta["endUptime"] + 1 for k in keys)
    assert len(logs["mousemoves.json"]) >= 5
    assert {"deltaX", "deltaY", "x", "y"} <= set(logs["mousemoves.json"][0])
    clicks = [c["type"] for c in logs["mouseclicks.json"]]
    assert clicks[:2] == ["rightMouseDown", "rightMouseUp"] and "leftMouseDown" in clicks
    assert logs["mousedrags.json"] and logs["mousedrags.json"][0]["type"] == "leftMouseDragged"
    assert logs["scrollwheel.json"] and logs["scrollwheel.json"][0]["phase"] == "none"
    # The pointer starts at pixel (100,100) of the main display (800 pixels
    # high) and moves by (15,10) five times; positions are in points with the
    # origin at the bottom left, where each event happened.
    moves = logs["mousemoves.json"][:5]
    for step, move in enumerate(moves, 1):
        assert move["x"] == pytest.approx((100 + 15 * step) / 1.5, abs=1)
        assert move["y"] == pytest.approx((800 - 100 - 10 * step) / 1.5, abs=1)
    first = moves[0]
    assert first["deltaX"] > 0 and first["deltaY"] > 0  # down the screen, as the platform signs it


def test_interactive_kind_takes_click_screenshots_unless_caps_lock(scaled_desktop, agents, outdir):
    left = x_atom(scaled_desktop, "LEFT")
    agent = agents(scaled_desktop, "record-screen", "-o", str(outdir), "-d", str(left),
                   "-x", "0", "-y", "0", "-w", "200", "-h", "100", "-r", "interactive")
    start_recording(agent)
    # A click right after a move, read in one burst: the click's own position.
    xdotool(scaled_desktop, "mousemove", "270", "200")
    xdotool(scaled_desktop, "mousemove_relative", "30", "0", "click", "1")
    shot = agent.read_json(timeout=20)
    assert shot["type"] == "screenshot"
    assert (shot["x"], shot["y"]) == (200, 400)
    assert shot["name"].startswith("screenshot-") and "." not in shot["name"]
    png = outdir / (shot["name"] + ".png")
    assert png.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    xdotool(scaled_desktop, "key", "Caps_Lock")
    xdotool(scaled_desktop, "click", "1")
    agent.expect_no_line(1.5)
    xdotool(scaled_desktop, "key", "Caps_Lock")
    stop_recording(agent)
    assert len(list(outdir.glob("screenshot-*.png"))) == 1
    clicks = read_log(outdir / "mouseclicks.json")
    assert [c["type"] for c in clicks] == ["leftMouseDown", "leftMouseUp"] * 2


def test_a_drag_begun_before_the_recording_is_logged_as_a_drag(scaled_desktop, agents, outdir):
    left = x_atom(scaled_desktop, "LEFT")
    xdotool(scaled_desktop, "mousemove", "100", "100")
    xdotool(scaled_desktop, "mousedown", "1")
    agent = agents(scaled_desktop, "record-screen", "-o", str(outdir), "-d", str(left),
                   "-x", "0", "-y", "0", "-w", "200", "-h", "100")
    start_recording(agent)
    xdotool(scaled_desktop, "mousemove_relative", "--", "30", "0")
    xdotool(scaled_desktop, "mouseup", "1")
    time.sleep(0.5)
    stop_recording(agent)
    drags = read_log(outdir / "mousedrags.json")
    assert [d["type"] for d in drags] == ["leftMouseDragged"]
    assert (drags[0]["x"], drags[0]["y"]) == (pytest.approx(130 / 1.5, abs=1), pytest.approx(700 / 1.5, abs=1))
    assert read_log(outdir / "mousemoves.json") == []
    assert [c["type"] for c in read_log(outdir / "mouseclicks.json")] == ["leftMouseUp"]


def test_stop_before_start_leaves_nothing(scaled_desktop, agents, outdir):
    left = x_atom(scaled_desktop, "LEFT")
    agent = agents(scaled_desktop, "record-screen", "-o", str(outdir), "-d", str(left),
                   "-x", "0", "-y", "0", "-w", "200", "-h", "100")
    assert agent.read_json(timeout=30) == {"type": "ready"}
    agent.send({"type": "ping"})  # no reply while a recording owns the channel
    stop_recording(agent)
    assert agent.wait(timeout=20) == 0
    assert sorted(os.listdir(outdir)) == []


def test_end_of_input_while_recording_completes_everything(scaled_desktop, agents, outdir):
    left = x_atom(scaled_desktop, "LEFT")
    agent = agents(scaled_desktop, "record-screen", "-o", str(outdir), "-d", str(left),
                   "-x", "0", "-y", "0", "-w", "200", "-h", "100")
    start_recording(agent)
    time.sleep(0.5)
    agent.close_stdin()
    assert agent.read_json(timeout=60) == {"type": "finish"}
    assert agent.wait(timeout=20) == 0
    assert json.loads((outdir / "metadata.json").read_text())["endUptime"] > 0
    assert ffprobe(str(outdir / "video.mov"))["streams"][0]["codec_name"] == "h264"
    for name in LOGS:
        read_log(outdir / name)


@pytest.mark.parametrize("args, needle", [
    (["-d", "999999"], "Display not found: 999999"),
])
def test_command_line_failure_is_one_error_line(scaled_desktop, agents, outdir, args, needle):
    agent = agents(scaled_desktop, "record-screen", "-o", str(outdir), *args,
                   "-x", "0", "-y", "0", "-w", "200", "-h", "100")
    msg = agent.read_json(timeout=30)
    assert msg == {"type": "error", "error": needle}
    assert agent.wait(timeout=20) == 0


def test_missing_output_folder_is_an_error(scaled_desktop, agents, tmp_path):
    left = x_atom(scaled_desktop, "LEFT")
    missing = tmp_path / "nope"
    agent = agents(scaled_desktop, "record-screen", "-o", str(missing), "-d", str(left),
                   "-x", "0", "-y", "0", "-w", "200", "-h", "100")
    msg = agent.read_json(timeout=30)
    assert msg["type"] == "error" and str(missing) in msg["error"]
    assert agent.wait(timeout=20) == 0
    assert not missing.exists()


def test_interactive_mode_serves_two_recordings_and_survives_a_failure(scaled_desktop, agents, tmp_path):
    left = x_atom(scaled_desktop, "LEFT")
    agent = agents(scaled_desktop, "interactive")
    assert agent.read_json(timeout=20) == {"type": "ready"}
    base = {"type": "record-screen", "displayId": left, "recordKind": "video",
            "area": {"x": 0, "y": 0, "width": 200, "height": 100}}

    first = tmp_path / "one"
    first.mkdir()
    agent.send(dict(base, outputPath=str(first)))
    start_recording(agent)
    time.sleep(0.5)
    stop_recording(agent)

    second = tmp_path / "two"
    second.mkdir()
    tone = scaled_desktop.play_tone(seconds=10)
    try:
        agent.send(dict(base, outputPath=str(second), systemAudio=True))
        start_recording(agent)
        # An idle null sink's monitor may hold its first data back for ~2 s.
        time.sleep(4)
        stop_recording(agent)
    finally:
        tone.kill()
    streams = ffprobe(str(second / "video.mov"))["streams"]
    assert [s["codec_type"] for s in streams] == ["video", "audio"]
    assert streams[1]["codec_name"] == "aac" and streams[1]["sample_rate"] == "48000"
    assert streams[1]["channels"] == 2
    assert json.loads((second / "metadata.json").read_text())["hasAudio"] is True
    # The tone is in the movie: the audio is not silent.
    vol = subprocess.run(["ffmpeg", "-v", "info", "-i", str(second / "video.mov"), "-map", "0:a",
                          "-af", "volumedetect", "-f", "null", "-"], capture_output=True, text=True).stderr
    max_volume = float(vol.split("max_volume:")[1].split("dB")[0])
    assert max_volume > -40

    bad = tmp_path / "bad"
    bad.mkdir()
    agent.send(dict(base, outputPath=str(bad), displayId=4242))
    assert agent.read_json(timeout=30) == {"type": "error", "error": "Display not found: 4242"}
    agent.send(dict(base, outputPath=str(bad), targetWindow=4711))
    assert agent.read_json(timeout=30) == {"type": "error", "error": "Target window not found: 4711"}
    agent.send("ping")
    assert agent.read_json(timeout=10) == {"type": "pong"}
    agent.close_stdin()
    assert agent.wait(timeout=20) == 0


@pytest.mark.parametrize("with_camera", [True, False])
def test_microphone_goes_with_the_camera_when_one_is_named(scaled_desktop, agents, outdir, with_camera):
    left = x_atom(scaled_desktop, "LEFT")
    mic = scaled_desktop.add_microphone()
    camera = ["-c", "vorlet-test-camera"] if with_camera else []
    agent = agents(scaled_desktop, "record-screen", "-o", str(outdir), "-d", str(left), "-x", "0", "-y", "0",
                   "-w", "200", "-h", "100", "-m", mic, *camera,
                   binary=os.environ["VORLET_AGENT_TESTBUILD"], env_extra={"VORLET_TEST_DEVICES": "camera"})
    tone = scaled_desktop.play_tone(seconds=6)
    try:
        start_recording(agent)
        time.sleep(2.5)
        stop_recording(agent)
    finally:
        tone.kill()
    meta = json.loads((outdir / "metadata.json").read_text())
    screen_tracks = [s["codec_type"] for s in ffprobe(str(outdir / "video.mov"))["streams"]]
    assert meta["hasCamera"] is with_camera
    assert meta["hasAudio"] is (not with_camera)
    if with_camera:
        assert screen_tracks == ["video"]
        camera_streams = ffprobe(str(outdir / "camera.mov"))["streams"]
        assert [s["codec_type"] for s in camera_streams] == ["video", "audio"]
        assert (camera_streams[0]["width"], camera_streams[0]["height"]) == (480, 480)
        # The camera is let through only after the screen movie has its first
        # frame; a camera frame carries its capture time, which may lie up to
        # one camera frame before the moment it was let through.
        assert meta["startUptime"] - 1 / 30 <= meta["cameraStartUptime"] < meta["cameraEndUptime"]
    else:
        assert screen_tracks == ["video", "audio"]
        assert not (outdir / "camera.mov").exists()
        assert "cameraStartUptime" not in meta


def test_every_thread_of_a_full_recording_has_a_name_of_its_own(scaled_desktop, agents, tmp_path):
    """Screen, system audio, camera and microphone at once: a thread listing
    (top -H, ps -L) tells every thread apart."""
    left = x_atom(scaled_desktop, "LEFT")
    mic = scaled_desktop.add_microphone()
    agent = agents(scaled_desktop, "interactive", binary=os.environ["VORLET_AGENT_TESTBUILD"],
                   env_extra={"VORLET_TEST_DEVICES": "camera"})
    assert agent.read_json(timeout=20) == {"type": "ready"}
    agent.send({"type": "record-screen", "outputPath": str(tmp_path), "displayId": left, "recordKind": "video",
                "systemAudio": True, "camera": "vorlet-test-camera", "microphone": mic,
                "area": {"x": 0, "y": 0, "width": 200, "height": 100}})
    start_recording(agent)
    time.sleep(1)
    names = []
    for tid in os.listdir(f"/proc/{agent.proc.pid}/task"):
        try:
            with open(f"/proc/{agent.proc.pid}/task/{tid}/comm") as f:
                names.append(f.read().strip())
        except OSError:
            pass  # ended meanwhile
    stop_recording(agent)
    assert {"screen-capture", "system-audio", "microphone", "video-enc0", "camera-enc0"} <= set(names), names
    assert len(names) == len(set(names)), sorted(names)


def test_window_recording_has_the_window_size_and_the_request_in_metadata(scaled_desktop, agents, outdir, tools_dir):
    left = x_atom(scaled_desktop, "LEFT")
    window = subprocess.Popen([os.path.join(tools_dir, "vorlet-test-window"), "--geometry", "300x210+700+100",
                               "--color", "#20c040", "--animate", "100"],
                              env=scaled_desktop.env(), stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        xid = int(window.stdout.readline())
        agent = agents(scaled_desktop, "interactive")
        assert agent.read_json(timeout=20) == {"type": "ready"}
        agent.send({"type": "record-screen", "outputPath": str(outdir), "displayId": left, "recordKind": "video",
                    "area": {"x": 1, "y": 2, "width": 30, "height": 40}, "targetWindow": xid})
        start_recording(agent)
        time.sleep(1)
        stop_recording(agent)
    finally:
        window.kill()
        window.wait()
    video = ffprobe(str(outdir / "video.mov"))["streams"][0]
    # 300x210 pixels are 200x140 points at scale 1.5, recorded at 1.5 again.
    assert (video["width"], video["height"]) == (300, 210)
    meta = json.loads((outdir / "metadata.json").read_text())
    assert meta["recordScreen"] == left
    assert meta["recordArea"] == {"height": 40, "width": 30, "x": 1, "y": 2}


def test_interactive_recordings_leave_no_threads_or_files_open(scaled_desktop, agents, tmp_path):
    """Each recording's capture pipeline is let go once it has finished."""
    left = x_atom(scaled_desktop, "LEFT")
    agent = agents(scaled_desktop, "interactive")
    assert agent.read_json(timeout=20) == {"type": "ready"}
    counts = []
    for i in range(4):
        out = tmp_path / str(i)
        out.mkdir()
        agent.send({"type": "record-screen", "outputPath": str(out), "displayId": left, "recordKind": "interactive",
                    "systemAudio": True, "area": {"x": 0, "y": 0, "width": 100, "height": 100}})
        start_recording(agent)
        stop_recording(agent)
        time.sleep(0.3)
        pid = agent.proc.pid
        counts.append((len(os.listdir(f"/proc/{pid}/task")), len(os.listdir(f"/proc/{pid}/fd"))))
    assert counts[-1] == counts[0], counts


def open_test_window(desktop, tools_dir, geometry):
    """A vorlet-test-window process and its window id."""
    proc = subprocess.Popen([os.path.join(tools_dir, "vorlet-test-window"), "--geometry", geometry,
                             "--color", "#20c040", "--animate", "100"],
                            env=desktop.env(), stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    return proc, int(proc.stdout.readline())


def close_test_window(desktop, proc, xid):
    """Ends the window's process and returns once the server has destroyed the window."""
    proc.kill()
    proc.wait()
    deadline = time.monotonic() + 20
    while desktop.run("xwininfo", "-id", str(xid), check=False).returncode == 0:
        assert time.monotonic() < deadline, "the window outlived its process"
        time.sleep(0.05)


@pytest.mark.parametrize("window_manager", [False, True], ids=["bare", "openbox"])
def test_a_target_window_closed_before_start_is_an_error_and_the_channel_goes_on(
        scaled_desktop, agents, outdir, tools_dir, window_manager):
    if window_manager:
        scaled_desktop.start_wm("openbox")
    left = x_atom(scaled_desktop, "LEFT")
    proc, xid = open_test_window(scaled_desktop, tools_dir, "200x150+50+50")
    agent = agents(scaled_desktop, "interactive")
    assert agent.read_json(timeout=20) == {"type": "ready"}
    agent.send({"type": "record-screen", "outputPath": str(outdir), "displayId": left, "recordKind": "video",
                "area": {"x": 0, "y": 0, "width": 10, "height": 10}, "targetWindow": xid})
    assert agent.read_json(timeout=30) == {"type": "ready"}
    close_test_window(scaled_desktop, proc, xid)
    agent.send({"type": "start"})
    # Said when the window went, not after the first frame's time limit.
    assert agent.read_json(timeout=8) == {"type": "error", "error": f"The target window {xid} was closed"}
    agent.send({"type": "stop"})  # nothing records: no reply
    agent.send({"type": "ping"})
    assert agent.read_json(timeout=10) == {"type": "pong"}
    assert os.listdir(outdir) == []
    # The mode still records.
    agent.send({"type": "record-screen", "outputPath": str(outdir), "displayId": left, "recordKind": "video",
                "area": {"x": 0, "y": 0, "width": 200, "height": 100}})
    start_recording(agent)
    stop_recording(agent)
    agent.close_stdin()
    assert agent.wait(timeout=20) == 0


def test_an_excluded_window_closed_before_start_leaves_the_command_line_recording_going(
        scaled_desktop, agents, outdir, tools_dir):
    left = x_atom(scaled_desktop, "LEFT")
    proc, xid = open_test_window(scaled_desktop, tools_dir, "200x150+50+50")
    agent = agents(scaled_desktop, "record-screen", "-o", str(outdir), "-d", str(left),
                   "-x", "0", "-y", "0", "-w", "200", "-h", "100", "-e", str(xid))
    assert agent.read_json(timeout=30) == {"type": "ready"}
    close_test_window(scaled_desktop, proc, xid)
    agent.send({"type": "start"})
    assert agent.read_json(timeout=30) == {"type": "start"}
    time.sleep(0.5)
    stop_recording(agent)
    assert agent.wait(timeout=20) == 0
    assert json.loads((outdir / "metadata.json").read_text())["endUptime"] > 0
