#pragma once
// Linux-only: where a display capture reads and how its frame is laid out.
#include <X11/Xlib.h>
#include <X11/extensions/Xdamage.h>

#include <cstdint>
#include <vector>

#include "platform/CaptureStream.hpp"
#include "platform/Geometry.hpp"
#include "platform/linux/x11/X11FrameGrabber.hpp"
#include "platform/linux/x11/X11ShmImage.hpp"

namespace vorlet {

// The area a display capture covers: the display, or the configured part of
// it. Only the part on the display is read; an area reaching past its
// display keeps its size in the frame, black where the display ends.
class X11CaptureArea {
 public:
  // Throws std::runtime_error when the display is unknown or the area lies
  // outside it.
  X11CaptureArea(Display* display, const ContentFilter::Display& target, const StreamConfiguration& config);

  // The part on the display, in root pixels.
  const PixelRect& onDisplay() const { return onDisplay_; }
  // True when what a damage event reports may touch the area (the bounding
  // box of a top-level window's damage counts from the window's corner).
  bool touchedBy(const XDamageNotifyEvent& damage, Window root) const;
  // The frame for the pixels read from onDisplay(): those pixels themselves,
  // or the whole area's frame with them at their own offset.
  GrabbedPixels frame(const X11ShmImage& image);

 private:
  PixelRect onDisplay_;
  // With an area reaching past its display: the whole area's size and
  // where the part on the display lies in it.
  int frameWidth_ = 0, frameHeight_ = 0, insideX_ = 0, insideY_ = 0;
  std::vector<uint8_t> framed_;
};

}  // namespace vorlet
