// A test X client: one window filled with a solid colour, repainted on
// Expose. Prints its window number once it is on screen, then obeys lines on
// standard input: "color RRGGBB" (repaint), "size W H", "raise", "shape X Y
// W H" (the window's bounding shape becomes the window less that rectangle, a
// hole), "shape none" (each answered "ok" once done), "quit".
//   vorlet-paint-window X Y WIDTH HEIGHT RRGGBB [NAME]
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "ToolWindows.hpp"

namespace {

// Reads the text as base-16 digits, so "ff8000" gives 0xff8000; text with no hex digits gives 0.
unsigned long parseColor(const std::string& hex) { return std::strtoul(hex.c_str(), nullptr, 16); }

// Fills the window at its current size, read from the server each time so the fill covers the area
// after a "size" command. It syncs so the pixels reach the server before any "ok" is printed.
void paint(Display* display, Window window, GC gc, unsigned long color) {
  XWindowAttributes attrs;
  XGetWindowAttributes(display, window, &attrs);
  XSetForeground(display, gc, color);  // TrueColor 24-bit: 0xRRGGBB is the pixel
  XFillRectangle(display, window, gc, 0, 0, static_cast<unsigned>(attrs.width), static_cast<unsigned>(attrs.height));
  XSync(display, False);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    std::cerr << "usage: vorlet-paint-window X Y WIDTH HEIGHT RRGGBB [NAME]\n";
    return 2;
  }
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    std::cerr << "cannot open display\n";
    return 1;
  }
  const int x = std::atoi(argv[1]), y = std::atoi(argv[2]);
  const unsigned width = static_cast<unsigned>(std::atoi(argv[3])), height = static_cast<unsigned>(std::atoi(argv[4]));
  unsigned long color = parseColor(argv[5]);
  Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), x, y, width, height, 0, 0, color);
  XStoreName(display, window, argc > 6 ? argv[6] : "vorlet-paint-window");
  vorlet_tools::keepPlacedAt(display, window, x, y);
  XSelectInput(display, window, ExposureMask | StructureNotifyMask);
  GC gc = XCreateGC(display, window, 0, nullptr);
  vorlet_tools::mapAndWait(display, window);
  paint(display, window, gc, color);
  // The number is printed only after mapping and the first paint, so a reader that sees it can
  // capture the window at once.
  std::printf("%lu\n", window);
  std::fflush(stdout);

  std::string pending;
  for (;;) {
    // Events Xlib has already read into its queue do not show up on the socket, so the queue is
    // drained before poll, or they could wait unseen.
    while (XPending(display)) {
      XEvent event;
      XNextEvent(display, &event);
      // Only the last Expose of a series (count 0) repaints, since paint fills the whole window
      // anyway.
      if (event.type == Expose && event.xexpose.count == 0) paint(display, window, gc, color);
    }
    pollfd fds[2] = {{ConnectionNumber(display), POLLIN, 0}, {0, POLLIN, 0}};
    // The 100 ms timeout limits how long new X events wait. A failed poll, such as one interrupted
    // by a signal, simply loops again.
    if (poll(fds, 2, 100) < 0) continue;
    if (fds[1].revents & (POLLIN | POLLHUP)) {
      char buffer[256];
      const ssize_t n = read(0, buffer, sizeof buffer);
      // End of file or a read error on standard input ends the program, as "quit" does.
      if (n <= 0) break;
      // A read may hold part of a line or several lines, so the bytes collect in pending and only
      // complete lines are handled.
      pending.append(buffer, static_cast<size_t>(n));
      size_t newline;
      while ((newline = pending.find('\n')) != std::string::npos) {
        const std::string line = pending.substr(0, newline);
        pending.erase(0, newline + 1);
        // rfind with position 0 is a prefix test.
        if (line.rfind("color ", 0) == 0) {
          color = parseColor(line.substr(6));
          paint(display, window, gc, color);
          std::printf("ok\n");
          std::fflush(stdout);
        } else if (line.rfind("size ", 0) == 0) {
          unsigned w = 0, h = 0;
          std::sscanf(line.c_str() + 5, "%u %u", &w, &h);
          XResizeWindow(display, window, w, h);
          // The resize is synced before the repaint so paint reads the new size.
          XSync(display, False);
          paint(display, window, gc, color);
          std::printf("ok\n");
          std::fflush(stdout);
        } else if (line == "raise") {
          XRaiseWindow(display, window);
          XSync(display, False);
          std::printf("ok\n");
          std::fflush(stdout);
        } else if (line.rfind("shape ", 0) == 0) {
          int hx = 0, hy = 0;
          unsigned hw = 0, hh = 0;
          if (line == "shape none") {
            // A None mask removes the bounding shape and leaves the plain rectangle.
            XShapeCombineMask(display, window, ShapeBounding, 0, 0, None, ShapeSet);
          } else if (std::sscanf(line.c_str() + 6, "%d %d %u %u", &hx, &hy, &hw, &hh) == 4) {
            XWindowAttributes attrs;
            XGetWindowAttributes(display, window, &attrs);
            XRectangle whole{0, 0, static_cast<unsigned short>(attrs.width), static_cast<unsigned short>(attrs.height)};
            XRectangle hole{static_cast<short>(hx), static_cast<short>(hy), static_cast<unsigned short>(hw),
                            static_cast<unsigned short>(hh)};
            // The whole window is set first, then the hole is subtracted. For a 100x80 window and
            // "shape 10 10 20 20", the result is the 100x80 area less the 20x20 square at (10,10).
            XShapeCombineRectangles(display, window, ShapeBounding, 0, 0, &whole, 1, ShapeSet, Unsorted);
            XShapeCombineRectangles(display, window, ShapeBounding, 0, 0, &hole, 1, ShapeSubtract, Unsorted);
          }
          // A shape line that matches neither form changes nothing but is still answered "ok".
          XSync(display, False);
          std::printf("ok\n");
          std::fflush(stdout);
        } else if (line == "quit") {
          // "quit" exits without answering; lines that match no command are ignored with no reply.
          XCloseDisplay(display);
          return 0;
        }
      }
    }
  }
  XCloseDisplay(display);
  return 0;
}
