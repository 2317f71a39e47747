"""How many connections to the X server the agent opens. It keeps one for its
requests, one for the input it records and one for the desktop changes it
watches, each opened when first needed, plus one per running capture; no
command opens more, and nothing opens one per click, screenshot or list."""
import os
import subprocess

import pytest

from desktop import Desktop, x_atom


@pytest.fixture
def audited():
    d = Desktop(audit=True)
    try:
        yield d
    finally:
        d.close()


def main_display(desktop):
    monitors = desktop.run("xrandr", "--listmonitors").stdout.split("\n")
    return x_atom(desktop, monitors[1].split()[-1])


def run_once(desktop, args):
    proc = subprocess.Popen([os.environ["VORLET_AGENT"], *args], env=desktop.env(), stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    out, err = proc.communicate(timeout=30)
    return proc.pid


@pytest.mark.parametrize("args, connections", [
    (["get-devices"], 0),
    (["perms", "check"], 1),
    (["get-app-icon", str(os.getpid())], 1),
], ids=["get-devices", "perms-check", "get-app-icon"])
def test_a_one_shot_command_opens_only_the_connection_it_asks_on(audited, args, connections):
    pid = run_once(audited, args)
    assert audited.x_connections_of(pid) == connections


def record(desktop, agent, outdir, kind, clicks):
    """One screen recording over the interactive channel, with `clicks`
    left clicks in it (each takes a screenshot in the interactive kind)."""
    agent.send({"type": "record-screen", "outputPath": str(outdir), "displayId": main_display(desktop),
                "recordKind": kind, "area": {"x": 0, "y": 0, "width": 320, "height": 240}})
    assert agent.read_json(timeout=30) == {"type": "ready"}
    agent.send("start")
    assert agent.read_json(timeout=30) == {"type": "start"}
    for _ in range(clicks):
        desktop.run("xdotool", "mousemove", "100", "700", "click", "1")
        assert agent.read_json(timeout=20)["type"] == "screenshot"
    agent.send("stop")
    assert agent.read_json(timeout=60) == {"type": "finish"}
    assert len(list(outdir.glob("screenshot-*.png"))) == clicks


# Queries, recorded input, and the capture of each recording.
@pytest.mark.parametrize("recordings, connections", [
    ([("video", 0)], 3),
    ([("interactive", 20)], 3),
    ([("interactive", 10), ("video", 0)], 4),
], ids=["video", "20-clicks", "two-recordings"])
def test_a_recording_opens_one_connection_per_role(audited, agents, tmp_path, recordings, connections):
    agent = agents(audited, "interactive")
    assert agent.read_json(timeout=20) == {"type": "ready"}
    for number, (kind, clicks) in enumerate(recordings):
        outdir = tmp_path / f"rec{number}"
        outdir.mkdir()
        record(audited, agent, outdir, kind, clicks)
    agent.close_stdin()
    assert agent.wait(timeout=20) == 0
    assert audited.x_connections_of(agent.proc.pid) == connections, agent.stderr


# Queries, recorded input, and for select-window the desktop changes.
@pytest.mark.parametrize("command, connections", [("select-screen", 2), ("select-window", 3)])
def test_a_selection_opens_one_connection_per_role(audited, agents, tools_dir, command, connections):
    audited.xrandr_two_monitors()
    window = subprocess.Popen([os.path.join(tools_dir, "vorlet-test-window"), "--geometry", "300x300+700+100"],
                              env=audited.env(), stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert window.stdout.readline().strip()
        audited.run("xdotool", "mousemove", "100", "300")
        agent = agents(audited, command)
        if command == "select-screen":
            assert "id" in agent.read_json()  # the display under the pointer, at launch
        # Real motion onto the right monitor and the window: only the input monitor sees it.
        audited.run("xdotool", "mousemove", "799", "250")
        audited.run("xdotool", "mousemove_relative", "--", "1", "0")
        assert agent.read_json()
        if command == "select-window":
            # The line may be the launch's: leaving the window is seen only by the input monitor.
            for attempt in range(40):
                audited.run("xdotool", "mousemove", str(100 + attempt % 2), "300")
                try:
                    if agent.read_line(0.5) == "null":
                        break
                except AssertionError:
                    audited.run("xdotool", "mousemove", "799", "250")
            else:
                raise AssertionError("the input monitor never answered")
        agent.kill()
    finally:
        window.kill()
        window.wait()
    assert audited.x_connections_of(agent.proc.pid) == connections
