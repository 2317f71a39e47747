#pragma once
#include <string>
#include <vector>

#include "platform/Platform.hpp"
#include "records/Device.hpp"

namespace vorlet {

// The `get-devices` command: cameras and microphones.
class GetDevicesCommand {
 public:
  GetDevicesCommand() = delete;

  // One discovery pass, in discovery order.
  static std::vector<Device> getDevices(Platform& platform);
  // Prints getDevices() on standard output.
  static void run(Platform& platform);

  // A device list as printed: pretty JSON array, UTF-8, one line feed.
  static std::string deviceListText(const std::vector<Device>& devices);
  static void printDevices(const std::vector<Device>& devices);
};

}  // namespace vorlet
