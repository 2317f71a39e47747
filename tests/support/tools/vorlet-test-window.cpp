// A small X client for tests: opens top-level windows with chosen geometry,
// names, class, pid, type, icon and colour, prints their XIDs once mapped and
// stays until killed. Plain Xlib so it depends on nothing of the agent.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Printed to stdout for --help or -h; other argument errors go through usageError.
const char* kUsage = R"(usage: vorlet-test-window [OPTIONS] [--window OPTIONS]...

Opens one or more top-level windows, maps them, prints each window's XID as a
decimal line on stdout (in the order given) once all are mapped, and stays
alive until killed, or until stdin reaches end of file when stdin is a pipe.

Options apply to the current window; --window starts the next one.
  --geometry WxH+X+Y    size and position in root pixels (default 200x150+0+0)
  --title TEXT          sets _NET_WM_NAME (UTF-8) and WM_NAME (default: none)
  --class CLASS         sets WM_CLASS class (instance = --instance or CLASS lowercased)
  --instance NAME       sets the WM_CLASS instance name
  --pid N               sets _NET_WM_PID to N (default: this process's pid)
  --no-pid              leaves _NET_WM_PID unset
  --type NAME           sets _NET_WM_WINDOW_TYPE_<NAME> (normal, dock, desktop,
                        menu, dropdown_menu, popup_menu, tooltip,
                        notification, splash, dialog, utility, ...)
  --override-redirect   creates the window override-redirect
  --color COLOR         background colour: X colour name or #rrggbb (default gray50)
  --icon WxH[,WxH...]   sets _NET_WM_ICON with solid images of these sizes
                        (in the background colour, opaque)
  --window              starts the next window

Global options:
  --raise-order I,J,... raise windows by index (0-based) in this order after
                        mapping, so the last one listed ends on top
                        (default: in the order given, the last window on top)
  --animate MS          every MS milliseconds, swap each window's background
                        between its colour and the inverse and repaint
  --display NAME        X display (default $DISPLAY)
  --help                this text
)";

// Settings for one window, filled from the options between --window markers; the defaults match
// the usage text.
struct WindowSpec {
  int x = 0, y = 0;
  unsigned width = 200, height = 150;
  std::string title;
  // Kept separate from title so that an explicit empty --title still sets both name properties.
  bool hasTitle = false;
  std::string className, instance;
  long pid = -1;  // -1 = own pid
  // True by default, so _NET_WM_PID is set unless --no-pid comes after every --pid.
  bool setPid = true;
  std::string type;
  bool overrideRedirect = false;
  std::string color = "gray50";
  // Each pair is one icon size, kept in order; a later --icon replaces the whole list.
  std::vector<std::pair<unsigned, unsigned>> icons;
};

// Exits with status 2. Used for argument errors and for colours that cannot be parsed or
// allocated.
[[noreturn]] void usageError(const std::string& message) {
  std::fprintf(stderr, "vorlet-test-window: %s (see --help)\n", message.c_str());
  std::exit(2);
}

// Splits on every comma and keeps empty fields: "a,,b" gives three parts, "" gives one empty part,
// and a trailing comma adds an empty last part.
std::vector<std::string> splitComma(const std::string& text) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t comma = text.find(',', start);
    parts.push_back(text.substr(start, comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return parts;
}

// The trailing %c catches junk after the height: "16x16" converts two items and passes, while
// "16x16px" converts three and fails. Empty text fails too. Each side must be 1 to 1024.
std::pair<unsigned, unsigned> parseSize(const std::string& text) {
  unsigned w = 0, h = 0;
  char extra = 0;
  if (std::sscanf(text.c_str(), "%ux%u%c", &w, &h, &extra) != 2 || w == 0 || h == 0 || w > 1024 || h > 1024)
    usageError("bad icon size '" + text + "'");
  return {w, h};
}

// Resolves an X colour name or #rrggbb to a pixel of the default colormap, and exits with a usage
// error if parsing or allocation fails.
unsigned long allocColor(Display* display, const std::string& name) {
  XColor exact, screenColor;
  Colormap colormap = DefaultColormap(display, DefaultScreen(display));
  if (!XParseColor(display, colormap, name.c_str(), &exact)) usageError("unknown colour '" + name + "'");
  screenColor = exact;
  if (!XAllocColor(display, colormap, &screenColor)) usageError("cannot allocate colour '" + name + "'");
  return screenColor.pixel;
}

// Mirrors each 16-bit channel, so #ff0000 becomes red 0, green 65535, blue 65535. main calls it
// only after allocColor has accepted the same name.
unsigned long inverseColor(Display* display, const std::string& name) {
  XColor color;
  Colormap colormap = DefaultColormap(display, DefaultScreen(display));
  XParseColor(display, colormap, name.c_str(), &color);
  color.red = 65535 - color.red;
  color.green = 65535 - color.green;
  color.blue = 65535 - color.blue;
  color.flags = DoRed | DoGreen | DoBlue;
  XAllocColor(display, colormap, &color);
  return color.pixel;
}

// Packs the colour as opaque ARGB for _NET_WM_ICON, keeping the top 8 bits of each 16-bit channel:
// #336699 gives 0xFF336699.
uint32_t argbOf(Display* display, const std::string& name) {
  XColor color;
  XParseColor(display, DefaultColormap(display, DefaultScreen(display)), name.c_str(), &color);
  return 0xFF000000u | (uint32_t(color.red >> 8) << 16) | (uint32_t(color.green >> 8) << 8) | uint32_t(color.blue >> 8);
}

Atom atom(Display* display, const char* name) { return XInternAtom(display, name, False); }

Window createWindow(Display* display, const WindowSpec& spec) {
  int screen = DefaultScreen(display);
  XSetWindowAttributes attributes{};
  attributes.background_pixel = allocColor(display, spec.color);
  attributes.override_redirect = spec.overrideRedirect ? True : False;
  // StructureNotifyMask is what delivers the MapNotify events that main waits for.
  attributes.event_mask = StructureNotifyMask | ExposureMask;
  Window window = XCreateWindow(display, RootWindow(display, screen), spec.x, spec.y, spec.width, spec.height, 0,
                                CopyFromParent, InputOutput, CopyFromParent,
                                CWBackPixel | CWOverrideRedirect | CWEventMask, &attributes);

  // Ask a window manager, when there is one, to honour the position.
  XSizeHints hints{};
  // The US flags mark position and size as given by the user, which window managers are expected
  // to honour.
  hints.flags = USPosition | USSize;
  hints.x = spec.x;
  hints.y = spec.y;
  hints.width = int(spec.width);
  hints.height = int(spec.height);
  XSetWMNormalHints(display, window, &hints);

  if (spec.hasTitle) {
    // WM_NAME as STRING when the title is Latin-1, else COMPOUND_TEXT.
    char* list[] = {const_cast<char*>(spec.title.c_str())};
    XTextProperty text{};
    // The call returns Success, or a positive count of characters it could not convert, so a
    // partial conversion is still stored. Only a negative failure skips WM_NAME.
    if (Xutf8TextListToTextProperty(display, list, 1, XStdICCTextStyle, &text) >= Success) {
      XSetWMName(display, window, &text);
      XFree(text.value);
    }
    // _NET_WM_NAME holds the title's raw UTF-8 bytes in format 8, without a terminating null.
    XChangeProperty(display, window, atom(display, "_NET_WM_NAME"), atom(display, "UTF8_STRING"), 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(spec.title.data()), int(spec.title.size()));
  }
  if (!spec.className.empty()) {
    std::string instance = spec.instance;
    if (instance.empty()) {
      instance = spec.className;
      // Without --instance, the instance is the class in lowercase: "Foo" gives "foo".
      std::transform(instance.begin(), instance.end(), instance.begin(), [](unsigned char c) { return std::tolower(c); });
    }
    XClassHint classHint;
    classHint.res_name = instance.data();
    classHint.res_class = const_cast<char*>(spec.className.c_str());
    XSetClassHint(display, window, &classHint);
  }
  if (spec.setPid) {
    // Format-32 data is passed as a long, as Xlib expects.
    long pid = spec.pid < 0 ? long(getpid()) : spec.pid;
    XChangeProperty(display, window, atom(display, "_NET_WM_PID"), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&pid), 1);
  }
  if (!spec.type.empty()) {
    std::string name = "_NET_WM_WINDOW_TYPE_" + spec.type;
    // The whole atom name is uppercased, so "dropdown_menu" gives
    // _NET_WM_WINDOW_TYPE_DROPDOWN_MENU. Because atom() interns with False, an unknown type
    // becomes a new atom.
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::toupper(c); });
    Atom typeAtom = atom(display, name.c_str());
    XChangeProperty(display, window, atom(display, "_NET_WM_WINDOW_TYPE"), XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&typeAtom), 1);
  }
  if (!spec.icons.empty()) {
    // Format-32 property data is passed to Xlib as longs.
    std::vector<long> data;
    long argb = long(argbOf(display, spec.color));
    for (auto [w, h] : spec.icons) {
      data.push_back(long(w));
      data.push_back(long(h));
      // Each icon is its width, its height, then width*height identical pixels. "--icon
      // 16x16,32x32" gives 2+256+2+1024 = 1284 longs.
      data.insert(data.end(), size_t(w) * h, argb);
    }
    XChangeProperty(display, window, atom(display, "_NET_WM_ICON"), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(data.data()), int(data.size()));
  }
  return window;
}

// Accepts only a whole base-10 number: empty text, or any trailing character as in "12a", is a
// usage error.
long parseLong(const std::string& text, const char* what) {
  char* end = nullptr;
  long value = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0') usageError(std::string("bad ") + what + " '" + text + "'");
  return value;
}

}  // namespace

int main(int argc, char** argv) {
  // Starts with one spec, so options given before any --window apply to the first window.
  std::vector<WindowSpec> specs(1);
  std::vector<size_t> raiseOrder;
  long animateMs = 0;
  std::string displayName;

  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Takes the next argument as this option's value and advances i, or exits if no argument is
    // left.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usageError("missing value for " + arg);
      return argv[++i];
    };
    // Per-window options always go to the latest spec.
    WindowSpec& spec = specs.back();
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (arg == "--window") {
      specs.emplace_back();
    } else if (arg == "--geometry") {
      std::string g = value();
      int x = 0, y = 0;
      unsigned w = 0, h = 0;
      // Width and height are required. A missing position keeps the current x or y, so "300x200"
      // changes only the size.
      int flags = XParseGeometry(g.c_str(), &x, &y, &w, &h);
      if (!(flags & WidthValue) || !(flags & HeightValue) || w == 0 || h == 0) usageError("bad geometry '" + g + "'");
      spec.width = w;
      spec.height = h;
      if (flags & XValue) spec.x = x;
      if (flags & YValue) spec.y = y;
    } else if (arg == "--title") {
      spec.title = value();
      spec.hasTitle = true;
    } else if (arg == "--class") {
      spec.className = value();
    } else if (arg == "--instance") {
      spec.instance = value();
    } else if (arg == "--pid") {
      spec.pid = parseLong(value(), "pid");
      if (spec.pid < 0) usageError("pid must not be negative");
      // Setting setPid again lets a --pid after --no-pid turn the property back on.
      spec.setPid = true;
    } else if (arg == "--no-pid") {
      spec.setPid = false;
    } else if (arg == "--type") {
      spec.type = value();
    } else if (arg == "--override-redirect") {
      spec.overrideRedirect = true;
    } else if (arg == "--color") {
      spec.color = value();
    } else if (arg == "--icon") {
      // A repeated --icon replaces the earlier list instead of adding to it.
      spec.icons.clear();
      for (const auto& part : splitComma(value())) spec.icons.push_back(parseSize(part));
    } else if (arg == "--raise-order") {
      raiseOrder.clear();
      // A negative index wraps to a huge size_t, which the range check below then rejects.
      for (const auto& part : splitComma(value())) raiseOrder.push_back(size_t(parseLong(part, "window index")));
    } else if (arg == "--animate") {
      animateMs = parseLong(value(), "interval");
      if (animateMs <= 0) usageError("--animate needs a positive interval");
    } else if (arg == "--display") {
      displayName = value();
    } else {
      usageError("unknown option '" + arg + "'");
    }
  }
  // The default order is 0..n-1, which leaves the last window on top.
  if (raiseOrder.empty())
    for (size_t i = 0; i < specs.size(); ++i) raiseOrder.push_back(i);
  // Indices are checked before the display is opened, so a bad order fails without creating any
  // window.
  for (size_t index : raiseOrder)
    if (index >= specs.size()) usageError("--raise-order index out of range");

  // With SIGPIPE ignored, printing to a closed stdout fails with an error instead of killing the
  // process.
  signal(SIGPIPE, SIG_IGN);
  Display* display = XOpenDisplay(displayName.empty() ? nullptr : displayName.c_str());
  if (!display) {
    std::fprintf(stderr, "vorlet-test-window: cannot open display\n");
    return 1;
  }

  std::vector<Window> windows;
  // Every window is created before any is mapped.
  for (const auto& spec : specs) windows.push_back(createWindow(display, spec));
  for (Window window : windows) XMapWindow(display, window);

  // Wait until every window is mapped (a window manager may delay it).
  std::vector<bool> mapped(windows.size(), false);
  size_t mappedCount = 0;
  // A window manager may hold back the map; the wait gives up with exit 1 after 10 s.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (mappedCount < windows.size()) {
    if (std::chrono::steady_clock::now() > deadline) {
      std::fprintf(stderr, "vorlet-test-window: windows were not mapped within 10 s\n");
      return 1;
    }
    while (XPending(display)) {
      XEvent event;
      XNextEvent(display, &event);
      if (event.type != MapNotify) continue;
      for (size_t i = 0; i < windows.size(); ++i)
        if (windows[i] == event.xmap.window && !mapped[i]) {
          mapped[i] = true;
          ++mappedCount;
        }
    }
    pollfd pfd{ConnectionNumber(display), POLLIN, 0};
    // The 100 ms poll lets the deadline be checked even when no events arrive.
    poll(&pfd, 1, 100);
  }
  // Raising in the listed order leaves the last listed index on top. XSync makes sure the stacking
  // is done before the XIDs are printed.
  for (size_t index : raiseOrder) XRaiseWindow(display, windows[index]);
  XSync(display, False);
  // XIDs are printed in the order of the window specs, not in the raise order.
  for (Window window : windows) std::printf("%lu\n", static_cast<unsigned long>(window));
  std::fflush(stdout);

  // Only a pipe on stdin is a lifeline; /dev/null or a terminal is not.
  struct stat stdinStat {};
  bool watchStdin = fstat(STDIN_FILENO, &stdinStat) == 0 && (S_ISFIFO(stdinStat.st_mode) || S_ISSOCK(stdinStat.st_mode));

  std::vector<unsigned long> normal, inverse;
  for (const auto& spec : specs) {
    // Both pixels are allocated once up front, so each animation frame only switches between them.
    normal.push_back(allocColor(display, spec.color));
    inverse.push_back(inverseColor(display, spec.color));
  }
  bool inverted = false;
  auto nextFrame = std::chrono::steady_clock::now() + std::chrono::milliseconds(animateMs);

  while (true) {
    // Incoming events are read and discarded, so data already on the connection is consumed and
    // poll waits for new input.
    while (XPending(display)) {
      XEvent event;
      XNextEvent(display, &event);
    }
    // Without --animate, poll waits with no timeout and wakes only for the server or stdin.
    int timeout = -1;
    if (animateMs > 0) {
      auto now = std::chrono::steady_clock::now();
      if (now >= nextFrame) {
        inverted = !inverted;
        for (size_t i = 0; i < windows.size(); ++i) {
          XSetWindowBackground(display, windows[i], inverted ? inverse[i] : normal[i]);
          XClearWindow(display, windows[i]);
        }
        XFlush(display);
        // The next frame is timed from now, not from the missed deadline, so a late wakeup shifts
        // later frames instead of bunching them. With 250 ms, a wakeup at 260 ms schedules the
        // next frame at 510 ms.
        nextFrame = now + std::chrono::milliseconds(animateMs);
      }
      timeout = int(std::chrono::duration_cast<std::chrono::milliseconds>(nextFrame - now).count());
      // A deadline already past gives a zero timeout, not a negative one, which poll would treat
      // as waiting forever.
      if (timeout < 0) timeout = 0;
    }
    pollfd pfds[2] = {{ConnectionNumber(display), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    // When stdin is not watched, only the X connection's entry is passed to poll.
    if (poll(pfds, watchStdin ? 2 : 1, timeout) < 0) continue;
    // An error or hangup on the X connection means the server is gone, so the loop ends.
    if (pfds[0].revents & (POLLERR | POLLHUP)) break;
    if (watchStdin && (pfds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
      char buffer[256];
      ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
      // Data read from stdin is discarded; only end of file or a read error ends the program.
      if (n <= 0) break;
    }
  }
  XCloseDisplay(display);
  return 0;
}
