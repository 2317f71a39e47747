#include "platform/linux/LinuxAppIcons.hpp"

#include <X11/Xatom.h>
#include <signal.h>

#include <cerrno>

#include "platform/linux/x11/X11TopLevelWindows.hpp"

namespace vorlet {

namespace {

// Icons of a few megapixels at most; a larger property is not an icon.
constexpr long kMaxIconItems = 1L << 22;
// Without _NET_CLIENT_LIST, clients sit below the root or below a frame.
constexpr int kTreeDepth = 2;

struct XFreeDeleter {
  void operator()(unsigned char* data) const {
    if (data) XFree(data);
  }
};

// The 32-bit items of a window property of this type, or absent.
std::optional<std::vector<uint32_t>> cardinalProperty(Display* display, Window window, Atom property, Atom type,
                                                      long maxItems) {
  Atom actualType = None;
  int actualFormat = 0;
  unsigned long count = 0, bytesAfter = 0;
  unsigned char* raw = nullptr;
  int status = XGetWindowProperty(display, window, property, 0, maxItems, False, type, &actualType, &actualFormat,
                                  &count, &bytesAfter, &raw);
  std::unique_ptr<unsigned char, XFreeDeleter> data(raw);
  if (status != Success || actualType != type || actualFormat != 32 || !data) return std::nullopt;
  // Xlib hands format-32 items over as longs, whatever the size of long.
  const unsigned long* items = reinterpret_cast<const unsigned long*>(data.get());
  std::vector<uint32_t> values(count);
  for (unsigned long i = 0; i < count; ++i) values[i] = static_cast<uint32_t>(items[i]);
  return values;
}

bool processExists(int32_t pid) {
  if (pid <= 0) return false;
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

}  // namespace

std::optional<Image> largestIconImage(const std::vector<uint32_t>& items) {
  size_t bestOffset = 0;
  uint64_t bestArea = 0;
  uint32_t bestWidth = 0, bestHeight = 0;
  size_t offset = 0;
  while (items.size() - offset >= 2) {
    uint64_t width = items[offset], height = items[offset + 1];
    uint64_t area = width * height;
    if (width == 0 || height == 0 || area > items.size() - offset - 2) break;
    if (area > bestArea) {
      bestArea = area;
      bestOffset = offset + 2;
      bestWidth = static_cast<uint32_t>(width);
      bestHeight = static_cast<uint32_t>(height);
    }
    offset += 2 + area;
  }
  if (bestArea == 0) return std::nullopt;
  Image image;
  image.width = static_cast<int>(bestWidth);
  image.height = static_cast<int>(bestHeight);
  image.rgba.reserve(bestArea * 4);
  for (size_t i = 0; i < bestArea; ++i) {
    uint32_t argb = items[bestOffset + i];
    image.rgba.push_back(static_cast<uint8_t>(argb >> 16));
    image.rgba.push_back(static_cast<uint8_t>(argb >> 8));
    image.rgba.push_back(static_cast<uint8_t>(argb));
    image.rgba.push_back(static_cast<uint8_t>(argb >> 24));
  }
  return image;
}

LinuxAppIcons::LinuxAppIcons(std::shared_ptr<X11SharedConnection> connection) : connection_(std::move(connection)) {}

std::optional<std::vector<uint8_t>> LinuxAppIcons::iconPng(int32_t pid) {
  if (!processExists(pid)) return std::nullopt;
  X11Connection* connection = connection_->get();
  if (!connection) return std::nullopt;
  std::optional<Image> best;
  {
    MutexLock lock(connection->lock());
    if (connection->lost()) return std::nullopt;
    X11ErrorTrap trap(connection->display());  // windows may vanish while we read them
    for (Window window : topLevelWindows(*connection))
      if (readWindowPid(connection->display(), window) == pid) takeLargestIcon(*connection, window, best);
  }
  if (!best) return std::nullopt;
  return encoder_.png(*best);
}

std::vector<Window> LinuxAppIcons::topLevelWindows(X11Connection& connection) {
  Display* display = connection.display();
  auto clients = cardinalProperty(display, connection.root(), connection.atom("_NET_CLIENT_LIST"), XA_WINDOW,
                                  kMaxIconItems);
  if (clients && !clients->empty()) return std::vector<Window>(clients->begin(), clients->end());

  std::vector<Window> windows;
  std::vector<Window> level{connection.root()};
  for (int depth = 0; depth < kTreeDepth; ++depth) {
    std::vector<Window> below;
    for (Window parent : level) {
      Window rootReturn = 0, parentReturn = 0;
      Window* children = nullptr;
      unsigned int count = 0;
      if (!XQueryTree(display, parent, &rootReturn, &parentReturn, &children, &count)) continue;
      below.insert(below.end(), children, children + count);
      if (children) XFree(children);
    }
    windows.insert(windows.end(), below.begin(), below.end());
    level = std::move(below);
  }
  return windows;
}

void LinuxAppIcons::takeLargestIcon(X11Connection& connection, Window window, std::optional<Image>& best) {
  auto items =
      cardinalProperty(connection.display(), window, connection.atom("_NET_WM_ICON"), XA_CARDINAL, kMaxIconItems);
  if (!items) return;
  auto image = largestIconImage(*items);
  if (image && (!best || int64_t(image->width) * image->height > int64_t(best->width) * best->height))
    best = std::move(image);
}

}  // namespace vorlet
