#pragma once
#include <memory>

#include "platform/CaptureStream.hpp"

namespace vorlet {

// The displays of a Wayland session (the compositor's outputs, as
// WaylandScreens lists them), and only the windows of X clients, which
// XWayland shows: Wayland shows no program the windows of others, and the
// snapshot says so.
class WaylandShareableContent : public ShareableContent {
 public:
  explicit WaylandShareableContent(std::shared_ptr<ShareableContent> xContent) : xContent_(std::move(xContent)) {}
  // Throws std::runtime_error without a compositor.
  ShareableContentSnapshot current() override;

 private:
  const std::shared_ptr<ShareableContent> xContent_;
};

}  // namespace vorlet
