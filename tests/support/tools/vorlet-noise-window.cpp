// A test X client: one window at X Y of WIDTH x HEIGHT pixels, repainted with
// fresh random pixels every MS milliseconds, so a recording of it grows as
// fast as an encoder's output can. Prints its window number once mapped;
// ends at end of file on standard input or when killed.
//   vorlet-noise-window X Y WIDTH HEIGHT MS
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <random>
#include <vector>

#include "ToolWindows.hpp"

int main(int argc, char** argv) {
  if (argc < 6) {
    std::cerr << "usage: vorlet-noise-window X Y WIDTH HEIGHT MS\n";
    return 2;
  }
  const int x = std::atoi(argv[1]), y = std::atoi(argv[2]);
  const int width = std::atoi(argv[3]), height = std::atoi(argv[4]);
  const int intervalMs = std::max(1, std::atoi(argv[5]));
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    std::cerr << "cannot open display\n";
    return 1;
  }
  const int screen = DefaultScreen(display);
  Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), x, y, static_cast<unsigned>(width),
                                      static_cast<unsigned>(height), 0, 0, 0);
  XSetWindowAttributes attrs{};
  attrs.override_redirect = True;  // stays where it is put, window manager or not
  XChangeWindowAttributes(display, window, CWOverrideRedirect, &attrs);
  XSelectInput(display, window, StructureNotifyMask);
  vorlet_tools::mapAndWait(display, window);
  GC gc = XCreateGC(display, window, 0, nullptr);
  std::vector<uint32_t> pixels(static_cast<size_t>(width) * static_cast<size_t>(height));
  XImage* image = XCreateImage(display, DefaultVisual(display, screen), static_cast<unsigned>(DefaultDepth(display, screen)),
                               ZPixmap, 0, reinterpret_cast<char*>(pixels.data()), static_cast<unsigned>(width),
                               static_cast<unsigned>(height), 32, 0);
  std::printf("%lu\n", window);
  std::fflush(stdout);
  std::mt19937 random(12345);
  for (;;) {
    for (auto& p : pixels) p = random() & 0xffffff;
    XPutImage(display, window, gc, image, 0, 0, 0, 0, static_cast<unsigned>(width), static_cast<unsigned>(height));
    XSync(display, False);
    pollfd in{0, POLLIN, 0};
    if (poll(&in, 1, intervalMs) > 0) {
      char buffer[64];
      if (read(0, buffer, sizeof buffer) <= 0) break;
    }
  }
  image->data = nullptr;  // the vector owns the pixels
  XDestroyImage(image);
  XCloseDisplay(display);
  return 0;
}
