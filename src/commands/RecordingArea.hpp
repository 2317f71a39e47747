#pragma once
#include "platform/Geometry.hpp"

namespace vorlet {

// The largest magnitude of an area's origin, width or height, in points: far
// beyond any desktop, and small enough that every size and position computed
// from it (times a scale factor, plus a display's origin) stays exact and in
// range.
inline constexpr double kAreaLimit = 1 << 20;

// Throws std::invalid_argument "Invalid area: <field> <value> is out of
// range (...)" for the first field of a display recording's area whose
// magnitude exceeds kAreaLimit, before anything is opened.
void checkRecordingArea(const Rect& area);

}  // namespace vorlet
