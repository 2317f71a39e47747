#include "commands/InteractiveCommand.hpp"

#include <exception>
#include <string>
#include <utility>

#include "commands/GetDevicesCommand.hpp"
#include "commands/GetMobileDevicesCommand.hpp"
#include "commands/RecordDeviceCommand.hpp"
#include "commands/RecordScreenCommand.hpp"
#include "commands/ScreenCaptureBackground.hpp"
#include "platform/Memory.hpp"
#include "base/Tasks.hpp"

namespace vorlet {

InteractiveCommand::InteractiveCommand(std::shared_ptr<Platform> platform, std::FILE* in, std::FILE* out,
                                       std::shared_ptr<IdleClock> clock, std::function<void(int)> endProcess)
    : io_(in, out, platform ? stopOrderOf(platform->terminationSignals) : nullptr),
      platform_(std::move(platform)),
      endProcess_(std::move(endProcess)),
      idle_(std::move(clock), endProcess_) {}

void InteractiveCommand::applicationDidFinishLaunching() {
  runOnDetachedThread([this] {
    std::optional<std::string> error;
    try {
      main();
    } catch (const std::exception& e) {
      error = e.what();
    } catch (...) {
      error = "Unknown error";
    }
    finish(std::move(error));
  }, "interactive");
}

void InteractiveCommand::finish(std::optional<std::string> error) {
  auto end = [this, error = std::move(error)] {
    if (error) io_.write(ErrorMessage{.error = *error});
    endProcess_(0);
  };
  if (platform_->application) {
    platform_->application->post(std::move(end));
  } else {
    end();
  }
}

void InteractiveCommand::main() {
  allowScreenCaptureDevices();
  io_.write(MainReadyMessage{});
  startHeartbeatTimer();
  // After the end of input no request can come, so the mode is done.
  while (const std::optional<Request> request = io_.nextRequest()) {
    idle_.noteActivity();
    if (std::holds_alternative<PingRequest>(*request)) {
      io_.write(PingResponse{});
    } else if (std::holds_alternative<GetDevicesRequest>(*request)) {
      io_.write(GetDevicesResponse{.devices = GetDevicesCommand::getDevices(*platform_)});
    } else if (std::holds_alternative<GetMobileDevicesRequest>(*request)) {
      io_.write(GetMobileDevicesResponse{.devices = GetMobileDevicesCommand::getMobileDevicesInteractive(*platform_)});
    } else if (const auto* screen = std::get_if<RecordScreenRequest>(&*request)) {
      recordScreen(*screen);
    } else if (const auto* device = std::get_if<RecordDeviceRequest>(&*request)) {
      recordDevice(*device);
    }
    // "start" and "stop" while nothing records: activity, no reply.
  }
}

void InteractiveCommand::startHeartbeatTimer() { idle_.start(); }

void InteractiveCommand::recordScreen(const RecordScreenRequest& request) {
  idle_.recordingStarted();
  std::optional<RecordScreenCommand> command;
  try {
    const JsonRect& area = request.area;
    command.emplace(platform_, request.outputPath, request.displayId,
                    Rect{static_cast<double>(area.x), static_cast<double>(area.y), static_cast<double>(area.width),
                         static_cast<double>(area.height)},
                    request.excludeWindow, request.recordKind, request.camera, request.microphone,
                    request.systemAudio.value_or(false), request.targetWindow);
    command->main();
  } catch (const std::exception& e) {
    // A failed screen recording leaves the mode available for the next one.
    (command ? command->io() : io_).write(ErrorMessage{.error = e.what()});
  }
  command.reset();
  // The recording's buffers were freed on threads that are gone.
  returnFreeMemory();
  idle_.recordingEnded();
}

void InteractiveCommand::recordDevice(const RecordDeviceRequest& request) {
  idle_.recordingStarted();
  {
    RecordDeviceCommand command(*platform_, request.outputPath, request.deviceId, request.recordKind,
                                request.camera, request.microphone);
    // A failure is not caught: it ends the mode, and the launch task reports it.
    command.main();
  }
  // The recording's buffers were freed on threads that are gone.
  returnFreeMemory();
  idle_.recordingEnded();
}

}  // namespace vorlet
