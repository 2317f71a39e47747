#include "platform/linux/x11/X11ShareableContent.hpp"

#include <cmath>
#include <stdexcept>

#include "platform/linux/x11/X11Connection.hpp"
#include "platform/linux/x11/X11ScreenLayout.hpp"
#include "platform/linux/x11/X11TopLevelWindows.hpp"
#include "platform/linux/x11/X11WindowBounds.hpp"

namespace vorlet {

ShareableContentSnapshot X11ShareableContent::current() {
  X11Connection* connection = connection_->get();
  // A lost server is, to a new snapshot, one that cannot be reached.
  if (!connection) throw std::runtime_error("Cannot open the X display");
  MutexLock lock(connection->lock());
  if (connection->lost()) throw std::runtime_error("Cannot open the X display");
  Display* display = connection->display();
  // The same layout as the screen list, so display numbers and frames agree.
  const X11ScreenLayout layout = X11ScreenLayout::read(display);

  ShareableContentSnapshot snapshot;
  const auto screens = layout.screens();
  for (const auto& screen : screens) {
    ShareableDisplay d;
    d.displayID = screen.number.value_or(0);
    d.frame = screen.frame;
    d.width = static_cast<int>(std::lround(screen.frame.width));
    d.height = static_cast<int>(std::lround(screen.frame.height));
    snapshot.displays.push_back(d);
  }
  auto tops = readTopLevels(display, /*withClients=*/true);
  X11ErrorTrap trap(display);
  // Front to back, as the window server lists windows.
  // Override-redirect windows (menus, overlays) are listed too, so they can
  // be left out of a recording like any other.
  for (auto it = tops.rbegin(); it != tops.rend(); ++it) {
    ShareableWindow w;
    w.windowID = static_cast<int64_t>(it->client);
    // What the user sees of it: no invisible borders, no client-drawn shadows.
    const PixelRect visible =
        X11WindowBounds::visible(display, it->client, it->frame, PixelRect{it->x, it->y, it->width, it->height});
    w.frame = layout.toWindowServerRect(visible.x, visible.y, visible.width, visible.height);
    w.title = readWindowTitle(display, it->client);
    w.ownerPid = readWindowPid(display, it->client).value_or(0);
    w.isOnScreen = it->viewable;
    snapshot.windows.push_back(w);
  }
  return snapshot;
}

}  // namespace vorlet
