#include "recorder/CameraRecorder.hpp"

#include <stdexcept>

#include "base/Tasks.hpp"

namespace vorlet {

CameraRecorder::CameraRecorder(std::shared_ptr<CaptureDevices> captureDevices, std::string camera,
                               std::shared_ptr<CaptureSession> captureSession,
                               std::shared_ptr<MovieWriter> assetWriter,
                               std::shared_ptr<RecordingSessionState> sessionState)
    : captureDevices_(std::move(captureDevices)),
      camera_(std::move(camera)),
      captureSession_(std::move(captureSession)),
      assetWriter_(std::move(assetWriter)),
      sessionState_(std::move(sessionState)) {}

std::function<void()> CameraRecorder::onSessionStarted() const {
  return videoDelegate_ ? videoDelegate_->onSessionStarted() : std::function<void()>([] {});
}

void CameraRecorder::setOnSessionStarted(std::function<void()> callback) {
  if (videoDelegate_) videoDelegate_->setOnSessionStarted(std::move(callback));
}

std::optional<MediaTime> CameraRecorder::startPts() const {
  return videoDelegate_ ? videoDelegate_->startPts() : std::nullopt;
}

std::optional<MediaTime> CameraRecorder::endPts() const {
  return videoDelegate_ ? videoDelegate_->endPts() : std::nullopt;
}

void CameraRecorder::plugVideoInput() {
  std::shared_ptr<CaptureDevice> device = captureDevices_->deviceWithUniqueID(camera_);
  if (!device) throw std::runtime_error("Camera not found: " + camera_);
  std::shared_ptr<CaptureDeviceInput> input = CaptureDeviceInput::create(device);

  captureSession_->setSessionPreset(kSessionPreset640x480);

  VideoOutputSettings settings;
  settings.width = 480;
  settings.height = 480;
  settings.aspectFill = true;
  settings.profileLevel = "H264BaselineAutoLevel";
  videoWriterInput_ = assetWriter_->addVideoInput(settings);
  videoWriterInput_->setExpectsMediaDataInRealTime(true);

  videoDelegate_ = std::make_shared<RecordingDataDelegate>("camera", videoWriterInput_, assetWriter_, sessionState_,
                                                           /*shouldStartSession=*/true);
  captureSession_->addInput(input);
}

void CameraRecorder::plugVideoOutput() {
  auto output = std::make_shared<CaptureVideoDataOutput>();
  auto queue = std::make_shared<SerialQueue>("desktop-screen-recorder-video-output");
  output->setSampleBufferDelegate(videoDelegate_, queue);
  captureSession_->addOutput(output);
}

void CameraRecorder::plugVideo() {
  plugVideoInput();
  plugVideoOutput();
}

void CameraRecorder::start() {
  if (videoDelegate_) videoDelegate_->start();
}

void CameraRecorder::stop() {
  if (!videoDelegate_) return;
  videoDelegate_->stop();
  videoWriterInput_->markAsFinished();
}

}  // namespace vorlet
