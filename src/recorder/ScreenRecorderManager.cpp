#include "recorder/ScreenRecorderManager.hpp"

#include <chrono>
#include <cmath>
#include <stdexcept>

#include "platform/Tasks.hpp"
#include "recorder/AudioRecorder.hpp"
#include "recorder/DomainError.hpp"
#include "recorder/RecorderWaits.hpp"
#include "recorder/ScreenCaptureKitScreenRecorder.hpp"
#include "recorder/ScreenLookup.hpp"
#include "recorder/ScreenRecorder.hpp"
#include "recorder/SystemAudioDelegate.hpp"

namespace vorlet {

ScreenRecorderManager::ScreenRecorderManager(std::shared_ptr<Platform> platform, std::string outputPath,
                                             int64_t displayId, Rect area,
                                             std::vector<int64_t> excludeWindow,
                                             std::optional<std::string> microphone, bool systemAudio,
                                             std::optional<int64_t> targetWindow)
    : platform_(std::move(platform)),
      outputPath_(std::move(outputPath)),
      displayId_(displayId),
      area_(area),
      excludeWindow_(std::move(excludeWindow)),
      microphone_(std::move(microphone)),
      systemAudio_(systemAudio),
      targetWindow_(targetWindow) {}

ScreenRecorderManager::~ScreenRecorderManager() = default;

std::optional<double> ScreenRecorderManager::startUptime() const {
  return recordingDelegate_ ? secondsOf(recordingDelegate_->startPts()) : std::nullopt;
}

std::optional<double> ScreenRecorderManager::endUptime() const {
  if (sessionEnd_) return secondsOf(sessionEnd_);
  return recordingDelegate_ ? secondsOf(recordingDelegate_->endPts()) : std::nullopt;
}

ScreenRecorderManager::VideoSize ScreenRecorderManager::videoSize() {
  if (!platform_->screens) throw std::runtime_error("No display available");
  const std::vector<Screen> screens = platform_->screens->screens();
  if (!targetWindow_) {
    const std::optional<Screen> screen = screenWithNumber(screens, displayId_);
    if (!screen) throw std::runtime_error("Display not found: " + std::to_string(displayId_));
    return {area_.absWidth() * screen->backingScaleFactor, area_.absHeight() * screen->backingScaleFactor};
  }
  if (!platform_->shareableContent) throw std::runtime_error("No display available");
  const ShareableContentSnapshot content = platform_->shareableContent->current();
  const ShareableWindow* window = shareableWindowWithNumber(content, *targetWindow_);
  if (!window) {
    throw DomainError("ScreenRecorderManager", 1, "Target window not found: " + std::to_string(*targetWindow_));
  }
  const double scale = windowScaleFactor(screens, platform_->screens->mainScreen(), window->frame);
  return {window->frame.absWidth() * scale, window->frame.absHeight() * scale};
}

void ScreenRecorderManager::warmup() {
  if (!platform_->movieWriters) throw std::runtime_error("No movie writer available");
  moviePath_ = outputPath_ + "/video.mov";
  assetWriter_ = platform_->movieWriters->create(moviePath_);
  sessionState_ = std::make_shared<RecordingSessionState>();

  VideoSize size = videoSize();
  VideoOutputSettings videoSettings;
  videoSettings.width = size.width;
  videoSettings.height = size.height;
  writerInput_ = assetWriter_->addVideoInput(videoSettings);
  writerInput_->setExpectsMediaDataInRealTime(true);

  recordingDelegate_ =
      std::make_shared<RecordingDataDelegate>("screen", writerInput_, assetWriter_, sessionState_, true);

  if (systemAudio_) {
    AudioOutputSettings audioSettings;
    audioSettings.sampleRate = 48000.0;
    audioSettings.channels = 2;
    audioSettings.bitRate = 192000;
    systemAudioWriterInput_ = assetWriter_->addAudioInput(audioSettings);
    systemAudioWriterInput_->setExpectsMediaDataInRealTime(true);
    systemAudioDelegate_ = std::make_shared<SystemAudioDelegate>(systemAudioWriterInput_, sessionState_);
  }

  screenRecorder_ = std::make_shared<ScreenCaptureKitScreenRecorder>(
      platform_, outputPath_, displayId_, area_, recordingDelegate_, excludeWindow_, targetWindow_,
      systemAudioDelegate_);

  if (microphone_) {
    auto microphone = startMicrophoneSession(platform_->captureDevices, *microphone_, assetWriter_, sessionState_);
    audioCaptureSession_ = std::move(microphone.session);
    audioRecorder_ = std::move(microphone.recorder);
  }

  screenRecorder_->start();

  startWritingOrThrow(*assetWriter_, moviePath_);
}

void ScreenRecorderManager::start() {
  startTimelineOnce(*recordingDelegate_, firstFrame_, kFirstFrameTimeLimit, "screen frame");
  if (audioRecorder_) audioRecorder_->start();
  if (systemAudioDelegate_) systemAudioDelegate_->start();
}

void ScreenRecorderManager::stop() {
  recordingDelegate_->stop();
  std::optional<MediaTime> end = recordingDelegate_->endPts();
  if (end) {
    // The writer cuts the sound at the picture's end; until the sound has
    // reached it, the audio tracks keep taking samples.
    assetWriter_->endSession(*end);
    std::vector<TrackEnd> audioEnds;
    if (audioRecorder_) audioEnds.push_back([recorder = audioRecorder_] { return recorder->endPts(); });
    if (systemAudioDelegate_) audioEnds.push_back([delegate = systemAudioDelegate_] { return delegate->endPts(); });
    waitForTracksToReach(audioEnds, *end);
  }
  if (audioRecorder_) audioRecorder_->stop();
  if (systemAudioDelegate_) {
    systemAudioDelegate_->stop();
    systemAudioWriterInput_->markAsFinished();
  }
  if (!end) {
    // Nothing was appended: leave no broken movie behind.
    assetWriter_->cancelWriting();
    screenRecorder_->stop();
    if (audioCaptureSession_) audioCaptureSession_->stopRunning();
    throw std::runtime_error("No frames were recorded");
  }
  sessionEnd_ = end;
  finishWritingAndWait(*assetWriter_, moviePath_);
  screenRecorder_->stop();
  if (audioCaptureSession_) audioCaptureSession_->stopRunning();
  writerInput_->markAsFinished();
}

void ScreenRecorderManager::cancel() {
  screenRecorder_->stop();
  if (audioCaptureSession_) audioCaptureSession_->stopRunning();
  assetWriter_->cancelWriting();
}

void ScreenRecorderManager::screenshot(const std::string& name) {
  if (screenRecorder_) screenRecorder_->screenshot(name);
}

}  // namespace vorlet
