#include "recorder/DeviceRecorderManager.hpp"

#include <stdexcept>

namespace vorlet {

DeviceRecorderManager::DeviceRecorderManager(const Platform& platform, std::string outputPath, std::string deviceId,
                                             std::optional<std::string> microphone,
                                             std::chrono::milliseconds firstFrameTimeLimit)
    : DeviceRecorderManager(platform, std::make_shared<OutputFolder>(std::move(outputPath)), std::move(deviceId),
                            std::move(microphone), firstFrameTimeLimit) {}

DeviceRecorderManager::DeviceRecorderManager(const Platform& platform, std::shared_ptr<OutputFolder> folder,
                                             std::string deviceId, std::optional<std::string> microphone,
                                             std::chrono::milliseconds firstFrameTimeLimit)
    : MovieRecorderManager(platform.movieWriters, std::move(folder), "video.mov", firstFrameTimeLimit, "device"),
      captureDevices_(platform.captureDevices),
      deviceId_(std::move(deviceId)),
      microphone_(std::move(microphone)) {}

void DeviceRecorderManager::stopSessions() {
  if (captureSession_) captureSession_->stopRunning();
  if (audioCaptureSession_) audioCaptureSession_->stopRunning();
}

void DeviceRecorderManager::warmup() {
  if (!captureDevices_ || !movie_.canWrite()) throw std::logic_error("Capture devices or movie writers missing");
  captureSession_ = std::make_shared<CaptureSession>();
  movie_.create();

  std::shared_ptr<CaptureDevice> device = captureDevices_->deviceWithUniqueID(deviceId_);
  if (!device) throw std::runtime_error("Device not found: " + deviceId_);
  std::shared_ptr<CaptureDeviceInput> input = CaptureDeviceInput::create(device);

  // The probe reports into a continuation that is in place before capture
  // starts, so the one report cannot be missed.
  auto dimensions = std::make_shared<OneShot<VideoDimensions>>();
  probeDimensionsDelegate_ = std::make_shared<ProbeDimensionsDelegate>();
  probeDimensionsDelegate_->setOnDimensions([dimensions](VideoDimensions size) { dimensions->resume(size); });

  auto videoOutput = std::make_shared<CaptureVideoDataOutput>();
  captureSession_->beginConfiguration();
  captureSession_->addInput(input);
  videoOutput->setSampleBufferDelegate(probeDimensionsDelegate_,
                                       std::make_shared<SerialQueue>("device-recorder-probe-dimensions"));
  captureSession_->addOutput(videoOutput);
  captureSession_->commitConfiguration();
  captureSession_->startRunning();

  std::optional<VideoDimensions> size = dimensions->wait(movie_.firstFrameTimeLimit());
  if (!size) {
    captureSession_->stopRunning();
    throw std::runtime_error("Timed out waiting for the first device frame");
  }
  recordArea_ = RecordArea{0, 0, size->width, size->height};

  VideoOutputSettings settings;
  settings.width = size->width;
  settings.height = size->height;
  settings.profileLevel = "H264BaselineAutoLevel";
  movie_.addVideo("device", settings);
  // Only the delegate and queue change: the session keeps running as it is.
  videoOutput->setSampleBufferDelegate(movie_.videoDelegate(),
                                       std::make_shared<SerialQueue>("device-recorder-video-output"));

  // A failure from here on leaves nothing capturing behind.
  try {
    if (microphone_) {
      auto microphone = movie_.startMicrophone(captureDevices_, *microphone_);
      audioCaptureSession_ = std::move(microphone.session);
      audioRecorder_ = std::move(microphone.recorder);
    }
    movie_.startWriting();
  } catch (...) {
    stopSessions();
    throw;
  }
  markWarmedUp();
}

void DeviceRecorderManager::start() {
  requireWarmedUp();
  movie_.startTimeline(*movie_.videoDelegate(), "device frame");
  if (audioRecorder_) audioRecorder_->start();
}

void DeviceRecorderManager::stop() {
  requireWarmedUp();
  const std::shared_ptr<RecordingDataDelegate>& video = movie_.videoDelegate();
  video->stop();
  const std::optional<MediaTime> end = movie_.endTimeline(video->endPts(), trackEndsOf(audioRecorder_));
  if (audioRecorder_) audioRecorder_->stop();
  movie_.finishOrDiscard(end, [this] { stopSessions(); });
}

void DeviceRecorderManager::cancel() {
  movie_.cancel();
  stopSessions();
}

}  // namespace vorlet
