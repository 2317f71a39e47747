// TEMPORARY: minimal recording delegate so the recorder tests link before
// the real one is merged. Removed once it is.
#include "recorder/RecordingDataDelegate.hpp"

namespace vorlet {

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
  std::lock_guard<std::mutex> lock(stateMutex_);
  return onSessionStarted_;
}
void RecordingDataDelegate::setOnSessionStarted(std::function<void()> callback) {
  std::lock_guard<std::mutex> lock(stateMutex_);
  onSessionStarted_ = std::move(callback);
}
std::optional<MediaTime> RecordingDataDelegate::startPts() const {
  std::lock_guard<std::mutex> lock(stateMutex_);
  return startPts_;
}
std::optional<MediaTime> RecordingDataDelegate::endPts() const {
  std::lock_guard<std::mutex> lock(stateMutex_);
  return endPts_;
}
void RecordingDataDelegate::start() { skipSamples_ = false; }
void RecordingDataDelegate::stop() { skipSamples_ = true; }
void RecordingDataDelegate::onBuffer(const SampleBuffer& buffer) {
  if (!buffer.isValid() || skipSamples_) return;
  MediaTime pts = buffer.presentationTimeStamp;
  MediaTime end = buffer.duration.value != 0 ? pts + buffer.duration : pts;
  std::function<void()> callback;
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    if (!startPts_) {
      startPts_ = pts;
      if (shouldStartSession_) {
        assetWriter_->startSession(pts);
        sessionState_->markSessionStarted();
        callback = onSessionStarted_;
      }
    }
  }
  if (callback) callback();
  if (sessionState_->sessionStarted() && assetWriter_->status() == MovieWriterStatus::writing &&
      writerInput_->isReadyForMoreMediaData()) {
    writerInput_->append(buffer);
    extendEndPts(end);
  }
}
void RecordingDataDelegate::extendEndPts(const MediaTime& end) {
  std::lock_guard<std::mutex> lock(stateMutex_);
  if (!endPts_ || end > *endPts_) endPts_ = end;
}
void RecordingDataDelegate::captureOutput(const SampleBuffer& buffer) { onBuffer(buffer); }
void RecordingDataDelegate::streamDidOutputSampleBuffer(const SampleBuffer&, StreamOutputType) {}
void RecordingDataDelegate::streamDidStopWithError(const std::string&) {}

}  // namespace vorlet
