#pragma once
#include <optional>
#include <string>

#include "platform/WindowImages.hpp"

namespace vorlet {

// What a screen recorder offers its manager. start() and stop() block and
// throw on failure; screenshot() reports its failures on standard error and
// returns whether the image file was written. It is screenshotImage() (the
// picture, taken at once) followed by writeScreenshot() (PNG and file), which
// a caller may run apart, so that encoding never delays the next picture.
// captureFrameNow() has the stream read the content at once, changed or not,
// and deliver it (as an idle frame when it equals the last one delivered).
class ScreenRecorder {
 public:
  virtual ~ScreenRecorder() = default;
  virtual void start() = 0;
  bool screenshot(const std::string& name) {
    const std::optional<Image> image = screenshotImage();
    return image && writeScreenshot(name, *image);
  }
  virtual std::optional<Image> screenshotImage() = 0;
  virtual bool writeScreenshot(const std::string& name, const Image& image) = 0;
  virtual void stop() = 0;
  virtual void captureFrameNow() = 0;
};

}  // namespace vorlet
