/*
 * Sets up a capture stream for one display cropped to an area, or for one window, and takes still
 * screenshots of the same region. The constructor checks the platform's capture services and
 * rejects window options the shared content cannot serve. It then builds the filter and
 * configuration and creates the stream with the recording delegate as stream delegate and screen
 * output. An audio output is added only for a SystemAudioDelegate. Screenshots go through the
 * platform's window-image and encoder services instead of the stream.
 */
#include "recorder/ScreenCaptureKitScreenRecorder.hpp"

#include <cmath>
#include <stdexcept>

#include "io/StderrLine.hpp"
#include "io/OutputFolder.hpp"
#include "base/Tasks.hpp"
#include "platform/WindowList.hpp"
#include "recorder/DomainError.hpp"
#include "recorder/RecordingDataDelegate.hpp"
#include "recorder/ScreenLookup.hpp"
#include "recorder/SystemAudioDelegate.hpp"

namespace vorlet {

namespace {

// Domain of the DomainErrors thrown below, all with code 1.
constexpr const char* kDomain = "ScreenRecorder";

// Safe for any value: a window's frame comes from the display server.
int64_t wholePixels(double value) { return truncateTowardZero(value); }

// A platform without a screens service yields an empty list instead of a null dereference.
std::vector<Screen> screenList(const Platform& platform) {
  return platform.screens ? platform.screens->screens() : std::vector<Screen>{};
}

}  // namespace

ScreenCaptureKitScreenRecorder::ScreenCaptureKitScreenRecorder(
    std::shared_ptr<Platform> platform, std::string outputPath, int64_t displayId, Rect area,
    std::shared_ptr<RecordingDataDelegate> recordingDelegate, std::vector<int64_t> excludeWindow,
    std::optional<int64_t> targetWindow, std::shared_ptr<StreamOutput> systemAudioDelegate)
    : ScreenCaptureKitScreenRecorder(std::move(platform), std::make_shared<OutputFolder>(std::move(outputPath)),
                                     displayId, area, std::move(recordingDelegate), std::move(excludeWindow),
                                     targetWindow, std::move(systemAudioDelegate)) {}

ScreenCaptureKitScreenRecorder::ScreenCaptureKitScreenRecorder(
    std::shared_ptr<Platform> platform, std::shared_ptr<OutputFolder> folder, int64_t displayId, Rect area,
    std::shared_ptr<RecordingDataDelegate> recordingDelegate, std::vector<int64_t> excludeWindow,
    std::optional<int64_t> targetWindow, std::shared_ptr<StreamOutput> systemAudioDelegate)
    : platform_(std::move(platform)),
      folder_(std::move(folder)),
      displayId_(displayId),
      area_(area),
      recordingDelegate_(std::move(recordingDelegate)),
      excludeWindow_(std::move(excludeWindow)),
      targetWindow_(targetWindow),
      systemAudioDelegate_(std::move(systemAudioDelegate)) {
  if (!platform_->shareableContent || !platform_->captureStreams) {
    throw std::runtime_error("Screen capture is not available: cannot open the X display");
  }
  const ShareableContentSnapshot content = platform_->shareableContent->current();
  // With windowsUnavailable set, a target window throws here only when it is not among the
  // shareable windows.
  if (content.windowsUnavailable && targetWindow_ && !shareableWindowWithNumber(content, *targetWindow_)) {
    throw std::runtime_error("Window recording is not available on " + *content.windowsUnavailable);
  }
  // Exclusion is refused whenever windowsUnavailable is set, even for windows that are listed.
  if (content.windowsUnavailable && !excludeWindow_.empty()) {
    throw std::runtime_error("Windows cannot be left out of a recording on " + *content.windowsUnavailable);
  }
  StreamConfiguration config;

  if (!targetWindow_) {
    const ShareableDisplay* display = nullptr;
    for (const auto& d : content.displays) {
      if (d.displayID == displayId_) {
        display = &d;
        break;
      }
    }
    // The display must be both in the shareable content and among the platform's screens; a miss
    // in either gives the same error.
    if (!display) throw DomainError(kDomain, 1, "Display not found: " + std::to_string(displayId_));
    std::vector<ShareableWindow> excluded;
    for (int64_t id : excludeWindow_) {
      if (const ShareableWindow* w = shareableWindowWithNumber(content, id)) excluded.push_back(*w);
    }
    const auto screen = findScreen();
    if (!screen) throw DomainError(kDomain, 1, "Display not found: " + std::to_string(displayId_));
    filter_ = ContentFilter{ContentFilter::Display{*display, excluded}};
    // A 1080-high screen with area y 100 and height 200 gives a crop whose top edge is at 1080 -
    // 100 - 200 = 780.
    const double w = area_.absWidth();
    const double h = area_.absHeight();
    // The area is given from the display's bottom left; the stream wants its top left.
    config.sourceRect = Rect{area_.x, screen->frame.height - area_.y - h, w, h};
    // Output pixels are points times the backing scale, truncated: 800 points at scale 2 give
    // 1600.
    config.width = wholePixels(w * screen->backingScaleFactor);
    config.height = wholePixels(h * screen->backingScaleFactor);
  } else {
    const int64_t id = *targetWindow_;
    const ShareableWindow* window = shareableWindowWithNumber(content, id);
    if (!window) throw DomainError(kDomain, 1, "Target window not found: " + std::to_string(id));
    filter_ = ContentFilter{ContentFilter::Window{*window}};
    const std::optional<Screen> mainScreen =
        platform_->screens ? platform_->screens->mainScreen() : std::optional<Screen>{};
    const double scale = windowScaleFactor(screenList(*platform_), mainScreen, window->frame);
    config.width = wholePixels(window->frame.absWidth() * scale);
    config.height = wholePixels(window->frame.absHeight() * scale);
  }

  config.minimumFrameInterval = MediaTime::make(1, 60);
  config.queueDepth = 6;
  config.showsCursor = false;
  // Audio is asked for only when an audio delegate was given.
  if (systemAudioDelegate_) config.capturesAudio = true;
  streamConfig_ = config;

  // Passing recordingDelegate_ as the stream's delegate routes stream-stop errors to it, alongside
  // the screen frames it gets below.
  stream_ = platform_->captureStreams->create(*filter_, *streamConfig_, recordingDelegate_);
  // Screen frames arrive on their own serial queue, so the delegate's screen handling runs one
  // frame at a time.
  screenQueue_ = std::make_shared<SerialQueue>("desktop-output");
  stream_->addStreamOutput(recordingDelegate_, StreamOutputType::screen, screenQueue_);
  // Only a SystemAudioDelegate is attached as audio output, on a second serial queue.
  if (auto audio = std::dynamic_pointer_cast<SystemAudioDelegate>(systemAudioDelegate_)) {
    audioQueue_ = std::make_shared<SerialQueue>("desktop-system-audio-output");
    stream_->addStreamOutput(audio, StreamOutputType::audio, audioQueue_);
  }
}

void ScreenCaptureKitScreenRecorder::start() { stream_->startCapture(); }

void ScreenCaptureKitScreenRecorder::stop() { stream_->stopCapture(); }

void ScreenCaptureKitScreenRecorder::captureFrameNow() { stream_->captureFrameNow(); }

std::optional<Screen> ScreenCaptureKitScreenRecorder::findScreen() const {
  return screenWithNumber(screenList(*platform_), displayId_);
}

// Returns nothing, after a line on standard error, when the display is not found or no image could
// be made, including when there is no window-image service.
std::optional<Image> ScreenCaptureKitScreenRecorder::screenshotImage() {
  std::optional<Image> image;
  if (!targetWindow_) {
    const auto screens = screenList(*platform_);
    const auto screen = screenWithNumber(screens, displayId_);
    if (!screen) {
      writeStderrLine("Display not found for screenshot: " + std::to_string(displayId_));
      return std::nullopt;
    }
    // Flips to top-left coordinates with the first screen's height: height 1080, screen at y 0,
    // area y 100 and height 200 put the top at 780.
    const double h0 = screens.front().frame.height;
    const double w = area_.absWidth();
    const double h = area_.absHeight();
    const Rect rect{screen->frame.x + area_.x, h0 - screen->frame.y - area_.y - h, w, h};
    uint32_t option = kWindowListOptionOnScreenOnly;
    int64_t relativeTo = kNullWindowID;
    // The window list is read only when it can matter: clicks come in on the
    // input thread.
    if (!excludeWindow_.empty() && platform_->windowList) {
      const auto onScreen = platform_->windowList->copyWindowInfo(kWindowListOptionOnScreenOnly, kNullWindowID)
                                .value_or(std::vector<WindowInfo>{});
      for (const auto& info : onScreen) {
        // Only the first excluded window is used: when it is on screen, the image shows what lies
        // below it.
        if (info.number == excludeWindow_.front()) {
          option = kWindowListOptionOnScreenBelowWindow;
          relativeTo = excludeWindow_.front();
          break;
        }
      }
    }
    if (platform_->windowImages) {
      image = platform_->windowImages->createImage(rect, option, relativeTo, kWindowImageBestResolution);
    }
    if (!image) {
      writeStderrLine("Failed to create CGImage");
      return std::nullopt;
    }
  } else {
    if (platform_->windowImages) {
      // With no rect, the image covers the target window's own bounds.
      image = platform_->windowImages->createImage(std::nullopt, kWindowListOptionIncludingWindow, *targetWindow_,
                                                   kWindowImageBoundsIgnoreFraming | kWindowImageBestResolution);
    }
    if (!image) {
      writeStderrLine("Failed to create CGImage for window capture");
      return std::nullopt;
    }
  }
  return image;
}

// Returns false, after a line on standard error, when there is no encoder, encoding fails or the
// write throws; the file is the name plus .png, mode 0644.
bool ScreenCaptureKitScreenRecorder::writeScreenshot(const std::string& name, const Image& image) {
  std::optional<std::vector<uint8_t>> png;
  if (platform_->imageEncoder) png = platform_->imageEncoder->png(image);
  if (!png) {
    writeStderrLine("Failed to convert bitmap to PNG");
    return false;
  }
  try {
    // Replaces an earlier file of the same name (a link is replaced, never
    // followed).
    folder_->replaceFile(name + ".png", *png, 0644);
    return true;
  } catch (const std::exception& error) {
    writeStderrLine(std::string("Failed to write screenshot: ") + error.what());
    return false;
  }
}

}  // namespace vorlet
