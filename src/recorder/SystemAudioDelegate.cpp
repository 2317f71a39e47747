#include "recorder/SystemAudioDelegate.hpp"

namespace vorlet {

SystemAudioDelegate::SystemAudioDelegate(std::shared_ptr<MovieWriterInput> writerInput,
                                         std::shared_ptr<RecordingSessionState> sessionState)
    : writerInput_(std::move(writerInput)), sessionState_(std::move(sessionState)) {}

void SystemAudioDelegate::start() { skipSamples_ = false; }

void SystemAudioDelegate::stop() {
  skipSamples_ = true;
  tally_.report("system audio", writerInput_->leftOutCount());
}

void SystemAudioDelegate::streamDidOutputSampleBuffer(const SampleBuffer& sampleBuffer, StreamOutputType type) {
  if (type != StreamOutputType::audio) return;
  if (skipSamples_) return;
  if (!sampleBuffer.isValid()) return;
  if (!sessionState_->sessionStarted()) return;
  tally_.droppedBefore(sampleBuffer);
  tally_.offered(sampleBuffer, writerInput_->isReadyForMoreMediaData() && writerInput_->append(sampleBuffer));
}

}  // namespace vorlet
