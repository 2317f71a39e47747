#pragma once
#include <memory>

#include "platform/AppIcons.hpp"
#include "platform/linux/ffmpeg/PngEncoder.hpp"
#include "platform/linux/x11/X11SharedConnection.hpp"

namespace vorlet {

// The icon of a running application on X11: the largest image in the
// `_NET_WM_ICON` of its top-level windows (those whose `_NET_WM_PID` is the
// process), encoded as PNG.
class LinuxAppIcons : public AppIcons {
 public:
  explicit LinuxAppIcons(std::shared_ptr<X11SharedConnection> connection);

  std::optional<std::vector<uint8_t>> iconPng(int32_t pid) override;

 private:
  static std::vector<Window> topLevelWindows(X11Connection& connection);
  // Keeps the larger of `best` and the images in the window's icon.
  static void takeLargestIcon(X11Connection& connection, Window window, std::optional<Image>& best);

  std::shared_ptr<X11SharedConnection> connection_;
  PngEncoder encoder_;
};

// The largest image of a `_NET_WM_ICON` value (32-bit items: width, height,
// then width*height ARGB pixels, repeated), as RGBA. Absent when it holds no
// complete image.
std::optional<Image> largestIconImage(const std::vector<uint32_t>& items);

}  // namespace vorlet
