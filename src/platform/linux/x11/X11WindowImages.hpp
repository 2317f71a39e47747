#pragma once
#include <memory>

#include "platform/WindowImages.hpp"
#include "platform/linux/x11/X11SharedConnection.hpp"

namespace vorlet {

// Region and window images from the X server: a region of the screen (all
// windows), a region made of the windows below one window (composed from the
// windows' contents), or one window's own contents. Asked on the shared
// query connection, which other callers wait for meanwhile.
class X11WindowImages : public WindowImages {
 public:
  explicit X11WindowImages(std::shared_ptr<X11SharedConnection> connection) : connection_(std::move(connection)) {}
  std::optional<Image> createImage(std::optional<Rect> rect, uint32_t listOption, int64_t windowID,
                                   uint32_t imageOptions) override;

 private:
  std::shared_ptr<X11SharedConnection> connection_;
};

}  // namespace vorlet
