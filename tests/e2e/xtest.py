"""XTest input for tests and benchmarks, sent without making the X server flush."""
import ctypes
import ctypes.util
import time


class XTest:
    """XTest input on a connection of its own that asks nothing with a reply
    once open, so that sending never makes the server flush other clients'
    output (xdotool's own requests and replies do)."""

    def __init__(self, display):
        self.x11 = ctypes.CDLL(ctypes.util.find_library("X11"))
        self.xtst = ctypes.CDLL(ctypes.util.find_library("Xtst"))
        self.x11.XOpenDisplay.restype = ctypes.c_void_p
        self.x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.x11.XFlush.argtypes = [ctypes.c_void_p]
        self.x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self.xtst.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_int,
                                                   ctypes.c_ulong]
        self.xtst.XTestFakeButtonEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
        self.xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
        self.xtst.XTestFakeRelativeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int,
                                                           ctypes.c_ulong]
        self.dpy = self.x11.XOpenDisplay(display.encode())
        if not self.dpy:
            raise RuntimeError("cannot open " + display)

    def move(self, x, y):
        """Absolute motion; the time just before it was sent."""
        sent = time.monotonic()
        self.xtst.XTestFakeMotionEvent(self.dpy, -1, x, y, 0)
        self.x11.XFlush(self.dpy)
        return sent

    def move_by(self, dx, dy):
        """Relative motion; the time just before it was sent."""
        sent = time.monotonic()
        self.xtst.XTestFakeRelativeMotionEvent(self.dpy, dx, dy, 0)
        self.x11.XFlush(self.dpy)
        return sent

    def key(self, name):
        """A press and a release of the key of a keysym name ("a")."""
        self.x11.XStringToKeysym.restype = ctypes.c_ulong
        self.x11.XStringToKeysym.argtypes = [ctypes.c_char_p]
        self.x11.XKeysymToKeycode.restype = ctypes.c_ubyte
        self.x11.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        keycode = self.x11.XKeysymToKeycode(self.dpy, self.x11.XStringToKeysym(name.encode()))
        sent = time.monotonic()
        self.xtst.XTestFakeKeyEvent(self.dpy, keycode, 1, 0)
        self.xtst.XTestFakeKeyEvent(self.dpy, keycode, 0, 0)
        self.x11.XFlush(self.dpy)
        return sent

    def click(self, button):
        """A press and a release; the time just before they were sent."""
        sent = time.monotonic()
        self.xtst.XTestFakeButtonEvent(self.dpy, button, 1, 0)
        self.xtst.XTestFakeButtonEvent(self.dpy, button, 0, 0)
        self.x11.XFlush(self.dpy)
        return sent

    def open_clock(self):
        """A 16x16 window at the top-left corner whose colour show() sets: a
        screenshot shows the value it had when the image was taken."""
        self.x11.XDefaultRootWindow.restype = ctypes.c_ulong
        self.x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        self.x11.XCreateSimpleWindow.restype = ctypes.c_ulong
        self.x11.XCreateSimpleWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int,
                                                 ctypes.c_uint, ctypes.c_uint, ctypes.c_uint, ctypes.c_ulong,
                                                 ctypes.c_ulong]
        for name in ("XMapRaised", "XClearWindow"):
            getattr(self.x11, name).argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        self.x11.XSetWindowBackground.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong]
        self.x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        self.clock = self.x11.XCreateSimpleWindow(self.dpy, self.x11.XDefaultRootWindow(self.dpy), 0, 0, 16, 16, 0,
                                                  0, 0)
        self.x11.XMapRaised(self.dpy, self.clock)
        self.x11.XSync(self.dpy, 0)

    def show(self, value):
        """Colours the clock window 0x00RRGGBB = value (no reply asked)."""
        self.x11.XSetWindowBackground(self.dpy, self.clock, value)
        self.x11.XClearWindow(self.dpy, self.clock)
        self.x11.XFlush(self.dpy)

    def sync(self):
        """Waits until the server has handled everything sent so far (a
        round trip: the server flushes then)."""
        self.x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        self.x11.XSync(self.dpy, 0)

    def close(self):
        self.x11.XCloseDisplay(self.dpy)
