"""The agent's main job on a small demo: a screen recording driven over the
JSON-lines channel on a private X server with something moving on it."""
import json
import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "e2e"))
from desktop import AgentProcess, Desktop, x_atom  # noqa: E402


def say(text):
    print(text, flush=True)


def main(agent_bin, tools_dir):
    desktop = Desktop(width=1280, height=720)
    mover = None
    agent = None
    try:
        window_tool = os.path.join(tools_dir, "vorlet-test-window")
        if os.path.exists(window_tool):
            mover = subprocess.Popen([window_tool, "--geometry", "400x300+100+100", "--title", "demo",
                                      "--animate", "100"], env=desktop.env(), stdout=subprocess.DEVNULL)
        time.sleep(0.5)
        agent = AgentProcess(desktop, ["interactive"], binary=agent_bin)
        say("< " + agent.read_line())
        out = tempfile.mkdtemp(prefix="vorlet-demo-")
        devices = {"type": "get-devices"}
        agent.send(devices)
        say("> " + json.dumps(devices))
        say("< " + agent.read_line())
        request = {"type": "record-screen", "outputPath": out, "displayId": main_display_id(desktop),
                   "area": {"x": 0, "y": 0, "width": 640, "height": 480}, "recordKind": "interactive",
                   "systemAudio": True}
        for message in (request, {"type": "start"}):
            agent.send(message)
            say("> " + json.dumps(message))
            say("< " + agent.read_line(timeout=30))
        desktop.run("xdotool", "mousemove", "200", "200", "click", "1")
        say("< " + agent.read_line(timeout=10))
        time.sleep(3)
        agent.send({"type": "stop"})
        say('> {"type": "stop"}')
        say("< " + agent.read_line(timeout=60))
        say(f"\nOutput folder {out}:")
        for name in sorted(os.listdir(out)):
            say(f"  {name} ({os.path.getsize(os.path.join(out, name))} bytes)")
        probe = subprocess.run(["ffprobe", "-v", "error", "-hide_banner", os.path.join(out, "video.mov")],
                               capture_output=True, text=True)
        summary = subprocess.run(["ffprobe", "-v", "quiet", "-show_entries",
                                  "stream=codec_name,profile,width,height,sample_rate,channels:format=duration",
                                  "-of", "compact", os.path.join(out, "video.mov")], capture_output=True, text=True)
        say("\nffprobe video.mov:\n" + (summary.stdout or probe.stderr))
        say("metadata.json:\n" + open(os.path.join(out, "metadata.json")).read())
    finally:
        if agent:
            agent.kill()
        if mover:
            mover.kill()
        desktop.close()


def main_display_id(desktop):
    # Xvfb's single output forms one monitor named after it.
    monitors = desktop.run("xrandr", "--listmonitors").stdout.splitlines()[1:]
    name = monitors[0].split()[-1]
    return x_atom(desktop, name)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
