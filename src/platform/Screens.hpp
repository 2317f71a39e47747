#pragma once
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/Geometry.hpp"

namespace vorlet {

// One display, as the screen list reports it: frame in screen coordinates
// (points, origin at the bottom-left of the main display, y up).
struct Screen {
  std::optional<int64_t> number;  // "NSScreenNumber"; absent when unknown
  Rect frame;
  double backingScaleFactor = 1.0;
};

class Screens {
 public:
  virtual ~Screens() = default;
  // Main display first. Read afresh at every call. Empty without a display.
  virtual std::vector<Screen> screens() = 0;
  virtual std::optional<Screen> mainScreen() = 0;
  // The pointer in screen coordinates; absent without a display.
  virtual std::optional<Point> mouseLocation() = 0;
};

}  // namespace vorlet
