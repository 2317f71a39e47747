#include "platform/linux/LinuxPlatform.hpp"

#include "platform/linux/X11CaptureStreams.hpp"
#include "platform/linux/X11ShareableContent.hpp"
#include "platform/linux/X11WindowImages.hpp"

namespace vorlet {

std::shared_ptr<Platform> makeLinuxPlatform() {
  auto platform = std::make_shared<Platform>();
  platform->application = std::make_shared<Application>();
  // Each service is added here as it is built.
  platform->shareableContent = std::make_shared<X11ShareableContent>();
  platform->captureStreams = std::make_shared<X11CaptureStreams>();
  platform->windowImages = std::make_shared<X11WindowImages>();
  return platform;
}

}  // namespace vorlet
