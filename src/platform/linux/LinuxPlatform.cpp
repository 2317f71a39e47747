#include "platform/linux/LinuxPlatform.hpp"

#include "platform/linux/LinuxAppIcons.hpp"
#include "platform/linux/LinuxCaptureDevices.hpp"
#include "platform/linux/LinuxPermissions.hpp"
#include "platform/linux/PngEncoder.hpp"
#include "platform/linux/X11Connection.hpp"

namespace vorlet {

std::shared_ptr<Platform> makeLinuxPlatform() {
  auto platform = std::make_shared<Platform>();
  platform->application = std::make_shared<Application>();
  // Each service is added here as it is built.
  platform->imageEncoder = std::make_shared<PngEncoder>();
  platform->permissions = std::make_shared<LinuxPermissions>(X11Connection::open());
  if (auto connection = X11Connection::open()) platform->appIcons = std::make_shared<LinuxAppIcons>(std::move(connection));
  platform->captureDevices = std::make_shared<LinuxCaptureDevices>();
  return platform;
}

}  // namespace vorlet
