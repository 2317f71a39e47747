#pragma once
// Linux-only: capture of a display, or of an area of one.
#include <optional>
#include <string>

#include "platform/CaptureStream.hpp"
#include "platform/linux/X11CaptureArea.hpp"
#include "platform/linux/X11CaptureConnection.hpp"
#include "platform/linux/X11CaptureResources.hpp"
#include "platform/linux/X11FrameGrabber.hpp"
#include "platform/linux/X11ShmImage.hpp"

namespace vorlet {

// Reads the captured area straight from the root window, as the screen
// shows it.
class X11DisplayGrabber final : public X11FrameGrabber {
 public:
  // Throws std::runtime_error when the display, its area or DAMAGE is missing.
  X11DisplayGrabber(const std::optional<std::string>& displayName, const ContentFilter::Display& target,
                    const StreamConfiguration& config);

  bool takeChanges() override;
  std::optional<GrabbedPixels> grab() override;
  std::optional<std::string> lostReason() const override { return connection_.lostReason(); }

 private:
  X11CaptureConnection connection_;
  X11CaptureArea area_;
  X11Damage rootDamage_;
  X11ShmImage image_;
  bool firstPoll_ = true;
};

}  // namespace vorlet
