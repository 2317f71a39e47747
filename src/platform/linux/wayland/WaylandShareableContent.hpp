#pragma once
#include "platform/CaptureStream.hpp"

namespace vorlet {

// The displays of a Wayland session (the compositor's outputs, as
// WaylandScreens lists them) and no windows: Wayland shows no program the
// windows of others, and the snapshot says so.
class WaylandShareableContent : public ShareableContent {
 public:
  // Throws std::runtime_error without a compositor.
  ShareableContentSnapshot current() override;
};

}  // namespace vorlet
