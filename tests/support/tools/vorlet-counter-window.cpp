// A test X client: a binary counter painted 60 times a second, for measuring
// what a recording shows and when. The window is one row of BITS square
// cells of CELL pixels, lowest bit at the left: white for 1, black for 0.
// The n-th value (counting from 1) is due at the first paint + n/60 s; a
// value whose moment passed while the client was busy is never painted.
// Each value is drawn into a pixmap and copied to the window in one request,
// so no reader sees half of one. LOG gets one line per value painted:
//   VALUE BEGAN FINISHED
// BEGAN is CLOCK_MONOTONIC (ns) just before the copy was sent, FINISHED once
// the server has done it. Prints the window number and "ready" once on
// screen; "quit" on standard input ends it (the log is complete then).
//   vorlet-counter-window X Y CELL LOG
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "ToolWindows.hpp"

namespace {

constexpr int kBits = 16;
constexpr int64_t kPeriodNs = 1'000'000'000 / 60;

int64_t monotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

struct Counter {
  Display* display;
  Window window;
  Pixmap pixmap;
  GC gc;
  unsigned cell;
  unsigned long white;
  unsigned long black;

  void draw(uint32_t value) {
    for (int bit = 0; bit < kBits; ++bit) {
      XSetForeground(display, gc, ((value >> bit) & 1u) ? white : black);
      XFillRectangle(display, pixmap, gc, static_cast<int>(bit * cell), 0, cell, cell);
    }
  }
  void show() {
    XCopyArea(display, pixmap, window, gc, 0, 0, kBits * cell, cell, 0, 0);
    XSync(display, False);
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::cerr << "usage: vorlet-counter-window X Y CELL LOG\n";
    return 2;
  }
  const int x = std::atoi(argv[1]), y = std::atoi(argv[2]);
  const unsigned cell = static_cast<unsigned>(std::max(1, std::atoi(argv[3])));
  FILE* log = std::fopen(argv[4], "w");
  if (!log) {
    std::cerr << "cannot write " << argv[4] << "\n";
    return 1;
  }
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    std::cerr << "cannot open display\n";
    return 1;
  }
  const int screen = DefaultScreen(display);
  const unsigned long white = WhitePixel(display, screen), black = BlackPixel(display, screen);
  Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), x, y, kBits * cell, cell, 0, 0, black);
  XStoreName(display, window, "vorlet-counter-window");
  vorlet_tools::keepPlacedAt(display, window, x, y);
  XSelectInput(display, window, ExposureMask | StructureNotifyMask);
  Pixmap pixmap = XCreatePixmap(display, window, kBits * cell, cell, static_cast<unsigned>(DefaultDepth(display, screen)));
  Counter counter{display, window, pixmap, XCreateGC(display, window, 0, nullptr), cell, white, black};
  vorlet_tools::mapAndWait(display, window);

  uint32_t value = 0;
  counter.draw(value);
  counter.show();
  std::printf("%lu\nready\n", window);
  std::fflush(stdout);

  const int64_t origin = monotonicNs();
  int64_t index = 0;  // of the value shown
  for (;;) {
    while (XPending(display)) {
      XEvent event;
      XNextEvent(display, &event);
      if (event.type == Expose && event.xexpose.count == 0) counter.show();
    }
    const int64_t due = origin + (index + 1) * kPeriodNs;
    const int64_t wait = due - monotonicNs();
    pollfd fds[2] = {{ConnectionNumber(display), POLLIN, 0}, {0, POLLIN, 0}};
    const int timeoutMs = wait > 0 ? static_cast<int>((wait + 999'999) / 1'000'000) : 0;
    // Watch standard input most of the way, then sleep to the moment: poll()
    // counts in whole milliseconds.
    if (wait > 2'000'000 && poll(fds, 2, std::max(0, timeoutMs - 2)) > 0) {
      if (fds[1].revents & (POLLIN | POLLHUP)) {
        char buffer[256];
        const ssize_t n = read(0, buffer, sizeof buffer);
        if (n <= 0 || std::string(buffer, static_cast<size_t>(n)).find("quit") != std::string::npos) break;
      }
      continue;
    }
    const timespec until{static_cast<time_t>(due / 1'000'000'000), static_cast<long>(due % 1'000'000'000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) != 0) {
    }
    // Values whose moment passed while the client was busy are skipped.
    index = std::max(index + 1, (monotonicNs() - origin) / kPeriodNs);
    value = static_cast<uint32_t>(index) & ((1u << kBits) - 1);
    counter.draw(value);
    const int64_t began = monotonicNs();
    counter.show();
    const int64_t finished = monotonicNs();
    std::fprintf(log, "%u %lld %lld\n", value, static_cast<long long>(began), static_cast<long long>(finished));
  }
  std::fclose(log);
  XFreePixmap(display, pixmap);
  XCloseDisplay(display);
  return 0;
}
