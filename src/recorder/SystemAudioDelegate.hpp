#pragma once
#include <atomic>
#include <memory>
#include <optional>

#include "platform/CaptureSession.hpp"
#include "platform/CaptureStream.hpp"
#include "platform/MovieWriter.hpp"
#include "base/ThreadSafety.hpp"
#include "recorder/PreSessionBuffers.hpp"
#include "recorder/RecordingSessionState.hpp"
#include "recorder/SkipTally.hpp"

namespace vorlet {

// Appends the system audio to its track once the screen delegate has
// started the writer's timeline, by the rule every audio track starts by
// (AudioTrackStart); nothing before the timeline's start is written.
class SystemAudioDelegate : public StreamOutput, public SampleBufferDelegate {
 public:
  SystemAudioDelegate(std::shared_ptr<MovieWriterInput> writerInput,
                      std::shared_ptr<RecordingSessionState> sessionState);

  void start();
  // Also says on standard error what the track skipped, if anything.
  void stop();
  // The latest end time (presentation time plus duration) appended.
  std::optional<MediaTime> endPts() const EXCLUDES(endMutex_);
  void streamDidOutputSampleBuffer(const SampleBuffer& sampleBuffer, StreamOutputType type) override;
  // The system audio's capture session.
  void captureOutput(const SampleBuffer& sampleBuffer) override;

 private:
  void append(const SampleBuffer& sampleBuffer) EXCLUDES(endMutex_);

  const std::shared_ptr<MovieWriterInput> writerInput_;
  const std::shared_ptr<RecordingSessionState> sessionState_;
  // Written by the manager's task, read on the system-audio queue.
  std::atomic<bool> skipSamples_{true};
  std::atomic<bool> stopped_{false};
  SkipTally tally_;
  AudioTrackStart trackStart_;  // only touched on the system-audio queue
  mutable Mutex endMutex_;
  std::optional<MediaTime> endPts_ GUARDED_BY(endMutex_);
};

}  // namespace vorlet
