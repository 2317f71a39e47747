#pragma once
#include <optional>
#include <stdexcept>
#include <string>

#include "platform/Platform.hpp"
#include "protocol/LineIO.hpp"

namespace vorlet {

// The named external device is not attached. Its text never carries the
// identifier.
class DeviceNotFoundError : public std::runtime_error {
 public:
  explicit DeviceNotFoundError(std::string deviceId)
      : std::runtime_error("vorlet_agent.DeviceNotFoundError"), deviceId_(std::move(deviceId)) {}
  const std::string& deviceId() const { return deviceId_; }

 private:
  std::string deviceId_;
};

// One recording of an external capture device (and of the camera, when one
// is named) over the JSON-lines channel: "ready", then "start" and "stop",
// then the movies, metadata.json and "finish".
class RecordDeviceCommand {
 public:
  RecordDeviceCommand(Platform& platform, std::string outputPath, std::string deviceId, std::string recordKind,
                      std::optional<std::string> camera, std::optional<std::string> microphone);
  RecordDeviceCommand(const RecordDeviceCommand&) = delete;
  RecordDeviceCommand& operator=(const RecordDeviceCommand&) = delete;

  // Blocks on a pool thread for the whole dialogue; returns after "finish".
  // Throws DeviceNotFoundError and the recorders' errors without writing
  // anything for them.
  void main();

  // The record-device subcommand: runs main() in a task, reports a failure
  // as an "error" message, and ends the process with code 0.
  [[noreturn]] static void run(Platform& platform, std::string outputPath, std::string deviceId,
                               std::string recordKind, std::optional<std::string> camera,
                               std::optional<std::string> microphone);

 private:
  Platform& platform_;
  LineIO io_;
  const std::string outputPath_;
  const std::string deviceId_;
  const std::string recordKind_;
  const std::optional<std::string> camera_;
  const std::optional<std::string> microphone_;
};

}  // namespace vorlet
