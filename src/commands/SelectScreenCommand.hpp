#pragma once
#include <cstdint>
#include <optional>

#include "platform/Application.hpp"
#include "platform/Geometry.hpp"
#include "platform/Platform.hpp"

namespace vorlet {

// `select-screen`: prints {"id": N} each time the pointer enters another
// display, until the process is ended.
class SelectScreenCommand : public ApplicationDelegate {
 public:
  explicit SelectScreenCommand(Platform& platform) : platform_(platform) {}

  // Runs the command on the main thread's loop; returns only when no display
  // can be used (exit code 1, after one line on standard error).
  static int run(Platform& platform);

  std::optional<int64_t> selectedScreenId() const { return selectedScreenId_; }

  void applicationDidFinishLaunching() override;
  void mouseMoved(Point point);

 private:
  Platform& platform_;
  std::optional<int64_t> selectedScreenId_;
};

}  // namespace vorlet
