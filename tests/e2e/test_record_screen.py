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
    # origin at the bottom left. The position is read when the event is
    # handled, so a busy machine may report a later point of the path.
    first = logs["mousemoves.json"][0]
    assert (100 + 15) / 1.5 - 1 <= first["x"] <= (100 + 75) / 1.5 + 1
    assert (800 - 150) / 1.5 - 1 <= first["y"] <= (800 - 110) / 1.5 + 1
    assert first["deltaX"] > 0 and first["deltaY"] > 0  # down the screen, as the platform signs it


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
        # The camera starts after the screen, and both times are in the metadata.
        assert meta["startUptime"] <= meta["cameraStartUptime"] < meta["cameraEndUptime"]
    else:
        assert screen_tracks == ["video", "audio"]
        assert not (outdir / "camera.mov").exists()
        assert "cameraStartUptime" not in meta
