#include "recorder/CameraRecorderManager.hpp"

#include <stdexcept>

namespace vorlet {

CameraRecorderManager::CameraRecorderManager(const Platform& platform, std::string outputPath, std::string camera,
                                             std::optional<std::string> microphone,
                                             std::chrono::milliseconds firstFrameTimeLimit)
    : captureDevices_(platform.captureDevices),
      movieWriters_(platform.movieWriters),
      firstFrameTimeLimit_(firstFrameTimeLimit),
      outputPath_(std::move(outputPath)),
      camera_(std::move(camera)),
      microphone_(std::move(microphone)) {}

std::optional<double> CameraRecorderManager::startUptime() const {
  return cameraRecorder_ ? secondsOf(cameraRecorder_->startPts()) : std::nullopt;
}

std::optional<double> CameraRecorderManager::endUptime() const {
  return cameraRecorder_ ? secondsOf(cameraRecorder_->endPts()) : std::nullopt;
}

void CameraRecorderManager::requireWarmedUp() const {
  if (!warmedUp_) {
    throw std::logic_error("The camera recorder is not warmed up");
  }
}

void CameraRecorderManager::warmup() {
  if (!captureDevices_ || !movieWriters_) throw std::logic_error("Capture devices or movie writers missing");
  captureSession_ = std::make_shared<CaptureSession>();
  assetWriter_ = movieWriters_->create(moviePath());
  sessionState_ = std::make_shared<RecordingSessionState>();
  cameraRecorder_ = std::make_shared<CameraRecorder>(captureDevices_, camera_, captureSession_, assetWriter_,
                                                     sessionState_);
  if (microphone_) {
    audioRecoder_ = std::make_shared<AudioRecorder>(captureDevices_, *microphone_, captureSession_, assetWriter_,
                                                    sessionState_);
  }

  // A failed plug leaves the configuration uncommitted, the session idle and
  // the writer not writing (it removes its file when released).
  captureSession_->beginConfiguration();
  cameraRecorder_->plugVideo();
  if (audioRecoder_) audioRecoder_->plugAudio();
  captureSession_->commitConfiguration();
  captureSession_->startRunning();

  try {
    startWritingOrThrow(*assetWriter_, moviePath());
  } catch (...) {
    captureSession_->stopRunning();
    throw;
  }
  warmedUp_ = true;
}

void CameraRecorderManager::start() {
  requireWarmedUp();
  startTimelineOnce(*cameraRecorder_, firstFrame_, firstFrameTimeLimit_, "camera frame");
  if (audioRecoder_) audioRecoder_->start();
}

void CameraRecorderManager::stop() {
  requireWarmedUp();
  cameraRecorder_->stop();
  std::optional<MediaTime> endPts = cameraRecorder_->endPts();
  if (endPts) {
    // The sound lags the picture by its source's latency: let it reach the
    // picture's end, past which the writer cuts it.
    assetWriter_->endSession(*endPts);
    if (audioRecoder_) waitForTracksToReach({[recorder = audioRecoder_] { return recorder->endPts(); }}, *endPts);
  }
  if (audioRecoder_) audioRecoder_->stop();

  if (!endPts) {
    // Nothing to end the movie at: leave no empty or broken file behind.
    assetWriter_->cancelWriting();
    captureSession_->stopRunning();
    throw std::runtime_error("No frames were recorded");
  }
  try {
    finishWritingAndWait(*assetWriter_, moviePath());
  } catch (...) {
    captureSession_->stopRunning();
    throw;
  }
  captureSession_->stopRunning();
}

void CameraRecorderManager::cancel() {
  if (assetWriter_) assetWriter_->cancelWriting();
  if (captureSession_) captureSession_->stopRunning();
}

}  // namespace vorlet
