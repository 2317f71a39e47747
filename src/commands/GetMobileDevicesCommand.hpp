#pragma once
#include <chrono>
#include <functional>
#include <vector>

#include "platform/Platform.hpp"
#include "records/Device.hpp"

namespace vorlet {

// The clocks the settling loop uses; tests replace them.
struct MobileDevicePolling {
  std::function<std::chrono::system_clock::time_point()> now;  // wall clock
  std::function<void(std::chrono::milliseconds)> sleep;        // monotonic, counting through suspend
  static MobileDevicePolling system();
};

// The `get-mobile-devices` command: external devices attached by cable.
class GetMobileDevicesCommand {
 public:
  GetMobileDevicesCommand() = delete;

  // One discovery pass; switches nothing on.
  static std::vector<Device> getMobileDevicesInteractive(Platform& platform);
  // Polls until two polls list the same devices, at most about 5 s. Blocks
  // the calling (pool) thread; never fails.
  static std::vector<Device> getMobileDevices(Platform& platform);
  static std::vector<Device> getMobileDevices(Platform& platform, const MobileDevicePolling& polling);
  // Prints getMobileDevices() from a task and ends the process with code 0.
  [[noreturn]] static void run(Platform& platform);
};

}  // namespace vorlet
