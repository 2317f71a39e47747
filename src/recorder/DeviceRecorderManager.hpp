#pragma once
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "platform/CaptureSession.hpp"
#include "recorder/MovieRecorderManager.hpp"
#include "recorder/ProbeDimensionsDelegate.hpp"
#include "records/RecordingMetadata.hpp"

namespace vorlet {

// Records video.mov from an external capture device at the device's own
// picture size, with the microphone (in a capture session of its own) when
// one is named. warmup() learns the size from the device's first frame and
// then hands the same video output over to the recording delegate.
//
// Life: warmup() -> start() -> stop(), or warmup() -> cancel(). The
// operations block and are called one after the other from one task.
class DeviceRecorderManager : public MovieRecorderManager {
 public:
  // The movie is created in `folder`.
  DeviceRecorderManager(const Platform& platform, std::shared_ptr<OutputFolder> folder, std::string deviceId,
                        std::optional<std::string> microphone,
                        std::chrono::milliseconds firstFrameTimeLimit = kFirstFrameTimeLimit);
  // The same in the folder at `outputPath`, opened when the movie is created.
  DeviceRecorderManager(const Platform& platform, std::string outputPath, std::string deviceId,
                        std::optional<std::string> microphone,
                        std::chrono::milliseconds firstFrameTimeLimit = kFirstFrameTimeLimit);

  std::shared_ptr<CaptureSession> captureSession() const { return captureSession_; }
  std::shared_ptr<MovieWriterInput> writerInput() const { return movie_.videoInput(); }
  std::shared_ptr<ProbeDimensionsDelegate> probeDimensionsDelegate() const { return probeDimensionsDelegate_; }
  std::shared_ptr<RecordingDataDelegate> recordingDelegate() const { return movie_.videoDelegate(); }
  std::shared_ptr<CaptureSession> audioCaptureSession() const { return audioCaptureSession_; }
  std::shared_ptr<AudioRecorder> audioRecorder() const { return audioRecorder_; }

  std::optional<RecordArea> recordArea() const { return recordArea_; }
  void setRecordArea(std::optional<RecordArea> area) { recordArea_ = area; }

  // Returns once the device has delivered a frame with its size. Throws
  // "Device not found: <id>", the device's error, or "Timed out waiting for
  // the first device frame".
  void warmup();
  // Returns once the first device frame has started the movie and the
  // microphone is let through. A second call returns at once.
  void start();
  // Completes video.mov at the end of the last device frame and stops both
  // sessions. With no frame written, cancels the movie and throws "No frames
  // were recorded".
  void stop();
  // Abandons video.mov and stops both sessions.
  void cancel();

 private:
  void stopSessions();

  const std::shared_ptr<CaptureDevices> captureDevices_;
  const std::string deviceId_;
  const std::optional<std::string> microphone_;
  std::shared_ptr<CaptureSession> captureSession_;
  std::shared_ptr<ProbeDimensionsDelegate> probeDimensionsDelegate_;
  std::shared_ptr<CaptureSession> audioCaptureSession_;
  std::shared_ptr<AudioRecorder> audioRecorder_;
  std::optional<RecordArea> recordArea_;
};

}  // namespace vorlet
