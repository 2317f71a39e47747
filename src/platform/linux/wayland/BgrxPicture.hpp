#pragma once
// Linux-only: one picture of a screen-cast stream, kept as BGRX.
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/Geometry.hpp"

namespace vorlet {

// The byte orders a compositor may send, named as they lie in memory.
enum class SourcePixelOrder { BGRX, RGBX, XRGB, XBGR };

// A picture in BGRX, 4 bytes a pixel, rows packed. Reused between frames so
// that a steady stream allocates nothing.
struct BgrxPicture {
  std::vector<uint8_t> pixels;
  int width = 0;
  int height = 0;
  // When the compositor showed it (CLOCK_MONOTONIC ns); 0 when unknown.
  int64_t shownAtNs = 0;
  int stride() const { return width * 4; }

  // Copies `region` of a source image (clipped to it) into this picture,
  // turning the source's byte order into BGRX. False when nothing is left.
  bool assign(const uint8_t* data, int stride, int width, int height, SourcePixelOrder order,
              std::optional<PixelRect> region = std::nullopt);

  // Becomes `area` of `source` (its pixels), black where the area reaches
  // past the source's edges. False when the area is empty.
  bool assignFramed(const BgrxPicture& source, PixelRect area);
};

// Where an area of a display (top-left points, as the stream configuration
// gives it) lies in a frame of `frameWidth` x `frameHeight` pixels that shows
// the whole display of `displayWidth` x `displayHeight` points. The frame may
// have any size (a scale factor, a changed mode): the area keeps its place
// in proportion. Clipped to the frame; empty when nothing of it is inside.
PixelRect areaInFrame(const Rect& area, double displayWidth, double displayHeight, int frameWidth, int frameHeight);

// The same area in the frame's pixels, not clipped to the frame.
PixelRect scaledArea(const Rect& area, double displayWidth, double displayHeight, int frameWidth, int frameHeight);

}  // namespace vorlet
