/*
 * Linear lookups over screen and window lists that the screen recorder and its manager share, each
 * returning the first match found: a screen by its number, a listed window by its ID, and the
 * backing scale a window is drawn at.
 */
#include "recorder/ScreenLookup.hpp"

namespace vorlet {

namespace {
constexpr int64_t kMaxWindowNumber = 4294967295LL;
}  // namespace

std::optional<Screen> screenWithNumber(const std::vector<Screen>& screens, int64_t number) {
  for (const auto& screen : screens) {
    if (screen.number && *screen.number == number) return screen;
  }
  return std::nullopt;
}

// The pointer points into content.windows, so it is valid only while the snapshot passed in lives;
// negative or too-large numbers return before the loop.
const ShareableWindow* shareableWindowWithNumber(const ShareableContentSnapshot& content, int64_t number) {
  if (number < 0 || number > kMaxWindowNumber) return nullptr;
  for (const auto& window : content.windows) {
    if (window.windowID == number) return &window;
  }
  return nullptr;
}

double windowScaleFactor(const std::vector<Screen>& screens, const std::optional<Screen>& mainScreen,
                         const Rect& windowFrame) {
  for (const auto& screen : screens) {
    if (intersectsRect(screen.frame, windowFrame)) return screen.backingScaleFactor;
  }
  // A window that meets no listed screen, for example one entirely off-screen, falls back to the
  // main screen's scale.
  return mainScreen ? mainScreen->backingScaleFactor : 1.0;
}

}  // namespace vorlet
