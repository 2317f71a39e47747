"""Device listings and the microphone capture against a private PulseAudio."""
import json
import os
import socket
import subprocess
import time

import pytest

from desktop import Desktop


@pytest.fixture
def desktop(sound_desktop):
    """Every test here runs under PulseAudio and under PipeWire."""
    return sound_desktop


def list_devices(desktop, command, binary=None, timeout=30, **env):
    binary = binary or os.environ["VORLET_AGENT"]
    start = time.monotonic()
    result = subprocess.run([binary, command], env=desktop.env(**env), capture_output=True,
                            text=True, timeout=timeout)
    elapsed = time.monotonic() - start
    assert result.returncode == 0, result.stderr
    assert result.stdout.endswith("]\n")
    devices = json.loads(result.stdout)
    for d in devices:
        assert set(d) == {"type", "name", "id", "isConnected", "isDefault"}
    return devices, elapsed, result.stdout


def by_id(devices):
    return {d["id"]: d for d in devices}


def test_microphones_are_listed_with_the_servers_default(desktop):
    desktop.add_microphone("vorlet_mic_a", "Mic A")
    desktop.add_microphone("vorlet_mic_b", "Mic B")
    for default, expected in [("vorlet_mic_a", {"vorlet_mic_a": True, "vorlet_mic_b": False}),
                              ("vorlet_mic_b", {"vorlet_mic_a": False, "vorlet_mic_b": True}),
                              # A monitor as default: no microphone is the default.
                              ("vorlet_null.monitor", {"vorlet_mic_a": False, "vorlet_mic_b": False})]:
        desktop.pactl("set-default-source", default)
        assert desktop.pactl("get-default-source").strip() == default
        devices, _, _ = list_devices(desktop, "get-devices")
        mics = {d["id"]: d for d in devices if d["type"] == "audio"}
        assert {k: v["isDefault"] for k, v in mics.items()} == expected
        assert mics["vorlet_mic_a"]["name"] == "Mic_A"
        assert mics["vorlet_mic_a"]["isConnected"] is True
        # Monitors are never microphones.
        assert not any(d["id"].endswith(".monitor") for d in devices)


def test_get_mobile_devices_prints_an_empty_array_after_about_five_seconds(desktop):
    devices, elapsed, text = list_devices(desktop, "get-mobile-devices")
    assert text == "[]\n"
    assert 4.9 <= elapsed < 8


@pytest.mark.parametrize("server", ["absent", "stalled"])
def test_without_an_answering_sound_server_the_listing_has_no_microphones_and_does_not_hang(server):
    desktop = Desktop(pulse=False)
    stalled = None
    env = {}
    try:
        if server == "stalled":
            # Accepts connections (the kernel's backlog) and never answers.
            stalled = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            path = os.path.join(desktop.tmp, "stalled-pulse")
            stalled.bind(path)
            stalled.listen(16)
            env["PULSE_SERVER"] = "unix:" + path
        devices, elapsed, _ = list_devices(desktop, "get-devices", timeout=20, **env)
        assert not any(d["type"] == "audio" for d in devices)
        # One 2 s limit for the whole listing: two queries in a row would take 4 s.
        assert elapsed < (3.5 if server == "stalled" else 10)
    finally:
        if stalled is not None:
            stalled.close()
        desktop.close()


def test_test_build_lists_synthetic_devices_after_the_real_ones(desktop):
    desktop.add_microphone()
    env = {"VORLET_TEST_DEVICES": "camera,mic,phone,phone-odd,camera-silent"}
    binary = os.environ["VORLET_AGENT_TESTBUILD"]
    devices, _, _ = list_devices(desktop, "get-devices", binary=binary, **env)
    assert [(d["type"], d["id"]) for d in devices] == [
        ("audio", "vorlet_mic"),
        ("video", "vorlet-test-camera"),
        ("audio", "vorlet-test-mic"),
        ("video", "vorlet-test-phone"),
        ("video", "vorlet-test-phone-odd"),
        ("video", "vorlet-test-camera-silent"),
    ]
    mobile, elapsed, _ = list_devices(desktop, "get-mobile-devices", binary=binary, **env)
    assert [(d["type"], d["id"], d["isDefault"]) for d in mobile] == [
        ("mobile", "vorlet-test-phone", False), ("mobile", "vorlet-test-phone-odd", False)]
    assert elapsed < 3  # two equal polls settle at once
    # The shipped binary has no synthetic devices.
    devices, _, _ = list_devices(desktop, "get-devices", **env)
    assert [d["id"] for d in devices] == ["vorlet_mic"]


def test_microphone_capture_delivers_the_playing_tone(desktop, tools_dir):
    desktop.add_microphone()
    desktop.pactl("set-default-source", "vorlet_mic")
    tone = desktop.play_tone(seconds=6)
    try:
        time.sleep(0.5)
        result = desktop.run(os.path.join(tools_dir, "capture_microphone"), "vorlet_mic", "2.5", timeout=30)
    finally:
        tone.kill()
        tone.wait()
    stats = json.loads(result.stdout)
    assert stats["format"] in ("S16", "F32")
    assert stats["sampleRate"] == 48000 and stats["channels"] == 2
    assert stats["peak"] > 0.05, stats
    assert not stats["decreasing"]
    # The server may deliver late under load, so only the stamps' relation to
    # arrival is checked: first-sample stamps lie before arrival (within the
    # resync tolerance) and not far in the past.
    assert stats["frames"] > 0.2 * 48000, stats
    assert stats["maxEndMinusArrival"] < 0.03, stats
    assert stats["maxArrivalMinusPts"] < 1.0, stats


def test_capturing_a_missing_microphone_fails_cleanly(desktop, tools_dir):
    result = desktop.run(os.path.join(tools_dir, "capture_microphone"), "no_such_source", "0.5",
                         check=False)
    assert result.returncode == 1
    assert "no such microphone" in result.stderr
