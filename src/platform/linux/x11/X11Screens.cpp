#include "platform/linux/x11/X11Screens.hpp"

#include "platform/linux/x11/X11ScreenLayout.hpp"

namespace vorlet {

std::vector<Screen> X11Screens::screens() {
  // Requests on the root and RandR's monitor list do not fail; no trap (and
  // its two round trips) is needed on this path, which runs at every mouse move.
  X11Connection* connection = connection_->get();
  if (!connection) return {};
  MutexLock lock(connection->lock());
  if (!connection->lost()) {
    std::vector<Screen> list = X11ScreenLayout::read(connection->display()).screens();
    // A read that met the loss holds Xlib's defaults, not the server's monitors.
    if (!connection->lost()) lastKnown_ = std::move(list);
  }
  return lastKnown_;
}

std::optional<Screen> X11Screens::mainScreen() {
  auto list = screens();
  if (list.empty()) return std::nullopt;
  return list.front();
}

std::optional<Point> X11Screens::mouseLocation() {
  X11Connection* connection = connection_->get();
  if (!connection) return std::nullopt;
  MutexLock lock(connection->lock());
  if (connection->lost()) return std::nullopt;
  Display* display = connection->display();
  Window rootReturn = None, child = None;
  int rootX = 0, rootY = 0, windowX = 0, windowY = 0;
  unsigned int mask = 0;
  if (!XQueryPointer(display, connection->root(), &rootReturn, &child, &rootX, &rootY, &windowX, &windowY, &mask))
    return std::nullopt;  // the pointer is on another X screen
  return X11ScreenLayout::read(display).toScreenPoint(rootX, rootY);
}

}  // namespace vorlet
