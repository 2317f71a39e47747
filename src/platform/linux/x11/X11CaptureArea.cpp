#include "platform/linux/x11/X11CaptureArea.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>

#include "platform/linux/x11/X11ScreenLayout.hpp"

namespace vorlet {

X11CaptureArea::X11CaptureArea(Display* display, const ContentFilter::Display& target,
                               const StreamConfiguration& config) {
  const X11ScreenLayout layout = X11ScreenLayout::read(display);
  const X11ScreenLayout::Monitor* monitor = nullptr;
  for (const auto& m : layout.monitors()) {
    if (m.number == target.display.displayID) monitor = &m;
  }
  if (!monitor) throw std::runtime_error("Display not found: " + std::to_string(target.display.displayID));
  const double scale = layout.scale();
  // The whole area, in pixels of the display.
  long fx0 = 0, fy0 = 0, fx1 = monitor->width, fy1 = monitor->height;
  if (config.sourceRect) {
    const Rect& r = *config.sourceRect;
    fx0 = std::lround(r.minX() * scale);
    fy0 = std::lround(r.minY() * scale);
    fx1 = std::lround(r.maxX() * scale);
    fy1 = std::lround(r.maxY() * scale);
  }
  // Only the part on the display is read: pixels outside it belong to
  // another display (or to nothing) and are not part of this display's stream.
  const int x0 = static_cast<int>(std::clamp<long>(fx0, 0, monitor->width));
  const int y0 = static_cast<int>(std::clamp<long>(fy0, 0, monitor->height));
  const int x1 = static_cast<int>(std::clamp<long>(fx1, 0, monitor->width));
  const int y1 = static_cast<int>(std::clamp<long>(fy1, 0, monitor->height));
  if (x1 <= x0 || y1 <= y0) throw std::runtime_error("The capture area lies outside the display");
  onDisplay_ = PixelRect{monitor->x + x0, monitor->y + y0, x1 - x0, y1 - y0};
  if (x0 != fx0 || y0 != fy0 || x1 != fx1 || y1 != fy1) {
    // The frame keeps the area's size, so nothing is stretched; the part
    // off the display stays black.
    if (fx1 - fx0 > 16384 || fy1 - fy0 > 16384) throw std::runtime_error("The capture area is too large");
    frameWidth_ = static_cast<int>(fx1 - fx0);
    frameHeight_ = static_cast<int>(fy1 - fy0);
    insideX_ = static_cast<int>(x0 - fx0);
    insideY_ = static_cast<int>(y0 - fy0);
    framed_.assign(static_cast<size_t>(frameWidth_) * frameHeight_ * 4, 0);
  }
}

bool X11CaptureArea::touchedBy(const XDamageNotifyEvent& damage, Window root) const {
  const int x = damage.drawable == root ? damage.area.x : damage.geometry.x + damage.area.x;
  const int y = damage.drawable == root ? damage.area.y : damage.geometry.y + damage.area.y;
  const PixelRect& a = onDisplay_;
  return x < a.x + a.width && a.x < x + damage.area.width && y < a.y + a.height && a.y < y + damage.area.height;
}

GrabbedPixels X11CaptureArea::frame(const X11ShmImage& image) {
  const GrabbedPixels inside{image.pixels(), image.stride(), image.width(), image.height()};
  if (framed_.empty()) return inside;
  // Only the inside is ever written, so the rest keeps the black it started with.
  const int stride = frameWidth_ * 4;
  const int rows = std::min(inside.height, frameHeight_ - insideY_);
  const size_t rowBytes = static_cast<size_t>(std::min(inside.width, frameWidth_ - insideX_)) * 4;
  for (int row = 0; row < rows; ++row) {
    std::memcpy(framed_.data() + static_cast<size_t>(insideY_ + row) * stride + static_cast<size_t>(insideX_) * 4,
                inside.data + static_cast<size_t>(row) * inside.stride, rowBytes);
  }
  return GrabbedPixels{framed_.data(), stride, frameWidth_, frameHeight_};
}

}  // namespace vorlet
