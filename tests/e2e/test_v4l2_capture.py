"""Cameras and capture cards read through the V4L2 capture source: the test
build's software V4L2 devices (formats, rates and faults of real ones) are
recorded by the real agent, and the movies checked with ffprobe and ffmpeg."""
import json
import os
import subprocess
import time

import pytest

DEVICES = "phone,camera,camera-shortframes,camera-unplug,camera-mjpeg,capture-card"
FRAME = 1 / 30


def start_agent(agents, desktop, out, device, *args):
    return agents(desktop, "record-device", "--out", str(out), "--device", device, *args,
                  binary=os.environ["VORLET_AGENT_TESTBUILD"], env_extra={"VORLET_TEST_DEVICES": DEVICES})


def record(agents, desktop, out, device, seconds, *args):
    """A whole recording of about `seconds`; the agent, after its exit."""
    agent = start_agent(agents, desktop, out, device, *args)
    assert agent.read_json(timeout=30) == {"type": "ready"}
    agent.send({"type": "start"})
    assert agent.read_json(timeout=30) == {"type": "start"}
    time.sleep(seconds)
    agent.send({"type": "stop"})
    assert agent.read_json(timeout=30) == {"type": "finish"}
    assert agent.wait() == 0
    return agent


def frame_times(path):
    out = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "packet=pts_time",
                          "-of", "csv=p=0", str(path)], check=True, capture_output=True, text=True).stdout
    return sorted(float(line) for line in out.split())


def video_size(path):
    out = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                          "stream=width,height", "-of", "json", str(path)], check=True, capture_output=True,
                         text=True).stdout
    s = json.loads(out)["streams"][0]
    return s["width"], s["height"]


def pixel(path, width, height, x, y, at=1.0):
    data = subprocess.run(["ffmpeg", "-v", "error", "-ss", str(at), "-i", str(path), "-frames:v", "1",
                           "-f", "rawvideo", "-pix_fmt", "rgb24", "-"], check=True, capture_output=True).stdout
    assert len(data) == width * height * 3
    return tuple(data[(y * width + x) * 3:(y * width + x) * 3 + 3])


def assert_steady(times, share):
    """Frames at 30 fps, at least `share` of them present, and no freeze."""
    span = times[-1] - times[0]
    assert span > 2
    assert len(times) - 1 >= share * span * 30, (len(times), span)
    # A frozen track would stop for the rest of the recording; a busy
    # machine may drop a few frames now and then.
    assert max(b - a for a, b in zip(times, times[1:])) < 1


def decodes_cleanly(path):
    """Every video frame decodes without an error."""
    r = subprocess.run(["ffprobe", "-v", "error", "-count_frames", "-count_packets", "-select_streams", "v:0",
                        "-show_entries", "stream=nb_read_frames,nb_read_packets", "-of", "json", str(path)],
                       capture_output=True, text=True)
    if r.returncode != 0 or r.stderr.strip():
        return False
    s = json.loads(r.stdout)["streams"][0]
    return int(s["nb_read_frames"]) == int(s["nb_read_packets"]) > 0


def stderr_lines(agent):
    return [line for line in agent.stderr.splitlines() if line.strip()]


@pytest.mark.parametrize("camera,share", [
    # A webcam: YUYV at 640x480, 30 fps.
    ("vorlet-test-camera", 0.7),
    # One frame in 50 arrives short: skipped, the rest flows.
    ("vorlet-test-camera-shortframes", 0.7),
    # YUYV only at 1280x720 and 10 fps: MJPEG at 640x480 reaches 30 fps.
    ("vorlet-test-camera-mjpeg", 0.7),
])
def test_camera_movie_keeps_30_fps(desktop, agents, tmp_path, camera, share):
    agent = record(agents, desktop, tmp_path, "vorlet-test-phone", 3.5, "--camera", camera)
    movie = tmp_path / "camera.mov"
    assert video_size(movie) == (480, 480)
    assert decodes_cleanly(str(movie))
    assert_steady(frame_times(movie), share)
    # The square crop of the 4:3 picture leaves out the coloured edge bars:
    # the picture came through in its proportions.
    r, g, b = pixel(movie, 480, 480, 240, 20)
    assert abs(r - g) < 30 and abs(g - b) < 30
    lines = stderr_lines(agent)
    if camera.endswith("shortframes"):
        assert len(lines) == 1 and "damaged frame(s) skipped" in lines[0], lines
        assert int(lines[0].split(": ")[-1].split()[0]) >= 2
    else:
        assert lines == []


def test_unplugged_camera_ends_its_track_and_the_recording_finishes(desktop, agents, tmp_path):
    # The camera goes 3 s after it starts streaming (during warm-up, before
    # "ready"), in a 6 s recording.
    launched = time.monotonic()
    agent = start_agent(agents, desktop, tmp_path, "vorlet-test-phone", "--camera", "vorlet-test-camera-unplug")
    assert agent.read_json(timeout=30) == {"type": "ready"}
    ready = time.monotonic()
    agent.send({"type": "start"})
    assert agent.read_json(timeout=30) == {"type": "start"}
    time.sleep(6)
    agent.send({"type": "stop"})
    assert agent.read_json(timeout=30) == {"type": "finish"}
    assert agent.wait() == 0
    lines = stderr_lines(agent)
    assert len(lines) == 1, lines
    assert "Vorlet Unplugged Camera" in lines[0] and "disconnected" in lines[0]

    movie = tmp_path / "camera.mov"
    assert decodes_cleanly(str(movie))
    times = frame_times(movie)
    assert times[-1] - times[0] > 1
    assert max(b - a for a, b in zip(times, times[1:])) < 1
    meta = json.loads((tmp_path / "metadata.json").read_text())
    assert meta["cameraEndUptime"] - meta["cameraStartUptime"] == pytest.approx(times[-1] - times[0], abs=3 * FRAME)
    # camera.mov holds the camera up to the unplug (both on the monotonic
    # clock): streaming started between launch and "ready".
    assert launched + 3 - 0.5 < meta["cameraEndUptime"] < ready + 3 + 0.2
    # The device movie goes on to the stop.
    assert meta["endUptime"] - meta["startUptime"] > 5


def test_capture_card_records_at_its_size_in_mjpeg_at_30_fps(desktop, agents, tmp_path):
    # YUYV reaches only 5 fps at 1280x720, MJPEG 30.
    agent = record(agents, desktop, tmp_path, "vorlet-test-capture-card", 3)
    movie = tmp_path / "video.mov"
    assert video_size(movie) == (1280, 720)
    meta = json.loads((tmp_path / "metadata.json").read_text())
    assert meta["recordArea"] == {"x": 0, "y": 0, "width": 1280, "height": 720}
    assert decodes_cleanly(str(movie))
    assert_steady(frame_times(movie), 0.7)
    # Decoded colours: red bar at the left edge, blue at the right, gray between.
    r, g, b = pixel(movie, 1280, 720, 20, 360)
    assert r > 180 and g < 90 and b < 90, (r, g, b)
    r, g, b = pixel(movie, 1280, 720, 1260, 360)
    assert b > 180 and r < 90, (r, g, b)
    assert stderr_lines(agent) == []
