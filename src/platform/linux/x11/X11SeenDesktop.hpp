#pragma once
// Linux-only: the desktop as a compositing manager painted it, kept from frames.
#include <cstdint>
#include <vector>

#include "platform/Geometry.hpp"

namespace vorlet {

// What the screen showed of the desktop where no window was, learned from the
// frames of a capture area. A compositing manager may paint a desktop of its
// own (mutter: a colour with a vignette, or GNOME's wallpaper) that no X
// resource holds; where an excluded window hides it, this stands in: the
// pixels seen there before, else the nearest seen pixels of the row and of
// the column on either side, each weighing by how near it is. Not
// thread-safe.
class X11SeenDesktop {
 public:
  // Compositing managers draw shadows about this far around a window
  // (mutter's reach some 40 pixels below one): the margin to learn outside.
  static constexpr int kShadowMargin = 48;

  // Forgets everything: an area of this size, in pixels.
  void reset(int width, int height);
  int width() const { return width_; }
  int height() const { return height_; }
  // Learns from `pixels` (BGRX rows of the whole area) outside `covered`
  // (area pixels), which each grow by `margin` for the shadows a manager
  // draws around windows.
  void learn(const uint8_t* pixels, int stride, const std::vector<PixelRect>& covered, int margin);
  // Writes the desktop of `rect` (inside the area) into `out`, BGRX rows of
  // the rect's size; `fallback` (BGRX) where neither its row nor its
  // column holds anything seen.
  void fill(const PixelRect& rect, uint8_t* out, int outStride, uint32_t fallback) const;

 private:
  int width_ = 0, height_ = 0;
  std::vector<uint32_t> pixels_;
  std::vector<uint8_t> seen_;
};

}  // namespace vorlet
