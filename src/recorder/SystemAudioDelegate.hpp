#pragma once
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/CaptureStream.hpp"
#include "platform/MovieWriter.hpp"
#include "recorder/PreSessionBuffers.hpp"
#include "recorder/RecordingSessionState.hpp"
#include "recorder/SkipTally.hpp"

namespace vorlet {

// Appends the system audio to its track once the screen delegate has
// started the writer's timeline (with what came just before it); drops
// everything while held back.
class SystemAudioDelegate : public StreamOutput {
 public:
  SystemAudioDelegate(std::shared_ptr<MovieWriterInput> writerInput,
                      std::shared_ptr<RecordingSessionState> sessionState);

  void start();
  // Also says on standard error what the track skipped, if anything.
  void stop();
  // The latest end time (presentation time plus duration) appended.
  std::optional<MediaTime> endPts() const;
  void streamDidOutputSampleBuffer(const SampleBuffer& sampleBuffer, StreamOutputType type) override;

 private:
  void append(const SampleBuffer& sampleBuffer);

  const std::shared_ptr<MovieWriterInput> writerInput_;
  const std::shared_ptr<RecordingSessionState> sessionState_;
  // Written by the manager's task, read on the system-audio queue.
  std::atomic<bool> skipSamples_{true};
  SkipTally tally_;
  PreSessionBuffers early_;  // only touched on the system-audio queue
  mutable std::mutex endMutex_;  // guards endPts_
  std::optional<MediaTime> endPts_;
};

}  // namespace vorlet
