#include "recorder/CameraRecorderManager.hpp"

#include <stdexcept>

namespace vorlet {

CameraRecorderManager::CameraRecorderManager(const Platform& platform, std::string outputPath, std::string camera,
                                             std::optional<std::string> microphone,
                                             std::chrono::milliseconds firstFrameTimeLimit)
    : CameraRecorderManager(platform, std::make_shared<OutputFolder>(std::move(outputPath)), std::move(camera),
                            std::move(microphone), firstFrameTimeLimit) {}

CameraRecorderManager::CameraRecorderManager(const Platform& platform, std::shared_ptr<OutputFolder> folder,
                                             std::string camera, std::optional<std::string> microphone,
                                             std::chrono::milliseconds firstFrameTimeLimit)
    : MovieRecorderManager(platform.movieWriters, std::move(folder), "camera.mov", firstFrameTimeLimit, "camera"),
      captureDevices_(platform.captureDevices),
      camera_(std::move(camera)),
      microphone_(std::move(microphone)) {}

std::optional<MediaTime> CameraRecorderManager::videoStartPts() const {
  return cameraRecorder_ ? cameraRecorder_->startPts() : std::nullopt;
}

std::optional<MediaTime> CameraRecorderManager::videoEndPts() const {
  return cameraRecorder_ ? cameraRecorder_->endPts() : std::nullopt;
}

void CameraRecorderManager::warmup() {
  if (!captureDevices_ || !movie_.canWrite()) throw std::logic_error("Capture devices or movie writers missing");
  captureSession_ = std::make_shared<CaptureSession>();
  movie_.create();
  cameraRecorder_ = std::make_shared<CameraRecorder>(captureDevices_, camera_, captureSession_, movie_.writer(),
                                                     movie_.sessionState());
  if (microphone_) {
    audioRecoder_ = std::make_shared<AudioRecorder>(captureDevices_, *microphone_, captureSession_, movie_.writer(),
                                                    movie_.sessionState());
  }

  // A failed plug leaves the configuration uncommitted, the session idle and
  // the writer not writing (it removes its file when released).
  captureSession_->beginConfiguration();
  cameraRecorder_->plugVideo();
  if (audioRecoder_) audioRecoder_->plugAudio();
  captureSession_->commitConfiguration();
  captureSession_->startRunning();

  try {
    movie_.startWriting();
  } catch (...) {
    captureSession_->stopRunning();
    throw;
  }
  markWarmedUp();
}

void CameraRecorderManager::start() {
  requireWarmedUp();
  movie_.startTimeline(*cameraRecorder_, "camera frame");
  if (audioRecoder_) audioRecoder_->start();
}

void CameraRecorderManager::stop() {
  requireWarmedUp();
  cameraRecorder_->stop();
  const std::optional<MediaTime> end = movie_.endTimeline(cameraRecorder_->endPts(), trackEndsOf(audioRecoder_));
  if (audioRecoder_) audioRecoder_->stop();
  movie_.finishOrDiscard(end, [this] { captureSession_->stopRunning(); });
}

void CameraRecorderManager::cancel() {
  movie_.cancel();
  if (captureSession_) captureSession_->stopRunning();
}

}  // namespace vorlet
