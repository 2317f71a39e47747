#pragma once
// Linux-only: may include Xlib.
#include <X11/Xlib.h>

#include "platform/Geometry.hpp"

namespace vorlet {

// The part of a top-level window the user sees, in root pixels: the client
// window less the shadows and margins a client draws around itself
// (_GTK_FRAME_EXTENTS), plus the decorations its window manager says it adds
// (_NET_FRAME_EXTENTS), never past the frame. Invisible resize borders
// (mutter's frames reach 10 pixels past what they paint) and client-side
// shadows are no part of a window's picture or bounds.
class X11WindowBounds {
 public:
  // `outer` is the frame's outer rectangle (border included). Falls back to
  // it when the client says nothing or cannot be read.
  static PixelRect visible(Display* display, Window client, Window frame, const PixelRect& outer);
};

}  // namespace vorlet
