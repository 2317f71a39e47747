"""Interactive mode of the real agent under a private Xvfb + PulseAudio: the
conversation on the JSON-lines channel and the end of the process. Screen
recordings in interactive mode are covered by test_record_screen.py."""
import json
import os
import time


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
