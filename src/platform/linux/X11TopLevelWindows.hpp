#pragma once
// Linux-only helpers shared by the capture services.
#include <X11/Xlib.h>
#include <X11/extensions/Xrender.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/Geometry.hpp"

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

// InputOutput children of the root, bottom to top (stacking order). The
// search for each client window costs several round trips per window, so it
// is made only when asked for; otherwise `client` stays None.
std::vector<X11TopLevel> readTopLevels(Display* display, bool withClients);

// Fills `area` (root pixels) of `target` with black, then composes onto it,
// bottom to top, the viewable windows of `tops` from their own contents
// (which the Composite extension keeps while they are redirected). A window
// that vanishes meanwhile is missing from the picture.
void composeTopLevels(Display* display, Picture target, const PixelRect& area, const std::vector<X11TopLevel>& tops);

// The child of the root that holds `window` (itself when it is one); None
// when the window does not exist.
Window topLevelAncestor(Display* display, Window window);

// _NET_WM_NAME, else WM_NAME.
std::optional<std::string> readWindowTitle(Display* display, Window window);
long readWindowPid(Display* display, Window window);

}  // namespace vorlet
