#!/usr/bin/env python3
"""The agent's recording of a Wayland desktop beside GStreamer's
`pipewiresrc ! videoconvert ! x264enc`, both at 1920x1080 with the same
x264 settings (ultrafast, Baseline, CRF 23, one thread, no B-frames).

The desktop is the tests' headless GNOME (tests/e2e/wayland_desktop.py) with
vorlet-wayland-counter --motion fullscreen: a new value every 1/60 s over a
pattern that moves on the whole screen. The agent records the monitor
through the portal (its dialog answered by the tests' driver); GStreamer
reads a screen cast of the same monitor from mutter directly. For each:
CPU (user+sys, in cores) over the recording, the distinct pictures a second
in the movie, and the peak RSS. Not a test: figures only.

Needs the build (default build/: the agent and build/tests/ helpers) and
the packages of scripts/install-deps.sh (GStreamer's pipewire, good and ugly
plugins among them). Run as root or as a user, like the tests.
    /usr/bin/python3 bench/wayland_bench.py [--seconds 10] [--build-dir build]
"""
import argparse
import os
import signal
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
sys.path.insert(0, os.path.join(ROOT, "bench"))

CELL, BITS = 20, 16
X264 = ["x264enc", "speed-preset=ultrafast", "pass=qual", "quantizer=23", "threads=1", "bframes=0", "!",
        "video/x-h264,profile=baseline"]


def distinct_pictures(movie):
    """(distinct counter values, seconds between the first and last frame)."""
    raw = subprocess.run(["ffmpeg", "-v", "error", "-i", movie, "-vf", f"crop={BITS * CELL}:2:0:{CELL // 2}",
                          "-fps_mode", "passthrough", "-f", "rawvideo", "-pix_fmt", "gray", "-"],
                         capture_output=True, check=True).stdout
    times = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "frame=pts_time",
                            "-of", "csv=p=0", movie], capture_output=True, text=True, check=True).stdout.split()
    row = BITS * CELL
    values = set()
    for i in range(len(raw) // (2 * row)):
        values.add(sum(1 << bit for bit in range(BITS) if raw[2 * i * row + bit * CELL + CELL // 2] > 128))
    seconds = float(times[-1].strip(",")) - float(times[0].strip(",")) if len(times) > 1 else 0.0
    return len(values), seconds


def measure(pid, seconds):
    from recorder_bench import cpu_seconds, status_mb
    before, start = cpu_seconds(pid), time.monotonic()
    time.sleep(seconds)
    cpu = (cpu_seconds(pid) - before) / (time.monotonic() - start)
    return cpu, status_mb(pid, "VmHWM")


def user_folder(desktop, name):
    path = os.path.join(desktop.tmp, name)
    os.makedirs(path)
    os.chown(path, desktop.user.pw_uid, desktop.user.pw_gid)
    return path


def run_agent(desktop, agent_path, tools_dir, seconds):
    import json
    from desktop import AgentProcess
    from wayland_desktop import PortalDialog
    probe = desktop.reachable(os.path.join(tools_dir, "vorlet-platform-probe"))
    display = json.loads(desktop.run(probe, "screens").stdout)["screens"][0]["number"]
    out = user_folder(desktop, "agent")
    dialog = PortalDialog(desktop)
    agent = AgentProcess(desktop, ["record-screen", "-o", out, "-d", str(display), "-x", "0", "-y", "0",
                                   "-w", "1920", "-h", "1080"], binary=desktop.reachable(agent_path))
    try:
        dialog.accept()
        assert agent.read_json(timeout=150) == {"type": "ready"}, agent.stderr
        agent.send({"type": "start"})
        assert agent.read_json(timeout=30) == {"type": "start"}
        cpu, rss = measure(agent.proc.pid, seconds)
        agent.send({"type": "stop"})
        assert agent.read_json(timeout=60) == {"type": "finish"}, agent.stderr
        agent.wait(timeout=30)
    finally:
        agent.kill()
        dialog.close()
    return cpu, rss, os.path.join(out, "video.mov")


def mutter_monitor_node(desktop):
    """A screen cast of the monitor straight from mutter: (session, node)."""
    import dbus
    from dbus.mainloop.glib import DBusGMainLoop
    from gi.repository import GLib
    from wayland_desktop import MUTTER_SCREEN_CAST
    bus = dbus.bus.BusConnection(desktop.bus_address, mainloop=DBusGMainLoop())
    cast = dbus.Interface(bus.get_object(MUTTER_SCREEN_CAST, "/org/gnome/Mutter/ScreenCast"),
                          "org.gnome.Mutter.ScreenCast")
    path = cast.CreateSession({})
    session = dbus.Interface(bus.get_object(MUTTER_SCREEN_CAST, path), "org.gnome.Mutter.ScreenCast.Session")
    stream = session.RecordMonitor("Meta-0", {"cursor-mode": dbus.UInt32(0)})
    nodes = []
    bus.add_signal_receiver(lambda node: nodes.append(int(node)), "PipeWireStreamAdded",
                            "org.gnome.Mutter.ScreenCast.Stream", path=stream)
    session.Start()
    context = GLib.MainContext.default()
    deadline = time.monotonic() + 10
    while not nodes and time.monotonic() < deadline:
        context.iteration(False)
        time.sleep(0.01)
    if not nodes:
        raise RuntimeError("mutter gave no PipeWire node")
    return (bus, session), nodes[0]


def run_gstreamer(desktop, seconds):
    keep, node = mutter_monitor_node(desktop)
    out = os.path.join(user_folder(desktop, "gstreamer"), "video.mp4")
    proc = subprocess.Popen(["gst-launch-1.0", "-e", "pipewiresrc", f"path={node}", "do-timestamp=true", "!",
                             "videoconvert", "!", *X264, "!", "mp4mux", "!", "filesink", f"location={out}"],
                            env=desktop.env(), stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                            start_new_session=True, **desktop.as_user())
    try:
        for line in proc.stdout:
            if "Setting pipeline to PLAYING" in line:
                break
        time.sleep(1)  # the first pictures and the encoder's start
        cpu, rss = measure(proc.pid, seconds)
        proc.send_signal(signal.SIGINT)  # -e: end of stream, the file completed
        proc.communicate(timeout=60)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        keep[1].Stop()
    return cpu, rss, out


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seconds", type=float, default=10)
    parser.add_argument("--build-dir", default=os.path.join(ROOT, "build"))
    args = parser.parse_args()
    agent_path = os.path.abspath(os.path.join(args.build_dir, "vorlet-agent"))
    tools_dir = os.path.abspath(os.path.join(args.build_dir, "tests"))
    os.environ["VORLET_TOOLS_DIR"] = tools_dir
    from wayland_desktop import WaylandCounter, WaylandDesktop, missing_programs
    missing = missing_programs() + [p for p in ["gst-launch-1.0"] if subprocess.run(
        ["which", p], capture_output=True).returncode != 0]
    if missing:
        sys.exit(f"missing: {missing}; run scripts/install-deps.sh")
    desktop = WaylandDesktop(1920, 1080, x11=False, portal=True)
    try:
        WaylandCounter(desktop, cell=CELL, motion=True)
        results = {"agent": run_agent(desktop, agent_path, tools_dir, args.seconds),
                   "gstreamer": run_gstreamer(desktop, args.seconds)}
        print(f"1920x1080 full motion on headless mutter, {args.seconds:.0f} s each")
        print("| recorder | CPU (cores) | pictures/s in the movie | peak RSS (MB) |")
        print("|---|---|---|---|")
        for name, (cpu, rss, movie) in results.items():
            count, seconds = distinct_pictures(movie)
            print(f"| {name} | {cpu:.2f} | {count / seconds if seconds else 0:.1f} | {rss:.0f} |")
        print(f"CPU ratio agent/gstreamer: {results['agent'][0] / results['gstreamer'][0]:.2f}")
    finally:
        desktop.close()


if __name__ == "__main__":
    main()
