// A minimal reparenting window manager for tests, of the old kind: it puts
// each new top-level window into a frame of its own, marks the client with
// WM_STATE and sets none of the _NET_* properties (no client list, no
// stacking list). Plain Xlib so it depends on nothing of the agent.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

namespace {

// Printed to stdout with exit 0 for --help, and to stderr with exit 2 for any other unknown
// argument or for a --display with no value after it.
const char* kUsage = R"(usage: vorlet-frame-wm [--override-redirect-frames] [--display NAME]

Manages the windows mapped after it starts: each one is reparented into a
frame with a 20-pixel title bar above it and a 2-pixel border around it, at
the position the client asked for. Prints "ready" once it manages the root,
then runs until killed.
  --override-redirect-frames  creates the frames override-redirect
)";

// The frame is kTitleBar taller than its client and has an X border of kBorder on every side. A
// client asking for (100,50) therefore gets a frame whose outer corner is at (100,30), and the
// client's own top-left lands at root (102,52).
constexpr int kTitleBar = 20;
constexpr int kBorder = 2;

// Set only by onStartupError, and read once right after the XSync that delivers any error from
// selecting redirect on the root.
bool otherManager = false;

// BadAccess on selecting SubstructureRedirectMask on the root means another client already holds
// it; every other error is ignored.
int onStartupError(Display*, XErrorEvent* error) {
  if (error->error_code == BadAccess) otherManager = true;
  return 0;
}

int ignoreErrors(Display*, XErrorEvent*) { return 0; }

}  // namespace

int main(int argc, char** argv) {
  bool overrideRedirectFrames = false;
  const char* displayName = nullptr;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--override-redirect-frames") {
      overrideRedirectFrames = true;
    } else if (arg == "--display" && i + 1 < argc) {
      displayName = argv[++i];
    } else {
      std::fputs(kUsage, arg == "--help" ? stdout : stderr);
      return arg == "--help" ? 0 : 2;
    }
  }
  Display* display = XOpenDisplay(displayName);
  if (!display) {
    std::fprintf(stderr, "vorlet-frame-wm: cannot open the display\n");
    return 1;
  }
  Window root = DefaultRootWindow(display);
  XSetErrorHandler(onStartupError);
  XSelectInput(display, root, SubstructureRedirectMask | SubstructureNotifyMask);
  // XSync waits for the server, so any BadAccess from the selection has reached onStartupError
  // before otherManager is checked.
  XSync(display, False);
  if (otherManager) {
    std::fprintf(stderr, "vorlet-frame-wm: another window manager runs\n");
    return 1;
  }
  // Clients may go away at any moment; their errors are of no interest.
  XSetErrorHandler(ignoreErrors);
  const Atom wmState = XInternAtom(display, "WM_STATE", False);
  // An entry lasts from a client's first MapRequest until its DestroyNotify, and having one is
  // what makes a client managed.
  std::map<Window, Window> frameOf;  // client -> frame
  // Printed only once redirect on the root is held, so a test may start clients as soon as it
  // reads this line.
  std::printf("ready\n");
  std::fflush(stdout);

  for (;;) {
    XEvent event;
    XNextEvent(display, &event);
    if (event.type == MapRequest) {
      Window client = event.xmaprequest.window;
      // A client that was unmapped and is mapped again keeps its old frame. Both are mapped so the
      // frame hidden on the unmap shows again.
      if (frameOf.count(client)) {
        XMapWindow(display, client);
        XMapWindow(display, frameOf[client]);
        continue;
      }
      XWindowAttributes attributes;
      // The client may already be gone; it is then left unmanaged.
      if (!XGetWindowAttributes(display, client, &attributes)) continue;
      XSetWindowAttributes frameAttributes{};
      frameAttributes.override_redirect = overrideRedirectFrames ? True : False;
      frameAttributes.background_pixel = BlackPixel(display, DefaultScreen(display));
      frameAttributes.border_pixel = WhitePixel(display, DefaultScreen(display));
      // These masks on the frame bring the client's later map and configure requests, and its
      // unmap and destroy notices, to this loop.
      frameAttributes.event_mask = SubstructureRedirectMask | SubstructureNotifyMask;
      Window frame = XCreateWindow(display, root, attributes.x, attributes.y - kTitleBar,
                                   unsigned(attributes.width), unsigned(attributes.height + kTitleBar), kBorder,
                                   CopyFromParent, InputOutput, CopyFromParent,
                                   CWOverrideRedirect | CWBackPixel | CWBorderPixel | CWEventMask, &frameAttributes);
      // The save set makes the server reparent the client back to the root and map it if this
      // manager's connection closes.
      XAddToSaveSet(display, client);
      XReparentWindow(display, client, frame, 0, kTitleBar);
      // WM_STATE holds two 32-bit items, the state and an icon window; Xlib takes format-32 data
      // as longs.
      long state[2] = {NormalState, None};
      XChangeProperty(display, client, wmState, wmState, 32, PropModeReplace, reinterpret_cast<unsigned char*>(state),
                      2);
      XMapWindow(display, client);
      XMapRaised(display, frame);
      frameOf[client] = frame;
    } else if (event.type == ConfigureRequest) {
      const XConfigureRequestEvent& request = event.xconfigurerequest;
      XWindowChanges changes{};
      changes.x = request.x;
      changes.y = request.y;
      changes.width = request.width;
      changes.height = request.height;
      changes.border_width = request.border_width;
      changes.sibling = request.above;
      changes.stack_mode = request.detail;
      // Only width and height of a managed client are applied; requested position, border and
      // stacking are dropped. A 300x200 request gives the client 300x200 and the frame 300x220,
      // while a move-only request masks down to no change.
      if (auto it = frameOf.find(request.window); it != frameOf.end()) {
        // The client keeps its place inside the frame; the frame follows its size.
        XWindowChanges inner{};
        inner.width = request.width;
        inner.height = request.height;
        XConfigureWindow(display, request.window, request.value_mask & (CWWidth | CWHeight), &inner);
        XWindowChanges outer{};
        outer.width = request.width;
        outer.height = request.height + kTitleBar;
        XConfigureWindow(display, it->second, request.value_mask & (CWWidth | CWHeight), &outer);
      } else {
        // A window that is not yet managed is configured exactly as it asked.
        XConfigureWindow(display, request.window, unsigned(request.value_mask), &changes);
      }
    } else if (event.type == DestroyNotify) {
      if (auto it = frameOf.find(event.xdestroywindow.window); it != frameOf.end()) {
        // The client's DestroyNotify arrives through the frame's SubstructureNotifyMask; the now
        // empty frame is destroyed with it.
        XDestroyWindow(display, it->second);
        frameOf.erase(it);
      }
    } else if (event.type == UnmapNotify) {
      // Only an unmap reported on the frame, meaning the client inside it unmapped, hides the
      // frame. The entry stays so a later MapRequest reuses the frame.
      if (auto it = frameOf.find(event.xunmap.window); it != frameOf.end() && event.xunmap.event == it->second)
        XUnmapWindow(display, it->second);
    }
  }
}
