#pragma once
#include <optional>
#include <string>

#include "platform/WindowImages.hpp"

namespace vorlet {

// Region and window images from the X server: a region of the screen (all
// windows), a region made of the windows below one window (composed from the
// windows' contents), or one window's own contents. Opens a connection per
// image.
class X11WindowImages : public WindowImages {
 public:
  explicit X11WindowImages(std::optional<std::string> displayName = std::nullopt);
  std::optional<Image> createImage(std::optional<Rect> rect, uint32_t listOption, int64_t windowID,
                                   uint32_t imageOptions) override;

 private:
  const std::optional<std::string> displayName_;
};

}  // namespace vorlet
