#include "platform/linux/LinuxPlatform.hpp"

#include "platform/linux/PngEncoder.hpp"

namespace vorlet {

std::shared_ptr<Platform> makeLinuxPlatform() {
  auto platform = std::make_shared<Platform>();
  platform->application = std::make_shared<Application>();
  // Each service is added here as it is built.
  platform->imageEncoder = std::make_shared<PngEncoder>();
  return platform;
}

}  // namespace vorlet
