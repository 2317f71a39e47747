"""A private headless Wayland desktop for end-to-end tests: GNOME's stack.

Built from scratch per test like the X desktops of desktop.py, on a private
runtime directory: a session bus with its own configuration, PipeWire with
WirePlumber and its PulseAudio server, mutter as a headless Wayland
compositor with one virtual monitor (and XWayland, unless x11=False), and
optionally the desktop's portal (xdg-desktop-portal with its GNOME backend).
Everything runs as an unprivileged user: mutter and dbus-daemon misbehave as
root. Under root that user is `nobody` (it has a passwd entry, which
dbus-daemon wants) with HOME and the XDG folders of the desktop's own;
otherwise the caller's user. Every process started, and every process those
started (services the bus activated, XWayland), is ended by close().

PortalDialog answers the portal's chooser through mutter's own remote
desktop interface, as a user at the keyboard would.
"""
import json
import os
import pwd
import shutil
import signal
import subprocess
import sys
import time

from desktop import Desktop, _wait_for, stop_process_group

_BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <keep_umask/>
  <listen>{address}</listen>
  <auth>EXTERNAL</auth>
  {servicedirs}
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
    <allow user="root"/>
  </policy>
</busconfig>
"""

PORTAL = "org.freedesktop.portal.Desktop"
PORTAL_GNOME = "org.freedesktop.impl.portal.desktop.gnome"
MUTTER_SCREEN_CAST = "org.gnome.Mutter.ScreenCast"
MUTTER_REMOTE_DESKTOP = "org.gnome.Mutter.RemoteDesktop"


PROGRAMS = ["dbus-daemon", "pipewire", "wireplumber", "pipewire-pulse", "mutter", "Xwayland", "gdbus",
            "/usr/libexec/xdg-desktop-portal", "/usr/libexec/xdg-desktop-portal-gnome"]


def missing_programs():
    """The desktop's programs this machine lacks (scripts/install-deps.sh
    installs them all)."""
    return [p for p in PROGRAMS if shutil.which(p) is None]


def _test_user():
    """The user the desktop runs as: `nobody` under root, else the caller."""
    if os.getuid() != 0:
        return pwd.getpwuid(os.getuid())
    return pwd.getpwnam("nobody")


def _children_of(pids):
    """Every living descendant of `pids` (read from /proc)."""
    parents = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        # The command name is in parentheses and may hold spaces.
        fields = stat[stat.rindex(")") + 2:].split()
        parents.setdefault(int(fields[1]), []).append(int(entry))
    found, todo = [], list(pids)
    while todo:
        for child in parents.get(todo.pop(), []):
            found.append(child)
            todo.append(child)
    return found


def _ensure_x11_socket_dir():
    """/tmp/.X11-unix as every X server wants it (world-writable, sticky).
    Mutter refuses to start XWayland when it finds it otherwise, which it
    may for a moment while an X server elsewhere is creating it (made, then
    given its mode): made here first when it is missing."""
    path = "/tmp/.X11-unix"
    if os.path.isdir(path):
        return
    try:
        os.mkdir(path)
        os.chmod(path, 0o1777)
    except FileExistsError:
        pass  # someone else made it just now


def _living_in(runtime_dir):
    """Living processes whose XDG_RUNTIME_DIR is `runtime_dir`: everything
    the desktop started, also what the bus started and let go (a D-Bus
    service is no child of the bus)."""
    marker = b"\0XDG_RUNTIME_DIR=" + runtime_dir.encode() + b"\0"
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/environ", "rb") as f:
                environ = b"\0" + f.read()
        except OSError:
            continue  # gone, a zombie, or not ours to read
        if marker in environ:
            found.append(int(entry))
    return found


class WaylandDesktop(Desktop):
    def __init__(self, width=1920, height=1080, x11=True, portal=True):
        """`x11`: mutter starts XWayland (DISPLAY is its display);
        `portal`: the desktop's portal runs, and the bus can start the
        services it needs. Without it no portal can be reached: the bus
        starts nothing by itself."""
        self.user = _test_user()
        self.x11 = x11
        self.portal = portal
        self.wayland_display = None
        self.xauthority = None
        self._session_procs = []  # mutter and the portals, stopped first
        super().__init__(width, height, pulse=True, sound="pipewire")
        try:
            self._start_mutter()
            if portal:
                self._start_portal()
        except BaseException:
            self.close()
            raise

    def as_user(self):
        if self.user.pw_uid == os.getuid():
            return {}
        return {"user": self.user.pw_uid, "group": self.user.pw_gid, "extra_groups": []}

    def env(self, **extra):
        env = super().env()
        for key in ("XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME",
                    "PIPEWIRE_REMOTE", "PIPEWIRE_RUNTIME_DIR", "SESSION_MANAGER"):
            env.pop(key, None)
        env.update(USER=self.user.pw_name, LOGNAME=self.user.pw_name, XDG_SESSION_TYPE="wayland",
                   XDG_CURRENT_DESKTOP="GNOME", GSETTINGS_BACKEND="memory",
                   DBUS_SESSION_BUS_ADDRESS=self.bus_address)
        if self.wayland_display:
            env["WAYLAND_DISPLAY"] = self.wayland_display
        if self.display:
            env["DISPLAY"] = self.display
        else:
            env.pop("DISPLAY", None)
        if self.xauthority:
            env["XAUTHORITY"] = self.xauthority
        env.update({k: str(v) for k, v in extra.items()})
        return env

    @property
    def bus_address(self):
        return "unix:path=" + os.path.join(self.tmp, "run", "bus")

    # Desktop starts the display first, then the sound server with the bus;
    # the compositor needs both, so this only prepares the user's folders.
    def _start_x(self):
        for sub in ("home", "run"):
            os.makedirs(os.path.join(self.tmp, sub), mode=0o700, exist_ok=True)
        for path in (self.tmp, os.path.join(self.tmp, "home"), os.path.join(self.tmp, "run")):
            os.chown(path, self.user.pw_uid, self.user.pw_gid)
        self.display = None

    def _session_bus_command(self, address):
        services = "<standard_session_servicedirs/>" if self.portal else ""
        config = os.path.join(self.tmp, "session-bus.conf")
        with open(config, "w") as f:
            f.write(_BUS_CONFIG.format(address=address, servicedirs=services))
        return ["dbus-daemon", "--nofork", "--nopidfile", "--config-file=" + config]

    def _spawn(self, name, cmd):
        log = open(os.path.join(self.tmp, name + ".log"), "w")
        proc = subprocess.Popen(cmd, env=self.env(), stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                                start_new_session=True, **self.as_user())
        self._session_procs.append(proc)
        return proc

    def _log(self, name):
        with open(os.path.join(self.tmp, name + ".log")) as f:
            return f.read()

    def _running(self, proc, name):
        if proc.poll() is not None:
            raise RuntimeError(f"{name} exited ({proc.returncode}): " + self._log(name))
        return True

    def _start_mutter(self):
        # Mutter runs the command once its Wayland display (and XWayland)
        # serve, with their addresses in its environment; it quits when the
        # command ends, so the command stays until the desktop closes.
        ready = os.path.join(self.tmp, "run", "mutter-ready")
        report = ('printf "%s\\n%s\\n%s\\n" "$WAYLAND_DISPLAY" "$DISPLAY" "$XAUTHORITY" > "$0.new"'
                  ' && mv "$0.new" "$0" && exec sleep infinity')
        cmd = ["mutter", "--headless", "--wayland", "--virtual-monitor", f"{self.width}x{self.height}"]
        if not self.x11:
            cmd.append("--no-x11")
        else:
            _ensure_x11_socket_dir()
        mutter = self._spawn("mutter", cmd + ["--", "/bin/sh", "-c", report, ready])
        _wait_for(lambda: self._running(mutter, "mutter") and os.path.exists(ready), 30, "mutter")
        with open(ready) as f:
            wayland, display, xauthority = (f.read().split("\n") + ["", "", ""])[:3]
        self.wayland_display = wayland
        if self.x11:
            if not display:
                raise RuntimeError("mutter started no XWayland: " + self._log("mutter"))
            self.display, self.xauthority = display, xauthority or None
        _wait_for(lambda: self._running(mutter, "mutter") and self.bus_name_owned(MUTTER_SCREEN_CAST)
                  and self.bus_name_owned(MUTTER_REMOTE_DESKTOP), 20, "mutter's screen cast service")

    def _start_portal(self):
        backend = self._spawn("portal-gnome", ["/usr/libexec/xdg-desktop-portal-gnome", "--replace"])
        _wait_for(lambda: self._running(backend, "portal-gnome") and self.bus_name_owned(PORTAL_GNOME),
                  30, "the portal's GNOME backend")
        portal = self._spawn("portal", ["/usr/libexec/xdg-desktop-portal", "--replace"])
        _wait_for(lambda: self._running(portal, "portal") and self.bus_name_owned(PORTAL), 30, "the portal")

    def start_screen_cast(self, restore_token=None):
        """A client of the portal's ScreenCast (this file run as a program,
        as the desktop's user: the portal serves no root client), asking
        for one monitor with a grant that persists. Returns the process;
        screen_cast_result() reads its answer."""
        here = os.path.dirname(os.path.abspath(__file__))
        self.reachable(os.path.join(here, "desktop.py"))  # which it imports
        script = self.reachable(os.path.join(here, "wayland_desktop.py"))
        cmd = ["/usr/bin/python3", script, "screen-cast"] + ([restore_token] if restore_token else [])
        proc = subprocess.Popen(cmd, env=self.env(), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True, start_new_session=True, **self.as_user())
        self._desktop_procs.append(proc)
        return proc

    @staticmethod
    def screen_cast_result(proc, timeout=60):
        """{"response": 0 granted, 1 cancelled, 2 other; "streams": [...],
        "restore_token": ...} of a start_screen_cast() client."""
        out, err = proc.communicate(timeout=timeout)
        if proc.returncode != 0:
            raise RuntimeError("the screen cast client failed: " + err)
        return json.loads(out)

    def reachable(self, path):
        """`path`, or a copy the desktop's user can read and run when it
        cannot reach the file where it is (a build under root's home)."""
        if self.run("test", "-r", path, "-a", "-x", os.path.dirname(path), check=False).returncode == 0:
            return path
        folder = os.path.join(self.tmp, "reachable")
        os.makedirs(folder, exist_ok=True)
        os.chmod(folder, 0o755)
        copy = os.path.join(folder, os.path.basename(path))
        if not os.path.exists(copy):
            shutil.copy2(path, copy)
            os.chmod(copy, 0o755)
        return copy

    def bus_name_owned(self, name):
        r = self.run("gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                     "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.NameHasOwner", name,
                     check=False, timeout=10)
        return r.returncode == 0 and "true" in r.stdout

    def close(self):
        procs = [p for p in (*self._session_procs, *self._desktop_procs, *self._sound_procs, self.pulse)
                 if p is not None]
        # Mutter's XWayland and the like are children of ours: found now,
        # before their parents go. Services the bus started are found by
        # their runtime dir at the end.
        strays = _children_of([p.pid for p in procs if p.poll() is None])
        for proc in reversed(self._session_procs):
            stop_process_group(proc)
        self._session_procs = []
        super().close()
        for pid in set(strays) | set(_living_in(os.path.join(self.tmp, "run"))):
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass


class WaylandCounter:
    """tests/support/tools/vorlet-wayland-counter on the desktop: fullscreen,
    a ground of `ground` (RRGGBB) with a 16-cell counter of `cell` pixels at
    the monitor's top left, a new value every 1/60 s (`still`: one value
    only; `flash`: the ground bright, switched by flash(); `motion`: a
    pattern below the cells that moves with every value). Returns once the
    compositor has shown it."""

    BITS = 16

    def __init__(self, desktop, cell=16, ground="336699", still=False, flash=False, motion=False):
        self.cell = cell
        self.ground = ground
        self.log = os.path.join(desktop.tmp, f"wayland-counter-{id(self)}.log")
        tool = desktop.reachable(os.path.join(os.environ["VORLET_TOOLS_DIR"], "vorlet-wayland-counter"))
        mode = ["--still"] if still else ["--flash"] if flash else ["--motion"] if motion else []
        self.proc = subprocess.Popen([tool, str(cell), ground, self.log] + mode,
                                     env=desktop.env(), stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                     start_new_session=True, **desktop.as_user())
        desktop._desktop_procs.append(self.proc)
        self.size = tuple(int(v) for v in self.proc.stdout.readline().split())
        if self.proc.stdout.readline().strip() != "ready":
            raise RuntimeError("vorlet-wayland-counter did not start")

    def flash(self, bright):
        """Switches the ground (with `flash`) at once."""
        self.proc.stdin.write("bright\n" if bright else "dark\n")
        self.proc.stdin.flush()

    def painted(self):
        """Ends the counter; each value painted: (value, began, finished) in s
        of CLOCK_MONOTONIC."""
        from desktop import quit_tool
        quit_tool(self.proc)
        with open(self.log) as f:
            return [(int(v), int(b) / 1e9, int(e) / 1e9) for v, b, e in (line.split() for line in f)]


class PortalDialog:
    """Answers the portal's chooser dialog (GNOME's "Screen Share") through
    mutter's RemoteDesktop interface, with the pointer as a user would.
    Mutter gives no keyboard focus to a window that opened by itself, so
    keys alone do not reach the dialog. The dialog stands in the middle of
    the monitor with its monitor list, Cancel and Share at fixed places for
    a 1920x1080 monitor. The session has a screen cast of the monitor of its
    own, which absolute pointer motion needs to say where it points."""

    BUTTON_LEFT = 0x110  # BTN_LEFT
    # Places on the 1920x1080 monitor.
    FIRST_SOURCE = (960, 566)
    SHARE = (1172, 413)
    CANCEL = (750, 413)

    def __init__(self, desktop, monitor="Meta-0"):
        import dbus
        self._bus = dbus.bus.BusConnection(desktop.bus_address)
        remote = self._bus.get_object(MUTTER_REMOTE_DESKTOP, "/org/gnome/Mutter/RemoteDesktop")
        path = remote.CreateSession(dbus_interface="org.gnome.Mutter.RemoteDesktop")
        session = self._bus.get_object(MUTTER_REMOTE_DESKTOP, path)
        self._session = dbus.Interface(session, "org.gnome.Mutter.RemoteDesktop.Session")
        session_id = session.Get("org.gnome.Mutter.RemoteDesktop.Session", "SessionId",
                                 dbus_interface="org.freedesktop.DBus.Properties")
        cast = dbus.Interface(self._bus.get_object(MUTTER_SCREEN_CAST, "/org/gnome/Mutter/ScreenCast"),
                              "org.gnome.Mutter.ScreenCast")
        cast_path = cast.CreateSession({"remote-desktop-session-id": session_id})
        cast_session = dbus.Interface(self._bus.get_object(MUTTER_SCREEN_CAST, cast_path),
                                      "org.gnome.Mutter.ScreenCast.Session")
        self._stream = cast_session.RecordMonitor(monitor, {})
        self._session.Start()

    def pending(self):
        """How many requests the portal's GNOME backend has open: one per
        dialog on the screen."""
        import dbus
        import xml.etree.ElementTree as ET

        def children(path):
            try:
                xml = self._bus.get_object(PORTAL_GNOME, path).Introspect(
                    dbus_interface="org.freedesktop.DBus.Introspectable")
            except dbus.DBusException:
                return []
            return [node.get("name") for node in ET.fromstring(xml).findall("node")]
        root = "/org/freedesktop/portal/desktop/request"
        return sum(len(children(f"{root}/{sender}")) for sender in children(root))

    def accept(self, timeout=30):
        """Picks the first monitor and shares it."""
        self._answer([self.FIRST_SOURCE, self.SHARE], timeout)

    def refuse(self, timeout=30):
        self._answer([self.CANCEL], timeout)

    def _answer(self, places, timeout):
        _wait_for(lambda: self.pending() > 0, timeout, "the portal's dialog")
        before = self.pending()
        # The request opens a moment before its window is drawn, and clicks
        # that land before it are lost: tried again until it closes.
        deadline = time.monotonic() + timeout
        while self.pending() >= before:
            if time.monotonic() > deadline:
                raise RuntimeError("the portal's dialog did not answer the clicks")
            for x, y in places:
                self.click(x, y)
            try:
                _wait_for(lambda: self.pending() < before, 2, "the dialog to close")
            except RuntimeError:
                pass

    def click(self, x, y):
        import dbus
        self._session.NotifyPointerMotionAbsolute(self._stream, dbus.Double(x), dbus.Double(y))
        time.sleep(0.1)  # a press where the pointer already is, as a hand gives it
        self._session.NotifyPointerButton(dbus.Int32(self.BUTTON_LEFT), True)
        time.sleep(0.1)
        self._session.NotifyPointerButton(dbus.Int32(self.BUTTON_LEFT), False)

    def close(self):
        try:
            self._session.Stop()
        except Exception:
            pass  # mutter may be gone already
        self._bus.close()


def _screen_cast_client(restore_token):
    """The portal's ScreenCast asked for one monitor: CreateSession,
    SelectSources, Start; prints the answers as JSON."""
    import dbus
    from dbus.mainloop.glib import DBusGMainLoop
    from gi.repository import GLib
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    portal = dbus.Interface(bus.get_object(PORTAL, "/org/freedesktop/portal/desktop"),
                            "org.freedesktop.portal.ScreenCast")
    sender = bus.get_unique_name()[1:].replace(".", "_")
    loop = GLib.MainLoop()
    counter = [0]

    def request(method, *args, options):
        counter[0] += 1
        token = f"vorlet{counter[0]}"
        path = f"/org/freedesktop/portal/desktop/request/{sender}/{token}"
        answer = {}

        def on_response(response, results):
            answer["response"] = int(response)
            answer["results"] = results
            loop.quit()
        match = bus.add_signal_receiver(on_response, "Response", "org.freedesktop.portal.Request", PORTAL, path)
        getattr(portal, method)(*args, dict(options, handle_token=token))
        timer = GLib.timeout_add_seconds(50, loop.quit)
        loop.run()
        GLib.source_remove(timer) if "response" in answer else None
        match.remove()
        if "response" not in answer:
            raise SystemExit(f"no answer to {method}")
        return answer["response"], answer["results"]

    response, results = request("CreateSession", options={"session_handle_token": "vorlet"})
    if response != 0:
        print(json.dumps({"response": response, "step": "CreateSession"}))
        return
    session = dbus.ObjectPath(results["session_handle"])
    select = {"types": dbus.UInt32(1), "persist_mode": dbus.UInt32(2)}
    if restore_token:
        select["restore_token"] = restore_token
    response, _ = request("SelectSources", session, options=select)
    if response != 0:
        print(json.dumps({"response": response, "step": "SelectSources"}))
        return
    response, results = request("Start", session, "", options={})
    streams = [{"node": int(node), **{str(k): (list(v) if isinstance(v, dbus.Struct) else
                                               int(v) if isinstance(v, (dbus.UInt32, dbus.Int32)) else str(v))
                                      for k, v in props.items()}}
               for node, props in results.get("streams", [])]
    print(json.dumps({"response": response, "step": "Start", "streams": streams,
                      "restore_token": str(results.get("restore_token", ""))}))


if __name__ == "__main__":
    if len(sys.argv) >= 2 and sys.argv[1] == "screen-cast":
        _screen_cast_client(sys.argv[2] if len(sys.argv) > 2 else None)
    else:
        raise SystemExit("usage: wayland_desktop.py screen-cast [RESTORE_TOKEN]")
