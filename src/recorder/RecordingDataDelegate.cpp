#include "recorder/RecordingDataDelegate.hpp"

#include <utility>

#include "io/StderrLine.hpp"

namespace vorlet {

namespace {

// An unknown or invalid duration (value 0) counts as zero.
MediaTime endTimeOf(const SampleBuffer& buffer) {
  MediaTime duration =
      buffer.duration.isValid() && buffer.duration.value != 0 ? buffer.duration : MediaTime::zero();
  return buffer.presentationTimeStamp + duration;
}

}  // namespace

RecordingDataDelegate::RecordingDataDelegate(std::string name, std::shared_ptr<MovieWriterInput> writerInput,
                                             std::shared_ptr<MovieWriter> assetWriter,
                                             std::shared_ptr<RecordingSessionState> sessionState,
                                             bool shouldStartSession)
    : name_(std::move(name)),
      writerInput_(std::move(writerInput)),
      assetWriter_(std::move(assetWriter)),
      sessionState_(std::move(sessionState)),
      shouldStartSession_(shouldStartSession) {}

std::function<void()> RecordingDataDelegate::onSessionStarted() const {
  MutexLock lock(stateMutex_);
  return onSessionStarted_;
}

void RecordingDataDelegate::setOnSessionStarted(std::function<void()> callback) {
  MutexLock lock(stateMutex_);
  onSessionStarted_ = callback ? std::move(callback) : [] {};
}

std::optional<MediaTime> RecordingDataDelegate::startPts() const {
  MutexLock lock(stateMutex_);
  return startPts_;
}

std::optional<MediaTime> RecordingDataDelegate::endPts() const {
  MutexLock lock(stateMutex_);
  return endPts_;
}

void RecordingDataDelegate::start() { skipSamples_.store(false); }

void RecordingDataDelegate::startAt(const MediaTime& moment) {
  {
    MutexLock lock(stateMutex_);
    startMoment_ = moment;
  }
  start();
}

void RecordingDataDelegate::stop() {
  skipSamples_.store(true);
  // A buffer taken in just before is appended (and its end recorded) before
  // the owner ends the timeline.
  { MutexLock handling(handlingMutex_); }
  tally_.report(name_, writerInput_->leftOutCount());
}

bool RecordingDataDelegate::shownBeforeStart(const SampleBuffer& frame) const {
  MutexLock lock(stateMutex_);
  return !startPts_ && startMoment_ && frame.presentationTimeStamp < *startMoment_;
}

void RecordingDataDelegate::extendEndPts(const MediaTime& end) {
  MutexLock lock(stateMutex_);
  const MediaTime current = endPts_ ? *endPts_ : MediaTime::zero();
  if (end > current) endPts_ = end;
}

void RecordingDataDelegate::onBuffer(const SampleBuffer& sampleBuffer) {
  if (!sampleBuffer.isValid()) return;
  if (skipSamples_.load()) return;

  const MediaTime pts = sampleBuffer.presentationTimeStamp;
  const MediaTime end = endTimeOf(sampleBuffer);

  bool firstSample = false;
  {
    MutexLock lock(stateMutex_);
    if (!startPts_) {
      startPts_ = pts;
      firstSample = true;
    }
  }
  if (firstSample && shouldStartSession_) {
    // The timeline starts before the shared flag is set, so a feeder on
    // another queue that sees the flag can append at once.
    assetWriter_->startSession(pts);
    sessionState_->markSessionStarted(pts);
    // Called outside the lock: the owner's callback may read our times.
    std::function<void()> callback = onSessionStarted();
    if (callback) callback();
  }

  if (!sessionState_->sessionStarted()) return;
  bool taken = false;
  if (assetWriter_->status() == MovieWriterStatus::writing && writerInput_->isReadyForMoreMediaData()) {
    taken = writerInput_->append(sampleBuffer);
    extendEndPts(end);
  }
  tally_.offered(sampleBuffer, taken);
}

void RecordingDataDelegate::captureOutput(const SampleBuffer& sampleBuffer) {
  MutexLock handling(handlingMutex_);
  if (!skipSamples_.load()) tally_.droppedBefore(sampleBuffer);
  if (shouldStartSession_ || !sampleBuffer.audio) {
    onBuffer(sampleBuffer);
    return;
  }
  // A sound track that follows the timeline starts by the rule all sound
  // tracks share.
  if (!sampleBuffer.isValid()) return;
  if (skipSamples_.load()) {
    if (!startPts()) trackStart_.hold(sampleBuffer);
    return;
  }
  for (const SampleBuffer& buffer : trackStart_.admit(sampleBuffer, *sessionState_)) onBuffer(buffer);
}

void RecordingDataDelegate::streamDidOutputSampleBuffer(const SampleBuffer& sampleBuffer, StreamOutputType type) {
  if (type != StreamOutputType::screen) return;
  // A buffer without a status is not a screen frame.
  if (!sampleBuffer.frameStatus) return;
  MutexLock handling(handlingMutex_);
  const bool holding = skipSamples_.load() || shownBeforeStart(sampleBuffer);
  if (!holding) tally_.droppedBefore(sampleBuffer);

  switch (*sampleBuffer.frameStatus) {
    case FrameStatus::complete:
      if (holding) {
        lastBufferWhileSkipping_ = sampleBuffer;
        return;
      }
      onBuffer(sampleBuffer);
      return;
    case FrameStatus::idle:
      break;
    default:
      return;
  }

  // Idle: the screen did not change; the frame carries timing only.
  extendEndPts(endTimeOf(sampleBuffer));
  if (holding) return;
  if (startPts()) {
    // The last frame goes on: nothing lost.
    tally_.offered(sampleBuffer, true);
    return;
  }
  if (!lastBufferWhileSkipping_) return;
  std::optional<SampleBuffer> copy = copySampleBufferWithNewTiming(*lastBufferWhileSkipping_, sampleBuffer);
  if (!copy) return;
  onBuffer(*copy);
}

std::optional<std::string> RecordingDataDelegate::streamError() const {
  MutexLock lock(stateMutex_);
  return streamError_;
}

void RecordingDataDelegate::setOnStreamStopped(std::function<void()> callback) {
  bool stopped = false;
  {
    MutexLock lock(stateMutex_);
    onStreamStopped_ = callback;
    stopped = streamError_.has_value();
  }
  if (stopped && callback) callback();
}

void RecordingDataDelegate::streamDidStopWithError(const std::string& errorDescription) {
  writeStderrLine("Got error from stream: " + errorDescription);
  std::function<void()> callback;
  {
    MutexLock lock(stateMutex_);
    if (streamError_) return;
    streamError_ = errorDescription;
    callback = onStreamStopped_;
  }
  // Outside the lock: the callback may read this delegate.
  if (callback) callback();
}

}  // namespace vorlet
