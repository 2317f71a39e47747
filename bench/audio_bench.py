#!/usr/bin/env python3
"""System audio while a stream with a long buffer plays (as music players ask
for): request -> "ready" times, and short takes with their audio track.

  python3 bench/audio_bench.py --agent build/vorlet-agent [--sound pipewire] [--takes 20] [--seconds 1]

Runs on a private Xvfb and sound server (tests/e2e/desktop.py); a tone plays
into the default sink with a 2 s buffer all along. For each take: the time
from the request to "ready", whether the movie has an audio track covering
the video, and how long the track is silent at its start although the tone
plays throughout.
"""
import argparse
import array
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
from desktop import AgentProcess, Desktop, ffprobe, x_atom  # noqa: E402

RATE = 48000


def long_buffer_tone(desktop, latency_ms):
    """A sine played with a long buffer into the default sink."""
    sine = subprocess.Popen(["ffmpeg", "-loglevel", "error", "-re", "-f", "lavfi", "-i",
                             "sine=frequency=440:sample_rate=48000", "-f", "s16le", "-ac", "2", "-"],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, start_new_session=True)
    pacat = subprocess.Popen(["pacat", "--playback", f"--latency-msec={latency_ms}", "--raw", "--format=s16le",
                              "--rate=48000", "--channels=2"], stdin=sine.stdout, env=desktop.env(),
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
    sine.stdout.close()
    deadline = time.monotonic() + 15
    while not desktop.run("pactl", "list", "short", "sink-inputs", check=False).stdout.strip():
        if time.monotonic() > deadline:
            raise RuntimeError("the tone did not start")
        time.sleep(0.05)
    return [sine, pacat]


def leading_silence(movie):
    """Seconds from the audio track's start to its first loud millisecond."""
    pcm = subprocess.run(["ffmpeg", "-v", "error", "-i", movie, "-map", "0:a:0", "-ac", "1", "-f", "s16le", "-"],
                         capture_output=True, check=True).stdout
    samples = array.array("h")
    samples.frombytes(pcm[: len(pcm) // 2 * 2])
    block = RATE // 1000
    for i in range(0, len(samples) - block + 1, block):
        if max(abs(s) for s in samples[i:i + block]) > 1000:
            return i / RATE
    return None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--agent", required=True)
    parser.add_argument("--sound", default="pulseaudio", choices=["pulseaudio", "pipewire"])
    parser.add_argument("--takes", type=int, default=20)
    parser.add_argument("--seconds", type=float, default=1.0)
    parser.add_argument("--tone-latency", type=int, default=2000, help="the tone's buffer, ms")
    args = parser.parse_args()

    desktop = Desktop(sound=args.sound)
    procs = []
    agent = None
    try:
        desktop.xrandr_two_monitors()
        procs = long_buffer_tone(desktop, args.tone_latency)
        time.sleep(1.0)
        agent = AgentProcess(desktop, ["interactive"], binary=args.agent)
        assert agent.read_json(timeout=30) == {"type": "ready"}
        readies, with_track, silences = [], 0, []
        tmp = tempfile.mkdtemp(prefix="vorlet-audio-bench-")
        for take in range(args.takes):
            outdir = os.path.join(tmp, f"take{take}")
            os.mkdir(outdir)
            sent = time.monotonic()
            agent.send({"type": "record-screen", "outputPath": outdir, "displayId": x_atom(desktop, "LEFT"),
                        "recordKind": "video", "systemAudio": True,
                        "area": {"x": 0, "y": 0, "width": 320, "height": 240}})
            assert agent.read_json(timeout=30) == {"type": "ready"}
            readies.append((time.monotonic() - sent) * 1000)
            agent.send({"type": "start"})
            assert agent.read_json(timeout=30) == {"type": "start"}
            time.sleep(args.seconds)
            agent.send({"type": "stop"})
            assert agent.read_json(timeout=30) == {"type": "finish"}
            movie = os.path.join(outdir, "video.mov")
            streams = {s["codec_type"]: s for s in ffprobe(movie)["streams"]}
            meta = json.load(open(os.path.join(outdir, "metadata.json")))
            line = f"take {take}: ready {readies[-1]:.1f} ms, hasAudio {meta['hasAudio']}"
            if "audio" in streams:
                a, v = streams["audio"], streams["video"]
                covers = (float(a["start_time"]) - float(v["start_time"]),
                          float(a["start_time"]) + float(a["duration"]) - float(v["start_time"]) - float(v["duration"]))
                silence = leading_silence(movie)
                with_track += 1
                silences.append(silence if silence is not None else float(a["duration"]))
                line += f", audio start {covers[0] * 1000:+.0f} ms end {covers[1] * 1000:+.0f} ms, leading silence " \
                        f"{'all' if silence is None else f'{silence * 1000:.0f} ms'}"
            else:
                line += ", no audio track"
            print(line, flush=True)
        print(f"{args.sound}, {args.seconds} s takes: request -> ready median {statistics.median(readies):.1f} ms "
              f"(min {min(readies):.1f}, max {max(readies):.1f}); audio track in {with_track} of {args.takes}; "
              f"leading silence median {statistics.median(silences) * 1000 if silences else 0:.0f} ms "
              f"(max {max(silences) * 1000 if silences else 0:.0f})")
    finally:
        if agent:
            agent.kill()
        for p in procs:
            p.kill()
            p.wait()
        desktop.close()


if __name__ == "__main__":
    main()
