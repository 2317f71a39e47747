#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/CaptureStream.hpp"
#include "platform/Geometry.hpp"
#include "platform/Platform.hpp"
#include "recorder/ScreenRecorder.hpp"

namespace vorlet {

class OutputFolder;
class RecordingDataDelegate;
class SerialQueue;

// The screen side of a screen recording: a capture stream of a display area
// (without some windows) or of one window, feeding the screen delegate and,
// when asked, the system-audio delegate; and click screenshots of the same
// area or window, taken from the window server.
class ScreenCaptureKitScreenRecorder : public ScreenRecorder {
 public:
  // Builds and configures the stream; nothing is captured yet. Throws
  // DomainError for a display or window that is not listed, and the
  // platform's std::runtime_error otherwise. `systemAudioDelegate` is used
  // only when it is a SystemAudioDelegate. Screenshots go into `folder`.
  ScreenCaptureKitScreenRecorder(std::shared_ptr<Platform> platform, std::shared_ptr<OutputFolder> folder,
                                 int64_t displayId, Rect area, std::shared_ptr<RecordingDataDelegate> recordingDelegate,
                                 std::vector<int64_t> excludeWindow, std::optional<int64_t> targetWindow,
                                 std::shared_ptr<StreamOutput> systemAudioDelegate);
  // The same, with the folder at `outputPath` opened at the first screenshot.
  ScreenCaptureKitScreenRecorder(std::shared_ptr<Platform> platform, std::string outputPath, int64_t displayId,
                                 Rect area, std::shared_ptr<RecordingDataDelegate> recordingDelegate,
                                 std::vector<int64_t> excludeWindow, std::optional<int64_t> targetWindow,
                                 std::shared_ptr<StreamOutput> systemAudioDelegate);

  void start() override;
  std::optional<Image> screenshotImage() override;
  bool writeScreenshot(const std::string& name, const Image& image) override;
  void stop() override;
  void captureFrameNow() override;

  // What construction configured (tests).
  const ContentFilter& filter() const { return *filter_; }
  const StreamConfiguration& streamConfig() const { return *streamConfig_; }

 private:
  std::optional<Screen> findScreen() const;

  const std::shared_ptr<Platform> platform_;
  const std::shared_ptr<OutputFolder> folder_;
  const int64_t displayId_;
  const Rect area_;
  const std::shared_ptr<RecordingDataDelegate> recordingDelegate_;
  const std::vector<int64_t> excludeWindow_;
  const std::optional<int64_t> targetWindow_;
  const std::shared_ptr<StreamOutput> systemAudioDelegate_;
  std::optional<ContentFilter> filter_;
  std::optional<StreamConfiguration> streamConfig_;
  std::shared_ptr<CaptureStream> stream_;
  std::shared_ptr<SerialQueue> screenQueue_;
  std::shared_ptr<SerialQueue> audioQueue_;
};

}  // namespace vorlet
