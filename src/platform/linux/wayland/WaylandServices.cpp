#include "platform/linux/wayland/WaylandServices.hpp"

#include "platform/linux/wayland/ScreenCastAccess.hpp"
#include "platform/linux/wayland/WaylandCaptureStreams.hpp"
#include "platform/linux/wayland/WaylandOutputs.hpp"
#include "platform/linux/wayland/WaylandPermissions.hpp"
#include "platform/linux/wayland/WaylandScreens.hpp"
#include "platform/linux/wayland/WaylandShareableContent.hpp"

namespace vorlet {

std::optional<WaylandServices> makeWaylandServices() {
  if (!waylandSessionReachable()) return std::nullopt;
  auto access =
      std::make_shared<ScreenCastAccess>(std::make_shared<ScreenCastTokenStore>(ScreenCastTokenStore::defaultPath()));
  WaylandServices services;
  services.screens = std::make_shared<WaylandScreens>();
  services.shareableContent = std::make_shared<WaylandShareableContent>();
  services.captureStreams = std::make_shared<WaylandCaptureStreams>(access);
  services.permissions = std::make_shared<WaylandPermissions>(access);
  return services;
}

}  // namespace vorlet
