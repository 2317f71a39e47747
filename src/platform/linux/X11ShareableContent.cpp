#include "platform/linux/X11ShareableContent.hpp"

#include <cmath>
#include <stdexcept>

#include "platform/linux/X11Connection.hpp"
#include "platform/linux/X11Monitors.hpp"
#include "platform/linux/X11TopLevelWindows.hpp"

namespace vorlet {

X11ShareableContent::X11ShareableContent(std::optional<std::string> displayName)
    : displayName_(std::move(displayName)) {}

ShareableContentSnapshot X11ShareableContent::current() {
  auto connection = X11Connection::open(displayName_ ? displayName_->c_str() : nullptr);
  if (!connection) throw std::runtime_error("Cannot open the X display");
  Display* display = connection->display();
  const double scale = readScaleFactor(display);
  const auto monitors = readMonitors(display);

  ShareableContentSnapshot snapshot;
  // Screen coordinates: origin at the bottom left of the main display, y up;
  // window-server coordinates: origin at its top left, y down.
  const int originX = monitors.empty() ? 0 : monitors.front().x;
  const int originY = monitors.empty() ? 0 : monitors.front().y;
  const int mainBottom = monitors.empty() ? 0 : monitors.front().y + monitors.front().height;
  for (const auto& m : monitors) {
    ShareableDisplay d;
    d.displayID = m.id;
    d.frame = {(m.x - originX) / scale, (mainBottom - (m.y + m.height)) / scale, m.width / scale,
               m.height / scale};
    d.width = static_cast<int>(std::lround(m.width / scale));
    d.height = static_cast<int>(std::lround(m.height / scale));
    snapshot.displays.push_back(d);
  }

  auto tops = readTopLevels(display);
  X11ErrorTrap trap(display);
  // Front to back, as the window server lists windows.
  for (auto it = tops.rbegin(); it != tops.rend(); ++it) {
    if (it->overrideRedirect) continue;
    ShareableWindow w;
    w.windowID = static_cast<int64_t>(it->client);
    w.frame = {(it->x - originX) / scale, (it->y - originY) / scale, it->width / scale, it->height / scale};
    w.title = readWindowTitle(display, it->client);
    w.ownerPid = readWindowPid(display, it->client);
    w.isOnScreen = it->viewable;
    snapshot.windows.push_back(w);
  }
  return snapshot;
}

}  // namespace vorlet
