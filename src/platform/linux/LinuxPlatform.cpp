#include "platform/linux/LinuxPlatform.hpp"

#include "platform/linux/ffmpeg/FFmpegMovieWriter.hpp"
#include "platform/linux/LinuxAppIcons.hpp"
#include "platform/linux/LinuxCaptureDevices.hpp"
#include "platform/linux/LinuxPermissions.hpp"
#include "platform/linux/ffmpeg/PngEncoder.hpp"
#include "platform/linux/x11/X11CaptureStreams.hpp"
#include "platform/linux/x11/X11EventConnection.hpp"
#include "platform/linux/x11/X11InputMonitor.hpp"
#include "platform/linux/x11/X11Screens.hpp"
#include "platform/linux/x11/X11ShareableContent.hpp"
#include "platform/linux/x11/X11SharedConnection.hpp"
#include "platform/linux/x11/X11WindowImages.hpp"
#include "platform/linux/x11/X11WindowList.hpp"
#include "platform/linux/x11/X11Workspace.hpp"
#include "platform/linux/wayland/WaylandServices.hpp"

namespace vorlet {

std::shared_ptr<Platform> makeLinuxPlatform() {
  auto platform = std::make_shared<Platform>();
  platform->application = std::make_shared<Application>();
  platform->imageEncoder = std::make_shared<PngEncoder>();
  platform->captureDevices = std::make_shared<LinuxCaptureDevices>();
  platform->movieWriters = std::make_shared<FFmpegMovieWriters>();

  // X connections by role, each opened when first needed: one for requests,
  // one that the event watchers read, and one per capture (opened by the
  // capture stream on its thread).
  auto queries = std::make_shared<X11SharedConnection>();
  auto events = std::make_shared<X11EventConnection>();
  platform->permissions = std::make_shared<LinuxPermissions>(queries);
  platform->appIcons = std::make_shared<LinuxAppIcons>(queries);
  platform->screens = std::make_shared<X11Screens>(queries);
  platform->windowList = std::make_shared<X11WindowList>(queries);
  platform->shareableContent = std::make_shared<X11ShareableContent>(queries);
  platform->windowImages = std::make_shared<X11WindowImages>(queries);
  platform->workspace = std::make_shared<X11Workspace>(platform->application, events);
  platform->inputMonitor = std::make_shared<X11InputMonitor>(platform->application, events, queries);
  platform->captureStreams = std::make_shared<X11CaptureStreams>();

  // On a Wayland session the X server (XWayland) shows only its own clients:
  // the screen comes through the desktop's ScreenCast portal instead, whose
  // absence the first capture reports. Its input reaches the X server only
  // over X clients' windows: a monitor there would log part of it and say
  // nothing, so none is used; and its root (for screenshots) is not the
  // screen.
  if (auto wayland = makeWaylandServices(platform->shareableContent, platform->captureStreams)) {
    platform->screens = std::move(wayland->screens);
    platform->shareableContent = std::move(wayland->shareableContent);
    platform->captureStreams = std::move(wayland->captureStreams);
    platform->permissions = std::move(wayland->permissions);
    platform->inputMonitor = std::move(wayland->inputMonitor);
    platform->windowImages = nullptr;
  }
  return platform;
}

}  // namespace vorlet
