/*
 * Copies screen-cast pixels into a reusable BGRX picture and maps display rectangles onto frame
 * pixels. assign clips the requested region to the source and turns its byte order into BGRX, row
 * by row or through libyuv. assignFramed cuts a window out of an existing picture and fills the
 * part outside it with zero bytes. scaledArea and areaInFrame scale a display rectangle by the
 * frame-to-display ratios, and areaInFrame also clips the result to the frame.
 */
#include "platform/linux/wayland/BgrxPicture.hpp"

#include <libyuv/convert_argb.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace vorlet {

bool BgrxPicture::assign(const uint8_t* data, int sourceStride, int sourceWidth, int sourceHeight,
                         SourcePixelOrder order, std::optional<PixelRect> region) {
  PixelRect r = region.value_or(PixelRect{0, 0, sourceWidth, sourceHeight});
  // Clipping example: region {-10, 5, 50, 20} on a 40x30 source gives x0 0, x1 40, y0 5, y1 25, so
  // a 40x20 picture; a negative width or height counts as zero.
  const int x0 = std::clamp(r.x, 0, sourceWidth), y0 = std::clamp(r.y, 0, sourceHeight);
  const int x1 = std::clamp(r.x + std::max(0, r.width), 0, sourceWidth);
  const int y1 = std::clamp(r.y + std::max(0, r.height), 0, sourceHeight);
  // The stride test rejects sources whose rows are shorter than the declared width; width and
  // height keep their old values on this false return.
  if (!data || x1 <= x0 || y1 <= y0 || sourceStride < sourceWidth * 4) return false;
  width = x1 - x0;
  height = y1 - y0;
  // resize keeps the vector's capacity, so a stream of same-sized frames reuses one allocation.
  pixels.resize(static_cast<size_t>(width) * height * 4);
  const uint8_t* from = data + static_cast<size_t>(y0) * sourceStride + static_cast<size_t>(x0) * 4;
  uint8_t* to = pixels.data();
  // libyuv names formats by their 32-bit word: its "ARGB" is BGRX in memory.
  switch (order) {
    case SourcePixelOrder::BGRX:
      for (int row = 0; row < height; ++row) {
        std::memcpy(to + static_cast<size_t>(row) * stride(), from + static_cast<size_t>(row) * sourceStride,
                    static_cast<size_t>(width) * 4);
      }
      return true;
    case SourcePixelOrder::RGBX:
      return libyuv::ABGRToARGB(from, sourceStride, to, stride(), width, height) == 0;
    case SourcePixelOrder::XRGB:
      return libyuv::BGRAToARGB(from, sourceStride, to, stride(), width, height) == 0;
    case SourcePixelOrder::XBGR:
      return libyuv::RGBAToARGB(from, sourceStride, to, stride(), width, height) == 0;
  }
  return false;
}

bool BgrxPicture::assignFramed(const BgrxPicture& source, PixelRect area) {
  if (area.width <= 0 || area.height <= 0 || area.width > 16384 || area.height > 16384) return false;
  width = area.width;
  height = area.height;
  // Every byte is zeroed first, so pixels the source does not cover stay black; the 16384 cap
  // matches the largest size negotiated with PipeWire.
  pixels.assign(static_cast<size_t>(width) * height * 4, 0);
  // The copied span is the area's overlap with the source; an area wholly outside leaves x0 >= x1
  // or y1 <= y0, and nothing is copied.
  const int x0 = std::max(area.x, 0), x1 = std::min(area.x + area.width, source.width);
  const int y0 = std::max(area.y, 0), y1 = std::min(area.y + area.height, source.height);
  for (int y = y0; y < y1 && x0 < x1; ++y) {
    std::memcpy(pixels.data() + (static_cast<size_t>(y - area.y) * width + (x0 - area.x)) * 4,
                source.pixels.data() + (static_cast<size_t>(y) * source.width + x0) * 4, static_cast<size_t>(x1 - x0) * 4);
  }
  return true;
}

PixelRect scaledArea(const Rect& area, double displayWidth, double displayHeight, int frameWidth, int frameHeight) {
  if (displayWidth <= 0 || displayHeight <= 0 || frameWidth <= 0 || frameHeight <= 0) return {};
  const double sx = frameWidth / displayWidth, sy = frameHeight / displayHeight;
  const auto at = [](double v, double scale) {
    if (!std::isfinite(v)) return 0L;
    // Results are clamped to plus or minus 2^20 so that x1 - x0 still fits an int; NaN or infinite
    // edges become 0.
    return std::clamp(std::lround(v * scale), -1L << 20, 1L << 20);
  };
  const long x0 = at(area.minX(), sx), x1 = at(area.maxX(), sx), y0 = at(area.minY(), sy), y1 = at(area.maxY(), sy);
  return PixelRect{static_cast<int>(x0), static_cast<int>(y0), static_cast<int>(x1 - x0), static_cast<int>(y1 - y0)};
}

PixelRect areaInFrame(const Rect& area, double displayWidth, double displayHeight, int frameWidth, int frameHeight) {
  if (displayWidth <= 0 || displayHeight <= 0 || frameWidth <= 0 || frameHeight <= 0) return {};
  // Example: a 1280x720-point display in a 2560x1440 frame gives scale 2, so an area spanning x
  // 100 to 300 becomes pixels 200 to 600, width 400.
  const double sx = frameWidth / displayWidth, sy = frameHeight / displayHeight;
  const auto at = [](double v, double scale, int limit) {
    if (!std::isfinite(v)) return 0;
    return static_cast<int>(std::clamp(std::lround(v * scale), 0L, static_cast<long>(limit)));
  };
  const int x0 = at(area.minX(), sx, frameWidth), x1 = at(area.maxX(), sx, frameWidth);
  const int y0 = at(area.minY(), sy, frameHeight), y1 = at(area.maxY(), sy, frameHeight);
  // Edges are clamped into the frame before this test, so an area lying fully outside collapses to
  // zero size and yields an empty rect.
  if (x1 <= x0 || y1 <= y0) return {};
  return PixelRect{x0, y0, x1 - x0, y1 - y0};
}

}  // namespace vorlet
