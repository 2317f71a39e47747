// Runs one camera or external-device recording through the recorder managers,
// with the real services plus every synthetic device (docs/devices.md):
//   vorlet-recorder-run camera|device OUT ID [--mic MIC] [--seconds S]
//                       [--limit-ms N] [--cancel]
// warmup(), a pause with samples held back, start(), S seconds, then stop()
// (or cancel()). Prints one JSON line: the uptimes and record area, or the
// phase that failed and its error text. Exit code 0 either way.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "SyntheticCaptureDevices.hpp"
#include "platform/linux/LinuxPlatform.hpp"
#include "recorder/CameraRecorderManager.hpp"
#include "recorder/DeviceRecorderManager.hpp"

using namespace vorlet;

namespace {

nlohmann::json optionalJson(std::optional<double> value) { return value ? nlohmann::json(*value) : nullptr; }

template <typename Manager>
nlohmann::json record(Manager& manager, double seconds, bool cancel) {
  std::string phase = "warmup";
  try {
    manager.warmup();
    // Frames of this pause are held back and must not reach the movie.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    if (cancel) {
      phase = "cancel";
      manager.cancel();
      return {{"cancelled", true}};
    }
    phase = "start";
    manager.start();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    phase = "stop";
    manager.stop();
    return {{"startUptime", optionalJson(manager.startUptime())}, {"endUptime", optionalJson(manager.endUptime())}};
  } catch (const std::exception& error) {
    return {{"phase", phase}, {"error", error.what()}};
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s camera|device OUT ID [--mic MIC] [--seconds S] [--limit-ms N] [--cancel]\n",
                 argv[0]);
    return 2;
  }
  std::string kind = argv[1];
  std::string out = argv[2];
  std::string id = argv[3];
  std::optional<std::string> mic;
  double seconds = 2;
  std::chrono::milliseconds limit = kFirstFrameTimeLimit;
  bool cancel = false;
  for (int i = 4; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--mic" && i + 1 < argc) mic = argv[++i];
    else if (arg == "--seconds" && i + 1 < argc) seconds = std::atof(argv[++i]);
    else if (arg == "--limit-ms" && i + 1 < argc) limit = std::chrono::milliseconds(std::atoll(argv[++i]));
    else if (arg == "--cancel") cancel = true;
  }

  auto platform = makeLinuxPlatform();
  addSyntheticDevices(*platform, syntheticDeviceKinds());
  nlohmann::json result;
  if (kind == "camera") {
    CameraRecorderManager manager(*platform, out, id, mic, limit);
    result = record(manager, seconds, cancel);
  } else {
    DeviceRecorderManager manager(*platform, out, id, mic, limit);
    result = record(manager, seconds, cancel);
    if (auto area = manager.recordArea()) {
      result["recordArea"] = {{"x", area->x}, {"y", area->y}, {"width", area->width}, {"height", area->height}};
    }
  }
  std::printf("%s\n", result.dump().c_str());
  std::fflush(stdout);
  return 0;
}
