/*
 * Works out which root-window pixels a display capture reads and where they sit in a frame whose
 * size stays fixed. The constructor finds the target monitor in the screen layout, turns the
 * optional source rectangle from points into pixels by the layout's scale, and calls clip().
 * reclip() re-reads the layout and the root size and clips again. clip() intersects the area with
 * the monitor and the screen, records where that part lies inside the frame, and keeps a black
 * staging buffer only when the part is smaller than the frame. frame() copies grabbed pixels into
 * that buffer, or passes them through when it is empty.
 */
#include "platform/linux/x11/X11CaptureArea.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

#include "platform/linux/x11/X11Connection.hpp"
#include "platform/linux/x11/X11ScreenLayout.hpp"

namespace vorlet {

namespace {

// The root window's size now: a mode change resizes it, and a display's
// monitor may still reach past it.
bool rootSize(Display* display, int& width, int& height) {
  // Any X error raised by the query is read back from the trap, and a nonzero code counts as
  // failure just like a zero return.
  X11ErrorTrap trap(display);
  Window root = None;
  int x = 0, y = 0;
  unsigned w = 0, h = 0, border = 0, depth = 0;
  if (!XGetGeometry(display, DefaultRootWindow(display), &root, &x, &y, &w, &h, &border, &depth) ||
      trap.errorCode() != 0) {
    return false;
  }
  width = static_cast<int>(w);
  height = static_cast<int>(h);
  return true;
}

}  // namespace

X11CaptureArea::X11CaptureArea(Display* display, const ContentFilter::Display& target,
                               const StreamConfiguration& config)
    : monitorNumber_(target.display.displayID) {
  const X11ScreenLayout layout = X11ScreenLayout::read(display);
  const X11ScreenLayout::Monitor* monitor = nullptr;
  for (const auto& m : layout.monitors()) {
    // No break: if several monitors share the number, the last one listed wins.
    if (m.number == target.display.displayID) monitor = &m;
  }
  if (!monitor) throw std::runtime_error("Display not found: " + std::to_string(target.display.displayID));
  const double scale = layout.scale();
  monitorX_ = monitor->x;
  monitorY_ = monitor->y;
  monitorWidth_ = monitor->width;
  monitorHeight_ = monitor->height;
  // Without a source rectangle the area is the whole monitor, from (0,0) to its width and height.
  areaX1_ = monitor->width;
  areaY1_ = monitor->height;
  if (config.sourceRect) {
    const Rect& r = *config.sourceRect;
    // Example: at scale 2, a rect from 10.3 to 110.3 points becomes pixels 21 to 221 (lround of
    // 20.6 and 220.6).
    areaX0_ = std::lround(r.minX() * scale);
    areaY0_ = std::lround(r.minY() * scale);
    areaX1_ = std::lround(r.maxX() * scale);
    areaY1_ = std::lround(r.maxY() * scale);
  }
  // The limit is checked on the long values, before they are narrowed to int.
  if (areaX1_ - areaX0_ > 16384 || areaY1_ - areaY0_ > 16384) throw std::runtime_error("The capture area is too large");
  frameWidth_ = static_cast<int>(areaX1_ - areaX0_);
  frameHeight_ = static_cast<int>(areaY1_ - areaY0_);
  // The first clip treats the screen as unbounded, so only the monitor's bounds apply; the real
  // root size is first used by reclip().
  clip(std::numeric_limits<int>::max(), std::numeric_limits<int>::max());
  if (onDisplay_.width <= 0 || onDisplay_.height <= 0) {
    throw std::runtime_error("The capture area lies outside the display");
  }
}

void X11CaptureArea::clip(int screenWidth, int screenHeight) {
  // Everything is computed in long, so monitor offsets plus area coordinates cannot overflow int.
  const long monitorWidth = monitorWidth_, monitorHeight = monitorHeight_;
  // Only the part on the display and on the screen is read: pixels outside
  // belong to another display (or to nothing).
  const long x0 = std::max<long>(std::clamp<long>(areaX0_, 0, monitorWidth), -monitorX_);
  // The max with -monitorY_ (and -monitorX_ above) keeps the root coordinate at or above zero when
  // the monitor's recorded place starts before the root's origin.
  const long y0 = std::max<long>(std::clamp<long>(areaY0_, 0, monitorHeight), -monitorY_);
  // Example: monitor at x 1920, width 1920, area 0..1920, screen 2560 wide: x1 = min(1920, 2560 -
  // 1920) = 640, so only 640 columns are read.
  const long x1 = std::min<long>(std::clamp<long>(areaX1_, 0, monitorWidth), static_cast<long>(screenWidth) - monitorX_);
  const long y1 =
      std::min<long>(std::clamp<long>(areaY1_, 0, monitorHeight), static_cast<long>(screenHeight) - monitorY_);
  // An empty intersection keeps the monitor's corner with zero size; the constructor throws on it,
  // and later it marks an area with nothing on screen.
  if (x1 <= x0 || y1 <= y0) {
    onDisplay_ = PixelRect{monitorX_, monitorY_, 0, 0};
  } else {
    onDisplay_ = PixelRect{static_cast<int>(monitorX_ + x0), static_cast<int>(monitorY_ + y0),
                           static_cast<int>(x1 - x0), static_cast<int>(y1 - y0)};
  }
  // The offset of the read part within the frame: an area starting at x -50 is clamped to 0, so
  // the read pixels land 50 columns in.
  insideX_ = static_cast<int>(std::max<long>(0, x0 - areaX0_));
  insideY_ = static_cast<int>(std::max<long>(0, y0 - areaY0_));
  // When the read part fills the frame, frame() hands the grabbed pixels over without copying.
  const bool whole = onDisplay_.width == frameWidth_ && onDisplay_.height == frameHeight_;
  // Only the inside is ever written, so the rest keeps the black it starts with.
  if (whole) {
    framed_.clear();
  } else {
    // Reassigning zeroes the buffer on every clip, so pixels from an earlier placement do not
    // survive.
    framed_.assign(static_cast<size_t>(frameWidth_) * frameHeight_ * 4, 0);
  }
}

bool X11CaptureArea::reclip(Display* display) {
  const X11ScreenLayout layout = X11ScreenLayout::read(display);
  // A display that went away keeps its last place, as far as the screen still reaches.
  for (const auto& m : layout.monitors()) {
    if (m.number != monitorNumber_) continue;
    monitorX_ = m.x;
    monitorY_ = m.y;
    monitorWidth_ = m.width;
    monitorHeight_ = m.height;
  }
  int screenWidth = 0, screenHeight = 0;
  // Without the root size nothing is clipped again and false reports no change, although the
  // monitor fields may already hold the new layout.
  if (!rootSize(display, screenWidth, screenHeight)) return false;
  const PixelRect before = onDisplay_;
  const int beforeX = insideX_, beforeY = insideY_;
  clip(screenWidth, screenHeight);
  // Both the root rectangle and the offset inside the frame are compared, since either one alone
  // changes where pixels are read or placed.
  return before.x != onDisplay_.x || before.y != onDisplay_.y || before.width != onDisplay_.width ||
         before.height != onDisplay_.height || beforeX != insideX_ || beforeY != insideY_;
}

bool X11CaptureArea::touchedBy(const XDamageNotifyEvent& damage, Window root) const {
  // Damage on the root is already in root coordinates; on any other drawable the area counts from
  // the drawable's geometry corner, so the two are added.
  const int x = damage.drawable == root ? damage.area.x : damage.geometry.x + damage.area.x;
  const int y = damage.drawable == root ? damage.area.y : damage.geometry.y + damage.area.y;
  const PixelRect& a = onDisplay_;
  // A half-open overlap test: rectangles that only share an edge do not touch.
  return x < a.x + a.width && a.x < x + damage.area.width && y < a.y + a.height && a.y < y + damage.area.height;
}

GrabbedPixels X11CaptureArea::frame(const X11ShmImage& image) {
  const GrabbedPixels inside{image.pixels(), image.stride(), image.width(), image.height()};
  // An empty buffer means the read part is the whole frame.
  if (framed_.empty()) return inside;
  const int stride = frameWidth_ * 4;
  // Rows and bytes per row are capped by the space left in the frame, so an image larger than the
  // read part cannot write past the buffer.
  const int rows = std::min(inside.height, frameHeight_ - insideY_);
  const size_t rowBytes = static_cast<size_t>(std::min(inside.width, frameWidth_ - insideX_)) * 4;
  for (int row = 0; row < rows; ++row) {
    std::memcpy(framed_.data() + static_cast<size_t>(insideY_ + row) * stride + static_cast<size_t>(insideX_) * 4,
                inside.data + static_cast<size_t>(row) * inside.stride, rowBytes);
  }
  return GrabbedPixels{framed_.data(), stride, frameWidth_, frameHeight_};
}

GrabbedPixels X11CaptureArea::blank() {
  // After a whole-frame clip no buffer exists yet, so a black one is made here; it lasts until the
  // next clip.
  if (framed_.empty()) framed_.assign(static_cast<size_t>(frameWidth_) * frameHeight_ * 4, 0);
  return GrabbedPixels{framed_.data(), frameWidth_ * 4, frameWidth_, frameHeight_};
}

}  // namespace vorlet
