#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/CaptureDevices.hpp"
#include "platform/CaptureSession.hpp"
#include "platform/MediaTime.hpp"
#include "platform/MovieWriter.hpp"
#include "recorder/RecordingDataDelegate.hpp"
#include "recorder/RecordingSessionState.hpp"

namespace vorlet {

// Plugs one camera into a capture session (at 640x480) and feeds it into a
// 480x480 H.264 track of a movie writer, cropped to the square. The camera's
// first frame let through starts the writer's timeline.
class CameraRecorder {
 public:
  CameraRecorder(std::shared_ptr<CaptureDevices> captureDevices, std::string camera,
                 std::shared_ptr<CaptureSession> captureSession, std::shared_ptr<MovieWriter> assetWriter,
                 std::shared_ptr<RecordingSessionState> sessionState);

  std::shared_ptr<MovieWriterInput> videoWriterInput() const { return videoWriterInput_; }
  std::shared_ptr<RecordingDataDelegate> videoDelegate() const { return videoDelegate_; }

  // The camera delegate's session-started callback (plugVideo() first).
  std::function<void()> onSessionStarted() const;
  void setOnSessionStarted(std::function<void()> callback);
  std::optional<MediaTime> startPts() const;
  std::optional<MediaTime> endPts() const;

  // Call between beginConfiguration() and commitConfiguration(), before the
  // writer starts writing. Throws "Camera not found: <id>" or the device
  // input's error; nothing is added to the session then.
  void plugVideo();
  void start();
  void stop();

 private:
  void plugVideoInput();
  void plugVideoOutput();

  const std::shared_ptr<CaptureDevices> captureDevices_;
  const std::string camera_;
  const std::shared_ptr<CaptureSession> captureSession_;
  const std::shared_ptr<MovieWriter> assetWriter_;
  const std::shared_ptr<RecordingSessionState> sessionState_;
  std::shared_ptr<MovieWriterInput> videoWriterInput_;
  std::shared_ptr<RecordingDataDelegate> videoDelegate_;
};

}  // namespace vorlet
