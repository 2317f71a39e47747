#include "recorder/DeviceRecorderManager.hpp"

#include <stdexcept>

namespace vorlet {

DeviceRecorderManager::DeviceRecorderManager(const Platform& platform, std::string outputPath, std::string deviceId,
                                             std::optional<std::string> microphone,
                                             std::chrono::milliseconds firstFrameTimeLimit)
    : captureDevices_(platform.captureDevices),
      movieWriters_(platform.movieWriters),
      firstFrameTimeLimit_(firstFrameTimeLimit),
      outputPath_(std::move(outputPath)),
      deviceId_(std::move(deviceId)),
      microphone_(std::move(microphone)) {}

std::optional<double> DeviceRecorderManager::startUptime() const {
  return recordingDelegate_ ? secondsOf(recordingDelegate_->startPts()) : std::nullopt;
}

std::optional<double> DeviceRecorderManager::endUptime() const {
  return recordingDelegate_ ? secondsOf(recordingDelegate_->endPts()) : std::nullopt;
}

void DeviceRecorderManager::requireWarmedUp() const {
  if (!warmedUp_) throw std::logic_error("The device recorder is not warmed up");
}

void DeviceRecorderManager::stopSessions() {
  if (captureSession_) captureSession_->stopRunning();
  if (audioCaptureSession_) audioCaptureSession_->stopRunning();
}

void DeviceRecorderManager::warmup() {
  if (!captureDevices_ || !movieWriters_) throw std::logic_error("Capture devices or movie writers missing");
  captureSession_ = std::make_shared<CaptureSession>();
  assetWriter_ = movieWriters_->create(moviePath());
  sessionState_ = std::make_shared<RecordingSessionState>();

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

  std::optional<VideoDimensions> size = dimensions->wait(firstFrameTimeLimit_);
  if (!size) {
    captureSession_->stopRunning();
    throw std::runtime_error("Timed out waiting for the first device frame");
  }
  recordArea_ = RecordArea{0, 0, size->width, size->height};

  VideoOutputSettings settings;
  settings.width = size->width;
  settings.height = size->height;
  settings.profileLevel = "H264BaselineAutoLevel";
  writerInput_ = assetWriter_->addVideoInput(settings);
  writerInput_->setExpectsMediaDataInRealTime(true);
  recordingDelegate_ = std::make_shared<RecordingDataDelegate>("device", writerInput_, assetWriter_, sessionState_,
                                                               /*shouldStartSession=*/true);
  // Only the delegate and queue change: the session keeps running as it is.
  videoOutput->setSampleBufferDelegate(recordingDelegate_,
                                       std::make_shared<SerialQueue>("device-recorder-video-output"));

  // A failure from here on leaves nothing capturing behind.
  try {
    if (microphone_) {
      auto microphone = startMicrophoneSession(captureDevices_, *microphone_, assetWriter_, sessionState_);
      audioCaptureSession_ = std::move(microphone.session);
      audioRecorder_ = std::move(microphone.recorder);
    }
    startWritingOrThrow(*assetWriter_, moviePath());
  } catch (...) {
    stopSessions();
    throw;
  }
  warmedUp_ = true;
}

void DeviceRecorderManager::start() {
  requireWarmedUp();
  startTimelineOnce(*recordingDelegate_, firstFrame_, firstFrameTimeLimit_, "device frame");
  if (audioRecorder_) audioRecorder_->start();
}

void DeviceRecorderManager::stop() {
  requireWarmedUp();
  recordingDelegate_->stop();
  std::optional<MediaTime> endPts = recordingDelegate_->endPts();
  if (endPts) {
    // The sound lags the picture by its source's latency: let it reach the
    // picture's end, past which the writer cuts it.
    assetWriter_->endSession(*endPts);
    if (audioRecorder_) waitForTracksToReach({[recorder = audioRecorder_] { return recorder->endPts(); }}, *endPts);
  }
  if (audioRecorder_) audioRecorder_->stop();

  if (!endPts) {
    // Nothing to end the movie at: leave no empty or broken file behind.
    assetWriter_->cancelWriting();
    stopSessions();
    writerInput_->markAsFinished();
    throw std::runtime_error("No frames were recorded");
  }
  try {
    finishWritingAndWait(*assetWriter_, moviePath());
  } catch (...) {
    stopSessions();
    throw;
  }
  stopSessions();
  writerInput_->markAsFinished();
}

void DeviceRecorderManager::cancel() {
  if (assetWriter_) assetWriter_->cancelWriting();
  stopSessions();
}

}  // namespace vorlet
