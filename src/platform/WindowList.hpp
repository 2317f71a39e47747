#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/Geometry.hpp"

namespace vorlet {

// Options of the window list, with the window server's values.
enum WindowListOption : uint32_t {
  kWindowListOptionAll = 0,
  kWindowListOptionOnScreenOnly = 1,
  kWindowListOptionOnScreenAboveWindow = 2,
  kWindowListOptionOnScreenBelowWindow = 4,
  kWindowListOptionIncludingWindow = 8,
  kWindowListExcludeDesktopElements = 16,
};
inline constexpr int64_t kNullWindowID = 0;

// One entry of the window list. Bounds are in window-server coordinates:
// points, origin at the top-left of the main display, y down.
struct WindowInfo {
  int64_t number = 0;
  int64_t layer = 0;
  int64_t ownerPid = 0;
  std::optional<std::string> name;
  std::optional<std::string> ownerName;
  Rect bounds;
  bool isOnScreen = true;
};

class WindowList {
 public:
  virtual ~WindowList() = default;
  // Front to back. Absent when the window server cannot be asked.
  virtual std::optional<std::vector<WindowInfo>> copyWindowInfo(uint32_t options, int64_t relativeToWindow) = 0;
};

// The active-space (virtual desktop) change notification, delivered on the
// main thread.
class Workspace {
 public:
  virtual ~Workspace() = default;
  virtual void observeActiveSpaceChange(std::function<void()> handler) = 0;
};

}  // namespace vorlet
