#pragma once
// Linux-only: capture of a display with some windows left out.
#include <X11/Xlib.h>
#include <X11/extensions/Xrender.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/CaptureStream.hpp"
#include "platform/Geometry.hpp"
#include "platform/linux/x11/X11CaptureResources.hpp"
#include "platform/linux/x11/X11DesktopBackground.hpp"
#include "platform/linux/x11/X11DisplayGrabber.hpp"
#include "platform/linux/x11/X11SeenDesktop.hpp"
#include "platform/linux/x11/X11ShmImage.hpp"
#include "platform/linux/x11/X11TopLevelTracker.hpp"

namespace vorlet {

// Redirects the root's children while capturing and composes what lies
// beneath the excluded windows from the windows' own contents: the desktop,
// then the other windows, bottom to top, each in its shape. Without a
// compositing manager the whole frame is composed so. With one, the screen
// itself is read (what the manager painted: shadows, rounded corners,
// translucency and its own desktop background) and only the visible parts of
// the excluded windows (X11WindowBounds) are replaced by the composition,
// whose windows show only their visible parts and whose desktop is the
// root's pixmap if the screen shows it, else the desktop as the screen last
// showed it (X11SeenDesktop).
// Damage is watched on the root and on every top-level window, so drawing
// under an excluded window still produces a frame.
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
  // Where the excluded windows show, in root pixels (their visible parts).
  void measureExcluded();
  bool compositorRunning() const;
  // The whole frame composed without a compositing manager: the desktop and
  // the windows not left out.
  bool composeWhole();
  // Paints the desktop as last seen into the holes of the composition.
  void paintSeenDesktop(const std::vector<PixelRect>& holes);

  X11Redirection redirection_;
  X11TopLevelTracker topLevels_;
  X11DesktopBackground background_;
  const std::vector<Window> excluded_;
  Atom compositorSelection_ = None;  // _NET_WM_CM_S<screen>
  std::vector<PixelRect> excludedRects_;
  std::optional<X11ShmImage> below_;  // the composition, read back
  // Under a compositing manager: the frames of the windows near the excluded
  // ones with their visible parts, measured with the list.
  std::map<Window, PixelRect> visibleParts_;
  X11SeenDesktop seenDesktop_;
  int framesUntilLearning_ = 0;
  GC gc_ = None;
  Pixmap composePixmap_ = None;
  Picture composePicture_ = None;
};

}  // namespace vorlet
