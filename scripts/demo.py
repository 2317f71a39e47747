"""Starts a private Xvfb and PulseAudio and shows the agent at work."""
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "e2e"))
from desktop import Desktop  # noqa: E402


def main(agent):
    desktop = Desktop(width=1280, height=800)
    try:
        for args in (["--help"], ["perms", "check"]):
            print("$ vorlet-agent " + " ".join(args), flush=True)
            r = subprocess.run([agent, *args], env=desktop.env(), capture_output=True, text=True, timeout=30)
            sys.stdout.write(r.stdout + r.stderr)
        print("$ xrandr --listmonitors", flush=True)
        print(desktop.run("xrandr", "--listmonitors").stdout, end="")
    finally:
        desktop.close()


if __name__ == "__main__":
    main(sys.argv[1])
