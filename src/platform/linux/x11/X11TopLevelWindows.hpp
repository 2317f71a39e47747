#pragma once
// Linux-only helpers shared by the capture services.
#include <X11/Xlib.h>
#include <X11/extensions/Xrender.h>

#include <cstdint>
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
  // The bounding shape (XShape), relative to the window's inside corner;
  // only when `shaped` (an empty shape shows nothing).
  bool shaped = false;
  std::vector<XRectangle> shape;
  // The part the user sees (X11WindowBounds), root pixels; empty: all of it.
  PixelRect visible;
};

// InputOutput children of the root, bottom to top (stacking order). The
// search for each client window costs several round trips per window, so it
// is made only when asked for; otherwise `client` stays None. So is the
// reading of each window's shape (one or two round trips).
std::vector<X11TopLevel> readTopLevels(Display* display, bool withClients, bool withShapes = false);

// The bounding shape of `window`: nullopt when it is not shaped (or gone),
// else its rectangles relative to the window's inside corner.
std::optional<std::vector<XRectangle>> readBoundingShape(Display* display, Window window);

// Composes onto `target` (whose origin is the corner of `area`, in root
// pixels), bottom to top, the viewable windows of `tops` from their own
// contents (which the Composite extension keeps while they are redirected),
// each clipped to its shape. The desktop behind them is painted first by the
// caller. A window that vanishes meanwhile is missing from the picture.
void composeTopLevels(Display* display, Picture target, const PixelRect& area, const std::vector<X11TopLevel>& tops);

// The child of the root that holds `window` (itself when it is one); None
// when the window does not exist.
Window topLevelAncestor(Display* display, Window window);

// The client window inside a child of the root: the window below (or at) it
// that carries WM_STATE; None when none does (no window manager reparents it,
// or the child is the manager's own).
Window clientWindowOf(Display* display, Window topLevel);

// One window property as Xlib hands it out: format-32 items are longs.
struct X11Property {
  Atom type = None;
  int format = 0;
  std::vector<unsigned char> bytes;
  unsigned long count = 0;
};

// The property (up to 64 Ki items), absent when missing or not of `type`.
std::optional<X11Property> readProperty(Display* display, Window window, Atom name, Atom type = AnyPropertyType);
// The items of a format-32 property; empty for any other format.
std::vector<unsigned long> longsOf(const X11Property& property);

// _NET_WM_NAME, else WM_NAME (Latin-1, UTF-8 or converted by Xlib), as UTF-8.
std::optional<std::string> readWindowTitle(Display* display, Window window);
// _NET_WM_PID, absent when the window does not say.
std::optional<int64_t> readWindowPid(Display* display, Window window);

}  // namespace vorlet
