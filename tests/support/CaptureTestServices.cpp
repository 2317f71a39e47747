/*
 * Provides a screen list, a list of top-level windows and PNG encoding for the capture tools,
 * using X11 and libpng. Screens come from the displays of X11ShareableContent, and all of them get
 * the single scale factor read from the open X connection. Windows are filtered to those on
 * screen. PNG bytes come from libpng's simplified API in two passes: first the size, then the
 * data.
 */
#include "CaptureTestServices.hpp"

#include <png.h>

#include "platform/linux/X11Connection.hpp"
#include "platform/linux/X11Monitors.hpp"
#include "platform/linux/X11ShareableContent.hpp"

namespace vorlet {

std::vector<Screen> MonitorScreens::screens() {
  std::vector<Screen> result;
  auto connection = X11Connection::open();
  // Without an X connection there are no screens, so the list is empty.
  if (!connection) return result;
  // Read once and used for every screen.
  const double scale = readScaleFactor(connection->display());
  try {
    auto content = X11ShareableContent().current();
    for (const auto& d : content.displays) {
      Screen s;
      s.number = d.displayID;
      s.frame = d.frame;
      s.backingScaleFactor = scale;
      result.push_back(s);
    }
  } catch (const std::exception&) {
  }
  // An exception from the content query ends the loop, and the screens added before it are
  // returned, often none.
  return result;
}

std::optional<Screen> MonitorScreens::mainScreen() {
  auto all = screens();
  if (all.empty()) return std::nullopt;
  // The main screen is whatever comes first in screens(); an empty list gives nullopt.
  return all.front();
}

// Both arguments are ignored. A failed query gives nullopt, while no window on screen gives an
// empty list.
std::optional<std::vector<WindowInfo>> TopLevelWindowList::copyWindowInfo(uint32_t, int64_t) {
  try {
    std::vector<WindowInfo> result;
    for (const auto& w : X11ShareableContent().current().windows) {
      if (!w.isOnScreen) continue;
      WindowInfo info;
      info.number = w.windowID;
      info.bounds = w.frame;
      result.push_back(info);
    }
    return result;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::vector<uint8_t>> LibPngEncoder::png(const Image& image) {
  if (image.width <= 0 || image.height <= 0) return std::nullopt;
  png_image info{};
  info.version = PNG_IMAGE_VERSION;
  info.width = static_cast<png_uint_32>(image.width);
  info.height = static_cast<png_uint_32>(image.height);
  info.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  // With a null buffer, libpng only stores the needed byte count in size. Row stride 0 means
  // tightly packed rows of width * 4 bytes.
  if (!png_image_write_to_memory(&info, nullptr, &size, 0, image.rgba.data(), 0, nullptr)) return std::nullopt;
  std::vector<uint8_t> bytes(size);
  if (!png_image_write_to_memory(&info, bytes.data(), &size, 0, image.rgba.data(), 0, nullptr)) return std::nullopt;
  // The second call sets size to the bytes actually written, which can be fewer than the first
  // estimate.
  bytes.resize(size);
  return bytes;
}

}  // namespace vorlet
