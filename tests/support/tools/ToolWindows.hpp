#pragma once
// What the test X clients do alike when they put up their window.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdint>

namespace vorlet_tools {

// Asks the window manager to leave the window where the client put it.
inline void keepPlacedAt(Display* display, Window window, int x, int y) {
  XSizeHints hints{};
  hints.flags = USPosition | PPosition;
  hints.x = x;
  hints.y = y;
  XSetWMNormalHints(display, window, &hints);
}

// Maps the window and returns once the server has mapped it, so that what
// the client prints next names a window that is on screen. The window must
// select StructureNotifyMask; events before its MapNotify are dropped.
inline void mapAndWait(Display* display, Window window) {
  XMapWindow(display, window);
  for (;;) {
    XEvent event;
    XNextEvent(display, &event);
    if (event.type == MapNotify) return;
  }
}

// The window of the sound-and-picture beacons: its upper nine tenths show
// the signal, dark or bright; a strip along the bottom changes at every
// tickStrip, never back to a colour a tick before, so that every capture tick
// sees a new picture and the movie has a frame for each.
class BeaconWindow {
 public:
  static constexpr unsigned long kDark = 0x202020;
  static constexpr unsigned long kBright = 0xE0E0E0;

  // Puts the window up showing `color` and returns once it is on screen.
  BeaconWindow(Display* display, int x, int y, unsigned width, unsigned height, unsigned long color)
      : display_(display),
        window_(XCreateSimpleWindow(display, DefaultRootWindow(display), x, y, width, height, 0, 0, color)),
        width_(width),
        height_(height) {
    keepPlacedAt(display_, window_, x, y);
    XSelectInput(display_, window_, StructureNotifyMask);
    gc_ = XCreateGC(display_, window_, 0, nullptr);
    mapAndWait(display_, window_);
    paint(color);
  }

  Window window() const { return window_; }

  // Returns once the server has painted the signal.
  void paint(unsigned long color) {
    XSetForeground(display_, gc_, color);
    XFillRectangle(display_, window_, gc_, 0, 0, width_, height_ - height_ / 10);
    XSync(display_, False);
  }

  void tickStrip() {
    const unsigned strip = height_ / 10;
    tick_ = (tick_ + 1) & 0xFF;
    XSetForeground(display_, gc_, 0x400000 | (tick_ << 8) | (0xFF - tick_));
    XFillRectangle(display_, window_, gc_, 0, static_cast<int>(height_ - strip), width_, strip);
    XFlush(display_);
  }

 private:
  Display* display_;
  Window window_;
  GC gc_;
  unsigned width_;
  unsigned height_;
  uint32_t tick_ = 0;
};

}  // namespace vorlet_tools
