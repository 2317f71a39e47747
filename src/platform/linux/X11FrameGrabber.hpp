#pragma once
// Linux-only: the X side of a capture stream, used on its capture thread.
#include <X11/Xlib.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xrender.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/CaptureStream.hpp"
#include "platform/linux/X11CaptureArea.hpp"
#include "platform/linux/X11CaptureConnection.hpp"
#include "platform/linux/X11ShmImage.hpp"
#include "platform/linux/X11TopLevelTracker.hpp"

namespace vorlet {

// Watches the captured content with XDamage and grabs it on request, on a
// connection of its own. Display capture reads the root; with excluded
// windows it composes the frame from the windows' composite pixmaps; window
// capture reads the window's composite pixmap, so covering windows do not
// matter. Not thread-safe: one thread uses it.
class X11FrameGrabber {
 public:
  // Throws std::runtime_error when the display, window or extensions are missing.
  X11FrameGrabber(const std::optional<std::string>& displayName, const ContentFilter& filter,
                  const StreamConfiguration& config);
  ~X11FrameGrabber();
  X11FrameGrabber(const X11FrameGrabber&) = delete;
  X11FrameGrabber& operator=(const X11FrameGrabber&) = delete;

  // Reads the pending events; true when the captured content may have changed
  // since the last call (always true the first time).
  bool takeChanges();
  std::optional<GrabbedPixels> grab();
  // Why the capture cannot go on (the server or the window went away).
  std::optional<std::string> lostReason() const;

 private:
  void setUpDisplay(const ContentFilter::Display& target, const StreamConfiguration& config);
  void setUpWindow(const ContentFilter::Window& target);
  void handleDamage(const XDamageNotifyEvent& damage, bool& changed);
  void handleEvent(const XEvent& event, bool& changed);
  bool nameWindowPixmap();
  bool compose();

  X11CaptureConnection connection_;
  Display* const display_;
  const Window root_;
  std::optional<std::string> lostReason_;
  bool firstPoll_ = true;

  // Display capture.
  std::optional<X11CaptureArea> area_;
  Damage rootDamage_ = None;
  // Display capture without some windows.
  bool composing_ = false;
  std::optional<X11TopLevelTracker> topLevels_;
  Pixmap composePixmap_ = None;
  Picture composePicture_ = None;

  // Window capture.
  Window targetClient_ = None;
  Window targetFrame_ = None;
  Damage windowDamage_ = None;
  Pixmap windowPixmap_ = None;
  int windowWidth_ = 0, windowHeight_ = 0;
  bool windowRedirected_ = false;

  std::unique_ptr<X11ShmImage> image_;
};

}  // namespace vorlet
