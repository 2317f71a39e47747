#pragma once
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/Geometry.hpp"

namespace vorlet {

// A captured image, RGBA 8-bit, rows top to bottom.
struct Image {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgba;
};

enum WindowImageOption : uint32_t {
  kWindowImageDefault = 0,
  kWindowImageBoundsIgnoreFraming = 1,
  kWindowImageBestResolution = 8,
};

class WindowImages {
 public:
  virtual ~WindowImages() = default;
  // An image of `rect` (global top-left coordinates, points; absent = the
  // window's own bounds) made of the windows that the list option selects
  // relative to `windowID`. Absent when no image can be made.
  virtual std::optional<Image> createImage(std::optional<Rect> rect, uint32_t listOption, int64_t windowID,
                                           uint32_t imageOptions) = 0;
};

class ImageEncoder {
 public:
  virtual ~ImageEncoder() = default;
  // PNG bytes; absent on failure.
  virtual std::optional<std::vector<uint8_t>> png(const Image& image) = 0;
};

}  // namespace vorlet
