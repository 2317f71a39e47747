/*
 * Builds and drives video.mov for one screen recording. warmup() creates the movie writer and its
 * tracks, builds the screen recorder on the movie's video delegate, opens the optional
 * system-audio and microphone sessions and starts the stream and the writer. start() lets the
 * system audio through, then starts the timeline at a fresh frame and then the microphone. stop()
 * ends the timeline at the latest track end, keeps that end for videoEndPts(), and hands
 * stopCapture() to the movie's finish; cancel() stops capture and drops the movie. Screenshots
 * pass straight through to the screen recorder once warmup() has built it.
 */
#include "recorder/ScreenRecorderManager.hpp"

#include <chrono>
#include <cmath>
#include <functional>
#include <stdexcept>

#include "platform/MediaTime.hpp"
#include "base/Tasks.hpp"
#include "recorder/AudioRecorder.hpp"
#include "recorder/DomainError.hpp"
#include "recorder/RecorderWaits.hpp"
#include "recorder/RecordingDataDelegate.hpp"
#include "recorder/ScreenCaptureKitScreenRecorder.hpp"
#include "recorder/ScreenLookup.hpp"
#include "recorder/ScreenRecorder.hpp"
#include "recorder/SystemAudioDelegate.hpp"

namespace vorlet {

namespace {

// The screen delegate let through from the moment of the start, with the
// stream asked for a picture of that moment: the movie begins with what the
// screen shows then, not with a frame read during warm-up, also when the
// screen does not change afterwards. A stream that stopped by itself (its
// window closed) ends the wait for the first frame as well.
class FreshStart {
 public:
  FreshStart(RecordingDataDelegate& delegate, ScreenRecorder& recorder) : delegate_(delegate), recorder_(recorder) {}
  // The callback is copied into the first setter and only then moved into the second, so both
  // events get the same callback; moving first would leave the session-started slot empty.
  void setOnSessionStarted(std::function<void()> callback) {
    delegate_.setOnSessionStarted(callback);
    delegate_.setOnStreamStopped(std::move(callback));
  }
  // The start time is set before the frame is asked for, so the frame the stream reads at once is
  // at or after the start and is let through as the movie's first frame.
  void start() {
    delegate_.startAt(MediaTime::fromNanoseconds(monotonicNanoseconds()));
    recorder_.captureFrameNow();
  }

 private:
  RecordingDataDelegate& delegate_;
  ScreenRecorder& recorder_;
};

}  // namespace

// The base class is initialised before the members, so `platform` is still unmoved when its movie
// writers are read there; it is moved into platform_ only afterwards.
ScreenRecorderManager::ScreenRecorderManager(std::shared_ptr<Platform> platform, std::shared_ptr<OutputFolder> folder,
                                             int64_t displayId, Rect area,
                                             std::vector<int64_t> excludeWindow,
                                             std::optional<std::string> microphone, bool systemAudio,
                                             std::optional<int64_t> targetWindow)
    : MovieRecorderManager(platform ? platform->movieWriters : nullptr, folder, "video.mov", kFirstFrameTimeLimit,
                           "screen"),
      platform_(std::move(platform)),
      folder_(std::move(folder)),
      displayId_(displayId),
      area_(area),
      excludeWindow_(std::move(excludeWindow)),
      microphone_(std::move(microphone)),
      systemAudio_(systemAudio),
      targetWindow_(targetWindow) {}

ScreenRecorderManager::~ScreenRecorderManager() = default;

std::optional<MediaTime> ScreenRecorderManager::videoEndPts() const {
  // After stop() this stays fixed at the timeline's end, even while idle frames go on moving the
  // delegate's own end time.
  return sessionEnd_ ? sessionEnd_ : MovieRecorderManager::videoEndPts();
}

ScreenRecorderManager::VideoSize ScreenRecorderManager::videoSize() {
  if (!platform_->screens) throw std::runtime_error("No display available");
  const std::vector<Screen> screens = platform_->screens->screens();
  if (!targetWindow_) {
    const std::optional<Screen> screen = screenWithNumber(screens, displayId_);
    if (!screen) throw std::runtime_error("Display not found: " + std::to_string(displayId_));
    // For example, an 800 by 600 area on a screen with scale 2 gives a 1600 by 1200 video.
    return {area_.absWidth() * screen->backingScaleFactor, area_.absHeight() * screen->backingScaleFactor};
  }
  if (!platform_->shareableContent) throw std::runtime_error("No display available");
  const ShareableContentSnapshot content = platform_->shareableContent->current();
  const ShareableWindow* window = shareableWindowWithNumber(content, *targetWindow_);
  // A missing window is reported as the platform's lack of window recording when the snapshot says
  // windows are unavailable, and only otherwise as a DomainError for an unknown window.
  if (!window && content.windowsUnavailable) {
    throw std::runtime_error("Window recording is not available on " + *content.windowsUnavailable);
  }
  if (!window) {
    throw DomainError("ScreenRecorderManager", 1, "Target window not found: " + std::to_string(*targetWindow_));
  }
  const double scale = windowScaleFactor(screens, platform_->screens->mainScreen(), window->frame);
  return {window->frame.absWidth() * scale, window->frame.absHeight() * scale};
}

void ScreenRecorderManager::warmup() {
  if (!movie_.canWrite()) throw std::runtime_error("No movie writer available");
  // The movie and its video track must exist before the screen recorder is built, because the
  // recorder is given movie_.videoDelegate() to feed.
  movie_.create();
  const std::shared_ptr<MovieWriter>& writer = movie_.writer();

  VideoSize size = videoSize();
  VideoOutputSettings videoSettings;
  videoSettings.width = size.width;
  videoSettings.height = size.height;
  movie_.addVideo("screen", videoSettings);

  if (systemAudio_) {
    AudioOutputSettings audioSettings;
    audioSettings.sampleRate = 48000.0;
    audioSettings.channels = 2;
    audioSettings.bitRate = 192000;
    systemAudioWriterInput_ = writer->addAudioInput(audioSettings);
    systemAudioWriterInput_->setExpectsMediaDataInRealTime(true);
    // The delegate starts with its samples held back, so the audio that arrives before start() is
    // not written yet.
    systemAudioDelegate_ = std::make_shared<SystemAudioDelegate>(systemAudioWriterInput_, movie_.sessionState());
  }

  // The screen stream carries the picture only: the system audio is a sound
  // source like a microphone, in a capture session of its own.
  screenRecorder_ = std::make_shared<ScreenCaptureKitScreenRecorder>(
      platform_, folder_, displayId_, area_, movie_.videoDelegate(), excludeWindow_, targetWindow_, nullptr);

  if (systemAudioDelegate_) startSystemAudio();

  if (microphone_) {
    auto microphone = movie_.startMicrophone(platform_->captureDevices, *microphone_);
    audioCaptureSession_ = std::move(microphone.session);
    audioRecorder_ = std::move(microphone.recorder);
  }

  // The stream runs from here, but its frames reach the movie only after start() sets the
  // delegate's start time.
  screenRecorder_->start();

  movie_.startWriting();
}

void ScreenRecorderManager::startSystemAudio() {
  std::shared_ptr<CaptureDevice> device =
      platform_->captureDevices ? platform_->captureDevices->systemAudioDevice() : nullptr;
  if (!device) throw std::runtime_error("Cannot record the system audio: there is no sound server");
  // Inputs and outputs are added between beginConfiguration() and commitConfiguration(), and the
  // session is kept in the member only after it is running, so a throw leaves
  // systemAudioCaptureSession_ empty.
  auto session = std::make_shared<CaptureSession>();
  session->beginConfiguration();
  session->addInput(CaptureDeviceInput::create(device));
  auto output = std::make_shared<CaptureAudioDataOutput>();
  output->setSampleBufferDelegate(systemAudioDelegate_, std::make_shared<SerialQueue>("desktop-system-audio-output"));
  session->addOutput(output);
  session->commitConfiguration();
  session->startRunning();
  systemAudioCaptureSession_ = std::move(session);
}

void ScreenRecorderManager::start() {
  // The system audio is let through first: what comes before the first frame
  // starts the timeline is held for it, so its track begins with the picture.
  if (systemAudioDelegate_) systemAudioDelegate_->start();
  const std::shared_ptr<RecordingDataDelegate>& video = movie_.videoDelegate();
  FreshStart screen(*video, *screenRecorder_);
  movie_.startTimeline(screen, "screen frame");
  // When no first frame started the timeline, a stream error is rethrown as a runtime_error;
  // without an error, start() carries on and the microphone is started all the same.
  if (!video->startPts()) {
    if (std::optional<std::string> error = video->streamError()) throw std::runtime_error(*error);
  }
  if (audioRecorder_) audioRecorder_->start();
}

void ScreenRecorderManager::stopCapture() {
  screenRecorder_->stop();
  if (audioCaptureSession_) audioCaptureSession_->stopRunning();
  if (systemAudioCaptureSession_) systemAudioCaptureSession_->stopRunning();
}

void ScreenRecorderManager::stop() {
  const std::shared_ptr<RecordingDataDelegate>& video = movie_.videoDelegate();
  // The video delegate is stopped first, so the end read from it is final before the timeline is
  // ended at the latest end among video and audio tracks.
  video->stop();
  const std::optional<MediaTime> end =
      movie_.endTimeline(video->endPts(), trackEndsOf(audioRecorder_, systemAudioDelegate_));
  if (audioRecorder_) audioRecorder_->stop();
  if (systemAudioDelegate_) {
    systemAudioDelegate_->stop();
    systemAudioWriterInput_->markAsFinished();
  }
  // Stored before finishOrDiscard() so that videoEndPts() already reports this end while the movie
  // finishes.
  sessionEnd_ = end;
  movie_.finishOrDiscard(end, [this] { stopCapture(); });
}

void ScreenRecorderManager::cancel() {
  // Capture stops before the movie is cancelled.
  stopCapture();
  movie_.cancel();
}

bool ScreenRecorderManager::screenshot(const std::string& name) {
  // Before warmup() there is no recorder, so every screenshot call reports failure: false, or no
  // image.
  return screenRecorder_ && screenRecorder_->screenshot(name);
}

std::optional<Image> ScreenRecorderManager::screenshotImage() {
  if (!screenRecorder_) return std::nullopt;
  return screenRecorder_->screenshotImage();
}

bool ScreenRecorderManager::writeScreenshot(const std::string& name, const Image& image) {
  return screenRecorder_ && screenRecorder_->writeScreenshot(name, image);
}

}  // namespace vorlet
