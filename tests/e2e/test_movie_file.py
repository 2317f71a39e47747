"""The movie file as users meet it after the worst and after the usual: a
recording killed outright plays up to its last seconds, a disk that fills
keeps what was recorded, and a normal stop leaves a standard QuickTime movie
with a key frame at least every two seconds. The real binary under a private
Xvfb and PulseAudio; movies read back with ffprobe, ffmpeg and GStreamer."""
import json
import os
import struct
import subprocess
import time

import pytest

from desktop import ffprobe
from test_platform_faults import decodes_every_frame, main_display, stderr_lines, tmpfs

AREA = {"x": 0, "y": 0, "width": 320, "height": 240}


def start_recording(desktop, agents, outdir, system_audio=True):
    agent = agents(desktop, "interactive")
    assert agent.read_json(timeout=20) == {"type": "ready"}
    agent.send({"type": "record-screen", "outputPath": str(outdir), "displayId": main_display(desktop),
                "recordKind": "video", "systemAudio": system_audio, "area": AREA})
    assert agent.read_json(timeout=30) == {"type": "ready"}
    agent.send("start")
    assert agent.read_json(timeout=30) == {"type": "start"}
    return agent, time.monotonic()


def decoded_ends(path):
    """Seconds up to which each stream decodes: every frame is decoded."""
    out = subprocess.run(["ffprobe", "-v", "error", "-show_frames", "-show_entries",
                          "frame=stream_index,pts_time,pkt_duration_time", "-of", "json", path],
                         capture_output=True, text=True, check=True).stdout
    ends = {}
    for frame in json.loads(out)["frames"]:
        end = float(frame["pts_time"]) + float(frame.get("pkt_duration_time", 0))
        ends[frame["stream_index"]] = max(ends.get(frame["stream_index"], 0.0), end)
    return ends


def top_level_boxes(path):
    boxes = []
    with open(path, "rb") as f:
        data = f.read()
    at = 0
    while at + 8 <= len(data):
        size, kind = struct.unpack(">I4s", data[at:at + 8])
        if size == 1:
            size = struct.unpack(">Q", data[at + 8:at + 16])[0]
        assert size >= 8, (at, kind)
        boxes.append((kind.decode("latin-1"), data[at:at + size]))
        at += size
    assert at == len(data), (at, len(data))
    return boxes


def key_frame_times(path):
    out = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-skip_frame", "nokey",
                          "-show_entries", "frame=pts_time", "-of", "csv=p=0", path],
                         capture_output=True, text=True, check=True).stdout
    return [float(t.split(",")[0]) for t in out.split() if t]


def first_packet_after_seeking(path, seconds):
    """Where ffprobe's seek to `seconds` lands in the video track."""
    out = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-read_intervals",
                          f"{seconds}%+#1", "-show_entries", "packet=pts_time", "-of", "csv=p=0", path],
                         capture_output=True, text=True, check=True).stdout
    return float(out.split()[0])


@pytest.mark.parametrize("kill_after", [20, 60])
def test_a_killed_recording_plays_up_to_its_last_seconds(desktop, agents, tmp_path, kill_after):
    """SIGKILL (the OOM killer, a crash) gives no chance to finish the file:
    what is on disk plays, sound and picture, up to a few seconds before."""
    outdir = tmp_path / "rec"
    outdir.mkdir()
    tone = desktop.play_tone(seconds=kill_after + 30)
    try:
        agent, started = start_recording(desktop, agents, outdir)
        time.sleep(kill_after)
        agent.proc.kill()
        agent.proc.wait(10)
    finally:
        tone.kill()
        tone.wait()
    movie = str(outdir / "video.mov")
    assert [s["codec_type"] for s in ffprobe(movie)["streams"]] == ["video", "audio"]
    assert decodes_every_frame(movie)
    ends = decoded_ends(movie)
    print(f"killed after {kill_after} s: video up to {ends[0]:.2f} s, audio up to {ends[1]:.2f} s")
    assert ends[0] >= kill_after - 5 and ends[1] >= kill_after - 5, ends


def test_a_stopped_recording_is_a_standard_movie_that_seeks_to_any_second(desktop, agents, tmp_path):
    """A still screen for 30 s: one index at the end as players and editors
    expect, the right duration, and a key frame at least every two seconds
    so that a seek lands within two seconds of where it was aimed."""
    outdir = tmp_path / "rec"
    outdir.mkdir()
    tone = desktop.play_tone(seconds=60)
    try:
        agent, _ = start_recording(desktop, agents, outdir)
        time.sleep(30)
        asked = time.monotonic()
        agent.send("stop")
        assert agent.read_json(timeout=60) == {"type": "finish"}
        print(f"stop answered in {time.monotonic() - asked:.2f} s")
    finally:
        tone.kill()
        tone.wait()
    movie = str(outdir / "video.mov")
    boxes = top_level_boxes(movie)
    kinds = [kind for kind, _ in boxes]
    # No trace of the fragments it was while recording.
    assert set(kinds) <= {"ftyp", "wide", "free", "mdat", "moov"}, kinds
    assert kinds[0] == "ftyp" and kinds.count("moov") == 1 and kinds[-1] == "moov", kinds
    assert b"mvex" not in boxes[-1][1]

    meta = json.loads((outdir / "metadata.json").read_text())
    length = meta["endUptime"] - meta["startUptime"]
    probe = ffprobe(movie)
    assert float(probe["format"]["duration"]) == pytest.approx(length, abs=0.1)
    for stream in probe["streams"]:
        assert float(stream["duration"]) == pytest.approx(length, abs=0.1), stream
    assert decodes_every_frame(movie)
    ends = decoded_ends(movie)
    assert ends[0] == pytest.approx(length, abs=0.1) and ends[1] == pytest.approx(length, abs=0.1), ends

    keys = key_frame_times(movie)
    assert keys[0] == 0.0
    gaps = [b - a for a, b in zip(keys, keys[1:])]
    assert max(gaps) <= 2.0 + 1e-3, keys
    assert length - keys[-1] <= 2.0 + 1e-3, (keys[-1], length)
    for aim in (5.5, 13.2, 27.9):
        landed = first_packet_after_seeking(movie, aim)
        assert aim - 2.0 <= landed <= aim, (aim, landed)

    # GStreamer's demuxer reads it through to the end as well.
    r = subprocess.run(["gst-launch-1.0", "-q", "filesrc", f"location={movie}", "!", "qtdemux", "name=d",
                        "d.video_0", "!", "queue", "!", "fakesink", "d.audio_0", "!", "queue", "!", "fakesink"],
                       capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr


def test_a_disk_that_fills_after_the_start_keeps_the_movie(desktop, agents, tmp_path):
    """A 3 MiB disk filled to 200 KiB free a second into the recording while
    screenshots are taken: the first frame was on disk before anything else
    could take the room, so the movie is kept and plays, and "stop" says
    what failed."""
    disk_mount = tmpfs(tmp_path, "3m")
    disk = next(disk_mount)
    tone = desktop.play_tone(seconds=40)
    try:
        outdir = disk / "rec"
        outdir.mkdir()
        agent, _ = start_recording(desktop, agents, outdir)
        time.sleep(1)
        st = os.statvfs(disk)
        fd = os.open(disk / "filler", os.O_WRONLY | os.O_CREAT, 0o644)
        try:
            os.posix_fallocate(fd, 0, max(4096, st.f_bavail * st.f_frsize - 200 * 1024))
        finally:
            os.close(fd)
        for _ in range(10):
            desktop.run("xdotool", "mousemove", "100", "100", "click", "1")
            time.sleep(0.5)
        time.sleep(2)
        agent.send("stop")
        reply = agent.read_json(timeout=60)
        agent.close_stdin()
        assert agent.wait(timeout=20) == 0
        files = sorted((p.name, p.stat().st_size) for p in outdir.iterdir())
        print(f"reply {reply}; files {files}; stderr {stderr_lines(agent)}")
        movie = str(outdir / "video.mov")
        assert os.path.exists(movie), (reply, files)
        if reply != {"type": "finish"}:
            assert reply["type"] == "error", reply
            assert reply["error"].startswith(f"Cannot write to {movie}: No space left on device"), reply
            assert "; the movie is kept up to " in reply["error"], reply
        assert [s["codec_type"] for s in ffprobe(movie)["streams"]] == ["video", "audio"]
        assert decodes_every_frame(movie)
        assert decoded_ends(movie)[0] >= 1.0
    finally:
        tone.kill()
        tone.wait()
        disk_mount.close()
