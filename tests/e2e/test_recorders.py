"""Camera, microphone and external-device recorders into real movies: the
synthetic devices of the test support library and the real PulseAudio
microphone of the test desktop, driven through vorlet-recorder-run, checked
with ffprobe."""
import json
import os
import subprocess

import pytest

TOOLS = os.environ.get("VORLET_TOOLS_DIR", "")
RUN = os.path.join(TOOLS, "vorlet-recorder-run")
FRAME = 1 / 30


def record(desktop, kind, out, device, *args):
    proc = desktop.run(RUN, kind, str(out), device, *args, timeout=60)
    return json.loads(proc.stdout.strip().splitlines()[-1])


def streams(path):
    out = subprocess.run(
        ["ffprobe", "-v", "error", "-show_entries",
         "stream=codec_type,codec_name,profile,width,height,sample_rate,channels,start_time,duration",
         "-of", "json", str(path)], check=True, capture_output=True, text=True).stdout
    return json.loads(out)["streams"]


def frame_rgb(path, width, height, at=1.0):
    data = subprocess.run(["ffmpeg", "-v", "error", "-ss", str(at), "-i", str(path), "-frames:v", "1",
                           "-f", "rawvideo", "-pix_fmt", "rgb24", "-"], check=True, capture_output=True).stdout
    assert len(data) == width * height * 3
    return lambda x, y: tuple(data[(y * width + x) * 3:(y * width + x) * 3 + 3])


def max_volume(path):
    err = subprocess.run(["ffmpeg", "-v", "info", "-i", str(path), "-map", "0:a", "-af", "volumedetect",
                          "-f", "null", "-"], capture_output=True, text=True).stderr
    line = [l for l in err.splitlines() if "max_volume" in l][0]
    return float(line.split("max_volume:")[1].split("dB")[0])


def assert_duration_matches(stream, result):
    assert float(stream["duration"]) == pytest.approx(result["endUptime"] - result["startUptime"], abs=FRAME)


def test_camera_movie_is_a_cropped_480_square_in_constrained_baseline(desktop, tmp_path):
    result = record(desktop, "camera", tmp_path, "vorlet-test-camera", "--seconds", "2")
    assert "error" not in result, result
    [video] = streams(tmp_path / "camera.mov")
    assert (video["codec_name"], video["profile"]) == ("h264", "Constrained Baseline")
    assert (video["width"], video["height"]) == (480, 480)
    assert result["endUptime"] - result["startUptime"] == pytest.approx(2, abs=0.5)
    assert_duration_matches(video, result)
    # The 4:3 picture is cropped to the centre: the red and blue edge bars of
    # the pattern are cut off (a stretched picture would show them).
    px = frame_rgb(tmp_path / "camera.mov", 480, 480)
    for x in (2, 477):
        r, g, b = px(x, 240)
        assert max(r, g, b) - min(r, g, b) < 30, (x, (r, g, b))


def test_camera_movie_with_synthetic_microphone(desktop, tmp_path):
    result = record(desktop, "camera", tmp_path, "vorlet-test-camera", "--mic", "vorlet-test-mic", "--seconds", "2")
    assert "error" not in result, result
    video, audio = streams(tmp_path / "camera.mov")
    assert video["codec_type"] == "video" and audio["codec_type"] == "audio"
    assert (audio["codec_name"], int(audio["sample_rate"]), audio["channels"]) == ("aac", 48000, 2)
    assert float(audio["start_time"]) >= float(video["start_time"])
    assert_duration_matches(video, result)
    assert max_volume(tmp_path / "camera.mov") > -20


def test_camera_movie_with_pulseaudio_microphone(desktop, tmp_path):
    mic = desktop.add_microphone()
    tone = desktop.play_tone(seconds=6)
    try:
        result = record(desktop, "camera", tmp_path, "vorlet-test-camera", "--mic", mic, "--seconds", "3")
    finally:
        tone.kill()
        tone.wait()
    assert "error" not in result, result
    video, audio = streams(tmp_path / "camera.mov")
    assert (audio["codec_name"], int(audio["sample_rate"]), audio["channels"]) == ("aac", 48000, 2)
    assert float(audio["start_time"]) >= float(video["start_time"])
    assert max_volume(tmp_path / "camera.mov") > -30


@pytest.mark.parametrize("device,native,encoded", [
    ("vorlet-test-phone", (1170, 2532), (1170, 2532)),
    # H.264 4:2:0 needs even sizes: the last column and row are dropped.
    ("vorlet-test-phone-odd", (1171, 2533), (1170, 2532)),
    # The probe waits past frames without a format description.
    ("vorlet-test-phone-noformat", (1170, 2532), (1170, 2532)),
])
def test_device_movie_has_the_device_size(desktop, tmp_path, device, native, encoded):
    result = record(desktop, "device", tmp_path, device, "--seconds", "2")
    assert "error" not in result, result
    assert result["recordArea"] == {"x": 0, "y": 0, "width": native[0], "height": native[1]}
    [video] = streams(tmp_path / "video.mov")
    assert (video["codec_name"], video["profile"]) == ("h264", "Constrained Baseline")
    assert (video["width"], video["height"]) == encoded
    assert_duration_matches(video, result)


def test_device_movie_with_microphone(desktop, tmp_path):
    result = record(desktop, "device", tmp_path, "vorlet-test-phone", "--mic", "vorlet-test-mic")
    assert "error" not in result, result
    video, audio = streams(tmp_path / "video.mov")
    assert (audio["codec_name"], int(audio["sample_rate"]), audio["channels"]) == ("aac", 48000, 2)
    assert float(audio["start_time"]) >= float(video["start_time"])


@pytest.mark.parametrize("kind,device,args,phase,error,movie", [
    ("camera", "vorlet-test-camera-silent", [], "start", "Timed out waiting for the first camera frame",
     "camera.mov"),
    ("device", "vorlet-test-phone-silent", [], "warmup", "Timed out waiting for the first device frame",
     "video.mov"),
    ("camera", "nope", [], "warmup", "Camera not found: nope", "camera.mov"),
    ("camera", "vorlet-test-camera", ["--mic", "nope"], "warmup", "Microphone not found: nope", "camera.mov"),
    ("device", "nope", [], "warmup", "Device not found: nope", "video.mov"),
    ("device", "vorlet-test-phone", ["--mic", "nope"], "warmup", "Microphone not found: nope", "video.mov"),
])
def test_failures_leave_no_movie(desktop, tmp_path, kind, device, args, phase, error, movie):
    result = record(desktop, kind, tmp_path, device, "--limit-ms", "500", *args)
    assert result == {"phase": phase, "error": error} or (
        result.get("phase") == phase and result.get("error") == error), result
    assert not (tmp_path / movie).exists()


@pytest.mark.parametrize("kind,device,movie", [
    ("camera", "vorlet-test-camera", "camera.mov"),
    ("device", "vorlet-test-phone", "video.mov"),
])
def test_cancel_leaves_no_movie(desktop, tmp_path, kind, device, movie):
    result = record(desktop, kind, tmp_path, device, "--mic", "vorlet-test-mic", "--cancel")
    assert result.get("cancelled") is True, result
    assert not (tmp_path / movie).exists()


def test_existing_camera_movie_is_left_untouched(desktop, tmp_path):
    (tmp_path / "camera.mov").write_bytes(b"old movie")
    result = record(desktop, "camera", tmp_path, "vorlet-test-camera")
    assert result["error"] == f"Cannot create {tmp_path}/camera.mov: File exists"
    assert (tmp_path / "camera.mov").read_bytes() == b"old movie"
