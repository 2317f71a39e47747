#pragma once
// Linux-only: capture of a display with some windows left out.
#include <X11/Xlib.h>
#include <X11/extensions/Xrender.h>

#include <optional>
#include <string>

#include "platform/CaptureStream.hpp"
#include "platform/linux/x11/X11CaptureResources.hpp"
#include "platform/linux/x11/X11DesktopBackground.hpp"
#include "platform/linux/x11/X11DisplayGrabber.hpp"
#include "platform/linux/x11/X11TopLevelTracker.hpp"

namespace vorlet {

// Redirects the root's children while capturing and composes each changed
// frame itself as the screen shows it: the desktop, then the windows' own
// contents, bottom to top, each in its shape, the excluded ones left out.
// Damage is watched on the root and on every top-level window, so drawing
// under an excluded window still produces a frame. Effects that only a
// compositing manager draws (shadows, translucency) are not in the frame.
class X11ComposedDisplayGrabber final : public X11DisplayGrabber {
 public:
  // Throws std::runtime_error when the display, its area or an extension
  // (DAMAGE, Composite, RENDER) is missing.
  X11ComposedDisplayGrabber(const std::optional<std::string>& displayName, const ContentFilter::Display& target,
                            const StreamConfiguration& config);
  ~X11ComposedDisplayGrabber() override;

 private:
  bool noteEvent(const XEvent& event) override;
  bool afterEvents() override;
  bool read(X11ShmImage& image) override;

  X11Redirection redirection_;
  X11TopLevelTracker topLevels_;
  X11DesktopBackground background_;
  Pixmap composePixmap_ = None;
  Picture composePicture_ = None;
};

}  // namespace vorlet
