#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>

#include "platform/Application.hpp"
#include "platform/Geometry.hpp"
#include "platform/Platform.hpp"

namespace vorlet {

// `select-screen`: prints {"id": N} each time the pointer enters another
// display, until the process is ended or its standard output is gone.
class SelectScreenCommand : public ApplicationDelegate {
 public:
  // `endProcess` ends the process with a code once nobody reads standard
  // output any more (tests record it).
  explicit SelectScreenCommand(Platform& platform,
                               std::function<void(int)> endProcess = &Application::terminate)
      : platform_(platform), endProcess_(std::move(endProcess)) {}

  // Runs the command on the main thread's loop; returns only when no display
  // can be used (exit code 1, after one line on standard error).
  static int run(Platform& platform);

  std::optional<int64_t> selectedScreenId() const { return selectedScreenId_; }

  void applicationDidFinishLaunching() override;
  void mouseMoved(Point point);

 private:
  Platform& platform_;
  const std::function<void(int)> endProcess_;
  std::optional<int64_t> selectedScreenId_;
};

}  // namespace vorlet
