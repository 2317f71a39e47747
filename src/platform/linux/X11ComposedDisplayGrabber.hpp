#pragma once
// Linux-only: capture of a display with some windows left out.
#include <X11/Xlib.h>
#include <X11/extensions/Xrender.h>

#include <optional>
#include <string>

#include "platform/CaptureStream.hpp"
#include "platform/linux/X11CaptureArea.hpp"
#include "platform/linux/X11CaptureConnection.hpp"
#include "platform/linux/X11CaptureResources.hpp"
#include "platform/linux/X11FrameGrabber.hpp"
#include "platform/linux/X11ShmImage.hpp"
#include "platform/linux/X11TopLevelTracker.hpp"

namespace vorlet {

// Redirects the root's children while capturing and composes each changed
// frame itself from the windows' own contents, bottom to top, the excluded
// ones left out. Damage is watched on the root and on every top-level window,
// so drawing under an excluded window still produces a frame.
class X11ComposedDisplayGrabber final : public X11FrameGrabber {
 public:
  // Throws std::runtime_error when the display, its area or an extension
  // (DAMAGE, Composite, RENDER) is missing.
  X11ComposedDisplayGrabber(const std::optional<std::string>& displayName, const ContentFilter::Display& target,
                            const StreamConfiguration& config);
  ~X11ComposedDisplayGrabber() override;

  bool takeChanges() override;
  std::optional<GrabbedPixels> grab() override;
  std::optional<std::string> lostReason() const override { return connection_.lostReason(); }

 private:
  X11CaptureConnection connection_;
  X11CaptureArea area_;
  X11Damage rootDamage_;
  X11Redirection redirection_;
  X11TopLevelTracker topLevels_;
  Pixmap composePixmap_ = None;
  Picture composePicture_ = None;
  X11ShmImage image_;
  bool firstPoll_ = true;
};

}  // namespace vorlet
