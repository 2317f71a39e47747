/*
 * Measures the visible part of a top-level window from the extents its client and window manager
 * publish, clamped to the frame's outer rectangle. Any missing, unreadable or empty result falls
 * back to the whole outer rectangle.
 */
#include "platform/linux/x11/X11WindowBounds.hpp"

#include <X11/Xatom.h>

#include <algorithm>
#include <array>
#include <optional>

#include "platform/linux/x11/X11Connection.hpp"
#include "platform/linux/x11/X11TopLevelWindows.hpp"

namespace vorlet {

namespace {

// left, right, top, bottom; nullopt when the window does not say (or says nonsense).
std::optional<std::array<long, 4>> readExtents(Display* display, Window window, const char* name) {
  auto property = readProperty(display, window, XInternAtom(display, name, False), XA_CARDINAL);
  if (!property) return std::nullopt;
  const auto values = longsOf(*property);
  if (values.size() < 4) return std::nullopt;
  std::array<long, 4> extents{};
  for (size_t i = 0; i < 4; ++i) {
    // The values are unsigned, so only an extent above 4096 counts as nonsense and voids the whole
    // property.
    if (values[i] > 4096) return std::nullopt;
    extents[i] = static_cast<long>(values[i]);
  }
  return extents;
}

}  // namespace

PixelRect X11WindowBounds::visible(Display* display, Window client, Window frame, const PixelRect& outer) {
  if (client == None) return outer;
  X11ErrorTrap trap(display);
  const auto gtk = readExtents(display, client, "_GTK_FRAME_EXTENTS");
  // An unframed window can have no manager decorations, so _NET_FRAME_EXTENTS is read only when
  // frame and client differ.
  const auto net = frame != client ? readExtents(display, client, "_NET_FRAME_EXTENTS") : std::nullopt;
  // A frame whose manager does not tell its decorations shows as a whole.
  if (frame != client ? !net : !gtk) return outer;
  XWindowAttributes attributes{};
  int x = 0, y = 0;
  Window child = None;
  if (!XGetWindowAttributes(display, client, &attributes) ||
      !XTranslateCoordinates(display, client, attributes.root, 0, 0, &x, &y, &child) || trap.errorCode() != 0) {
    return outer;
  }
  // The rectangle starts at the client's root position. For example, a client at (110, 130) sized
  // 800x600 with net extents 10, 10, 30, 10 gives 100..920 by 100..740 before clamping.
  long x0 = x, y0 = y, x1 = static_cast<long>(x) + attributes.width, y1 = static_cast<long>(y) + attributes.height;
  if (gtk) {
    x0 += (*gtk)[0];
    x1 -= (*gtk)[1];
    y0 += (*gtk)[2];
    y1 -= (*gtk)[3];
  }
  if (net) {
    x0 -= (*net)[0];
    x1 += (*net)[1];
    y0 -= (*net)[2];
    y1 += (*net)[3];
  }
  x0 = std::max<long>(x0, outer.x);
  y0 = std::max<long>(y0, outer.y);
  x1 = std::min<long>(x1, static_cast<long>(outer.x) + outer.width);
  y1 = std::min<long>(y1, static_cast<long>(outer.y) + outer.height);
  // An empty result after clamping means the extents cannot be trusted, so the whole frame is
  // used.
  if (x1 <= x0 || y1 <= y0) return outer;
  return PixelRect{static_cast<int>(x0), static_cast<int>(y0), static_cast<int>(x1 - x0), static_cast<int>(y1 - y0)};
}

}  // namespace vorlet
