#pragma once
// Linux-only: capture of one window.
#include <X11/Xlib.h>

#include <optional>
#include <string>

#include "platform/CaptureStream.hpp"
#include "platform/Geometry.hpp"
#include "platform/linux/x11/X11CaptureConnection.hpp"
#include "platform/linux/x11/X11CaptureResources.hpp"
#include "platform/linux/x11/X11FrameGrabber.hpp"
#include "platform/linux/x11/X11ShmImage.hpp"

namespace vorlet {

// Redirects the target's top-level window (its frame) while capturing and
// reads its composite pixmap, so covered parts are its own pixels. The
// pixmap is named again after a resize or a map. The frame is looked up
// again whenever the client moves: a window manager that dies or restarts
// hands the client to the root and a new frame, and the capture follows;
// only the client's own destruction ends it. A window that is not
// viewable, or that its window manager calls iconic or hidden (minimised,
// also while the manager still animates it away), gives nothing to grab:
// the last picture holds. A resized window keeps its proportions in the
// stream's size. Only the visible part of the frame is read
// (X11WindowBounds): no invisible borders, no client-drawn shadows.
class X11WindowGrabber final : public X11FrameGrabber {
 public:
  // Throws std::runtime_error when the window or an extension (DAMAGE,
  // Composite) is missing.
  X11WindowGrabber(const std::optional<std::string>& displayName, const ContentFilter::Window& target);
  ~X11WindowGrabber() override;

  bool takeChanges() override;
  std::optional<GrabbedPixels> grab() override;
  std::optional<std::string> lostReason() const override;

 private:
  void handleEvent(const XEvent& event, bool& changed);
  // Finds the client's top-level window and redirects, watches and damages
  // it instead of the previous one; false when the client is gone.
  bool watchFrame();
  void followClient(bool& changed);
  std::string closedReason() const;
  // Reads WM_STATE and _NET_WM_STATE of the client: true when minimised.
  bool readMinimised();
  bool namePixmap();
  void dropPixmap();

  X11CaptureConnection connection_;
  Window client_ = None;
  Window frame_ = None;  // the child of the root holding the client
  std::optional<X11Redirection> redirection_;
  std::optional<X11Damage> damage_;
  Pixmap pixmap_ = None;
  int frameWidth_ = 0, frameHeight_ = 0;  // the pixmap's size
  PixelRect visible_;                     // the part read, in the pixmap
  std::optional<X11ShmImage> image_;      // the visible part's size
  std::optional<std::string> lostReason_;
  bool firstPoll_ = true;
  bool minimised_ = false;
  Atom wmState_ = None, netWmState_ = None, netWmStateHidden_ = None;
  Atom netFrameExtents_ = None, gtkFrameExtents_ = None;
};

}  // namespace vorlet
