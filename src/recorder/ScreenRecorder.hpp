#pragma once
#include <string>

namespace vorlet {

// What a screen recorder offers its manager. start() and stop() block and
// throw on failure; screenshot() reports its failures on standard error.
class ScreenRecorder {
 public:
  virtual ~ScreenRecorder() = default;
  virtual void start() = 0;
  virtual void screenshot(const std::string& name) = 0;
  virtual void stop() = 0;
};

}  // namespace vorlet
