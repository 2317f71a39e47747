#include "commands/RecordScreenCommand.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <exception>
#include <limits>
#include <stdexcept>

#include "commands/HeldScreenshotLines.hpp"
#include "commands/RecordingArea.hpp"
#include "commands/RecordingNames.hpp"
#include "commands/RecordingOrders.hpp"
#include "io/OutputFolder.hpp"
#include "io/StderrLine.hpp"
#include "platform/Geometry.hpp"
#include "platform/MediaTime.hpp"
#include "base/Tasks.hpp"
#include "protocol/Messages.hpp"
#include "records/RecordingMetadata.hpp"
#include "recorder/ActivityRecorder.hpp"
#include "recorder/CameraRecorderManager.hpp"
#include "recorder/ScreenRecorderManager.hpp"
#include "recorder/ScreenshotWriter.hpp"

namespace vorlet {

namespace {

}  // namespace

std::string screenshotName(double timestamp) {
  char buffer[400];
  auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, timestamp, std::chars_format::fixed);
  std::string text = error == std::errc() ? std::string(buffer, end) : std::string("0");
  if (text.find('.') == std::string::npos) text += ".0";
  for (char& c : text) {
    if (c == '.') c = '_';
  }
  return "screenshot-" + text;
}

RecordScreenCommand::RecordScreenCommand(std::shared_ptr<Platform> platform, std::string outputPath, int64_t displayId,
                                         Rect area, std::optional<std::vector<int64_t>> excludeWindow,
                                         std::string recordKind, std::optional<std::string> camera,
                                         std::optional<std::string> microphone, bool systemAudio,
                                         std::optional<int64_t> targetWindow)
    : io_(stdin, stdout, stopOrderOf(platform->terminationSignals)),
      platform_(std::move(platform)),
      outputPath_(std::move(outputPath)),
      displayId_(displayId),
      area_(area),
      excludeWindow_(excludeWindow.value_or(std::vector<int64_t>{})),
      recordKind_(std::move(recordKind)),
      camera_(std::move(camera)),
      microphone_(std::move(microphone)),
      systemAudio_(systemAudio),
      targetWindow_(targetWindow) {}

void RecordScreenCommand::applicationDidFinishLaunching() {
  runOnDetachedThread([this] {
    try {
      main();
    } catch (const std::exception& error) {
      io_.write(ErrorMessage{.error = error.what()});
    }
    Application::terminate(0);
  }, "record-screen");
}

void RecordScreenCommand::main() {
  checkOutputPath(outputPath_);
  checkDeviceName("camera", camera_);
  checkDeviceName("microphone", microphone_);
  // A window recording takes its size from the window; the area is only stored.
  if (!targetWindow_) checkRecordingArea(area_);
  // From here on a termination signal stops the recording in order.
  TerminationSignals::Recording recording(platform_->terminationSignals.get());
  // A screen list is empty only without a display.
  if (!platform_->screens || !platform_->inputMonitor || platform_->screens->screens().empty()) {
    throw std::runtime_error("Cannot record the screen: the X display cannot be opened");
  }
  // Every file goes into this one folder.
  auto folder = std::make_shared<OutputFolder>(outputPath_);
  checkOutputFolder(*folder, camera_.has_value(), true);
  // Declared before the recorders, so it runs after they let go of their files.
  CreatedFilesGuard takeBackOnFailure(*folder);

  // With a camera the microphone goes into camera.mov.
  auto screenManager = std::make_shared<ScreenRecorderManager>(
      platform_, folder, displayId_, area_, excludeWindow_, camera_ ? std::nullopt : microphone_, systemAudio_,
      targetWindow_);
  std::unique_ptr<CameraRecorderManager> cameraManager;
  if (camera_) cameraManager = std::make_unique<CameraRecorderManager>(*platform_, folder, *camera_, microphone_);
  // Runs on the main thread inside the input handler (for a press kept until
  // the first frame, in start() of the logger); the logger keeps it (and so
  // the screen manager) until the process ends. A "screenshot" line always
  // names a file that was written: a failure is told on standard error only.
  // The picture is taken in the handler; its PNG and file are made on the
  // writer's queue, so clicks in quick succession are each taken at once.
  auto screenshotLines = std::make_shared<HeldScreenshotLines>(io_);
  auto screenshotWriter = std::make_shared<ScreenshotWriter>();
  auto onClick = [screenManager, screenshotLines, screenshotWriter](double timestamp, double x, double y) {
    std::optional<Image> image = screenManager->screenshotImage();
    if (!image) return;
    std::string name = screenshotName(timestamp);
    screenshotWriter->post(std::move(*image), [screenManager, screenshotLines, name, x, y](const Image& taken) {
      if (screenManager->writeScreenshot(name, taken)) screenshotLines->write(makeScreenshotMessage(name, x, y));
    });
  };
  ActivityRecorder activityRecorder(*platform_->inputMonitor, folder, recordKind_ == "interactive", onClick);

  screenManager->warmup();
  if (cameraManager) cameraManager->warmup();
  activityRecorder.warmup();

  io_.write(RecordReadyMessage{});

  if (nextStartOrStop(io_) == RecordingOrder::stop) {
    // "stop" before any "start", or the parent went away: abandon everything.
    activityRecorder.cancel();
    screenManager->cancel();
    if (cameraManager) cameraManager->cancel();
    folder->checkStillInPlace();
    io_.write(RecordFinishMessage{});
    return;
  }

  // Input is kept from here and logged from the first screen frame's time
  // on (the screen manager's start() returns once it has one); the
  // "screenshot" lines wait for the "start" reply. Nothing from before the
  // start is logged or announced.
  activityRecorder.hold();
  screenManager->start();
  activityRecorder.start(screenManager->startUptime().value_or(-std::numeric_limits<double>::infinity()));
  if (cameraManager) cameraManager->start();
  io_.write(RecordStartedMessage{});
  const double startTimestamp = wallClockSeconds();
  const std::vector<Screen> screensAtStart = platform_->screens->screens();
  takeBackOnFailure.keep();
  screenshotLines->release();

  // The recorders start once per recording; a repeated "start" is only
  // acknowledged and keeps the first start time.
  while (nextStartOrStop(io_) == RecordingOrder::start) io_.write(RecordStartedMessage{});

  activityRecorder.stop();
  // Every screenshot of the recording is on disk, and its line out, before
  // "finish".
  screenshotWriter->drain();
  screenManager->stop();
  if (cameraManager) cameraManager->stop();
  // Files written into a folder that is gone are lost: no "finish" for them.
  folder->checkStillInPlace();

  ScreenRecorderMeta meta;
  meta.startTimestamp = startTimestamp;
  std::optional<double> startUptime = screenManager->startUptime();
  std::optional<double> endUptime = screenManager->endUptime();
  if (!startUptime || !endUptime) throw std::runtime_error("No frames were recorded");
  meta.startUptime = *startUptime;
  meta.endUptime = *endUptime;
  if (cameraManager) {
    meta.cameraStartUptime = cameraManager->startUptime();
    meta.cameraEndUptime = cameraManager->endUptime();
    if (!meta.cameraStartUptime || !meta.cameraEndUptime) throw std::runtime_error("No camera frames were recorded");
  }
  std::vector<Screen> screens = platform_->screens->screens();
  const auto isRecorded = [this](const Screen& screen) { return screen.number == displayId_; };
  if (std::none_of(screens.begin(), screens.end(), isRecorded)) {
    // The recorded display went away under the recording (monitors split
    // anew): the record keeps it as it was at the start, and says so.
    auto recorded = std::find_if(screensAtStart.begin(), screensAtStart.end(), isRecorded);
    if (recorded != screensAtStart.end()) {
      screens.push_back(*recorded);
      writeStderrLine("The recorded display " + std::to_string(displayId_) +
                      " went away during the recording; metadata.json lists it as it was at the start");
    }
  }
  for (const Screen& screen : screens) {
    meta.screens.push_back(ScreenMeta{.id = screen.number.value_or(0),
                                      .x = screen.frame.x,
                                      .y = screen.frame.y,
                                      .width = screen.frame.width,
                                      .height = screen.frame.height,
                                      .backingScaleFactor = screen.backingScaleFactor});
  }
  meta.recordScreen = displayId_;
  meta.recordArea = RecordArea{.x = truncateTowardZero(area_.x),
                               .y = truncateTowardZero(area_.y),
                               .width = truncateTowardZero(area_.absWidth()),
                               .height = truncateTowardZero(area_.absHeight())};
  meta.recordKind = recordKind_;
  meta.hasAudio = systemAudio_ || (!camera_ && microphone_);
  meta.hasCamera = camera_.has_value();
  meta.platform = kMetadataPlatform;
  writeMetadata(*folder, meta);

  io_.write(RecordFinishMessage{});
}

}  // namespace vorlet
