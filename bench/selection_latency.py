#!/usr/bin/env python3
"""select-screen latency on a bare Xvfb split into two monitors (no other
client): the time from an XTest absolute move across the boundary to the
line, and whether a move made at once after the launch line is reported.

    VORLET_AGENT=build-release/vorlet-agent bench/selection_latency.py [--crossings 10] [--starts 10]

The moves come from one connection that makes no request with a reply, so
nothing the mover does makes the server flush. Prints one JSON object.
"""
import argparse
import json
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from recorder_bench import cpu_seconds  # noqa: E402
from desktop import AgentProcess, Desktop, x_atom  # noqa: E402
from xtest import XTest  # noqa: E402


def crossings(desktop, mover, count, left, right):
    mover.move(100, 300)
    mover.sync()
    agent = AgentProcess(desktop, ["select-screen"])
    try:
        assert agent.read_line() == '{"id": %d}' % left
        latencies, missed = [], 0
        for i in range(count):
            time.sleep(0.3)
            x, expected = (1000, right) if i % 2 == 0 else (100, left)
            sent = mover.move(x, 500)
            try:
                line = agent.read_line(3)
            except AssertionError:
                missed += 1
                continue
            latencies.append((time.monotonic() - sent) * 1000)
            assert line == '{"id": %d}' % expected, line
        return latencies, missed
    finally:
        agent.kill()


def idle_cpu(desktop, mover, seconds):
    """The agent's CPU (s/s) while the pointer rests, and while it moves 100 times a second."""
    mover.move(100, 300)
    mover.sync()
    agent = AgentProcess(desktop, ["select-screen"])
    try:
        agent.read_line()
        time.sleep(1)
        before, began = cpu_seconds(agent.proc.pid), time.monotonic()
        time.sleep(seconds)
        resting = (cpu_seconds(agent.proc.pid) - before) / (time.monotonic() - began)
        before, began = cpu_seconds(agent.proc.pid), time.monotonic()
        for i in range(int(seconds * 100)):
            mover.move(100 + i % 400, 300)
            time.sleep(0.01)
        moving = (cpu_seconds(agent.proc.pid) - before) / (time.monotonic() - began)
        return resting, moving
    finally:
        agent.kill()


def starts(desktop, mover, count, left, right):
    launch, reported, latencies = [], 0, []
    for _ in range(count):
        mover.move(100, 300)
        mover.sync()
        began = time.monotonic()
        agent = AgentProcess(desktop, ["select-screen"])
        try:
            assert agent.read_line() == '{"id": %d}' % left
            launch.append((time.monotonic() - began) * 1000)
            sent = mover.move(1000, 500)
            try:
                line = agent.read_line(3)
                assert line == '{"id": %d}' % right, line
                reported += 1
                latencies.append((time.monotonic() - sent) * 1000)
            except AssertionError as e:
                if "no line" not in str(e):
                    raise
        finally:
            agent.kill()
    return launch, reported, latencies


def summary(values):
    if not values:
        return None
    return {"median": round(statistics.median(values), 2), "min": round(min(values), 2),
            "max": round(max(values), 2)}


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--crossings", type=int, default=10)
    p.add_argument("--starts", type=int, default=10)
    p.add_argument("--idle-seconds", type=float, default=10)
    args = p.parse_args()
    desktop = Desktop(width=1920, height=1080, pulse=False)
    try:
        desktop.xrandr_two_monitors()
        left, right = x_atom(desktop, "LEFT"), x_atom(desktop, "RIGHT")
        mover = XTest(desktop.display)
        try:
            lat, missed = crossings(desktop, mover, args.crossings, left, right)
            launch, reported, first = starts(desktop, mover, args.starts, left, right)
            resting, moving = idle_cpu(desktop, mover, args.idle_seconds)
        finally:
            mover.close()
    finally:
        desktop.close()
    print(json.dumps({"crossing_to_line_ms": summary(lat), "crossings": args.crossings, "missed": missed,
                      "start_to_launch_line_ms": summary(launch),
                      "move_after_launch_line_reported": f"{reported} of {args.starts}",
                      "move_after_launch_line_to_line_ms": summary(first),
                      "agent_cpu_s_per_s": {"pointer_resting": round(resting, 4), "moving_100_per_s": round(moving, 4)}}))


if __name__ == "__main__":
    main()
