#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Application.hpp"
#include "platform/Geometry.hpp"
#include "platform/Platform.hpp"
#include "protocol/LineIO.hpp"

namespace vorlet {

// Drives one screen recording from warm-up to finish and owns the
// conversation with the parent while it does: "ready", then "start" and
// "stop" requests, "start", "screenshot" and "finish" replies, and
// metadata.json at the end.
class RecordScreenCommand : public ApplicationDelegate {
 public:
  RecordScreenCommand(std::shared_ptr<Platform> platform, std::string outputPath, int64_t displayId, Rect area,
                      std::optional<std::vector<int64_t>> excludeWindow, std::string recordKind,
                      std::optional<std::string> camera, std::optional<std::string> microphone, bool systemAudio,
                      std::optional<int64_t> targetWindow);

  // The command-line path: runs main() on a task and ends the process with
  // exit code 0, after an "error" line when main() failed.
  void applicationDidFinishLaunching() override;
  // The whole dialogue; returns after "finish". Throws the first failure of
  // a recorder or a file, having written nothing for it.
  void main();
  // The channel, for callers that report a failure on it.
  LineIO& io() { return io_; }

 private:
  LineIO io_;
  const std::shared_ptr<Platform> platform_;
  const std::string outputPath_;
  const int64_t displayId_;
  const Rect area_;
  const std::vector<int64_t> excludeWindow_;
  const std::string recordKind_;
  const std::optional<std::string> camera_;
  const std::optional<std::string> microphone_;
  const bool systemAudio_;
  const std::optional<int64_t> targetWindow_;
};

// "screenshot-" and the event time in shortest round-trip decimal with at
// least one digit after the point, "." replaced by "_" (42 -> "screenshot-42_0").
std::string screenshotName(double timestamp);

}  // namespace vorlet
