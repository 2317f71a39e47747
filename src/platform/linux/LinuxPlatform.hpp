#pragma once
#include <memory>

#include "platform/Platform.hpp"

namespace vorlet {

// Wires the X11, PulseAudio, V4L2 and FFmpeg services. Services that need a
// display are left empty when DISPLAY cannot be opened.
std::shared_ptr<Platform> makeLinuxPlatform();

}  // namespace vorlet
