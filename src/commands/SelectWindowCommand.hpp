#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "platform/Application.hpp"
#include "platform/Geometry.hpp"
#include "platform/Platform.hpp"

namespace vorlet {

// `select-window`: prints the ordinary application window under the pointer
// each time it changes, and null once after leaving all windows, until the
// process is ended or its standard output is gone.
class SelectWindowCommand : public ApplicationDelegate {
 public:
  // `endProcess` ends the process with a code once nobody reads standard
  // output any more (tests record it).
  SelectWindowCommand(Platform& platform, std::optional<int64_t> ignorePid,
                      std::function<void(int)> endProcess = &Application::terminate)
      : platform_(platform), ignorePid_(ignorePid), endProcess_(std::move(endProcess)) {}

  // Runs the command on the main thread's loop; returns only when no display
  // can be used (exit code 1, after one line on standard error).
  static int run(Platform& platform, std::optional<int64_t> ignorePid);

  const std::vector<WindowInfo>& windows() const { return windows_; }
  std::optional<int64_t> selectedWindowId() const { return selectedWindowId_; }

  void refreshWindows();
  void spaceDidChange();
  void applicationDidFinishLaunching() override;
  void mouseMoved(Point point);

 private:
  Platform& platform_;
  const std::optional<int64_t> ignorePid_;
  const std::function<void(int)> endProcess_;
  std::vector<WindowInfo> windows_;
  std::optional<int64_t> selectedWindowId_;
};

}  // namespace vorlet
