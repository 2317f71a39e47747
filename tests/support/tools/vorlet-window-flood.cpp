// A test X client that floods the server with top-level windows: it creates
// RATE windows a second (mapped, small, at X Y), keeps the newest ALIVE of
// them and destroys the older ones, for SECONDS seconds. Prints
// "created N" when done.
//   vorlet-window-flood RATE SECONDS ALIVE X Y
#include <X11/Xlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <iostream>
#include <thread>

int main(int argc, char** argv) {
  if (argc < 6) {
    std::cerr << "usage: vorlet-window-flood RATE SECONDS ALIVE X Y\n";
    return 2;
  }
  const double rate = std::atof(argv[1]);
  const double seconds = std::atof(argv[2]);
  const size_t alive = static_cast<size_t>(std::atoi(argv[3]));
  const int x = std::atoi(argv[4]), y = std::atoi(argv[5]);
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    std::cerr << "cannot open display\n";
    return 1;
  }
  const Window root = DefaultRootWindow(display);
  std::deque<Window> windows;
  long created = 0;
  const auto begin = std::chrono::steady_clock::now();
  for (;;) {
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    if (elapsed >= seconds) break;
    // Catch up with the schedule in small batches, then sleep a millisecond.
    const long due = static_cast<long>(elapsed * rate);
    for (long n = 0; created < due && n < 200; ++n, ++created) {
      Window w = XCreateSimpleWindow(display, root, x + int(created % 40), y + int(created % 30), 8, 8, 0, 0,
                                     0x00ff00 ^ static_cast<unsigned long>(created & 0xff));
      XMapWindow(display, w);
      windows.push_back(w);
      while (windows.size() > alive) {
        XDestroyWindow(display, windows.front());
        windows.pop_front();
      }
    }
    XFlush(display);
    if (created >= due) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  for (Window w : windows) XDestroyWindow(display, w);
  XSync(display, False);
  std::printf("created %ld\n", created);
  XCloseDisplay(display);
  return 0;
}
