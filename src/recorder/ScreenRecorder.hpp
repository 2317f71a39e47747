#pragma once
#include <string>

namespace vorlet {

// What a screen recorder offers its manager. start() and stop() block and
// throw on failure; screenshot() reports its failures on standard error and
// returns whether the image file was written.
// captureFrameNow() has the stream read the content at once, changed or not,
// and deliver it (as an idle frame when it equals the last one delivered).
class ScreenRecorder {
 public:
  virtual ~ScreenRecorder() = default;
  virtual void start() = 0;
  virtual bool screenshot(const std::string& name) = 0;
  virtual void stop() = 0;
  virtual void captureFrameNow() = 0;
};

}  // namespace vorlet
