#pragma once
#include <memory>
#include <string>

#include "platform/AppIcons.hpp"
#include "platform/linux/ffmpeg/PngEncoder.hpp"
#include "platform/linux/x11/X11SharedConnection.hpp"

namespace vorlet {

// The icon of a running application on X11, found as a taskbar finds it
// among its top-level windows (those whose `_NET_WM_PID` is the process):
// the largest image in their `_NET_WM_ICON`; else the largest `WM_HINTS` icon
// pixmap with its mask (older X toolkits: xterm, xclock); else the icon that
// the application's desktop entry names, from the icon theme (PNG only).
// Encoded as PNG.
class LinuxAppIcons : public AppIcons {
 public:
  explicit LinuxAppIcons(std::shared_ptr<X11SharedConnection> connection);

  std::optional<std::vector<uint8_t>> iconPng(int32_t pid) override;

 private:
  static std::vector<Window> topLevelWindows(X11Connection& connection);
  // Keeps the larger of `best` and the images in the window's icon.
  static void takeLargestIcon(X11Connection& connection, Window window, std::optional<Image>& best);
  // Keeps the larger of `best` and the window's WM_HINTS icon pixmap.
  static void takeHintsIcon(X11Connection& connection, Window window, std::optional<Image>& best);

  std::shared_ptr<X11SharedConnection> connection_;
  PngEncoder encoder_;
};

// The largest image of a `_NET_WM_ICON` value (32-bit items: width, height,
// then width*height ARGB pixels, repeated), as RGBA. Absent when it holds no
// complete image.
std::optional<Image> largestIconImage(const std::vector<uint32_t>& items);

// How a pixmap's pixel values hold their colours (the visual's masks).
struct PixelLayout {
  int depth = 24;
  unsigned long red = 0xFF0000, green = 0xFF00, blue = 0xFF, alpha = 0;
};

// An icon pixmap's pixels (row by row) as RGBA. A depth-1 bitmap is black
// on white. `mask`, when given, holds one value per pixel: nonzero = shown.
// Absent for sizes that do not match the pixels or depths it cannot read.
std::optional<Image> iconFromPixmapPixels(int width, int height, const std::vector<unsigned long>& pixels,
                                          const PixelLayout& layout, const std::vector<uint8_t>* mask);

// A PNG file's image as RGBA; absent when it is not a PNG it can decode.
std::optional<Image> decodePngFile(const std::string& path);

}  // namespace vorlet
