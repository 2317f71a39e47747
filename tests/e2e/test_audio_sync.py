"""Sound against picture in recorded movies, measured from the decoded movie.

A beacon window turns dark and bright at the very moments its tone stops and
starts (tests/support/tools/vorlet-av-beacon.cpp, timed by the sink's own
playback clock as the server reports it). The recorded movie is decoded: the
tone's edges in the PCM against the colour's edges in the frames.
"""
import array
import itertools
import json
import os
import signal
import subprocess
import threading
import time

import pytest

from desktop import add_pipe_microphone, ffprobe, quit_tool, x_atom


@pytest.fixture
def desktop(sound_desktop):
    """Every test here runs under PulseAudio and under PipeWire."""
    return sound_desktop

RATE = 48000
PERIOD_MS = 400
# The area recorded: the top left 320x240 of the left monitor (the area's y
# counts from the display's bottom, which is 800 pixels high).
AREA = ["-x", "0", "-y", "560", "-w", "320", "-h", "240"]
WINDOW = ("20", "20", "200", "150")
# The picture changes between two ticks of the capture (60 a second): its edge
# in the movie lies up to one tick after the sound's.
EDGE_TOLERANCE = 0.030
# An edge whose repaint the beacon itself did late (a busy machine) says
# nothing about the recorder.
LATE_REPAINT_US = 6000


class Beacon:
    def __init__(self, desktop, tools_dir):
        self.proc = subprocess.Popen([os.path.join(tools_dir, "vorlet-av-beacon"), *WINDOW, str(PERIOD_MS)],
                                     env=desktop.env(), stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                     start_new_session=True)
        line = self.proc.stdout.readline()
        assert line.startswith("ready "), line
        self.edge_times = []

    def run_edges(self, count):
        """Plays `count` edges and returns the lateness of each repaint (us)."""
        self.proc.stdin.write(f"go {count}\n")
        self.proc.stdin.flush()
        lateness = []
        for line in self.proc.stdout:
            if line.startswith("done"):
                assert line.split()[1] == "0", "the beacon's tone had gaps of its own"
                return lateness
            lateness.append(int(line.split()[3]))
            self.edge_times.append(float(line.split()[4]))
        raise AssertionError("the beacon ended early")

    def close(self):
        quit_tool(self.proc)


def decodes_cleanly(movie):
    # Frames come at every capture tick here, some closer than ffmpeg's
    # guessed frame rate: the output keeps the movie's own time base.
    r = subprocess.run(["ffmpeg", "-v", "error", "-i", movie, "-enc_time_base", "-1", "-f", "null", "-"],
                       capture_output=True, text=True)
    return r.returncode == 0 and not r.stderr.strip()


def stream_times(movie):
    """(start, end) in seconds of each stream, by kind."""
    out = {}
    for s in ffprobe(movie)["streams"]:
        start = float(s["start_time"])
        out.setdefault(s["codec_type"], []).append((start, start + float(s["duration"])))
    return out


def picture_edges(movie):
    """The frames where the beacon's colour flips: (time, bright after, time
    since the frame before)."""
    out = subprocess.run(
        ["ffprobe", "-v", "error", "-f", "lavfi", "-i", f"movie={movie},crop=40:40:100:60,signalstats",
         "-show_entries", "frame=pts_time:frame_tags=lavfi.signalstats.YAVG", "-of", "csv=p=0"],
        capture_output=True, text=True, check=True).stdout
    edges, state, previous = [], None, None
    for row in out.split():
        t, luma = (float(v) for v in row.split(",")[:2])
        bright = luma > 128
        if state is not None and bright != state:
            edges.append((t, bright, t - previous))
        state, previous = bright, t
    return edges


def sound_blocks(movie, start, end):
    """The loudest sample of every millisecond of the first audio track up to
    its end (the codec's padding left out), with the time of each block's
    first sample."""
    pcm = subprocess.run(["ffmpeg", "-v", "error", "-i", movie, "-map", "0:a:0", "-ac", "1", "-f", "s16le", "-"],
                         capture_output=True, check=True).stdout
    samples = array.array("h")
    samples.frombytes(pcm[: len(pcm) // 2 * 2])
    block = RATE // 1000
    count = min(len(samples), int((end - start) * RATE))
    return [(start + i / RATE, max(max(samples[i:i + block]), -min(samples[i:i + block])))
            for i in range(0, count - block + 1, block)]


def sound_edges(blocks, level=8000):
    """Where the tone starts and stops (block times), with the state after."""
    edges, state = [], None
    for t, peak in blocks:
        on = peak > level
        if state is not None and on != state:
            edges.append((t, on))
        state = on
    return edges


def record(desktop, agents, outdir, source, microphone=None):
    """An agent recording the area with the source's sound, once it has said
    "ready"."""
    if source == "microphone":
        agent = agents(desktop, "record-screen", "-o", str(outdir), "-d", str(x_atom(desktop, "LEFT")), *AREA,
                       "-m", microphone or desktop.add_microphone())
    else:
        # The system audio is asked for over the channel.
        agent = agents(desktop, "interactive")
        assert agent.read_json(timeout=30) == {"type": "ready"}
        request_system_audio(desktop, agent, outdir)
    assert agent.read_json(timeout=30) == {"type": "ready"}
    return agent


def request_system_audio(desktop, agent, outdir):
    """Asks an interactive agent for a recording of the area with the system audio."""
    agent.send({"type": "record-screen", "outputPath": str(outdir), "displayId": x_atom(desktop, "LEFT"),
                "recordKind": "video", "systemAudio": True,
                "area": {"x": int(AREA[1]), "y": int(AREA[3]), "width": int(AREA[5]), "height": int(AREA[7])}})


def start(agent):
    agent.send({"type": "start"})
    assert agent.read_json(timeout=30) == {"type": "start"}


def stop(agent):
    """Stops the recording and waits for the agent to end with its input."""
    agent.send({"type": "stop"})
    assert agent.read_json(timeout=30) == {"type": "finish"}
    agent.close_stdin()
    assert agent.wait(timeout=20) == 0


def recorded_movie(outdir):
    """The recording's movie, once it is known to decode cleanly."""
    movie = str(outdir / "video.mov")
    assert decodes_cleanly(movie)
    return movie


def metadata(outdir):
    return json.loads((outdir / "metadata.json").read_text())


def offsets_against_pictures(pictures, sounds, lateness=None):
    """How far each sound edge (time, on) lies from the picture's flip the
    same way nearest to it (`pictures` as picture_edges gives them). The flip
    happened between the frame that shows it and the frame before, one
    capture tick earlier: the middle of the two is where the picture changed.
    It is measured only where the frames are one tick apart and the beacon
    repainted in time (`lateness` of each edge's repaint in us, where known):
    elsewhere a busy machine, not the recorder, decides when the flip was
    seen."""
    offsets = []
    for (t, on), late in zip(sounds, itertools.repeat(0) if lateness is None else lateness):
        near = [(p, gap) for p, bright, gap in pictures if bright == on and abs(p - t) < 0.2]
        if len(near) == 1 and near[0][1] <= 0.025 and late <= LATE_REPAINT_US:
            offsets.append(t - (near[0][0] - near[0][1] / 2))
    return offsets


def check_sync(movie, lateness, edge_count, tolerance, start_tolerance, label, tone_from=0.0, lead=0.030):
    times = stream_times(movie)
    (video_start, video_end), = times["video"]
    (audio_start, audio_end), = times["audio"]
    # The tone played from before the start: the track holds it from its first
    # milliseconds (the codec may fade the very first ones in).
    blocks = sound_blocks(movie, audio_start, audio_end)
    first = next(i for i, (_, peak) in enumerate(blocks) if peak > 8000)
    if tone_from:
        # Silence up to where the tone began to play, then the tone. The codec
        # smears an onset up to one AAC frame (21 ms) back: that much before
        # the tone is left out.
        loud = [(round(t - audio_start, 3), peak) for t, peak in blocks[:max(0, first - 25)] if peak >= 1000]
        assert not loud, (label, "loud before the tone at", round(blocks[first][0] - audio_start, 3), loud[:20])
        assert abs(blocks[first][0] - audio_start - tone_from) <= 0.5, (label, blocks[first][0], tone_from)
    else:
        # Silence at most for `lead` (s): what the sink rendered before the
        # stream opened.
        assert first <= lead * 1000, (label, first, [peak for _, peak in blocks[:40]])
    blocks = blocks[first:]
    sounds = sound_edges(blocks)
    # The tone played before the start, then switched every period: as many
    # flips as the beacon made, each a period after the one before. A silent
    # run inside the tone, even of a millisecond, would be two more flips.
    assert len(sounds) == edge_count, (label, sounds)
    assert [on for _, on in sounds] == [i % 2 == 1 for i in range(edge_count)], (label, sounds)
    spacing = [b[0] - a[0] for a, b in zip(sounds, sounds[1:])]
    assert all(abs(d - PERIOD_MS / 1000) < 0.040 for d in spacing), (label, spacing)

    # Each sound edge against the picture's flip the same way nearest to it.
    pictures = picture_edges(movie)
    offsets = offsets_against_pictures(pictures, sounds, lateness)
    assert len(offsets) >= edge_count * 0.6, (label, lateness, pictures)
    assert all(abs(o) <= tolerance for o in offsets), (label, [round(o * 1000, 1) for o in offsets])
    # The tone played from before the start: the track starts with the video
    # and ends with it, also when "start" comes at once after "ready".
    assert abs(audio_start - video_start) <= start_tolerance, (label, audio_start, video_start)
    assert abs(audio_end - video_end) <= 0.050, (label, audio_end, video_end)
    print(label, "offsets ms", [round(o * 1000, 1) for o in offsets], "start", round(audio_start - video_start, 4),
          "end", round(audio_end - video_end, 4))


# The beacon's 500 ms buffer lets the sink render up to this far ahead of
# playing; a recording started at once after "ready" cannot have what the
# sink rendered before its stream opened (docs/capture.md, "Audio timing").
BEACON_LEAD = 0.300

# source, how long after "ready" the beacon starts playing (None: before the
# agent connects, so the sink plays all along), seconds from "ready" to
# "start", edges, how far apart sound and picture edges may be, how far the
# sound's start may be from the picture's.
CASES = [
    ("system", None, 0.0, 48, EDGE_TOLERANCE, 0.030),  # ~20 s
    ("system", 0.3, 2.5, 16, EDGE_TOLERANCE, 0.030),
    ("microphone", None, 0.0, 16, EDGE_TOLERANCE, 0.030),
    ("microphone", 0.3, 2.5, 16, EDGE_TOLERANCE, 0.030),
]


@pytest.mark.parametrize("source, beacon_after_ready, start_after_ready, edges, tolerance, start_tolerance", CASES)
def test_sound_edges_meet_picture_edges(desktop, agents, tools_dir, tmp_path, source, beacon_after_ready,
                                        start_after_ready, edges, tolerance, start_tolerance):
    desktop.xrandr_two_monitors()
    outdir = tmp_path / "rec"
    outdir.mkdir()
    beacon = Beacon(desktop, tools_dir) if beacon_after_ready is None else None
    try:
        agent = record(desktop, agents, outdir, source)
        if beacon is None:
            time.sleep(beacon_after_ready)
            beacon = Beacon(desktop, tools_dir)
        time.sleep(start_after_ready)
        start(agent)
        lateness = beacon.run_edges(edges)
        time.sleep(PERIOD_MS / 1000 / 2)
        stop(agent)
    finally:
        if beacon:
            beacon.close()
    movie = recorded_movie(outdir)
    assert metadata(outdir)["hasAudio"] is True
    check_sync(movie, lateness, edges, tolerance, start_tolerance, f"{source} after={beacon_after_ready} start={start_after_ready}",
               lead=BEACON_LEAD if start_after_ready == 0 else 0.030)


@pytest.mark.parametrize("action, reason", [("unload", "went away"), ("suspend", "suspended")])
def test_microphone_whose_source_goes_away_ends_its_track(desktop, agents, tools_dir, tmp_path, action, reason):
    if action == "suspend" and desktop.sound == "pipewire":
        pytest.skip("PipeWire does not suspend a source that is being recorded")
    desktop.xrandr_two_monitors()
    outdir = tmp_path / "rec"
    outdir.mkdir()
    beacon = Beacon(desktop, tools_dir)  # plays on: the default source's sound
    try:
        agent = record(desktop, agents, outdir, "microphone")
        start(agent)
        time.sleep(1.5)
        # The default source would otherwise be the one the stream moves to.
        desktop.pactl("set-default-source", "vorlet_null.monitor")
        if action == "unload":
            module = next(line.split()[0] for line in desktop.pactl("list", "short", "modules").splitlines()
                          if "module-remap-source" in line)
            desktop.pactl("unload-module", module)
        else:
            desktop.pactl("suspend-source", "vorlet_mic", "1")
        time.sleep(2.0)
        agent.send({"type": "stop"})
        assert agent.read_json(timeout=30) == {"type": "finish"}
        assert agent.wait(timeout=20) == 0
    finally:
        beacon.close()
    lines = [l for l in agent.stderr.splitlines() if l.strip()]
    assert len(lines) == 1 and "vorlet_mic" in lines[0] and reason in lines[0], lines
    movie = recorded_movie(outdir)
    times = stream_times(movie)
    (video_start, video_end), = times["video"]
    (audio_start, audio_end), = times["audio"]
    # The sound ends where its source went, some 2 s before the video's end,
    # and the track is silent from there on: the tone still playing on the
    # default source is not in it.
    assert abs(audio_end - video_end) <= 0.050, (audio_end, video_end)
    assert_silent_from(sound_blocks(movie, audio_start, audio_end), audio_end - 1.5)


def assert_silent_from(blocks, silent_from):
    """Sound before `silent_from` (movie time), silence after it."""
    assert max(peak for t, peak in blocks if t < silent_from - 0.5) > 8000
    loud = [(round(t, 3), peak) for t, peak in blocks if t >= silent_from and peak >= 1000]
    assert not loud, (silent_from, loud[:10])


def test_camera_id_is_no_microphone(desktop, agents, tmp_path):
    desktop.xrandr_two_monitors()
    outdir = tmp_path / "rec"
    outdir.mkdir()
    agent = agents(desktop, "record-screen", "-o", str(outdir), "-d", str(x_atom(desktop, "LEFT")), *AREA,
                   "-m", "vorlet-test-camera", binary=os.environ["VORLET_AGENT_TESTBUILD"],
                   env_extra={"VORLET_TEST_DEVICES": "camera"})
    assert agent.read_json(timeout=30) == {"type": "error", "error": "Microphone not found: vorlet-test-camera"}
    assert agent.wait(timeout=20) == 0
    assert list(outdir.iterdir()) == []


@pytest.mark.parametrize("source", ["system", "microphone"])
def test_sound_server_that_dies_ends_the_audio_track_only(desktop, agents, tools_dir, tmp_path, source):
    desktop.xrandr_two_monitors()
    outdir = tmp_path / "rec"
    outdir.mkdir()
    beacon = Beacon(desktop, tools_dir)
    try:
        agent = record(desktop, agents, outdir, source)
        start(agent)
        time.sleep(1.5)
        desktop.pulse.terminate()
        desktop.pulse.wait(10)
        time.sleep(1.5)
        stop(agent)
    finally:
        beacon.close()
    lines = [l for l in agent.stderr.splitlines() if l.strip()]
    assert len(lines) == 1 and "PulseAudio" in lines[0], lines
    movie = recorded_movie(outdir)
    times = stream_times(movie)
    (video_start, video_end), = times["video"]
    (audio_start, audio_end), = times["audio"]
    # The sound ends 1.5 s before the video's end; the track goes on silent.
    assert abs(audio_end - video_end) <= 0.050, (audio_end, video_end)
    assert_silent_from(sound_blocks(movie, audio_start, audio_end), audio_end - 1.0)


def test_idle_sink_at_the_start_gives_silence_then_the_tone_in_step(desktop, agents, tools_dir, tmp_path):
    """Nothing plays when the recording starts; the beacon's tone from 3 s on.
    The track starts with the picture all the same, and the tone is where it
    was heard."""
    desktop.xrandr_two_monitors()
    outdir = tmp_path / "rec"
    outdir.mkdir()
    agent = record(desktop, agents, outdir, "system")
    beacon = None
    try:
        start(agent)
        started = time.monotonic()
        time.sleep(3.0)
        beacon = Beacon(desktop, tools_dir)
        tone_from = time.monotonic() - started
        lateness = beacon.run_edges(12)
        time.sleep(PERIOD_MS / 1000 / 2)
        stop(agent)
    finally:
        if beacon:
            beacon.close()
    movie = recorded_movie(outdir)
    check_sync(movie, lateness, 12, EDGE_TOLERANCE, 0.030, "idle sink", tone_from=tone_from)


def test_virtual_microphone_has_its_sound_from_the_start_after_other_recordings(desktop, agents, tools_dir,
                                                                                tmp_path):
    """A source remapped from a monitor (as noise-suppression and echo-cancel
    sources are) sends its data late; after other recordings in the same
    server, "start" at once after "ready" still gets the tone from the
    picture's first frame."""
    desktop.xrandr_two_monitors()
    beacon = Beacon(desktop, tools_dir)
    microphone = desktop.add_microphone()
    try:
        for run in range(3):
            outdir = tmp_path / f"rec{run}"
            outdir.mkdir()
            agent = record(desktop, agents, outdir, "microphone", microphone)
            start(agent)
            lateness = beacon.run_edges(6) if run == 2 else time.sleep(1.0)
            time.sleep(PERIOD_MS / 1000 / 2)
            stop(agent)
    finally:
        beacon.close()
    movie = recorded_movie(outdir)
    check_sync(movie, lateness, 6, EDGE_TOLERANCE, 0.030, "virtual microphone, third recording", lead=BEACON_LEAD)


@pytest.mark.parametrize("stalled_part", ["agent", "server"])
def test_a_stall_loses_no_more_than_the_stall_and_is_back_in_step(desktop, agents, tools_dir, tmp_path, stalled_part):
    """The agent, or the sound server, is stopped for 5 s (SIGSTOP)
    mid-recording and continued."""
    desktop.xrandr_two_monitors()
    outdir = tmp_path / "rec"
    outdir.mkdir()
    beacon = Beacon(desktop, tools_dir)
    try:
        agent = record(desktop, agents, outdir, "system")
        start(agent)
        edges = 40  # 16 s
        def play():
            try:
                beacon.run_edges(edges)
            except AssertionError:
                # A stalled server starves the beacon's own stream as well.
                if stalled_part != "server":
                    raise
        player = threading.Thread(target=play)
        player.start()
        time.sleep(4.0)
        procs = [agent.proc] if stalled_part == "agent" else desktop.sound_server_procs()
        for proc in procs:
            proc.send_signal(signal.SIGSTOP)
        stalled = time.monotonic()
        time.sleep(5.0)
        for proc in procs:
            proc.send_signal(signal.SIGCONT)
        resumed = time.monotonic()
        player.join(30)
        time.sleep(PERIOD_MS / 1000 / 2)
        stop(agent)
    finally:
        beacon.close()
    movie = recorded_movie(outdir)
    start_uptime = metadata(outdir)["startUptime"]
    times = stream_times(movie)
    (video_start, _), = times["video"]
    (audio_start, audio_end), = times["audio"]
    assert abs(audio_start - video_start) <= 0.030
    # The stall on the movie's clock.
    to_movie = video_start - start_uptime
    stall = (stalled + to_movie, resumed + to_movie)
    # The tone's state at each moment, by the beacon's own edge times (when
    # each edge was heard): on before the first edge, then every other one.
    heard = [t + to_movie for t in beacon.edge_times]
    blocks = sound_blocks(movie, audio_start, audio_end)
    sounds = sound_edges(blocks)
    against_heard = [(round(t, 3), round(min((t - e for e in heard), key=abs) * 1000, 1)) for t, _ in sounds]
    if stalled_part == "server":
        # The sink itself loses what it should have played meanwhile, and the
        # beacon's playback clock takes seconds to settle again, so the
        # picture is no reference right after. From a second after the stall
        # the sound keeps its beat (no hole, no jump), and it meets the
        # beacon's edges again once the beacon's clock is steady.
        steady = next(i for i in range(len(heard) - 3) if heard[i] > stall[1] and all(
            abs(heard[j + 1] - heard[j] - PERIOD_MS / 1000) < 0.005 for j in range(i, i + 3)))
        # The beat is checked where the beacon, itself a client of the
        # stalled server, played one: under load PipeWire's clients can take
        # more than a second to play evenly again.
        after = [t for t, _ in sounds if t > max(stall[1] + 1.0, heard[steady] - 0.1)]
        spacing = [b - a for a, b in zip(after, after[1:])]
        assert all(abs(d - PERIOD_MS / 1000) < 0.030 for d in spacing), (stall, [round(t, 3) for t in after], agent.stderr)
        late = [(t, d) for t, d in against_heard if t >= heard[steady] - 0.1 and abs(d) > EDGE_TOLERANCE * 1000]
        assert not late and heard[steady] < stall[1] + 7, (stall, against_heard)
        print("server stall", [round(t, 3) for t in stall], "beacon steady from", round(heard[steady], 3),
              against_heard)
        return
    wrong = []
    for t, peak in blocks:
        if stall[0] <= t <= stall[1] + 0.100:
            continue  # the stall: silence is allowed here
        if t < audio_start + BEACON_LEAD and peak < 8000:
            continue  # what the sink rendered before the stream opened, and the block the sound begins in
        # Within a second after the stall the sound may still be finding its
        # step again: only its presence is checked there, well off the edges.
        margin = 0.100 if stall[1] < t < stall[1] + 1.0 else EDGE_TOLERANCE
        if any(abs(t - e) < margin for e in heard):
            continue
        on = sum(e <= t for e in heard) % 2 == 0
        if on and peak < 8000 or not on and peak > 1000 and t > stall[1] + 1.0:
            wrong.append((round(t, 3), on, peak))
    assert not wrong, (stall, wrong[:10], len(wrong), agent.stderr, against_heard)
    # From a second after the stall, every sound edge meets its picture edge.
    pictures = picture_edges(movie)
    after = [(t, on) for t, on in sounds if t >= stall[1] + 1.0]
    offsets = offsets_against_pictures(pictures, after)
    assert len(after) >= 12 and len(offsets) >= len(after) * 0.6, (after, pictures)
    assert all(abs(o) <= EDGE_TOLERANCE for o in offsets), [round(o * 1000, 1) for o in offsets]
    print("stall", [round(t, 3) for t in stall], "offsets ms after it", [round(o * 1000, 1) for o in offsets],
          agent.stderr.strip())


def test_without_a_default_sink_system_audio_is_refused_with_the_reason(desktop, agents, tmp_path):
    """No sink at all: a clear error before "ready", naming what is missing."""
    desktop.xrandr_two_monitors()
    for line in desktop.pactl("list", "short", "modules").splitlines():
        if "module-null-sink" in line or "module-always-sink" in line:
            desktop.pactl("unload-module", line.split()[0])
    outdir = tmp_path / "rec"
    outdir.mkdir()
    agent = agents(desktop, "interactive")
    assert agent.read_json(timeout=30) == {"type": "ready"}
    agent.send({"type": "record-screen", "outputPath": str(outdir), "displayId": x_atom(desktop, "LEFT"), "recordKind": "video", "systemAudio": True,
                "area": {"x": 0, "y": 0, "width": 100, "height": 100}})
    reply = agent.read_json(timeout=30)
    assert reply["type"] == "error", reply
    assert reply["error"].startswith("Cannot record the system audio: "), reply
    assert "sink" in reply["error"], reply
    print(desktop.sound, reply["error"])
    # The agent is still there for the next request.
    agent.send({"type": "ping"})
    assert agent.read_json(timeout=30) == {"type": "pong"}
    agent.close_stdin()
    assert agent.wait(timeout=20) == 0


def steady_tone(desktop, sink, volume, latency_ms=50):
    """A sine played into `sink` (None: the default sink); with a short buffer, as players of live
    sound have, the sink renders only milliseconds ahead, with a long one (as
    music players ask for) up to that buffer ahead."""
    sine = subprocess.Popen(["ffmpeg", "-loglevel", "error", "-re", "-f", "lavfi", "-i",
                             "sine=frequency=440:sample_rate=48000", "-af", f"volume={volume}",
                             "-f", "s16le", "-ac", "2", "-"],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, start_new_session=True)
    pacat = subprocess.Popen(["pacat", "--playback", f"--latency-msec={latency_ms}", "--raw", "--format=s16le", "--rate=48000",
                              "--channels=2", *(["--device=" + sink] if sink else []), "--stream-name=vorlet-tone"],
                             stdin=sine.stdout, env=desktop.env(), stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL, start_new_session=True, **desktop.as_user())
    sine.stdout.close()
    return [sine, pacat]


def sink_latencies(desktop):
    """How far ahead of playing each sink has rendered (s), by name."""
    out, name = {}, None
    for line in desktop.pactl("list", "sinks").splitlines():
        line = line.strip()
        if line.startswith("Name:"):
            name = line.split(None, 1)[1]
        elif line.startswith("Latency:") and name:
            out[name] = int(line.split()[1]) / 1e6
    return out


def wait_for_playing_sinks(desktop, inputs):
    """Until `inputs` streams play and no sink is rendered far ahead: a
    PulseAudio null sink that wakes up renders its first block of up to 2 s
    at once, whose sound a stream opened meanwhile cannot have."""
    deadline = time.monotonic() + 15
    while (len(desktop.pactl("list", "short", "sink-inputs").splitlines()) < inputs
           or max(sink_latencies(desktop).values()) > 0.1):
        assert time.monotonic() < deadline, (desktop.pactl("list", "short", "sink-inputs"), sink_latencies(desktop))
        time.sleep(0.05)


@pytest.mark.parametrize("moved", [False, True], ids=["a player on each sink", "the player moved along"])
def test_system_audio_follows_the_default_sink(desktop, agents, tmp_path, moved):
    """The user switches their output 1.5 s into a 6 s recording (headphones,
    a dock): the track goes on with the new output's sound at once, with a
    gap of at most the switch, and one standard-error line names the sink.
    Either a player plays on each sink, a soft tone on the first and a loud
    one on the other, so the track says which it records; or one player
    plays on the default sink, which the server moves to the new default as
    users have it."""
    desktop.xrandr_two_monitors()
    desktop.pactl("load-module", "module-null-sink", "sink_name=vorlet_other",
                  "sink_properties=device.description=VorletOther")
    if moved:
        procs = steady_tone(desktop, None, 1.0)
    else:
        procs = steady_tone(desktop, "vorlet_null", 1.0) + steady_tone(desktop, "vorlet_other", 6.0)
    try:
        wait_for_playing_sinks(desktop, len(procs) // 2)
        outdir = tmp_path / "rec"
        outdir.mkdir()
        agent = record(desktop, agents, outdir, "system")
        start(agent)
        started = time.monotonic()
        time.sleep(1.5)
        switched = time.monotonic()
        desktop.pactl("set-default-sink", "vorlet_other")
        time.sleep(6.0 - (time.monotonic() - started))
        stop(agent)
    finally:
        for proc in procs:
            proc.kill()
            proc.wait()
    lines = [line for line in agent.stderr.splitlines() if not line.startswith("screen: skipped")]
    assert lines == ["System audio follows the default sink to vorlet_other"], agent.stderr
    movie = recorded_movie(outdir)
    times = stream_times(movie)
    (video_start, video_end), = times["video"]
    (audio_start, audio_end), = times["audio"]
    assert abs(audio_start - video_start) <= 0.030 and abs(audio_end - video_end) <= 0.050, times
    blocks = sound_blocks(movie, audio_start, audio_end)
    switch = switched - started
    # The first 100 ms may lack what the sinks rendered before the stream
    # opened (the players' 50 ms buffers); the last AAC frame may be faded by
    # the codec.
    inner = [(t - audio_start, peak) for t, peak in blocks if 0.1 <= t - audio_start <= audio_end - audio_start - 0.05]
    quiet = [round(t, 3) for t, peak in inner if peak < 500]
    runs = []  # (first, last) of each quiet stretch
    for t in quiet:
        if runs and t - runs[-1][1] <= 0.0015:
            runs[-1][1] = t
        else:
            runs.append([t, t])
    # At most 100 ms without sound in all, the switch included. Stretches of
    # a few milliseconds away from it (the track settling on a new stream,
    # the server's graph) are known and count against the same budget.
    assert len(quiet) <= 100, (round(switch, 3), runs)
    before = [(round(t, 3), peak) for t, peak in inner if t < switch - 0.1]
    after = [(round(t, 3), peak) for t, peak in inner if t > switch + 0.5]
    # Which sink's sound: a player starved now and then by a busy machine
    # may leave a few milliseconds of its own softer.
    wrong_before = [b for b in before if not 1500 < b[1] < 6000]
    wrong_after = [a for a in after if not (1500 < a[1] < 6000 if moved else a[1] > 12000)]
    assert before and len(wrong_before) <= len(before) // 50, wrong_before
    assert after and len(wrong_after) <= len(after) // 50, wrong_after
    print(desktop.sound, "switch at", round(switch, 3), "quiet ms", len(quiet), quiet[:1], quiet[-1:])


@pytest.mark.parametrize("seconds", [0.5, 1.0])
def test_short_takes_with_a_long_buffered_player_have_an_audio_track(desktop, agents, tmp_path, seconds):
    """A player with a 2 s buffer plays into the default sink, which then
    renders up to that far ahead: a short take may get no sound from the
    server at all. Every take still has its audio track, from the picture's
    first frame to its end, as metadata.json says."""
    desktop.xrandr_two_monitors()
    procs = steady_tone(desktop, "vorlet_null", 1.0, latency_ms=2000)
    agent = agents(desktop, "interactive")
    try:
        assert agent.read_json(timeout=30) == {"type": "ready"}
        for take in range(3):
            outdir = tmp_path / f"take{take}"
            outdir.mkdir()
            request_system_audio(desktop, agent, outdir)
            assert agent.read_json(timeout=30) == {"type": "ready"}
            start(agent)
            time.sleep(seconds)
            agent.send({"type": "stop"})
            assert agent.read_json(timeout=30) == {"type": "finish"}
            assert metadata(outdir)["hasAudio"] is True
            times = stream_times(recorded_movie(outdir))
            (video_start, video_end), = times["video"]
            (audio_start, audio_end), = times["audio"]
            assert abs(audio_start - video_start) <= 0.030 and abs(audio_end - video_end) <= 0.050, (take, times)
    finally:
        for proc in procs:
            proc.kill()
            proc.wait()
    agent.close_stdin()
    assert agent.wait(timeout=20) == 0


class DriftBeacon:
    """A microphone whose clock runs `ppm` off the system clock, beeping, and a
    window that flashes with each beep on that same clock
    (tests/support/tools/vorlet-drift-beacon.cpp)."""

    def __init__(self, desktop, tools_dir, fifo, ppm):
        self.proc = subprocess.Popen([os.path.join(tools_dir, "vorlet-drift-beacon"), *WINDOW, fifo, str(ppm)],
                                     env=desktop.env(), stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                     start_new_session=True)
        line = self.proc.stdout.readline()
        assert line.startswith("ready "), line

    def run_beeps(self, count):
        """Plays `count` beeps; returns (lateness of the repaint in us, monotonic
        time of the beep's first sample) for each."""
        self.proc.stdin.write(f"go {count}\n")
        self.proc.stdin.flush()
        beeps = []
        for line in self.proc.stdout:
            if line.startswith("done"):
                assert line.split()[1] == "0", "the pipe did not take all the sound"
                return beeps
            _, _, late, at = line.split()
            beeps.append((int(late), float(at)))
        raise AssertionError("the drift beacon ended early")

    def close(self):
        quit_tool(self.proc)


@pytest.mark.parametrize("ppm", [300])
def test_microphone_off_the_system_clock_stays_with_the_picture(desktop, agents, tools_dir, tmp_path, ppm):
    """150 s with a microphone whose sample clock runs 300 ppm off: placed by
    its sample count, the sound would end 45 ms away from the picture."""
    if desktop.sound == "pipewire":
        # PipeWire's pipe source is paced by its graph's clock, not by the
        # data written: the writer's drift only fills or drains the pipe.
        pytest.skip("a pipe source runs on PipeWire's own clock")
    desktop.xrandr_two_monitors()
    outdir = tmp_path / "rec"
    outdir.mkdir()
    source, fifo = add_pipe_microphone(desktop)
    beacon = DriftBeacon(desktop, tools_dir, fifo, ppm)
    try:
        agent = record(desktop, agents, outdir, "microphone", source)
        start(agent)
        beeps = beacon.run_beeps(150)
        time.sleep(0.5)
        stop(agent)
    finally:
        beacon.close()
    movie = recorded_movie(outdir)
    start_uptime = metadata(outdir)["startUptime"]
    times = stream_times(movie)
    (audio_start, audio_end), = times["audio"]
    onsets = [t for t, on in sound_edges(sound_blocks(movie, audio_start, audio_end)) if on]
    assert len(onsets) == len(beeps), onsets

    # Against the clock: each beep's place in the track, as a capture time,
    # against when its first sample was captured.
    by_clock = [t + start_uptime - at for t, (_, at) in zip(onsets, beeps)]
    steps = [b - a for a, b in zip(by_clock, by_clock[1:])]
    # Against the picture: each beep's start against the window's flash.
    by_picture = offsets_against_pictures(picture_edges(movie), [(t, True) for t in onsets],
                                          [late for late, _ in beeps])
    print("by clock ms", [round(o * 1000, 1) for o in by_clock])
    print("by picture ms", [round(o * 1000, 1) for o in by_picture])
    assert all(abs(o) <= 0.020 for o in by_clock), [round(o * 1000, 1) for o in by_clock]
    assert all(abs(s) <= 0.005 for s in steps), [round(s * 1000, 1) for s in steps]
    assert len(by_picture) >= len(beeps) * 0.6, len(by_picture)
    assert all(abs(o) <= 0.020 for o in by_picture), [round(o * 1000, 1) for o in by_picture]
