/*
 * Builds the Wayland backend only when a compositor answers and the portal is present on the
 * session bus. One ScreenCastAccess, with its token store at the default path, is shared by the
 * capture streams and the permissions, so a grant obtained through either serves both.
 */
#include "platform/linux/wayland/WaylandServices.hpp"

#include "platform/linux/wayland/PortalScreenCast.hpp"
#include "platform/linux/wayland/ScreenCastAccess.hpp"
#include "platform/linux/wayland/WaylandCaptureStreams.hpp"
#include "platform/linux/wayland/WaylandInputMonitor.hpp"
#include "platform/linux/wayland/WaylandOutputs.hpp"
#include "platform/linux/wayland/WaylandPermissions.hpp"
#include "platform/linux/wayland/WaylandScreens.hpp"
#include "platform/linux/wayland/WaylandShareableContent.hpp"

namespace vorlet {

std::optional<WaylandServices> makeWaylandServices(std::shared_ptr<ShareableContent> xContent,
                                                   std::shared_ptr<CaptureStreams> xStreams) {
  // The compositor check opens and closes a test connection, and the portal check is separate; if
  // either fails, no service is built.
  if (!waylandSessionReachable() || !PortalScreenCast::presentOnSessionBus()) return std::nullopt;
  auto access =
      std::make_shared<ScreenCastAccess>(std::make_shared<ScreenCastTokenStore>(ScreenCastTokenStore::defaultPath()));
  WaylandServices services;
  services.screens = std::make_shared<WaylandScreens>();
  services.shareableContent = std::make_shared<WaylandShareableContent>(std::move(xContent));
  services.captureStreams = std::make_shared<WaylandCaptureStreams>(access, std::move(xStreams));
  services.permissions = std::make_shared<WaylandPermissions>(access);
  services.inputMonitor = std::make_shared<WaylandInputMonitor>();
  return services;
}

}  // namespace vorlet
