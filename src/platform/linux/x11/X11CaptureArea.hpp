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
// it. Only the part on the display is read; the frame keeps the area's size
// from the start, black where the display ends, also when the display
// shrinks, moves or goes away under a recording (a mode change, monitors
// split anew).
class X11CaptureArea {
 public:
  // Throws std::runtime_error when the display is unknown or the area lies
  // outside it.
  X11CaptureArea(Display* display, const ContentFilter::Display& target, const StreamConfiguration& config);

  // The part on the display, in root pixels; empty while none of the area
  // is on the screen.
  const PixelRect& onDisplay() const { return onDisplay_; }
  int frameWidth() const { return frameWidth_; }
  int frameHeight() const { return frameHeight_; }
  // Clips the area again to its display and the screen as they are now (a
  // display that went away keeps its last place). True when onDisplay()
  // changed.
  bool reclip(Display* display);
  // True when what a damage event reports may touch the area (the bounding
  // box of a top-level window's damage counts from the window's corner).
  bool touchedBy(const XDamageNotifyEvent& damage, Window root) const;
  // The frame for the pixels read from onDisplay(): those pixels themselves,
  // or the whole area's frame with them at their own offset.
  GrabbedPixels frame(const X11ShmImage& image);
  // The frame while nothing of the area is on the screen: black.
  GrabbedPixels blank();

 private:
  void clip(int screenWidth, int screenHeight);

  int64_t monitorNumber_;
  // The display's last known place and size, in root pixels.
  int monitorX_ = 0, monitorY_ = 0, monitorWidth_ = 0, monitorHeight_ = 0;
  // The whole area, in pixels from the display's corner.
  long areaX0_ = 0, areaY0_ = 0, areaX1_ = 0, areaY1_ = 0;
  PixelRect onDisplay_;
  // The whole area's size and where the part on the display lies in it.
  int frameWidth_ = 0, frameHeight_ = 0, insideX_ = 0, insideY_ = 0;
  std::vector<uint8_t> framed_;
};

}  // namespace vorlet
