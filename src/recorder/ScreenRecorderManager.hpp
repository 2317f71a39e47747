#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/CaptureSession.hpp"
#include "platform/Geometry.hpp"
#include "platform/WindowImages.hpp"
#include "recorder/MovieRecorderManager.hpp"

namespace vorlet {

class ScreenRecorder;
class AudioRecorder;
class SystemAudioDelegate;

// Produces video.mov of one screen recording: the movie writer with its
// video, optional system-audio and optional microphone tracks, the capture
// stream, and the delegates that feed the tracks. Serves one recording.
class ScreenRecorderManager : public MovieRecorderManager {
 public:
  // video.mov and the screenshots are created in `folder`.
  ScreenRecorderManager(std::shared_ptr<Platform> platform, std::shared_ptr<OutputFolder> folder, int64_t displayId,
                        Rect area, std::vector<int64_t> excludeWindow, std::optional<std::string> microphone,
                        bool systemAudio, std::optional<int64_t> targetWindow);
  ~ScreenRecorderManager() override;

  void warmup();
  void start();
  void stop();
  void cancel();
  // Whether the image was written (failures are told on standard error).
  bool screenshot(const std::string& name);
  // The two halves of screenshot(): the picture now, the file later.
  std::optional<Image> screenshotImage();
  bool writeScreenshot(const std::string& name, const Image& image);

 private:
  // Once stop() has ended the timeline, its end.
  std::optional<MediaTime> videoEndPts() const override;

  struct VideoSize {
    double width = 0;
    double height = 0;
  };
  VideoSize videoSize();
  void stopCapture();
  // Opens the system audio in a capture session of its own, its samples held back.
  void startSystemAudio();

  const std::shared_ptr<Platform> platform_;
  const std::shared_ptr<OutputFolder> folder_;
  const int64_t displayId_;
  const Rect area_;
  const std::vector<int64_t> excludeWindow_;
  const std::optional<std::string> microphone_;
  const bool systemAudio_;
  const std::optional<int64_t> targetWindow_;

  std::shared_ptr<ScreenRecorder> screenRecorder_;
  std::shared_ptr<CaptureSession> audioCaptureSession_;
  std::shared_ptr<AudioRecorder> audioRecorder_;
  std::shared_ptr<MovieWriterInput> systemAudioWriterInput_;
  std::shared_ptr<SystemAudioDelegate> systemAudioDelegate_;
  std::shared_ptr<CaptureSession> systemAudioCaptureSession_;
  // Where stop() ended the movie's timeline. Idle frames go on moving the
  // delegate's end time until capture stops, after the movie is complete.
  std::optional<MediaTime> sessionEnd_;
};

}  // namespace vorlet
