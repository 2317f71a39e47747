#pragma once
// Linux-only helpers shared by the capture services.
#include <X11/Xlib.h>

#include <optional>
#include <string>
#include <vector>

namespace vorlet {

// A child of the root (a window manager's frame, or the client itself when
// nothing reparents it) with the client window inside it.
struct X11TopLevel {
  Window frame = None;
  Window client = None;
  int x = 0;  // outer frame, root pixels (border included)
  int y = 0;
  int width = 0;
  int height = 0;
  int borderWidth = 0;
  Visual* visual = nullptr;
  int depth = 0;
  bool viewable = false;
  bool overrideRedirect = false;
};

// InputOutput children of the root, bottom to top (stacking order).
std::vector<X11TopLevel> readTopLevels(Display* display);

// The child of the root that holds `window` (itself when it is one); None
// when the window does not exist.
Window topLevelAncestor(Display* display, Window window);

// _NET_WM_NAME, else WM_NAME.
std::optional<std::string> readWindowTitle(Display* display, Window window);
long readWindowPid(Display* display, Window window);

}  // namespace vorlet
