#pragma once
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/CaptureStream.hpp"
#include "platform/Geometry.hpp"
#include "platform/Screens.hpp"

namespace vorlet {

// The lookups that the screen recorder and its manager both make.

// The first screen whose number is `number`. Screens without a number match
// nothing.
std::optional<Screen> screenWithNumber(const std::vector<Screen>& screens, int64_t number);

// The first listed window with this number; numbers outside the window
// server's unsigned 32-bit range match no window.
const ShareableWindow* shareableWindowWithNumber(const ShareableContentSnapshot& content, int64_t number);

// The scale of the first screen whose frame meets the window's frame (both
// as their lists give them), else of the main screen, else 1.0.
double windowScaleFactor(const std::vector<Screen>& screens, const std::optional<Screen>& mainScreen,
                         const Rect& windowFrame);

}  // namespace vorlet
