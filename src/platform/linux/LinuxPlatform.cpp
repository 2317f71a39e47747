#include "platform/linux/LinuxPlatform.hpp"

#include "platform/linux/LinuxAppIcons.hpp"
#include "platform/linux/LinuxPermissions.hpp"
#include "platform/linux/ffmpeg/PngEncoder.hpp"
#include "platform/linux/x11/X11Connection.hpp"
#include "platform/linux/x11/X11InputMonitor.hpp"
#include "platform/linux/x11/X11Screens.hpp"
#include "platform/linux/x11/X11WindowList.hpp"
#include "platform/linux/x11/X11Workspace.hpp"
#include "platform/linux/LinuxCaptureDevices.hpp"
#include "platform/linux/ffmpeg/FFmpegMovieWriter.hpp"
#include "platform/linux/x11/X11CaptureStreams.hpp"
#include "platform/linux/x11/X11ShareableContent.hpp"
#include "platform/linux/x11/X11WindowImages.hpp"

namespace vorlet {

namespace {
// Each X service has its own connection, so no service waits for another's
// requests and no thread reads another's events.
void addX11Services(Platform& platform) {
  auto screens = X11Connection::open();
  if (!screens) return;
  platform.screens = std::make_shared<X11Screens>(std::move(screens));
  if (auto c = X11Connection::open()) platform.windowList = std::make_shared<X11WindowList>(std::move(c));
  if (auto c = X11Connection::open()) platform.workspace = std::make_shared<X11Workspace>(platform.application, std::move(c));
  auto events = X11Connection::open();
  auto queries = X11Connection::open();
  if (events && queries)
    platform.inputMonitor =
        std::make_shared<X11InputMonitor>(platform.application, std::move(events), std::move(queries));
}
}  // namespace

std::shared_ptr<Platform> makeLinuxPlatform() {
  auto platform = std::make_shared<Platform>();
  platform->application = std::make_shared<Application>();
  // Each service is added here as it is built.
  platform->imageEncoder = std::make_shared<PngEncoder>();
  platform->permissions = std::make_shared<LinuxPermissions>(X11Connection::open());
  if (auto connection = X11Connection::open()) platform->appIcons = std::make_shared<LinuxAppIcons>(std::move(connection));
  addX11Services(*platform);
  platform->captureDevices = std::make_shared<LinuxCaptureDevices>();
  platform->movieWriters = std::make_shared<FFmpegMovieWriters>();
  platform->shareableContent = std::make_shared<X11ShareableContent>();
  platform->captureStreams = std::make_shared<X11CaptureStreams>();
  platform->windowImages = std::make_shared<X11WindowImages>();
  return platform;
}

}  // namespace vorlet
