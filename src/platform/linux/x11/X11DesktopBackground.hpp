#pragma once
// Linux-only: the desktop behind the windows, for pictures composed from them.
#include <X11/Xlib.h>
#include <X11/extensions/Xrender.h>

#include <functional>
#include <vector>

#include "platform/Geometry.hpp"

namespace vorlet {

// Paints what the screen shows where no window is: the root's background
// pixmap as desktop setters publish it (_XROOTPMAP_ID, ESETROOT_PMAP_ID,
// _XSETROOT_ID: what compositing managers paint too), else the desktop's
// colour, read from the screen where no window covers it. That colour is
// the root's background without a compositing manager and the manager's
// own fill with one (picom and xcompmgr paint grey, not the root's colour).
// When every part of the screen is covered the last colour read is kept.
// Not thread-safe: one thread uses it, on one connection.
class X11DesktopBackground {
 public:
  // `serverGone` says when the connection is lost (nothing is freed then).
  X11DesktopBackground(Display* display, std::function<bool()> serverGone);
  ~X11DesktopBackground();
  X11DesktopBackground(const X11DesktopBackground&) = delete;
  X11DesktopBackground& operator=(const X11DesktopBackground&) = delete;

  // A property of the root changed; true when it may name the background
  // (read again at the next paint).
  bool noteRootProperty(Atom atom);
  // Fills `area` (root pixels) of `target`, whose origin is the area's
  // corner. `covered`: the root pixels that windows cover (their rectangles),
  // where the screen does not show the desktop.
  void paint(Picture target, const PixelRect& area, const std::vector<PixelRect>& covered);

 private:
  void readTile();
  bool sampleColour(const std::vector<PixelRect>& covered);
  void freeTile();

  Display* const display_;
  const std::function<bool()> serverGone_;
  const Atom properties_[3];
  bool tileStale_ = true;
  Picture tile_ = None;  // repeats over the root from its origin
  XRenderColor colour_{0, 0, 0, 0xffff};
};

}  // namespace vorlet
