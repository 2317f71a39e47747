"""A private X server and PulseAudio server for end-to-end tests.

Every test environment is built from scratch: Xvfb on a display number it
picks itself (-displayfd), PulseAudio with its own runtime directory and
socket, a null sink whose monitor is the system audio. Both are stopped when
the test ends, also when it fails. Nothing inherited from the caller's
DISPLAY or PULSE_SERVER is used.
"""
import json
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time


def _wait_for(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(0.05)
    raise RuntimeError(f"timed out waiting for {what}")


def stop_process_group(proc):
    """Ends a process started in a session of its own, with all it started:
    SIGTERM, then SIGKILL after 5 s."""
    if proc.poll() is not None:
        return
    try:
        os.killpg(proc.pid, signal.SIGTERM)
    except ProcessLookupError:
        pass
    try:
        proc.wait(timeout=5)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.wait()


class Desktop:
    def __init__(self, width=1280, height=800, pulse=True, audit=False, sound="pulseaudio"):
        """`audit`: the X server logs every client connection with the
        client's pid (see x_connections_of). `sound`: the sound server behind
        the PulseAudio socket, "pulseaudio" or "pipewire" (PipeWire with
        WirePlumber and its PulseAudio server, as desktops run them)."""
        self.width = width
        self.height = height
        self.tmp = tempfile.mkdtemp(prefix="vorlet-e2e-")
        self.xvfb = None
        self.pulse = None
        self.display = None
        self.xvfb_log = os.path.join(self.tmp, "xvfb.log") if audit else None
        self._desktop_procs = []  # window manager, compositing manager
        self.sound = sound
        self._sound_procs = []  # PipeWire's session bus and daemons, stopped last
        try:
            self._start_x()
            if pulse:
                if sound == "pipewire":
                    self._start_pipewire()
                else:
                    self._start_pulse()
        except BaseException:
            self.close()  # nothing half started is left running
            raise

    # -- environment handed to every child process
    def env(self, **extra):
        env = {k: v for k, v in os.environ.items()
               if k not in ("DISPLAY", "PULSE_SERVER", "XAUTHORITY", "WAYLAND_DISPLAY")}
        env["DISPLAY"] = self.display
        env["HOME"] = os.path.join(self.tmp, "home")
        env["XDG_RUNTIME_DIR"] = os.path.join(self.tmp, "run")
        if self.pulse is not None:
            env["PULSE_SERVER"] = "unix:" + self.pulse_socket
        else:
            # A server address that cannot exist, so nothing outside is reached.
            env["PULSE_SERVER"] = "unix:" + os.path.join(self.tmp, "no-pulse")
        env.update({k: str(v) for k, v in extra.items()})
        return env

    def as_user(self):
        """Keyword arguments for subprocess that run a child as the desktop's
        user: none here (the caller's own); WaylandDesktop's user differs
        when the tests run as root."""
        return {}

    def run(self, *cmd, check=True, timeout=30, **kw):
        return subprocess.run(list(cmd), env=self.env(), check=check, timeout=timeout,
                              capture_output=True, text=True, **self.as_user(), **kw)

    def _start_x(self):
        os.makedirs(os.path.join(self.tmp, "home"), exist_ok=True)
        os.makedirs(os.path.join(self.tmp, "run"), mode=0o700, exist_ok=True)
        rfd, wfd = os.pipe()
        self.xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(wfd), "-screen", "0", f"{self.width}x{self.height}x24",
             "-nolisten", "tcp", "-noreset", "+extension", "RANDR", "+extension", "Composite",
             "+extension", "DAMAGE", "+extension", "XInputExtension",
             *(["-audit", "2"] if self.xvfb_log else [])],
            pass_fds=(wfd,), stdout=subprocess.DEVNULL,
            stderr=open(self.xvfb_log, "w") if self.xvfb_log else subprocess.DEVNULL,
            start_new_session=True)
        os.close(wfd)
        data = b""
        deadline = time.monotonic() + 20
        while not data.endswith(b"\n") and time.monotonic() < deadline:
            chunk = os.read(rfd, 64)
            if not chunk:
                break
            data += chunk
        os.close(rfd)
        if not data.strip():
            self.close()
            raise RuntimeError("Xvfb did not start")
        self.display = ":" + data.decode().strip()

    def _start_pulse(self):
        runtime = os.path.join(self.tmp, "run")
        self.pulse_socket = os.path.join(runtime, "pulse", "native")
        os.makedirs(os.path.dirname(self.pulse_socket), exist_ok=True)
        env = self.env()
        env.pop("PULSE_SERVER", None)
        self.pulse = subprocess.Popen(
            ["pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit",
             "-n", "--use-pid-file=no", "--log-target=stderr", "--log-level=error",
             "--load=module-native-protocol-unix socket=" + self.pulse_socket + " auth-anonymous=1",
             "--load=module-null-sink sink_name=vorlet_null sink_properties=device.description=VorletNull",
             "--load=module-always-sink"],
            env=env, stdout=subprocess.DEVNULL, stderr=open(os.path.join(self.tmp, "pulse.log"), "w"),
            start_new_session=True)

        def ready():
            if self.pulse.poll() is not None:
                raise RuntimeError("pulseaudio exited: " + open(os.path.join(self.tmp, "pulse.log")).read())
            return subprocess.run(["pactl", "info"], env=self.env(), capture_output=True).returncode == 0
        _wait_for(ready, 20, "pulseaudio")
        self.pactl("set-default-sink", "vorlet_null")

    def _start_pipewire(self):
        """A session as a desktop has it: a session bus of its own, PipeWire,
        WirePlumber and pipewire-pulse, all on the private runtime directory;
        a null sink made the default sink."""
        runtime = os.path.join(self.tmp, "run")
        self.pulse_socket = os.path.join(runtime, "pulse", "native")
        env = self.env()
        env.pop("PULSE_SERVER", None)
        bus = "unix:path=" + os.path.join(runtime, "bus")
        env["DBUS_SESSION_BUS_ADDRESS"] = bus
        for key in ("PIPEWIRE_REMOTE", "PIPEWIRE_RUNTIME_DIR", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME"):
            env.pop(key, None)
        log = open(os.path.join(self.tmp, "pipewire.log"), "w")

        def spawn(cmd):
            proc = subprocess.Popen(cmd, env=env, stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                                    start_new_session=True, **self.as_user())
            self._sound_procs.append(proc)
            return proc
        spawn(self._session_bus_command(bus))
        _wait_for(lambda: os.path.exists(os.path.join(runtime, "bus")), 10, "the session bus")
        spawn(["pipewire"])
        _wait_for(lambda: os.path.exists(os.path.join(runtime, "pipewire-0")), 10, "pipewire")
        spawn(["wireplumber"])
        self.pulse = spawn(["pipewire-pulse"])

        def ready():
            for proc in self._sound_procs:
                if proc.poll() is not None:
                    raise RuntimeError("a PipeWire process exited: " + open(log.name).read())
            return subprocess.run(["pactl", "info"], env=self.env(), capture_output=True,
                                  **self.as_user()).returncode == 0
        _wait_for(ready, 20, "pipewire-pulse")
        self.pactl("load-module", "module-null-sink", "sink_name=vorlet_null",
                   "sink_properties=device.description=VorletNull")
        # The new sink shows up, and WirePlumber stores and applies the
        # default, a moment later: asked again until it holds.
        def default_is_null_sink():
            if self.run("pactl", "set-default-sink", "vorlet_null", check=False).returncode != 0:
                return False
            return self.run("pactl", "get-default-sink", check=False).stdout.strip() == "vorlet_null"
        _wait_for(default_is_null_sink, 10, "the null sink to become the default sink")

    def _session_bus_command(self, address):
        return ["dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + address]

    def sound_server_procs(self):
        """The processes that make up the sound server (to stall it)."""
        if self.sound == "pipewire":
            return [p for p in self._sound_procs if p.args[0] != "dbus-daemon"]
        return [self.pulse]

    def pactl(self, *args):
        return self.run("pactl", *args).stdout

    def add_microphone(self, name="vorlet_mic", description="Vorlet Test Mic"):
        """A real PulseAudio source (a remap of the null sink's monitor)."""
        self.pactl("load-module", "module-remap-source", f"master=vorlet_null.monitor",
                   f"source_name={name}", f"source_properties=device.description={description.replace(' ', '_')}")
        return name

    def play_tone(self, seconds=5, freq=440):
        """Plays a sine into the default sink (the null sink) in the background;
        returns once the sound server has the stream, so a busy machine's slow
        start of ffmpeg does not eat into what a test records."""
        proc = subprocess.Popen(
            ["ffmpeg", "-loglevel", "error", "-re", "-f", "lavfi", "-i",
             f"sine=frequency={freq}:sample_rate=48000:duration={seconds}",
             "-f", "pulse", "vorlet-tone"],
            env=self.env(), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            start_new_session=True, **self.as_user())

        def playing():
            if proc.poll() is not None:
                return True
            return bool(self.run("pactl", "list", "short", "sink-inputs", check=False).stdout.strip())
        _wait_for(playing, 15, "the tone to play")
        return proc

    def xrandr_two_monitors(self, left="LEFT", right="RIGHT", split=None):
        """Two monitors side by side on the one Xvfb screen; the left is primary."""
        split = split or self.width // 2
        h = self.height
        self.run("xrandr", "--setmonitor", "*" + left, f"{split}/{split}x{h}/{h}+0+0", "screen")
        self.run("xrandr", "--setmonitor", right, f"{self.width - split}/{self.width - split}x{h}/{h}+{split}+0", "none")

    def x_connections_of(self, pid):
        """How many connections the process `pid` has opened to the X server
        so far, closed ones included (needs audit=True)."""
        pattern = re.compile(rf"client \d+ connected from .*\bpid={pid} \)")
        with open(self.xvfb_log) as log:
            return sum(1 for line in log if pattern.search(line))

    def set_dpi(self, dpi):
        self.run("xrdb", "-merge", input=f"Xft.dpi: {dpi}\n")

    # -- the desktop a user has: a window manager and a compositing manager
    WINDOW_MANAGERS = ("openbox", "frame", "mutter")
    COMPOSITORS = ("picom", "xcompmgr")

    def start_wm(self, name="openbox"):
        """Starts a window manager and returns once it manages the screen:
        "openbox" (reparenting, from Debian), "frame" (the test tool
        vorlet-frame-wm) or "mutter" (GNOME's, on X11 with its compositor:
        invisible resize borders, shadows, its own desktop background; on a
        session bus of its own)."""
        if name == "frame":
            # The test tool owns no WM_S0; it says "ready" once it manages the screen.
            proc = subprocess.Popen([os.path.join(os.environ["VORLET_TOOLS_DIR"], "vorlet-frame-wm")],
                                    env=self.env(), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                    text=True, start_new_session=True)
            self._desktop_procs.append(proc)
            if proc.stdout.readline() != "ready\n":
                raise RuntimeError("vorlet-frame-wm did not start")
            return proc
        if name == "mutter":
            proc = self._start_desktop_proc(["dbus-run-session", "--", "mutter", "--x11", "--replace"], name)
            _wait_for(lambda: self._alive(proc, name) and self._selection_owner("WM_S0")
                      and self._selection_owner("_NET_WM_CM_S0"), 30, name)
            return proc
        if name != "openbox":
            raise ValueError(name)
        # An empty but valid configuration: openbox's defaults, and no error
        # dialog on the screen (which /dev/null would bring up).
        config = os.path.join(self.tmp, "openbox-rc.xml")
        with open(config, "w") as f:
            f.write('<?xml version="1.0"?>\n<openbox_config xmlns="http://openbox.org/3.4/rc"/>\n')
        # openbox owns WM_S0 before it manages windows; its start-up command
        # runs once it does, just before its event loop.
        started = os.path.join(self.tmp, "openbox-started")
        if os.path.exists(started):
            os.remove(started)  # left by an openbox started before
        proc = self._start_desktop_proc(["openbox", "--sm-disable", "--config-file", config,
                                         "--startup", "touch " + started], name)
        _wait_for(lambda: self._alive(proc, name) and os.path.exists(started) and self._selection_owner("WM_S0"),
                  20, name)
        return proc

    def start_compositor(self, name="picom", shadows=True):
        """Starts a compositing manager (render backend: Xvfb has no GL) and
        returns once it owns the compositing selection. `shadows`: whether
        it draws window shadows."""
        if name == "picom":
            cmd = ["picom", "--backend", "xrender", "--config", "/dev/null"] + (["--shadow"] if shadows else [])
        elif name == "xcompmgr":
            cmd = ["xcompmgr"] + (["-c"] if shadows else [])
        else:
            raise ValueError(name)
        proc = self._start_desktop_proc(cmd, name)
        _wait_for(lambda: self._alive(proc, name) and self._selection_owner("_NET_WM_CM_S0"), 20, name)
        return proc

    def stop_desktop_proc(self, proc):
        # Each runs in a session of its own, with whatever it started (mutter's bus).
        stop_process_group(proc)

    def _start_desktop_proc(self, cmd, name):
        log = open(os.path.join(self.tmp, name + ".log"), "w")
        proc = subprocess.Popen(cmd, env=self.env(), stdin=subprocess.DEVNULL, stdout=log,
                                stderr=log, start_new_session=True, **self.as_user())
        self._desktop_procs.append(proc)
        return proc

    def _alive(self, proc, name):
        if proc.poll() is not None:
            raise RuntimeError(f"{name} exited: " + open(os.path.join(self.tmp, name + ".log")).read())
        return True

    def _selection_owner(self, selection):
        try:
            with _xlib_display(self.display) as (x11, dpy):
                return int(x11.XGetSelectionOwner(dpy, x11.XInternAtom(dpy, selection.encode(), 0)))
        except RuntimeError:
            return 0

    def close(self):
        for proc in self._desktop_procs:
            self.stop_desktop_proc(proc)
        self._desktop_procs = []
        for proc in [self.pulse, *reversed(self._sound_procs), self.xvfb]:
            if proc is not None and proc.poll() is None:
                try:
                    os.killpg(proc.pid, signal.SIGTERM)
                except ProcessLookupError:
                    pass
                try:
                    proc.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    os.killpg(proc.pid, signal.SIGKILL)
                    proc.wait()
        self.pulse = self.xvfb = None
        self._sound_procs = []
        shutil.rmtree(self.tmp, ignore_errors=True)


class AgentProcess:
    """The agent driven over its JSON-lines channel."""

    def __init__(self, desktop, args, binary=None, env_extra=None):
        binary = binary or os.environ["VORLET_AGENT"]
        self.proc = subprocess.Popen([binary, *args], env=desktop.env(**(env_extra or {})),
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, bufsize=0, **desktop.as_user())
        import queue
        import threading
        self._lines = queue.Queue()
        self._stderr = []

        def pump(stream, sink):
            for raw in iter(stream.readline, b""):
                sink(raw.decode("utf-8", "replace").rstrip("\n"))
            sink(None) if sink is self._lines.put else None
        threading.Thread(target=pump, args=(self.proc.stdout, self._lines.put), daemon=True).start()
        threading.Thread(target=pump, args=(self.proc.stderr, self._stderr.append), daemon=True).start()

    def send(self, message):
        line = message if isinstance(message, str) else json.dumps(message)
        self.proc.stdin.write((line + "\n").encode())
        self.proc.stdin.flush()

    def close_stdin(self):
        self.proc.stdin.close()

    def read_line(self, timeout=20):
        import queue
        try:
            line = self._lines.get(timeout=timeout)
        except queue.Empty:
            raise AssertionError(f"no line from the agent within {timeout}s; stderr: {self.stderr}")
        if line is None:
            raise AssertionError(f"agent closed stdout; stderr: {self.stderr}")
        return line

    def read_json(self, timeout=20):
        return json.loads(self.read_line(timeout))

    def expect_no_line(self, seconds):
        import queue
        try:
            line = self._lines.get(timeout=seconds)
        except queue.Empty:
            return
        raise AssertionError(f"unexpected line: {line!r}")

    @property
    def stderr(self):
        return "\n".join(self._stderr)

    def wait(self, timeout=20):
        return self.proc.wait(timeout=timeout)

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


def quit_tool(proc):
    """Ends a test tool that reads orders on its standard input: "quit", then
    a kill if it does not go within 5 s."""
    if proc.poll() is not None:
        return
    try:
        proc.stdin.write("quit\n")
        proc.stdin.flush()
        proc.wait(timeout=5)
    except (BrokenPipeError, subprocess.TimeoutExpired):
        proc.kill()
        proc.wait()


def _xlib():
    import ctypes
    import ctypes.util
    x11 = ctypes.CDLL(ctypes.util.find_library("X11"))
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XGetSelectionOwner.restype = ctypes.c_ulong
    x11.XGetSelectionOwner.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    return x11


class _xlib_display:
    """libX11 and a connection to `display`, closed on leaving the block."""

    def __init__(self, display):
        self.display = display

    def __enter__(self):
        self.x11 = _xlib()
        self.dpy = self.x11.XOpenDisplay(self.display.encode())
        if not self.dpy:
            raise RuntimeError("cannot open " + self.display)
        return self.x11, self.dpy

    def __exit__(self, *exc):
        self.x11.XCloseDisplay(self.dpy)


def x_atom(desktop, name):
    """The X atom of a name (monitor names are display ids), via libX11."""
    with _xlib_display(desktop.display) as (x11, dpy):
        return int(x11.XInternAtom(dpy, name.encode(), 0))


def set_root_window_list(desktop, name, windows):
    """Sets the root's property `name` to a list of windows (type WINDOW,
    format 32), as a window manager publishes its client lists."""
    import ctypes
    with _xlib_display(desktop.display) as (x11, dpy):
        x11.XChangeProperty.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong,
                                        ctypes.c_int, ctypes.c_int, ctypes.c_void_p, ctypes.c_int]
        x11.XDefaultRootWindow.restype = ctypes.c_ulong
        x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        items = (ctypes.c_long * len(windows))(*windows)  # Xlib takes format-32 items as longs
        xa_window = 33
        x11.XChangeProperty(dpy, x11.XDefaultRootWindow(dpy), x11.XInternAtom(dpy, name.encode(), 0), xa_window,
                            32, 0, items, len(windows))  # PropModeReplace
        x11.XSync(dpy, 0)


def ffprobe(path):
    """Streams and format of a movie, as ffprobe reports them."""
    out = subprocess.run(["ffprobe", "-v", "error", "-print_format", "json", "-show_streams",
                          "-show_format", path], capture_output=True, text=True, check=True).stdout
    return json.loads(out)


def key_frame_indices(path):
    """The positions of a movie's key frames among its video frames."""
    flags = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "frame=key_frame",
                            "-of", "csv=p=0", path], capture_output=True, text=True, check=True).stdout.split()
    return {i for i, flag in enumerate(flags) if flag.strip(",") == "1"}


def decodes_cleanly(path):
    # Encoded for the null output in the movie's own time base: ffmpeg's
    # default, one tick per frame at the guessed rate, makes two frames of a
    # variable-rate movie that came less than a tick apart look like a
    # timestamp fault of the movie.
    r = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-enc_time_base", "-1", "-f", "null", "-"],
                       capture_output=True, text=True)
    return r.returncode == 0 and not r.stderr.strip()


def add_pipe_microphone(desktop, name="vorlet_pipe_mic", description="Vorlet Pipe Mic"):
    """A PulseAudio source fed through a named pipe (module-pipe-source, 48 kHz
    stereo S16): whatever writes to the pipe sets the source's clock. Returns
    the source's name and the pipe's path."""
    fifo = os.path.join(desktop.tmp, name + ".fifo")
    desktop.pactl("load-module", "module-pipe-source", f"source_name={name}", f"file={fifo}", "format=s16le",
                  "rate=48000", "channels=2",
                  f"source_properties=device.description={description.replace(' ', '_')}")
    return name, fifo
