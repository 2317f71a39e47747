#pragma once
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace vorlet {

struct Point {
  double x = 0;
  double y = 0;
};

// A rectangle in points; the meaning of the origin (bottom-left screen
// coordinates or top-left window-server coordinates) is the caller's.
struct Rect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;

  double minX() const { return std::min(x, x + width); }
  double maxX() const { return std::max(x, x + width); }
  double minY() const { return std::min(y, y + height); }
  double maxY() const { return std::max(y, y + height); }
  double absWidth() const { return std::fabs(width); }
  double absHeight() const { return std::fabs(height); }
  bool isEmpty() const { return width == 0 || height == 0; }
};

// A region of an image, in whole pixels from its top-left corner.
struct PixelRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

// A coordinate as a whole number, cut toward zero; non-finite values give 0
// and values beyond the 64-bit range its nearest end, so no conversion is
// undefined.
inline int64_t truncateTowardZero(double value) {
  if (!std::isfinite(value)) return 0;
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  if (value >= kLimit) return std::numeric_limits<int64_t>::max();
  if (value < -kLimit) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(value);
}

// Left and bottom edges inside, right and top edges outside.
inline bool pointInRect(Point p, const Rect& r) {
  return p.x >= r.minX() && p.x < r.maxX() && p.y >= r.minY() && p.y < r.maxY();
}

// True when the two rectangles share an area (touching edges do not count).
inline bool intersectsRect(const Rect& a, const Rect& b) {
  if (a.isEmpty() || b.isEmpty()) return false;
  return a.minX() < b.maxX() && b.minX() < a.maxX() && a.minY() < b.maxY() && b.minY() < a.maxY();
}

}  // namespace vorlet
