#pragma once
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/CaptureSession.hpp"
#include "platform/CaptureStream.hpp"
#include "platform/MediaTime.hpp"
#include "platform/MovieWriter.hpp"
#include "platform/SampleBuffer.hpp"
#include "recorder/PreSessionBuffers.hpp"
#include "platform/ThreadSafety.hpp"
#include "recorder/RecordingSessionState.hpp"
#include "recorder/SkipTally.hpp"

namespace vorlet {

// Feeds captured sample buffers into one track of a movie writer: holds
// samples back until start(), starts the writer's timeline at the first
// sample let through (when it owns the timeline), appends what the track can
// take and drops the rest, and records the first presentation time and the
// latest end time. Screen frames are filtered by their capture status.
class RecordingDataDelegate : public SampleBufferDelegate, public StreamOutput, public StreamDelegate {
 public:
  RecordingDataDelegate(std::string name, std::shared_ptr<MovieWriterInput> writerInput,
                        std::shared_ptr<MovieWriter> assetWriter, std::shared_ptr<RecordingSessionState> sessionState,
                        bool shouldStartSession);

  // Installed by the owner before start(); called at most once, on the
  // delivering queue, right after this delegate started the timeline.
  std::function<void()> onSessionStarted() const;
  void setOnSessionStarted(std::function<void()> callback);
  std::optional<MediaTime> startPts() const;
  std::optional<MediaTime> endPts() const;
  // Why the capture stream stopped by itself (its content went away), if it did.
  std::optional<std::string> streamError() const;
  // Called once the stream has stopped with an error; at once when it
  // already has. Lets a wait for the first frame end early.
  void setOnStreamStopped(std::function<void()> callback);

  void start();
  // start() for a screen that was asked for a fresh picture at `moment`:
  // until the timeline has started, screen frames stamped before it are
  // still held back (they show the screen before the start).
  void startAt(const MediaTime& moment);
  // Returns once no buffer is being handled any more, so the times read
  // afterwards include everything appended. Also says on standard error
  // what the track skipped, if anything.
  void stop();
  bool skipSamples() const { return skipSamples_.load(); }

  void onBuffer(const SampleBuffer& sampleBuffer);
  // Camera, microphone and external-device data outputs.
  void captureOutput(const SampleBuffer& sampleBuffer) override;
  // Capture stream outputs.
  void streamDidOutputSampleBuffer(const SampleBuffer& sampleBuffer, StreamOutputType type) override;
  void streamDidStopWithError(const std::string& errorDescription) override;

 private:
  void extendEndPts(const MediaTime& end) EXCLUDES(stateMutex_);
  // A screen frame from before the moment of startAt(), while the timeline
  // has not started.
  bool shownBeforeStart(const SampleBuffer& frame) const EXCLUDES(stateMutex_);

  const std::string name_;
  const std::shared_ptr<MovieWriterInput> writerInput_;
  const std::shared_ptr<MovieWriter> assetWriter_;
  const std::shared_ptr<RecordingSessionState> sessionState_;
  const bool shouldStartSession_;
  std::atomic<bool> skipSamples_{true};
  // Held while a delivered buffer is handled, so stop() can wait it out.
  Mutex handlingMutex_;
  // Only touched on the screen delegate's delivering queue.
  std::optional<SampleBuffer> lastBufferWhileSkipping_;
  // Only touched on a sound track's delivering queue.
  AudioTrackStart trackStart_;
  mutable Mutex stateMutex_;
  std::function<void()> onSessionStarted_ GUARDED_BY(stateMutex_) = [] {};
  std::function<void()> onStreamStopped_ GUARDED_BY(stateMutex_);
  std::optional<std::string> streamError_ GUARDED_BY(stateMutex_);
  std::optional<MediaTime> startMoment_ GUARDED_BY(stateMutex_);
  std::optional<MediaTime> startPts_ GUARDED_BY(stateMutex_);
  std::optional<MediaTime> endPts_ GUARDED_BY(stateMutex_);
  SkipTally tally_;
};

}  // namespace vorlet
