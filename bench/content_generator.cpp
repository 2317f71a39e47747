// Screen content for the recorder benchmark: a full-screen window that stays
// still, changes like typing, or scrolls.
//
//   content_generator static|typing|scroll WIDTH HEIGHT
//
// Prints "ready" once the first picture is on screen; on SIGTERM/SIGINT it
// prints "frames N late L" (updates drawn, updates that missed their slot) and
// exits. Every update ends with XSync, so a drawn update is on screen.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <vector>

namespace {

volatile std::sig_atomic_t stopRequested = 0;
void onSignal(int) { stopRequested = 1; }

double monotonicSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// Sleeps until an absolute monotonic time; returns early on a signal.
void sleepUntil(double t) {
  timespec ts{};
  ts.tv_sec = time_t(t);
  ts.tv_nsec = long((t - double(ts.tv_sec)) * 1e9);
  clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
}

// Text-like content: lines of "words" (dark rectangles) on a light page.
void drawTextPage(Display* dpy, Drawable d, GC gc, int width, int height, unsigned seed,
                  unsigned long page, unsigned long ink, unsigned long accent) {
  std::mt19937 rng(seed);
  XSetForeground(dpy, gc, page);
  XFillRectangle(dpy, d, gc, 0, 0, unsigned(width), unsigned(height));
  std::vector<XRectangle> words;
  std::vector<XRectangle> links;
  for (int y = 12; y + 12 < height; y += 20) {
    int x = 40 + int(rng() % 3) * 24;
    const int lineEnd = width - 40 - int(rng() % 400);
    while (x < lineEnd) {
      const int w = 12 + int(rng() % 70);
      XRectangle r{short(x), short(y), (unsigned short)w, 11};
      (rng() % 17 == 0 ? links : words).push_back(r);
      x += w + 7;
    }
  }
  XSetForeground(dpy, gc, ink);
  XFillRectangles(dpy, d, gc, words.data(), int(words.size()));
  XSetForeground(dpy, gc, accent);
  XFillRectangles(dpy, d, gc, links.data(), int(links.size()));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s static|typing|scroll WIDTH HEIGHT\n", argv[0]);
    return 2;
  }
  const std::string mode = argv[1];
  const int width = std::atoi(argv[2]);
  const int height = std::atoi(argv[3]);
  if ((mode != "static" && mode != "typing" && mode != "scroll") || width <= 0 || height <= 0) {
    std::fprintf(stderr, "bad arguments\n");
    return 2;
  }
  std::signal(SIGTERM, onSignal);
  std::signal(SIGINT, onSignal);

  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) {
    std::fprintf(stderr, "cannot open the display\n");
    return 1;
  }
  const int screen = DefaultScreen(dpy);
  const Window root = RootWindow(dpy, screen);
  XSetWindowAttributes attrs{};
  attrs.override_redirect = True;
  attrs.background_pixel = 0xf0f0f0;
  attrs.event_mask = ExposureMask | StructureNotifyMask;
  const Window win = XCreateWindow(dpy, root, 0, 0, unsigned(width), unsigned(height), 0, CopyFromParent,
                                   InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel | CWEventMask,
                                   &attrs);
  GC gc = XCreateGC(dpy, win, 0, nullptr);
  XMapRaised(dpy, win);
  for (;;) {
    XEvent ev;
    XNextEvent(dpy, &ev);
    if (ev.type == MapNotify) break;
  }

  const unsigned long page = 0xf6f6f2, ink = 0x303030, accent = 0x2060c0;
  // A page twice the screen's height, scrolled through with wrap-around.
  const int pageHeight = height * 2;
  Pixmap pageImage = XCreatePixmap(dpy, win, unsigned(width), unsigned(pageHeight),
                                   unsigned(DefaultDepth(dpy, screen)));
  drawTextPage(dpy, pageImage, gc, width, pageHeight, 7, page, ink, accent);
  XCopyArea(dpy, pageImage, win, gc, 0, 0, unsigned(width), unsigned(height), 0, 0);
  XSync(dpy, False);
  std::printf("ready\n");
  std::fflush(stdout);

  long frames = 0, late = 0;
  const double period = mode == "scroll" ? 1.0 / 30 : 0.1;
  double next = monotonicSeconds() + period;
  int scrollY = 0;
  const int scrollStep = 8;
  int caretX = 40, caretY = 12;
  std::mt19937 rng(11);
  while (!stopRequested) {
    if (mode == "static") {
      sleepUntil(monotonicSeconds() + 0.1);
      continue;
    }
    sleepUntil(next);
    if (stopRequested) break;
    if (mode == "scroll") {
      scrollY = (scrollY + scrollStep) % pageHeight;
      const int first = std::min(height, pageHeight - scrollY);
      XCopyArea(dpy, pageImage, win, gc, 0, scrollY, unsigned(width), unsigned(first), 0, 0);
      if (first < height)
        XCopyArea(dpy, pageImage, win, gc, 0, 0, unsigned(width), unsigned(height - first), 0, first);
    } else {
      // One typed glyph (three strokes in a 9x14 cell) and the caret after it.
      XSetForeground(dpy, gc, page);
      XFillRectangle(dpy, win, gc, caretX, caretY, 2, 14);
      XSetForeground(dpy, gc, ink);
      XRectangle strokes[3] = {{short(caretX), short(caretY + int(rng() % 4)), 2, 10},
                               {short(caretX + 2), short(caretY + 6), 5, 2},
                               {short(caretX + 6), short(caretY + int(rng() % 6)), 2, 8}};
      XFillRectangles(dpy, win, gc, strokes, 3);
      caretX += 10;
      if (caretX > 900) {
        caretX = 40;
        caretY += 20;
        if (caretY + 14 > height / 2) caretY = 12;
        XSetForeground(dpy, gc, page);
        XFillRectangle(dpy, win, gc, 40, caretY, 880, 16);
      }
      XSetForeground(dpy, gc, ink);
      XFillRectangle(dpy, win, gc, caretX, caretY, 2, 14);
    }
    XSync(dpy, False);
    ++frames;
    next += period;
    const double now = monotonicSeconds();
    if (now > next) {
      // Missed slots are skipped, not drawn in a burst.
      while (next < now) {
        next += period;
        ++late;
      }
    }
  }
  std::printf("frames %ld late %ld\n", frames, late);
  std::fflush(stdout);
  XFreePixmap(dpy, pageImage);
  XFreeGC(dpy, gc);
  XDestroyWindow(dpy, win);
  XCloseDisplay(dpy);
  return 0;
}
