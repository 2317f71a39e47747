#pragma once
#include <memory>
#include <optional>

#include "platform/CaptureStream.hpp"
#include "platform/InputMonitor.hpp"
#include "platform/Permissions.hpp"
#include "platform/Screens.hpp"

namespace vorlet {

// What the Wayland backend serves in place of the X server's: the screens,
// the shareable content, capture streams through the desktop's ScreenCast
// portal, and the screen-capture permission, all on one portal access; and
// an input monitor that says global input cannot be observed.
struct WaylandServices {
  std::shared_ptr<Screens> screens;
  std::shared_ptr<ShareableContent> shareableContent;
  std::shared_ptr<CaptureStreams> captureStreams;
  std::shared_ptr<Permissions> permissions;
  std::shared_ptr<InputMonitor> inputMonitor;
};

// The services when this process runs in a Wayland session whose
// compositor answers and whose session bus has the desktop's portal;
// nothing otherwise (the X server's services then stand, and say what they
// cannot do). The portal's version is checked at the first capture or
// permission request. The windows of X clients, which XWayland shows, are
// listed and recorded through `xContent` and `xStreams`.
std::optional<WaylandServices> makeWaylandServices(std::shared_ptr<ShareableContent> xContent,
                                                   std::shared_ptr<CaptureStreams> xStreams);

}  // namespace vorlet
