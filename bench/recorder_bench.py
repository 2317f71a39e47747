#!/usr/bin/env python3
"""The agent's screen recording beside `ffmpeg -f x11grab`, and the agent's latencies.

Run through bench/run, which builds the release binary and the helpers first.
Everything runs on a private Xvfb (tests/e2e/desktop.py); every process
started here is stopped at the end, also on failure or Ctrl-C.
"""
import argparse
import json
import os
import re
import signal
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
from desktop import AgentProcess, Desktop, x_atom  # noqa: E402
from xtest import XTest  # noqa: E402

CLK_TCK = os.sysconf("SC_CLK_TCK")
SKIPPED = re.compile(r"^(.+): skipped (\d+) of (\d+) (frames|audio buffers)( \(.*\))?$")
CLOCK_BASE = 0x800000  # the clock window's colour at the click: red, not the root's black
CONTENT_RATE = {"static": 0, "typing": 10, "scroll": 30}


def cpu_seconds(pid):
    """user+sys CPU seconds of a live process (all its threads)."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLK_TCK


def wait_with_usage(proc, timeout):
    """Reaps a child and returns its exit code and resource usage."""
    deadline = time.monotonic() + timeout
    while True:
        pid, status, usage = os.wait4(proc.pid, os.WNOHANG)
        if pid == proc.pid:
            proc.returncode = os.waitstatus_to_exitcode(status)
            return proc.returncode, usage
        if time.monotonic() > deadline:
            raise RuntimeError(f"process {proc.pid} did not exit within {timeout}s")
        time.sleep(0.02)


def thread_count(pid):
    try:
        return len(os.listdir(f"/proc/{pid}/task"))
    except OSError:
        return 0


def status_mb(pid, field):
    """A VmRSS/VmHWM figure of a live process in MB."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) / 1024
    return 0.0


def skipped_of(stderr):
    """What the agent said it skipped at stop: {track: (skipped, offered)}."""
    out = {}
    for line in stderr.splitlines():
        m = SKIPPED.match(line.strip())
        if m:
            out[m.group(1)] = (int(m.group(2)), int(m.group(3)))
    return out


def count_packets(path):
    if not os.path.exists(path):
        return 0, 0.0
    out = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-count_packets",
                          "-show_entries", "stream=nb_read_packets:format=duration", "-of", "json", path],
                         capture_output=True, text=True, timeout=60).stdout
    data = json.loads(out or "{}")
    streams = data.get("streams") or [{}]
    return int(streams[0].get("nb_read_packets", 0)), float(data.get("format", {}).get("duration", 0))


def expect_ready(agent):
    first = agent.read_json(timeout=30)
    if first != {"type": "ready"}:
        raise RuntimeError(f"agent: {first}; {agent.stderr}")


def round_trip(agent, order, answer, timeout):
    """Sends one order and waits for its answer; milliseconds between them."""
    t = time.monotonic()
    agent.send({"type": order})
    reply = agent.read_json(timeout=timeout)
    ms = (time.monotonic() - t) * 1e3
    if reply != {"type": answer}:
        raise RuntimeError(f"agent: {reply}; {agent.stderr}")
    return ms


def png_pixel(path, x, y):
    """The 0xRRGGBB value of one pixel of a PNG file."""
    raw = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-vf", f"crop=1:1:{x}:{y}", "-f", "rawvideo",
                          "-pix_fmt", "rgb24", "-"], capture_output=True, timeout=60, check=True).stdout
    return (raw[0] << 16) | (raw[1] << 8) | raw[2]


class Bench:
    def __init__(self, args):
        self.args = args
        self.build = os.path.abspath(args.build_dir)
        self.agent = os.path.join(self.build, "vorlet-agent")
        self.content_tool = os.path.join(self.build, "bench", "content_generator")
        self.input_tool = os.path.join(self.build, "bench", "input_generator")
        self.desk = None
        self.configure(args.width, args.height, args.cores)
        self.children = []  # every process started here, stopped in close()
        self.tmp = tempfile.mkdtemp(prefix="vorlet-bench-")

    def configure(self, width, height, cores):
        """The screen size and cores of the next desktop and recordings."""
        self.width, self.height, self.cores = width, height, cores
        self.cpus = ",".join(str(c) for c in range(cores)) if cores > 0 else None

    # -- processes
    def pinned(self, cmd):
        return (["taskset", "-c", self.cpus] if self.cpus else []) + cmd

    def spawn(self, cmd, **kw):
        proc = subprocess.Popen(cmd, env=self.desk.env(), start_new_session=True, **kw)
        self.children.append(proc)
        return proc

    def start_agent(self, args):
        cmd = self.pinned([self.agent, *args])
        agent = AgentProcess(self.desk, cmd[1:], binary=cmd[0])
        self.children.append(agent.proc)
        return agent

    def start_recorder(self, outdir, *extra):
        """The agent recording the whole display into outdir."""
        return self.start_agent(["record-screen", "-o", outdir, "-d", str(self.display_id), "-x", "0", "-y", "0",
                                 "-w", str(self.width), "-h", str(self.height), *extra])

    def close(self):
        for proc in self.children:
            if proc.returncode is None and proc.poll() is None:
                try:
                    if os.getpgid(proc.pid) == proc.pid:
                        os.killpg(proc.pid, signal.SIGKILL)
                    else:
                        proc.kill()
                except ProcessLookupError:
                    pass
                try:
                    proc.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    pass
        self.children = []
        self.stop_desktop()
        subprocess.run(["rm", "-rf", self.tmp])

    def stop_desktop(self):
        if self.desk is not None:
            self.desk.close()
            self.desk = None

    def start_desktop(self):
        self.desk = Desktop(width=self.width, height=self.height, pulse=True)
        if self.cpus:
            subprocess.run(["taskset", "-a", "-cp", self.cpus, str(self.desk.xvfb.pid)],
                           check=True, capture_output=True)
        self.display_id = x_atom(self.desk, "screen")

    def start_content(self, mode):
        proc = self.spawn(self.pinned([self.content_tool, mode, str(self.width), str(self.height)]),
                          stdout=subprocess.PIPE, text=True)
        line = proc.stdout.readline().strip()
        if line != "ready":
            raise RuntimeError(f"content generator did not start ({line!r})")
        return proc

    def stop_content(self, proc):
        proc.send_signal(signal.SIGTERM)
        out, _ = proc.communicate(timeout=10)
        parts = out.split()
        return {"updates": int(parts[1]), "late": int(parts[3])} if len(parts) >= 4 else {}

    def steady_cpu(self, pid, began):
        """CPU seconds per second of the recorder and of the X server between
        1 s after `began` and 1 s before the recording's end: the cost of
        recording without start-up and finishing."""
        xpid = self.desk.xvfb.pid
        window = self.args.seconds - 2
        if window <= 0:
            return float("nan"), float("nan"), thread_count(pid)
        time.sleep(max(0.0, began + 1 - time.monotonic()))
        c0, x0 = cpu_seconds(pid), cpu_seconds(xpid)
        threads = thread_count(pid)
        time.sleep(max(0.0, began + 1 + window - time.monotonic()))
        c1, x1 = cpu_seconds(pid), cpu_seconds(xpid)
        return (c1 - c0) / window, (x1 - x0) / window, max(threads, thread_count(pid))

    # -- one recording each
    def record_agent(self, outdir):
        xpid = self.desk.xvfb.pid
        x0 = cpu_seconds(xpid)
        agent = self.start_recorder(outdir)
        try:
            expect_ready(agent)
            t = time.monotonic()
            start_ms = round_trip(agent, "start", "start", 30)
            steady, xsteady, threads = self.steady_cpu(agent.proc.pid, time.monotonic())
            time.sleep(max(0.0, t + start_ms / 1e3 + self.args.seconds - time.monotonic()))
            finish_ms = round_trip(agent, "stop", "finish", 60)
            agent.close_stdin()
            code, usage = wait_with_usage(agent.proc, 30)
        finally:
            if agent.proc.returncode is None:
                agent.kill()
        x1 = cpu_seconds(xpid)
        frames, duration = count_packets(os.path.join(outdir, "video.mov"))
        skipped = skipped_of(agent.stderr).get("screen", (0, 0))[0]
        return {"cpu": usage.ru_utime + usage.ru_stime, "xcpu": x1 - x0, "rss_mb": usage.ru_maxrss / 1024,
                "steady": steady, "xsteady": xsteady, "threads": threads, "skipped": skipped,
                "frames": frames, "duration": duration, "start_ms": start_ms, "finish_ms": finish_ms,
                "exit": code}

    def record_ffmpeg(self, outdir):
        xpid = self.desk.xvfb.pid
        out = os.path.join(outdir, "out.mov")
        x0 = cpu_seconds(xpid)
        cmd = ["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y",
               "-f", "x11grab", "-framerate", "30", "-video_size", f"{self.width}x{self.height}",
               "-i", self.desk.display, "-t", str(self.args.seconds),
               "-c:v", "libx264", "-preset", "ultrafast", "-profile:v", "baseline", "-pix_fmt", "yuv420p",
               "-crf", "23", out]
        proc = self.spawn(self.pinned(cmd), stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        steady, xsteady, threads = self.steady_cpu(proc.pid, time.monotonic())
        code, usage = wait_with_usage(proc, self.args.seconds + 60)
        err = proc.stderr.read().decode(errors="replace").strip()
        proc.stderr.close()
        if code != 0:
            raise RuntimeError(f"ffmpeg exited {code}: {err}")
        x1 = cpu_seconds(xpid)
        frames, duration = count_packets(out)
        return {"cpu": usage.ru_utime + usage.ru_stime, "xcpu": x1 - x0, "rss_mb": usage.ru_maxrss / 1024,
                "steady": steady, "xsteady": xsteady, "threads": threads, "skipped": 0,
                "frames": frames, "duration": duration, "exit": code}

    # -- the comparison
    def compare(self, contents, rounds):
        results = {}
        for content in contents:
            runs = {"agent": [], "ffmpeg": []}
            for rnd in range(rounds):
                for recorder in ("agent", "ffmpeg"):
                    outdir = tempfile.mkdtemp(prefix=f"{content}-{recorder}-{rnd}-", dir=self.tmp)
                    gen = self.start_content(content)
                    try:
                        r = (self.record_agent if recorder == "agent" else self.record_ffmpeg)(outdir)
                    finally:
                        r_gen = self.stop_content(gen)
                    rate = CONTENT_RATE[content]
                    # Slots the generator itself missed were never on screen.
                    r["content_late"] = r_gen.get("late", 0)
                    r["content_updates"] = max(0, round(r["duration"] * rate) - r["content_late"])
                    runs[recorder].append(r)
                    subprocess.run(["rm", "-rf", outdir])
                    print(f"  {self.width}x{self.height} {content:7} {recorder:6} round {rnd + 1}: cpu {r['cpu']:.2f}s "
                          f"X {r['xcpu']:.2f}s steady {r['steady']:.3f}/s X {r['xsteady']:.3f}/s "
                          f"rss {r['rss_mb']:.0f} MB threads {r['threads']} skipped {r['skipped']} "
                          f"frames {r['frames']} ({r['duration']:.2f}s; "
                          f"content updates {r['content_updates']}, generator late {r['content_late']})",
                          flush=True)
            results[content] = runs
        return results

    # -- latencies
    def start_stop_latency(self):
        """"start" and "stop" round trips with the agent settled: the start is
        sent a second after "ready", while the typing content runs."""
        gen = self.start_content("typing")
        readies, starts, finishes = [], [], []
        try:
            for _ in range(self.args.start_trials):
                outdir = tempfile.mkdtemp(prefix="start-", dir=self.tmp)
                t = time.monotonic()
                agent = self.start_recorder(outdir)
                try:
                    expect_ready(agent)
                    readies.append((time.monotonic() - t) * 1e3)
                    time.sleep(1)
                    starts.append(round_trip(agent, "start", "start", 30))
                    time.sleep(1)
                    finishes.append(round_trip(agent, "stop", "finish", 60))
                    agent.close_stdin()
                    wait_with_usage(agent.proc, 30)
                finally:
                    if agent.proc.returncode is None:
                        agent.kill()
                subprocess.run(["rm", "-rf", outdir])
        finally:
            self.stop_content(gen)
        return {"ready_ms": sorted(readies), "start_ms": sorted(starts), "finish_ms": sorted(finishes)}

    def interactive_cycles(self):
        """Recordings one after another in one interactive agent: the screen
        with system audio under full motion, 1 s each. RSS and threads during
        and after each, the peak RSS, and what the agent said it skipped."""
        gen = self.start_content("scroll")
        tone = self.desk.play_tone(seconds=self.args.cycles * 4 + 60)
        self.children.append(tone)
        agent = self.start_agent(["interactive"])
        cycles = []
        try:
            expect_ready(agent)
            pid = agent.proc.pid
            for i in range(self.args.cycles):
                outdir = tempfile.mkdtemp(prefix=f"cycle-{i}-", dir=self.tmp)
                agent.send({"type": "record-screen", "outputPath": outdir, "displayId": self.display_id,
                            "recordKind": "video", "systemAudio": True,
                            "area": {"x": 0, "y": 0, "width": self.width, "height": self.height}})
                expect_ready(agent)
                round_trip(agent, "start", "start", 30)
                time.sleep(1)
                during, threads = status_mb(pid, "VmRSS"), thread_count(pid)
                round_trip(agent, "stop", "finish", 60)
                time.sleep(0.3)
                cycles.append({"rss_during_mb": during, "threads_during": threads,
                               "rss_after_mb": status_mb(pid, "VmRSS"), "threads_after": thread_count(pid)})
                subprocess.run(["rm", "-rf", outdir])
            peak = status_mb(pid, "VmHWM")
        finally:
            agent.kill()
            tone.kill()
            self.stop_content(gen)
        skipped = [m.groups() for m in map(SKIPPED.match, agent.stderr.splitlines()) if m]
        return {"cycles": cycles, "peak_rss_mb": peak, "skipped_lines": skipped}

    def input_latency(self):
        outdir = tempfile.mkdtemp(prefix="input-", dir=self.tmp)
        self.desk.run("xdotool", "mousemove", str(self.width // 2), str(self.height // 2))
        agent = self.start_recorder(outdir)
        try:
            expect_ready(agent)
            round_trip(agent, "start", "start", 30)
            cpu_before, began = cpu_seconds(agent.proc.pid), time.monotonic()
            gen = self.spawn([self.input_tool, str(self.args.input_rate), str(self.args.input_seconds),
                              os.path.join(outdir, "mousemoves.json")], stdout=subprocess.PIPE, text=True)
            out, _ = gen.communicate(timeout=self.args.input_seconds + 30)
            measured = json.loads(out)
            measured["agent_cpu_per_s"] = (cpu_seconds(agent.proc.pid) - cpu_before) / (time.monotonic() - began)
            round_trip(agent, "stop", "finish", 60)
            agent.close_stdin()
            wait_with_usage(agent.proc, 30)
        finally:
            if agent.proc.returncode is None:
                agent.kill()
        with open(os.path.join(outdir, "mousemoves.json")) as f:
            moves = json.load(f)
        measured["logged"] = len(moves)
        measured["lost"] = max(0, measured["sent"] - len(moves))
        return measured

    def click_latency(self):
        """XTest clicks on a quiet server during an interactive recording:
        when each click's screenshot was taken (a clock window at the corner
        of the screen counts the milliseconds after the click, and the
        screenshot shows the count it saw), when its "screenshot" message
        came (after the image was encoded and written), and the agent's CPU
        while nothing happens."""
        outdir = tempfile.mkdtemp(prefix="clicks-", dir=self.tmp)
        self.desk.run("xdotool", "mousemove", str(self.width // 2), str(self.height // 2))
        xtest = XTest(self.desk.display)
        xtest.open_clock()
        # Interactive recordings take a screenshot at each click.
        agent = self.start_recorder(outdir, "--record-kind", "interactive")
        taken, messages = [], []
        try:
            expect_ready(agent)
            round_trip(agent, "start", "start", 30)
            time.sleep(1)
            cpu_before, began = cpu_seconds(agent.proc.pid), time.monotonic()
            time.sleep(self.args.idle_seconds)
            idle_cpu = (cpu_seconds(agent.proc.pid) - cpu_before) / (time.monotonic() - began)
            for _ in range(self.args.clicks):
                xtest.show(CLOCK_BASE)
                time.sleep(0.5)
                sent = xtest.click(1)
                tick, message = 0, None
                while message is None and tick < 10000:
                    tick += 1
                    pause = sent + tick * 1e-3 - time.monotonic()
                    try:
                        message = agent.read_json(timeout=max(pause, 0))
                    except AssertionError as e:
                        if "no line" not in str(e):
                            raise
                    xtest.show(CLOCK_BASE + tick)
                if message is None or message.get("type") != "screenshot":
                    raise RuntimeError(f"agent: {message}; {agent.stderr}")
                messages.append((time.monotonic() - sent) * 1e3)
                seen = png_pixel(os.path.join(outdir, message["name"] + ".png"), 8, 8)
                if seen < CLOCK_BASE:
                    raise RuntimeError(f"the screenshot does not show the clock window (0x{seen:06x})")
                taken.append(seen - CLOCK_BASE)
            round_trip(agent, "stop", "finish", 60)
            agent.close_stdin()
            wait_with_usage(agent.proc, 30)
        finally:
            xtest.close()
            if agent.proc.returncode is None:
                agent.kill()
        taken.sort()
        messages.sort()
        return {"count": len(taken), "taken_median_ms": statistics.median(taken), "taken_max_ms": taken[-1],
                "message_median_ms": statistics.median(messages), "message_max_ms": messages[-1],
                "idle_cpu_per_s": idle_cpu}

    def ping_latency(self):
        agent = self.start_agent(["interactive"])
        times = []
        try:
            try:
                first = agent.read_json(timeout=30)
            except AssertionError as e:
                return {"error": f"no ready: {agent.stderr.strip() or e}"}
            if first != {"type": "ready"}:
                return {"error": f"first line {first}"}
            for i in range(self.args.pings):
                t = time.monotonic()
                agent.send({"type": "ping"})
                while True:
                    try:
                        reply = agent.read_json(timeout=5)
                    except AssertionError as e:
                        return {"error": f"no pong: {agent.stderr.strip() or e}"}
                    if reply.get("type") == "pong":
                        break
                times.append((time.monotonic() - t) * 1e3)
        finally:
            agent.kill()
        times.sort()
        return {"count": len(times), "median_ms": statistics.median(times),
                "p99_ms": times[int(0.99 * (len(times) - 1))], "max_ms": times[-1]}


def median_of(runs, key):
    return statistics.median(r[key] for r in runs)


KEYS = ("cpu", "xcpu", "steady", "xsteady", "rss_mb", "threads", "frames", "skipped", "content_updates", "duration")


def comparison_table(say, results):
    """One table of agent, ffmpeg and their ratio per content; returns the medians."""
    say("| content | recorder | CPU s | X CPU s | steady CPU s/s | steady X s/s | peak RSS MB | threads "
        "| frames (per s) | skipped | content updates |")
    say("|---|---|---|---|---|---|---|---|---|---|---|")
    medians = {}
    for content, runs in results.items():
        med = {rec: {k: median_of(runs[rec], k) for k in KEYS} for rec in runs}
        for rec in ("agent", "ffmpeg"):
            m = med[rec]
            fps = m["frames"] / m["duration"] if m["duration"] else 0
            say(f"| {content} | {rec} | {m['cpu']:.2f} | {m['xcpu']:.2f} | {m['steady']:.3f} | {m['xsteady']:.3f} | "
                f"{m['rss_mb']:.0f} | {m['threads']:.0f} | {m['frames']:.0f} ({fps:.1f}) | "
                f"{m['skipped']:.0f} | {m['content_updates']:.0f} |")
        ratio = {k: (med["agent"][k] / med["ffmpeg"][k] if med["ffmpeg"][k] else float("nan"))
                 for k in ("cpu", "xcpu", "steady", "xsteady", "rss_mb", "threads", "frames")}
        say(f"| {content} | agent/ffmpeg | {ratio['cpu']:.3f} | {ratio['xcpu']:.2f} | {ratio['steady']:.3f} | "
            f"{ratio['xsteady']:.2f} | {ratio['rss_mb']:.2f} | {ratio['threads']:.2f} | {ratio['frames']:.2f} | | |")
        medians[content] = (med, ratio)
    return medians


def report(args, results, uhd, settled, cycles, inputs, clicks, pings, load_before, load_after):
    lines = []
    say = lines.append
    say(f"Machine: {os.cpu_count()} cores online; load average {load_before} before, {load_after} after.")
    say(f"Command: bench/run --rounds {args.rounds} --seconds {args.seconds:g} --cores {args.cores} "
        f"--uhd-rounds {args.uhd_rounds} --start-trials {args.start_trials} --cycles {args.cycles}; medians of the "
        f"rounds (agent and ffmpeg alternating). Recorder, Xvfb and content pinned to the cores named.")
    say("")
    goals = []
    say(f"{args.width}x{args.height}, {args.cores} cores:")
    say("")
    for content, (med, ratio) in comparison_table(say, results).items():
        limit = {"scroll": 0.5, "typing": 0.3, "static": 0.04}[content]
        text = f"{content} 1080p: agent CPU {ratio['cpu']:.3f}x ffmpeg (goal <= {limit}x; steady {ratio['steady']:.3f}x)"
        ok = ratio["cpu"] <= limit
        if content == "scroll":
            skipped = med["agent"]["skipped"]
            text += f", {skipped:.0f} frames skipped (goal 0)"
            ok = ok and skipped == 0
        goals.append((ok, text))
    if uhd:
        say("")
        say(f"3840x2160, {args.uhd_cores} cores, full motion:")
        say("")
        for content, (med, ratio) in comparison_table(say, uhd).items():
            a = med["agent"]
            fps = a["frames"] / a["duration"] if a["duration"] else 0
            goals.append((ratio["cpu"] <= 0.5 and fps >= 29,
                          f"4K {content} on {args.uhd_cores} cores: agent CPU {ratio['cpu']:.3f}x ffmpeg (goal <= 0.5x), "
                          f"{fps:.1f} frames/s written (goal >= 29), {a['skipped']:.0f} skipped"))
    say("")
    if settled is not None and settled["start_ms"]:
        readies, starts, finishes = settled["ready_ms"], settled["start_ms"], settled["finish_ms"]
        say(f"Exec -> \"ready\" ({len(readies)} recorders, {args.width}x{args.height}): median "
            f"{statistics.median(readies):.1f} ms, min {readies[0]:.1f}, max {readies[-1]:.1f}")
        say(f"\"start\" request -> reply, sent 1 s after \"ready\" (typing content): "
            f"median {statistics.median(starts):.1f} ms, max {starts[-1]:.1f} ms")
        say(f"\"stop\" -> \"finish\" after 1 s of recording (typing content): "
            f"median {statistics.median(finishes):.1f} ms, max {finishes[-1]:.1f} ms")
        goals.append((statistics.median(readies) <= 60,
                      f"\"ready\" {statistics.median(readies):.1f} ms after exec, median of {len(readies)} (goal <= 60 ms)"))
        goals.append((starts[-1] <= 50, f"\"start\" reply max {starts[-1]:.1f} ms (goal <= 50 ms)"))
    agent_runs = [r for runs in results.values() for r in runs["agent"]]
    if agent_runs:
        starts = sorted(r["start_ms"] for r in agent_runs)
        finishes = sorted(r["finish_ms"] for r in agent_runs)
        say(f"In the comparison runs (\"start\" sent at once after \"ready\"): start reply median "
            f"{statistics.median(starts):.1f} ms, max {starts[-1]:.1f} ms; stop -> finish after "
            f"{args.seconds:g} s median {statistics.median(finishes):.1f} ms, max {finishes[-1]:.1f} ms")
    if cycles is not None and cycles["cycles"]:
        c = cycles["cycles"]
        say(f"{len(c)} interactive recordings in one agent ({args.width}x{args.height} full motion + system "
            f"audio, 1 s each): RSS during the first {c[0]['rss_during_mb']:.0f} MB, after it "
            f"{c[0]['rss_after_mb']:.0f} MB; during the last {c[-1]['rss_during_mb']:.0f} MB, after it "
            f"{c[-1]['rss_after_mb']:.0f} MB; peak {cycles['peak_rss_mb']:.0f} MB; threads during "
            f"{max(x['threads_during'] for x in c)}, after {c[-1]['threads_after']}; skipped: "
            f"{cycles['skipped_lines'] or 'nothing'}")
        growth = c[-1]["rss_after_mb"] - c[0]["rss_after_mb"]
        goals.append((growth <= 20, f"RSS after {len(c)} recordings {growth:+.0f} MB against the first (goal within 20 MB)"))
        goals.append((cycles["peak_rss_mb"] <= 100,
                      f"peak RSS, 1080p full motion with system audio: {cycles['peak_rss_mb']:.0f} MB (goal <= 100 MB)"))
        goals.append((max(x["threads_during"] for x in c) <= 16,
                      f"threads while recording screen + system audio: {max(x['threads_during'] for x in c)} "
                      f"(goal <= 16 with a camera and a microphone too)"))
    if pings is not None:
        if "error" in pings:
            say(f"ping -> pong: not measured ({pings['error']})")
            goals.append((False, "ping: not measured"))
        else:
            say(f"ping -> pong over {pings['count']} pings: median {pings['median_ms']:.3f} ms, "
                f"p99 {pings['p99_ms']:.3f} ms, max {pings['max_ms']:.3f} ms")
            goals.append((pings["median_ms"] < 1, f"ping median {pings['median_ms']:.3f} ms (goal < 1 ms)"))
    if inputs is not None:
        say(f"XTest motion -> mousemoves.json item on disk at {args.input_rate}/s for {args.input_seconds} s: "
            f"sent {inputs['sent']}, logged {inputs['logged']}, lost {inputs['lost']}; "
            f"latency median {inputs['latency_ms']['median']:.2f} ms, p99 {inputs['latency_ms']['p99']:.2f} ms, "
            f"max {inputs['latency_ms']['max']:.2f} ms (sender overrun max {inputs['send_overrun_ms']:.1f} ms)")
        say(f"Agent CPU while the input comes: {inputs['agent_cpu_per_s']:.3f} s/s")
        goals.append((inputs["lost"] == 0, f"input events lost: {inputs['lost']} of {inputs['sent']} (goal 0)"))
        goals.append((inputs["latency_ms"]["median"] <= 2,
                      f"input -> log median {inputs['latency_ms']['median']:.2f} ms (goal <= 2 ms)"))
    if clicks is not None:
        say(f"XTest click on a quiet server -> screenshot ({clicks['count']} clicks, one each 0.5 s): image taken "
            f"within median {clicks['taken_median_ms']} ms (max {clicks['taken_max_ms']}; whole ms of a clock on "
            f"screen), \"screenshot\" message median {clicks['message_median_ms']:.1f} ms (max "
            f"{clicks['message_max_ms']:.1f}); agent CPU recording a quiet screen {clicks['idle_cpu_per_s']:.4f} s/s")
        goals.append((clicks["taken_median_ms"] <= 20,
                      f"click -> screenshot taken median {clicks['taken_median_ms']} ms (goal <= 20 ms)"))
    say("")
    say("Goals:")
    for ok, text in goals:
        say(f"- {'met' if ok else 'MISSED'}: {text}")
    return "\n".join(lines)


def main():
    p = argparse.ArgumentParser(description=__doc__)
    p.add_argument("--build-dir", default=os.path.join(ROOT, "build-release"))
    p.add_argument("--rounds", type=int, default=2, help="rounds of the 1080p comparison; 0: none")
    p.add_argument("--seconds", type=float, default=10)
    p.add_argument("--cores", type=int, default=2, help="pin recorder, Xvfb and content to cores 0..N-1; 0: no pinning")
    p.add_argument("--contents", nargs="+", default=["static", "typing", "scroll"], choices=list(CONTENT_RATE))
    p.add_argument("--width", type=int, default=1920)
    p.add_argument("--height", type=int, default=1080)
    p.add_argument("--uhd-rounds", type=int, default=1, help="rounds of 3840x2160 full motion; 0: none")
    p.add_argument("--uhd-cores", type=int, default=4)
    p.add_argument("--pings", type=int, default=1000)
    p.add_argument("--start-trials", type=int, default=20, help="recordings for start-up and start/stop latency")
    p.add_argument("--cycles", type=int, default=20, help="recordings one after another in interactive mode")
    p.add_argument("--input-rate", type=int, default=1000)
    p.add_argument("--input-seconds", type=float, default=5)
    p.add_argument("--clicks", type=int, default=20, help="clicks for click -> screenshot")
    p.add_argument("--idle-seconds", type=float, default=10, help="quiet recording for the agent's idle CPU")
    p.add_argument("--no-latency", action="store_true", help="only the recorder comparisons")
    p.add_argument("--only-input", action="store_true",
                   help="of the latencies only input -> log and click -> screenshot (with --rounds 0 --uhd-rounds 0)")
    p.add_argument("--json", help="also write the raw results here")
    args = p.parse_args()

    # A terminating signal unwinds through the finally below, so nothing is left running.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    bench = Bench(args)
    load_before = open("/proc/loadavg").read().split()[:3]
    uhd = inputs = clicks = pings = settled = cycles = None
    try:
        bench.start_desktop()
        print(f"Xvfb {bench.desk.display} {args.width}x{args.height}; display id {bench.display_id}", flush=True)
        results = bench.compare(args.contents, args.rounds) if args.rounds > 0 else {}
        if args.only_input:
            inputs = bench.input_latency()
            clicks = bench.click_latency() if args.clicks > 0 else None
        elif not args.no_latency:
            settled = bench.start_stop_latency()
            cycles = bench.interactive_cycles()
            inputs = bench.input_latency()
            clicks = bench.click_latency() if args.clicks > 0 else None
            pings = bench.ping_latency()
        if args.uhd_rounds > 0:
            bench.stop_desktop()
            bench.configure(3840, 2160, args.uhd_cores)
            bench.start_desktop()
            print(f"Xvfb {bench.desk.display} 3840x2160; display id {bench.display_id}", flush=True)
            uhd = bench.compare(["scroll"], args.uhd_rounds)
    finally:
        bench.close()
    load_after = open("/proc/loadavg").read().split()[:3]
    text = report(args, results, uhd, settled, cycles, inputs, clicks, pings, " ".join(load_before),
                  " ".join(load_after))
    print()
    print(text)
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"results": results, "uhd": uhd, "settled": settled, "cycles": cycles, "input": inputs,
                       "clicks": clicks, "ping": pings}, f, indent=2)


if __name__ == "__main__":
    main()
