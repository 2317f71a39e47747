"""The record-device command of the test build, with its synthetic phone,
camera and microphone: the dialogue on the channel, the movies and
metadata.json."""
import json
import os
import subprocess
import time

import pytest

DEVICES = "phone,phone-silent,camera,mic"


def start_agent(agents, desktop, out, device, *args):
    return agents(desktop, "record-device", "--out", str(out), "--device", device, *args,
                  binary=os.environ["VORLET_AGENT_TESTBUILD"], env_extra={"VORLET_TEST_DEVICES": DEVICES})


def streams(path):
    out = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "stream=codec_type,width,height",
                          "-of", "json", str(path)], check=True, capture_output=True, text=True).stdout
    return [s["codec_type"] for s in json.loads(out)["streams"]]


def metadata(out):
    return json.loads((out / "metadata.json").read_text())


def test_device_with_microphone_records_video_mov_and_metadata(desktop, agents, tmp_path):
    agent = start_agent(agents, desktop, tmp_path, "vorlet-test-phone", "--microphone", "vorlet-test-mic")
    assert agent.read_json(timeout=30) == {"type": "ready"}
    # Other requests get no reply, before and during the recording.
    agent.send({"type": "ping"})
    agent.send({"type": "get-devices"})
    agent.expect_no_line(0.5)
    before = time.time()
    agent.send({"type": "start"})
    assert agent.read_json() == {"type": "start"}
    after = time.time()
    agent.send({"type": "ping"})
    # A repeated start is answered again; the recording goes on.
    agent.send({"type": "start"})
    assert agent.read_json() == {"type": "start"}
    # Half a second more than the span checked below: the synthetic phone's
    # large frames come late on a loaded machine.
    time.sleep(2.0)
    agent.send({"type": "stop"})
    assert agent.read_json(timeout=30) == {"type": "finish"}
    assert agent.wait() == 0

    assert streams(tmp_path / "video.mov") == ["video", "audio"]
    assert not (tmp_path / "camera.mov").exists()
    meta = metadata(tmp_path)
    assert list(meta) == sorted(meta)
    assert "cameraStartUptime" not in meta and "cameraEndUptime" not in meta
    assert meta["deviceId"] == "vorlet-test-phone"
    assert meta["deviceName"] == "Vorlet Test Phone"
    assert meta["recordArea"] == {"x": 0, "y": 0, "width": 1170, "height": 2532}
    assert (meta["hasAudio"], meta["hasCamera"]) == (True, False)
    assert (meta["recordKind"], meta["platform"]) == ("video", "linux")
    assert before <= meta["startTimestamp"] and meta["startTimestamp"] - after < 1
    assert 1.4 < meta["endUptime"] - meta["startUptime"] < 3


def test_camera_takes_the_microphone(desktop, agents, tmp_path):
    agent = start_agent(agents, desktop, tmp_path, "vorlet-test-phone", "--camera", "vorlet-test-camera",
                        "--microphone", "vorlet-test-mic", "--record-kind", "interactive")
    assert agent.read_json(timeout=30) == {"type": "ready"}
    agent.send({"type": "start"})
    assert agent.read_json() == {"type": "start"}
    time.sleep(1)
    agent.send({"type": "stop"})
    assert agent.read_json(timeout=30) == {"type": "finish"}
    assert agent.wait() == 0

    assert streams(tmp_path / "video.mov") == ["video"]
    assert streams(tmp_path / "camera.mov") == ["video", "audio"]
    meta = metadata(tmp_path)
    assert (meta["hasAudio"], meta["hasCamera"], meta["recordKind"]) == (False, True, "interactive")
    # The camera starts after the device.
    assert meta["cameraStartUptime"] >= meta["startUptime"]
    assert meta["cameraEndUptime"] > meta["cameraStartUptime"]


@pytest.mark.parametrize("end", ["stop", "end-of-input"])
def test_stop_before_start_abandons_the_recording(desktop, agents, tmp_path, end):
    agent = start_agent(agents, desktop, tmp_path, "vorlet-test-phone", "--camera", "vorlet-test-camera")
    assert agent.read_json(timeout=30) == {"type": "ready"}
    if end == "stop":
        agent.send({"type": "stop"})
    else:
        agent.close_stdin()
    assert agent.read_json(timeout=30) == {"type": "finish"}
    assert agent.wait() == 0
    assert sorted(os.listdir(tmp_path)) == []


def test_end_of_input_while_recording_completes_it(desktop, agents, tmp_path):
    agent = start_agent(agents, desktop, tmp_path, "vorlet-test-phone")
    assert agent.read_json(timeout=30) == {"type": "ready"}
    agent.send({"type": "start"})
    assert agent.read_json() == {"type": "start"}
    time.sleep(0.5)
    agent.close_stdin()
    assert agent.read_json(timeout=30) == {"type": "finish"}
    assert agent.wait() == 0
    assert streams(tmp_path / "video.mov") == ["video"]
    assert metadata(tmp_path)["hasAudio"] is False


@pytest.mark.parametrize("device,error", [
    ("not-attached", "vorlet_agent.DeviceNotFoundError"),
    # A device that never sends a frame: warm-up gives up after 10 s.
    ("vorlet-test-phone-silent", "Timed out waiting for the first device frame"),
])
def test_failures_are_one_error_message(desktop, agents, tmp_path, device, error):
    agent = start_agent(agents, desktop, tmp_path, device)
    assert agent.read_json(timeout=40) == {"type": "error", "error": error}
    assert agent.wait() == 0
    assert sorted(os.listdir(tmp_path)) == []


def link_outside(entry, outside):
    entry.symlink_to(outside)


def folder_in_place(entry, outside):
    entry.mkdir()


# An existing movie is never written over; a folder where the metadata goes
# could never be replaced. Both are refused before anything is recorded.
@pytest.mark.parametrize("name, make, error, args", [
    ("metadata.json", folder_in_place, "Cannot write {path}: it is a folder", []),
    ("camera.mov", link_outside, "Cannot create {path}: File exists", ["--camera", "vorlet-test-camera"]),
], ids=["metadata folder", "camera link"])
def test_what_the_recording_cannot_write_is_refused_before_it_starts(desktop, agents, tmp_path, name, make, error,
                                                                     args):
    out = tmp_path / "rec"
    out.mkdir()
    outside = tmp_path / "outside"
    outside.write_bytes(b"the user's own file\n")
    make(out / name, outside)
    agent = start_agent(agents, desktop, out, "vorlet-test-phone", *args)
    assert agent.read_json(timeout=30) == {"type": "error", "error": error.format(path=f"{out}/{name}")}
    assert agent.wait() == 0
    assert os.listdir(out) == [name]
    assert outside.read_bytes() == b"the user's own file\n"


def test_a_folder_removed_during_the_recording_makes_stop_an_error(desktop, agents, tmp_path):
    out = tmp_path / "rec"
    out.mkdir()
    agent = start_agent(agents, desktop, out, "vorlet-test-phone", "--camera", "vorlet-test-camera")
    assert agent.read_json(timeout=30) == {"type": "ready"}
    agent.send({"type": "start"})
    assert agent.read_json(timeout=30) == {"type": "start"}
    time.sleep(1)
    out.rename(tmp_path / "moved")
    out.mkdir()
    agent.send({"type": "stop"})
    assert agent.read_json(timeout=30) == {
        "type": "error", "error": f"The output folder {out} was replaced during the recording"}
    assert agent.wait() == 0
    assert os.listdir(out) == []
    assert not (tmp_path / "moved" / "metadata.json").exists()
