import os
import subprocess

import pytest

from desktop import AgentProcess, Desktop


@pytest.fixture
def desktop():
    d = Desktop()
    try:
        yield d
    finally:
        d.close()


@pytest.fixture(params=["pulseaudio", "pipewire"])
def sound_desktop(request):
    """A desktop under each sound server users have: PulseAudio, and PipeWire
    with its PulseAudio server."""
    d = Desktop(sound=request.param)
    try:
        yield d
    finally:
        d.close()


@pytest.fixture
def agent_bin():
    return os.environ["VORLET_AGENT"]


@pytest.fixture
def tools_dir():
    return os.environ.get("VORLET_TOOLS_DIR", "")


@pytest.fixture
def agents():
    """Agent processes started by a test; all are killed at its end."""
    started = []

    def start(desktop, *args, binary=None, env_extra=None):
        a = AgentProcess(desktop, list(args), binary=binary, env_extra=env_extra)
        started.append(a)
        return a
    yield start
    for a in started:
        a.kill()
