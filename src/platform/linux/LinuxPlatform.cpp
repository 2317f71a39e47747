#include "platform/linux/LinuxPlatform.hpp"

#include "platform/linux/LinuxCaptureDevices.hpp"

namespace vorlet {

std::shared_ptr<Platform> makeLinuxPlatform() {
  auto platform = std::make_shared<Platform>();
  platform->application = std::make_shared<Application>();
  // Each service is added here as it is built.
  platform->captureDevices = std::make_shared<LinuxCaptureDevices>();
  return platform;
}

}  // namespace vorlet
