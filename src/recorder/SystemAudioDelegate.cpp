/*
 * Writes system-audio buffers to their own movie track. Before start() it hands buffers to the
 * track-start helper to hold; after start() the helper admits buffers against the recording
 * session state, and each admitted buffer is appended. It counts every buffer offered and tracks
 * the latest appended end under a mutex for stop(). Once stopped, later buffers are neither held
 * nor written.
 */
#include "recorder/SystemAudioDelegate.hpp"

namespace vorlet {

SystemAudioDelegate::SystemAudioDelegate(std::shared_ptr<MovieWriterInput> writerInput,
                                         std::shared_ptr<RecordingSessionState> sessionState)
    : writerInput_(std::move(writerInput)), sessionState_(std::move(sessionState)) {}

void SystemAudioDelegate::start() { skipSamples_ = false; }

void SystemAudioDelegate::stop() {
  stopped_ = true;
  skipSamples_ = true;
  tally_.report("system audio", writerInput_->leftOutCount());
}

void SystemAudioDelegate::streamDidOutputSampleBuffer(const SampleBuffer& sampleBuffer, StreamOutputType type) {
  // Only audio buffers are passed on; any other output type from a stream is ignored.
  if (type != StreamOutputType::audio) return;
  captureOutput(sampleBuffer);
}

void SystemAudioDelegate::captureOutput(const SampleBuffer& sampleBuffer) {
  if (!sampleBuffer.isValid()) return;
  // skipSamples_ is true both before the first start() and after stop(); stopped_ tells the two
  // cases apart.
  if (skipSamples_) {
    // Before the first start the latest sound is kept for the track's start.
    if (!stopped_) trackStart_.hold(sampleBuffer);
    return;
  }
  // admit() returns the buffers that may be written now, which are appended in the order it gives.
  for (const SampleBuffer& buffer : trackStart_.admit(sampleBuffer, *sessionState_)) append(buffer);
}

void SystemAudioDelegate::append(const SampleBuffer& sampleBuffer) {
  tally_.droppedBefore(sampleBuffer);
  // When the input is not ready, append() is never tried and the buffer counts as skipped.
  const bool appended = writerInput_->isReadyForMoreMediaData() && writerInput_->append(sampleBuffer);
  tally_.offered(sampleBuffer, appended);
  if (!appended) return;
  const MediaTime end = sampleBuffer.presentationTimeStamp + sampleBuffer.duration;
  MutexLock lock(endMutex_);
  // Only a later end replaces the stored one, so endPts_ never moves backwards.
  if (!endPts_ || compare(end, *endPts_) > 0) endPts_ = end;
}

std::optional<MediaTime> SystemAudioDelegate::endPts() const {
  MutexLock lock(endMutex_);
  return endPts_;
}

}  // namespace vorlet
