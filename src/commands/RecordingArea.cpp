/*
 * Checks a display recording's area before use: x, y, width and height must each be finite and at
 * most kAreaLimit in magnitude, and the first that is not raises std::invalid_argument.
 */
#include "commands/RecordingArea.hpp"

#include <cmath>
#include <stdexcept>
#include <string>

namespace vorlet {

void checkRecordingArea(const Rect& area) {
  const std::pair<const char*, double> fields[] = {
      {"x", area.x}, {"y", area.y}, {"width", area.width}, {"height", area.height}};
  for (const auto& [name, value] : fields) {
    // NaN and infinities fail isfinite, so they are refused even though fabs would not compare
    // them; 1048576 passes, 1048577 throws.
    if (std::isfinite(value) && std::fabs(value) <= kAreaLimit) continue;
    throw std::invalid_argument("Invalid area: " + std::string(name) + " " +
                                std::to_string(truncateTowardZero(value)) + " is out of range (at most " +
                                std::to_string(static_cast<int64_t>(kAreaLimit)) + " points either way)");
  }
}

}  // namespace vorlet
