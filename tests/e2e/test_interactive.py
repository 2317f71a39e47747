"""Interactive mode of the real agent under a private Xvfb + PulseAudio: the
conversation on the JSON-lines channel and the end of the process. Screen
recordings in interactive mode are covered by test_record_screen.py."""
import json
import os
import time

import pytest

from desktop import decodes_cleanly, ffprobe, x_atom


def test_conversation_ready_ping_device_lists_and_rejected_lines(desktop, agents):
    mic = desktop.add_microphone()
    agent = agents(desktop, "interactive")
    assert agent.read_json(timeout=20) == {"type": "ready"}

    agent.send("ping")
    assert agent.read_json() == {"type": "pong"}  # one "ready" only, then the reply

    agent.send({"type": "get-devices"})
    reply = agent.read_json()
    assert reply["type"] == "get-devices"
    mics = [d for d in reply["devices"] if d["id"] == mic]
    assert len(mics) == 1 and mics[0]["type"] == "audio" and mics[0]["isConnected"] is True

    started = time.monotonic()
    agent.send("get-mobile-devices")
    assert agent.read_json() == {"type": "get-mobile-devices", "devices": []}
    assert time.monotonic() - started < 2  # no settling wait

    # start and stop while nothing records: no reply at all.
    agent.send("start")
    agent.send({"type": "stop"})
    agent.send("ping")
    assert agent.read_json() == {"type": "pong"}

    for line in ("hello", "", json.dumps({"type": "pong"}), json.dumps({"type": "record-screen"})):
        agent.send(line)
        msg = agent.read_json()
        assert msg["type"] == "error" and msg["error"].startswith(("Invalid message: ", "Unknown message")), msg
    agent.send({"type": "ping"})
    assert agent.read_json() == {"type": "pong"}

    started = time.monotonic()
    agent.close_stdin()
    assert agent.wait(timeout=10) == 0
    assert time.monotonic() - started < 2
    assert agent.stderr == ""


def test_mobile_devices_are_listed_at_once(desktop, agents):
    agent = agents(desktop, "interactive", binary=os.environ["VORLET_AGENT_TESTBUILD"],
                   env_extra={"VORLET_TEST_DEVICES": "phone,camera"})
    assert agent.read_json(timeout=20) == {"type": "ready"}
    started = time.monotonic()
    agent.send("get-mobile-devices")
    assert agent.read_json() == {"type": "get-mobile-devices", "devices": [
        {"type": "mobile", "name": "Vorlet Test Phone", "id": "vorlet-test-phone",
         "isConnected": True, "isDefault": False}]}
    assert time.monotonic() - started < 2
    agent.close_stdin()
    assert agent.wait(timeout=10) == 0


def test_device_recording_hands_over_the_channel_and_reading_goes_on(desktop, agents, tmp_path):
    agent = agents(desktop, "interactive", binary=os.environ["VORLET_AGENT_TESTBUILD"],
                   env_extra={"VORLET_TEST_DEVICES": "phone"})
    assert agent.read_json(timeout=20) == {"type": "ready"}
    agent.send({"type": "record-device", "outputPath": str(tmp_path), "deviceId": "vorlet-test-phone",
                "recordKind": "video"})
    assert agent.read_json(timeout=30) == {"type": "ready"}  # the recording's own
    agent.send("ping")  # the recording command reads now, and answers nothing but start and stop
    agent.send("start")
    assert agent.read_json(timeout=30) == {"type": "start"}
    time.sleep(1)
    agent.send("stop")
    assert agent.read_json(timeout=30) == {"type": "finish"}
    assert (tmp_path / "video.mov").stat().st_size > 0
    agent.send("ping")
    assert agent.read_json() == {"type": "pong"}
    agent.close_stdin()
    assert agent.wait(timeout=10) == 0


def test_device_recording_of_a_missing_device_ends_the_process_after_one_error(desktop, agents, tmp_path):
    agent = agents(desktop, "interactive")
    assert agent.read_json(timeout=20) == {"type": "ready"}
    started = time.monotonic()
    agent.send({"type": "record-device", "outputPath": str(tmp_path), "deviceId": "no-such-device",
                "recordKind": "video"})
    assert agent.read_json(timeout=30) == {"type": "error", "error": "vorlet_agent.DeviceNotFoundError"}
    assert 4 < time.monotonic() - started < 10  # after the settling wait of device discovery
    assert agent.wait(timeout=10) == 0
    assert list(tmp_path.iterdir()) == []


# A parent that does not wait for replies: the lines of each step go out in
# one write ("one") or in one flushed write per line ("each"), and then the
# step's replies are read. Whatever the cut, the agent must answer as if the
# parent had waited for each reply.
REQUEST = "<recording request>"
PIPELINED = {
    "request, start and stop in one write": [
        ("one", [REQUEST, "start", "stop"], ["ready", "start", "finish"])],
    "request, start and stop in three quick writes": [
        ("each", [REQUEST, "start", "stop"], ["ready", "start", "finish"])],
    "stop and ping in one write while recording": [
        ("each", [REQUEST], ["ready"]), ("each", ["start"], ["start"]),
        ("one", ["stop", "ping"], ["finish", "pong"])],
    "the whole conversation in one write": [
        ("one", ["ping", REQUEST, "ping", "start", "get-mobile-devices", "stop", "ping"],
         ["pong", "ready", "start", "finish", "pong"])],
    "a device recording in one write": [
        ("one", [REQUEST, "start", "stop", "ping"], ["ready", "start", "finish", "pong"])],
}


@pytest.mark.parametrize("case", list(PIPELINED))
def test_pipelined_lines_are_served_as_if_each_reply_was_awaited(desktop, agents, tmp_path, case):
    out = tmp_path / "rec"
    out.mkdir()
    if "device" in case:
        agent = agents(desktop, "interactive", binary=os.environ["VORLET_AGENT_TESTBUILD"],
                       env_extra={"VORLET_TEST_DEVICES": "phone"})
        request = {"type": "record-device", "outputPath": str(out), "deviceId": "vorlet-test-phone",
                   "recordKind": "video"}
    else:
        desktop.xrandr_two_monitors()
        agent = agents(desktop, "interactive")
        request = {"type": "record-screen", "outputPath": str(out), "displayId": x_atom(desktop, "LEFT"),
                   "recordKind": "video", "area": {"x": 0, "y": 0, "width": 200, "height": 100}}
    assert agent.read_json(timeout=20) == {"type": "ready"}
    for cut, lines, replies in PIPELINED[case]:
        data = [(json.dumps(request) if line is REQUEST else line).encode() + b"\n" for line in lines]
        for chunk in [b"".join(data)] if cut == "one" else data:
            agent.proc.stdin.write(chunk)  # unbuffered: one write each
            agent.proc.stdin.flush()
        # A hang shows as a missing reply; a recording takes well under 15 s.
        got = [agent.read_json(timeout=15)["type"] for _ in replies]
        assert got == replies, agent.stderr
    agent.expect_no_line(0.5)
    video = str(out / "video.mov")
    assert ffprobe(video)["streams"][0]["codec_type"] == "video"
    assert decodes_cleanly(video)
    meta = json.loads((out / "metadata.json").read_text())
    assert meta["endUptime"] >= meta["startUptime"]
    agent.close_stdin()
    assert agent.wait(timeout=10) == 0
