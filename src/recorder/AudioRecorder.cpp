#include "recorder/AudioRecorder.hpp"

#include <stdexcept>

#include "base/Tasks.hpp"

namespace vorlet {

AudioRecorder::AudioRecorder(std::shared_ptr<CaptureDevices> captureDevices, std::string microphone,
                             std::shared_ptr<CaptureSession> captureSession, std::shared_ptr<MovieWriter> assetWriter,
                             std::shared_ptr<RecordingSessionState> sessionState)
    : captureDevices_(std::move(captureDevices)),
      microphone_(std::move(microphone)),
      captureSession_(std::move(captureSession)),
      assetWriter_(std::move(assetWriter)),
      sessionState_(std::move(sessionState)) {}

void AudioRecorder::plugAudioInput() {
  std::shared_ptr<CaptureDevice> device = captureDevices_->deviceWithUniqueID(microphone_);
  // Only a sound source is a microphone: a camera or a capture card's id
  // would open that device in the audio session.
  if (!device || !device->info().carries(CaptureMediaType::audio)) {
    throw std::runtime_error("Microphone not found: " + microphone_);
  }
  std::shared_ptr<CaptureDeviceInput> input = CaptureDeviceInput::create(device);

  AudioOutputSettings settings;
  settings.sampleRate = 48000;
  settings.channels = 2;
  settings.audioQuality = 96;
  audioWriterInput_ = assetWriter_->addAudioInput(settings);
  audioWriterInput_->setExpectsMediaDataInRealTime(true);

  audioDelegate_ = std::make_shared<RecordingDataDelegate>("audio", audioWriterInput_, assetWriter_, sessionState_,
                                                           /*shouldStartSession=*/false);
  captureSession_->addInput(input);
}

void AudioRecorder::plugAudioOutput() {
  auto output = std::make_shared<CaptureAudioDataOutput>();
  auto queue = std::make_shared<SerialQueue>("desktop-screen-recorder-audio-output");
  output->setSampleBufferDelegate(audioDelegate_, queue);
  captureSession_->addOutput(output);
}

void AudioRecorder::plugAudio() {
  plugAudioInput();
  plugAudioOutput();
}

void AudioRecorder::start() {
  if (audioDelegate_) audioDelegate_->start();
}

void AudioRecorder::stop() {
  if (!audioDelegate_) return;
  audioDelegate_->stop();
  audioWriterInput_->markAsFinished();
}

std::optional<MediaTime> AudioRecorder::endPts() const {
  return audioDelegate_ ? audioDelegate_->endPts() : std::nullopt;
}

MicrophoneCapture startMicrophoneSession(std::shared_ptr<CaptureDevices> captureDevices, std::string microphone,
                                         std::shared_ptr<MovieWriter> assetWriter,
                                         std::shared_ptr<RecordingSessionState> sessionState) {
  auto session = std::make_shared<CaptureSession>();
  auto recorder = std::make_shared<AudioRecorder>(std::move(captureDevices), std::move(microphone), session,
                                                  std::move(assetWriter), std::move(sessionState));
  session->beginConfiguration();
  recorder->plugAudio();
  session->commitConfiguration();
  session->startRunning();
  return {std::move(session), std::move(recorder)};
}

}  // namespace vorlet
