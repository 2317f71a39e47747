#pragma once
// What the test X clients do alike when they put up their window.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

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

}  // namespace vorlet_tools
