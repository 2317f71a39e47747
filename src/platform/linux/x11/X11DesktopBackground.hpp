#pragma once
// Linux-only: the desktop behind the windows, for pictures composed from them.
#include <X11/Xlib.h>
#include <X11/extensions/Xrender.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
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
// Under a compositing manager the pixmap counts only if the screen shows it
// (mutter paints a desktop of its own); else the colour read stands.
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
  // `tileMustShow`: a compositing manager draws the screen, and may paint a
  // desktop of its own instead of the root's pixmap (mutter does); the
  // pixmap then counts only if the screen shows it where no window is.
  void paint(Picture target, const PixelRect& area, const std::vector<PixelRect>& covered,
             bool tileMustShow = false);
  // Whether the last paint() used the root's pixmap, else a colour.
  bool paintedTile() const { return paintedTile_; }
  // The colour the last paint() filled with, as a BGRX pixel.
  uint32_t colourPixel() const;

 private:
  void readTile();
  bool sampleColour(const std::vector<PixelRect>& covered);
  // A point of the root that no window covers, nor its shadow.
  std::optional<std::pair<int, int>> uncoveredPoint(const std::vector<PixelRect>& covered) const;
  // Whether the screen shows the tile where no window is; nullopt when it cannot tell.
  std::optional<bool> screenShowsTile(const std::vector<PixelRect>& covered);
  void freeTile();

  Display* const display_;
  const std::function<bool()> serverGone_;
  const Atom properties_[3];
  bool tileStale_ = true;
  Picture tile_ = None;  // repeats over the root from its origin
  Pixmap tilePixmap_ = None;
  unsigned tileWidth_ = 0, tileHeight_ = 0;
  std::optional<bool> tileShown_;
  bool paintedTile_ = false;  // known for the current tile under a compositing manager
  XRenderColor colour_{0, 0, 0, 0xffff};
};

}  // namespace vorlet
