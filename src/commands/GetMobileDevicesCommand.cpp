/*
 * Finds external devices that deliver muxed audio and video and prints them in the get-devices
 * JSON format. Because such devices can take time to show up, getMobileDevices keeps polling until
 * the same non-empty set of ids appears twice in a row, or until five seconds have passed.
 * MobileDevicePolling supplies the clock and the sleep, so tests can drive the loop without
 * waiting; system() supplies the real ones.
 */
#include "commands/GetMobileDevicesCommand.hpp"

#include <time.h>

#include <algorithm>
#include <string>

#include "commands/GetDevicesCommand.hpp"
#include "commands/ScreenCaptureBackground.hpp"

namespace vorlet {

namespace {

// With a 200 ms pause and a 5000 ms limit, the loop polls at most about 26 times.
constexpr std::chrono::milliseconds kPollInterval{200};
constexpr std::chrono::milliseconds kSettleLimit{5000};

// Sorted so that two polls listing the same devices in a different order still compare equal.
std::vector<std::string> sortedIds(const std::vector<Device>& devices) {
  std::vector<std::string> ids;
  ids.reserve(devices.size());
  for (const auto& d : devices) ids.push_back(d.id);
  std::sort(ids.begin(), ids.end());
  return ids;
}

}  // namespace

MobileDevicePolling MobileDevicePolling::system() {
  return {[] { return std::chrono::system_clock::now(); },
          [](std::chrono::milliseconds duration) {
            // Splits milliseconds into seconds and nanoseconds: 1250 ms becomes 1 s and
            // 250,000,000 ns. Flag 0 makes this a relative sleep.
            timespec ts{static_cast<time_t>(duration.count() / 1000),
                        static_cast<long>((duration.count() % 1000) * 1'000'000)};
            // An interrupted wait simply ends early.
            clock_nanosleep(CLOCK_BOOTTIME, 0, &ts, nullptr);
          }};
}

std::vector<Device> GetMobileDevicesCommand::getMobileDevicesInteractive(Platform& platform) {
  std::vector<Device> devices;
  if (!platform.captureDevices) return devices;
  // Only the external device type is requested, narrowed to the muxed media type; each entry is
  // reported as a mobile device and never as default.
  for (const auto& info : platform.captureDevices->discover({kDeviceTypeExternal}, CaptureMediaType::muxed)) {
    Device device;
    device.type = DeviceType::mobile;
    device.name = info.localizedName;
    device.id = info.uniqueID;
    device.isConnected = info.isConnected;
    device.isDefault = false;
    devices.push_back(std::move(device));
  }
  return devices;
}

std::vector<Device> GetMobileDevicesCommand::getMobileDevices(Platform& platform) {
  return getMobileDevices(platform, MobileDevicePolling::system());
}

std::vector<Device> GetMobileDevicesCommand::getMobileDevices(Platform& platform,
                                                              const MobileDevicePolling& polling) {
  // Called once, before the first poll.
  allowScreenCaptureDevices();
  const auto start = polling.now();
  std::vector<Device> kept;
  for (;;) {
    std::vector<Device> poll = getMobileDevicesInteractive(platform);
    // Trace: poll 1 gives {A}, which differs from the empty kept set, so kept becomes {A}; poll 2
    // gives {A} again and kept is not empty, so {A} is returned. Two empty polls in a row do not
    // end the loop.
    if (sortedIds(poll) == sortedIds(kept)) {
      if (!kept.empty()) return kept;
    } else {
      kept = std::move(poll);
    }
    // On timeout the last kept list is returned even if no second poll confirmed it, and it is
    // empty if nothing was ever found.
    if (polling.now() - start >= kSettleLimit) return kept;
    polling.sleep(kPollInterval);
  }
}

void GetMobileDevicesCommand::run(Platform& platform) {
  // The whole polling loop runs inside the application's task, and the application exits once the
  // list has been printed.
  platform.application->runTaskThenExit([&platform] { GetDevicesCommand::printDevices(getMobileDevices(platform)); });
}

}  // namespace vorlet
