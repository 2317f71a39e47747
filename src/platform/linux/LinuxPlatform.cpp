#include "platform/linux/LinuxPlatform.hpp"

namespace vorlet {

std::shared_ptr<Platform> makeLinuxPlatform() {
  auto platform = std::make_shared<Platform>();
  platform->application = std::make_shared<Application>();
  // Each service is added here as it is built.
  return platform;
}

}  // namespace vorlet
