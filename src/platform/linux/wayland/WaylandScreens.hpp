#pragma once
#include <memory>
#include <vector>

#include "platform/Screens.hpp"
#include "base/ThreadSafety.hpp"
#include "platform/linux/wayland/WaylandOutputs.hpp"

namespace vorlet {

// Screens in the agent's screen coordinates (origin at the bottom left of
// the main display, y up; points) from the compositor's logical layout.
std::vector<Screen> screensOfOutputs(const std::vector<WaylandOutput>& outputs);

// The screen list of a Wayland session: the compositor's outputs, read
// afresh at every call; once the compositor is gone, the list it last gave.
// The pointer's place is not known: Wayland shows it to no other program.
class WaylandScreens : public Screens {
 public:
  std::vector<Screen> screens() override EXCLUDES(mutex_);
  std::optional<Screen> mainScreen() override;
  std::optional<Point> mouseLocation() override { return std::nullopt; }

 private:
  Mutex mutex_;
  std::vector<Screen> lastKnown_ GUARDED_BY(mutex_);
};

}  // namespace vorlet
