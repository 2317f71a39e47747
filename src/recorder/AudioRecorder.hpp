#pragma once
#include <memory>
#include <string>

#include "platform/CaptureDevices.hpp"
#include "platform/CaptureSession.hpp"
#include "platform/MovieWriter.hpp"
#include "recorder/RecordingDataDelegate.hpp"
#include "recorder/RecordingSessionState.hpp"

namespace vorlet {

// Plugs one microphone into a capture session and feeds it into an AAC track
// of a movie writer. The track never starts the writer's timeline.
class AudioRecorder {
 public:
  AudioRecorder(std::shared_ptr<CaptureDevices> captureDevices, std::string microphone,
                std::shared_ptr<CaptureSession> captureSession, std::shared_ptr<MovieWriter> assetWriter,
                std::shared_ptr<RecordingSessionState> sessionState);

  std::shared_ptr<MovieWriterInput> audioWriterInput() const { return audioWriterInput_; }
  std::shared_ptr<RecordingDataDelegate> audioDelegate() const { return audioDelegate_; }

  // Call between beginConfiguration() and commitConfiguration(), before the
  // writer starts writing. Throws "Microphone not found: <id>" (also for a
  // device that records no sound of its own) or the device input's error;
  // nothing is added to the session then.
  void plugAudio();
  // Only once the video track has started the timeline, so the audio never
  // begins before the video.
  void start();
  void stop();
  // The latest end time appended to the track.
  std::optional<MediaTime> endPts() const;

 private:
  void plugAudioInput();
  void plugAudioOutput();

  const std::shared_ptr<CaptureDevices> captureDevices_;
  const std::string microphone_;
  const std::shared_ptr<CaptureSession> captureSession_;
  const std::shared_ptr<MovieWriter> assetWriter_;
  const std::shared_ptr<RecordingSessionState> sessionState_;
  std::shared_ptr<MovieWriterInput> audioWriterInput_;
  std::shared_ptr<RecordingDataDelegate> audioDelegate_;
};

// A microphone recorded in a capture session of its own.
struct MicrophoneCapture {
  std::shared_ptr<CaptureSession> session;
  std::shared_ptr<AudioRecorder> recorder;
};

// Plugs the microphone into a new session and starts it running; its track
// waits for start(). Throws as plugAudio() does, leaving nothing running.
MicrophoneCapture startMicrophoneSession(std::shared_ptr<CaptureDevices> captureDevices, std::string microphone,
                                         std::shared_ptr<MovieWriter> assetWriter,
                                         std::shared_ptr<RecordingSessionState> sessionState);

}  // namespace vorlet
