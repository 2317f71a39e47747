#pragma once
// Stand-ins for services other parts of the agent provide (screen list,
// window list, PNG encoding), built on the capture layer's own X11 means, so
// the capture tools run on their own.
#include <memory>

#include "platform/Screens.hpp"
#include "platform/WindowImages.hpp"
#include "platform/WindowList.hpp"

namespace vorlet {

// Screens from the RandR monitors (main first), scale Xft.dpi / 96.
class MonitorScreens : public Screens {
 public:
  std::vector<Screen> screens() override;
  std::optional<Screen> mainScreen() override;
  std::optional<Point> mouseLocation() override { return std::nullopt; }
};

// On-screen top-level windows, front to back; only numbers and bounds.
class TopLevelWindowList : public WindowList {
 public:
  std::optional<std::vector<WindowInfo>> copyWindowInfo(uint32_t options, int64_t relativeToWindow) override;
};

class LibPngEncoder : public ImageEncoder {
 public:
  std::optional<std::vector<uint8_t>> png(const Image& image) override;
};

}  // namespace vorlet
