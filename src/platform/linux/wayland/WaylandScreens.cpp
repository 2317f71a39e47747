/*
 * Converts outputs from the compositor's y-down logical layout into y-up screens anchored at the
 * first output, and keeps the last non-empty read.
 */
#include "platform/linux/wayland/WaylandScreens.hpp"

namespace vorlet {

std::vector<Screen> screensOfOutputs(const std::vector<WaylandOutput>& outputs) {
  std::vector<Screen> result;
  if (outputs.empty()) return result;
  const WaylandOutput& main = outputs.front();
  for (const auto& output : outputs) {
    Screen screen;
    screen.number = output.id;
    // Example: main 1920×1080 at (0,0), another 1920×1080 at (0,1080) below it: y =
    // 0+1080−(1080+1080) = −1080.
    screen.frame = Rect{static_cast<double>(output.x - main.x),
                        static_cast<double>(main.y + main.height - (output.y + output.height)),
                        static_cast<double>(output.width), static_cast<double>(output.height)};
    screen.backingScaleFactor = output.scale;
    result.push_back(screen);
  }
  return result;
}

std::vector<Screen> WaylandScreens::screens() {
  auto outputs = readWaylandOutputs();
  MutexLock lock(mutex_);
  // An empty read leaves the previous list in place.
  if (!outputs.empty()) lastKnown_ = screensOfOutputs(outputs);
  return lastKnown_;
}

std::optional<Screen> WaylandScreens::mainScreen() {
  auto list = screens();
  if (list.empty()) return std::nullopt;
  return list.front();
}

}  // namespace vorlet
