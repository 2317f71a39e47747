#pragma once
#include <memory>

#include "platform/Platform.hpp"

namespace vorlet {

// Wires the X11, PulseAudio, V4L2 and FFmpeg services. The X11 services are
// always there and connect at their first use; without a display each
// answers as its interface says (no screens, no window list, no image...).
// On a Wayland session, screens, shareable content, capture streams and the
// screen-capture permission come from the Wayland backend.
std::shared_ptr<Platform> makeLinuxPlatform();

}  // namespace vorlet
