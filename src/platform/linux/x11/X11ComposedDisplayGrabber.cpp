#include "platform/linux/x11/X11ComposedDisplayGrabber.hpp"

#include <stdexcept>
#include <vector>

#include "platform/linux/x11/X11TopLevelWindows.hpp"

namespace vorlet {

namespace {

// The connection, once it has what composition needs.
const X11CaptureConnection& composing(const X11CaptureConnection& connection) {
  if (!connection.hasComposite() || !connection.hasRender()) {
    throw std::runtime_error("The X server lacks the Composite or RENDER extension");
  }
  return connection;
}

std::vector<Window> excludedWindows(const ContentFilter::Display& target) {
  std::vector<Window> windows;
  for (const auto& w : target.excludingWindows) windows.push_back(static_cast<Window>(w.windowID));
  return windows;
}

}  // namespace

X11ComposedDisplayGrabber::X11ComposedDisplayGrabber(const std::optional<std::string>& displayName,
                                                     const ContentFilter::Display& target,
                                                     const StreamConfiguration& config)
    : X11DisplayGrabber(displayName, target, config),
      redirection_(composing(connection()), connection().root(), X11Redirection::Scope::children),
      topLevels_(connection(), excludedWindows(target)),
      background_(connection().display(), [this] { return connection().lost(); }) {
  Display* const display = connection().display();
  // The tracker's events, and the root's properties that name the desktop's picture.
  XSelectInput(display, connection().root(), SubstructureNotifyMask | PropertyChangeMask);
  const int screen = DefaultScreen(display);
  composePixmap_ = XCreatePixmap(display, connection().root(), static_cast<unsigned>(area().onDisplay().width),
                                 static_cast<unsigned>(area().onDisplay().height),
                                 static_cast<unsigned>(DefaultDepth(display, screen)));
  composePicture_ = XRenderCreatePicture(display, composePixmap_,
                                         XRenderFindVisualFormat(display, DefaultVisual(display, screen)), 0, nullptr);
  XSync(display, False);
}

X11ComposedDisplayGrabber::~X11ComposedDisplayGrabber() {
  if (connection().lost()) return;  // the server freed everything already
  X11ErrorTrap trap(connection().display());
  XRenderFreePicture(connection().display(), composePicture_);
  XFreePixmap(connection().display(), composePixmap_);
}

bool X11ComposedDisplayGrabber::noteEvent(const XEvent& event) {
  if (event.type == PropertyNotify) {
    return event.xproperty.window == connection().root() && background_.noteRootProperty(event.xproperty.atom);
  }
  return topLevels_.noteEvent(event);
}

bool X11ComposedDisplayGrabber::afterEvents() {
  // Windows that came and went within the tick cost nothing: the list is
  // read at most once, after the tick's events. A list read later than the
  // change it follows may change the picture again.
  return topLevels_.refreshIfDue();
}

bool X11ComposedDisplayGrabber::read(X11ShmImage& image) {
  // Where an excluded window was and no other window is, the desktop shows.
  background_.paint(composePicture_, area().onDisplay(), topLevels_.covered());
  composeTopLevels(connection().display(), composePicture_, area().onDisplay(), topLevels_.shown());
  return !connection().lost() && image.read(composePixmap_, 0, 0);
}

}  // namespace vorlet
