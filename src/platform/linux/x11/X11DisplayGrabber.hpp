#pragma once
// Linux-only: capture of a display, or of an area of one.
#include <X11/Xlib.h>
#include <X11/extensions/Xdamage.h>

#include <memory>
#include <optional>
#include <string>

#include "platform/CaptureStream.hpp"
#include "platform/linux/x11/X11CaptureArea.hpp"
#include "platform/linux/x11/X11CaptureConnection.hpp"
#include "platform/linux/x11/X11CaptureResources.hpp"
#include "platform/linux/x11/X11FrameGrabber.hpp"
#include "platform/linux/x11/X11ShmImage.hpp"

namespace vorlet {

// Reads the captured area straight from the root window, as the screen
// shows it, when damage on the root touched the area. A change of the
// screen's size or of its displays (a mode change) clips the area anew; the
// frame keeps its size. A capture that draws
// the area itself overrides the three hooks.
class X11DisplayGrabber : public X11FrameGrabber {
 public:
  // Throws std::runtime_error when the display, its area or DAMAGE is missing.
  X11DisplayGrabber(const std::optional<std::string>& displayName, const ContentFilter::Display& target,
                    const StreamConfiguration& config);

  bool takeChanges() final;
  std::optional<GrabbedPixels> grab() final;
  std::optional<std::string> lostReason() const final { return connection_.lostReason(); }

 protected:
  const X11CaptureConnection& connection() const { return connection_; }
  const X11CaptureArea& area() const { return area_; }

  // An event other than damage; true when it may change the picture.
  virtual bool noteEvent(const XEvent&) { return false; }
  // Called once a tick's events are read; true when the picture may have changed.
  virtual bool afterEvents() { return false; }
  // Fills `image` with the pixels of area().onDisplay(); false on failure.
  virtual bool read(X11ShmImage& image);

 private:
  // Clips the area to the screen as it is now; true when it changed.
  bool reclip();

  X11CaptureConnection connection_;
  X11CaptureArea area_;
  X11Damage rootDamage_;
  std::unique_ptr<X11ShmImage> image_;  // of the area's size on the display
  int randrEventBase_ = -1;              // -1 without RandR
  bool firstPoll_ = true;
};

}  // namespace vorlet
