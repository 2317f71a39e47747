#include "platform/linux/X11ComposedDisplayGrabber.hpp"

#include <stdexcept>
#include <utility>
#include <vector>

#include "platform/linux/X11TopLevelWindows.hpp"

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

// Changes to the root's children that move what the frame shows; a window
// just created shows nothing until it is mapped.
bool movesPicture(const XEvent& event) {
  switch (event.type) {
    case DestroyNotify:
    case ReparentNotify:
    case ConfigureNotify:
    case MapNotify:
    case UnmapNotify:
    case CirculateNotify:
    case GravityNotify:
      return true;
    default:
      return false;
  }
}

}  // namespace

X11ComposedDisplayGrabber::X11ComposedDisplayGrabber(const std::optional<std::string>& displayName,
                                                     const ContentFilter::Display& target,
                                                     const StreamConfiguration& config)
    : connection_(displayName),
      area_(connection_.display(), target, config),
      // A bounding box, as for a plain display capture.
      rootDamage_(connection_, connection_.root(), XDamageReportBoundingBox),
      redirection_(composing(connection_), connection_.root(), X11Redirection::Scope::children),
      topLevels_(connection_, excludedWindows(target)),
      image_(connection_.display(), area_.onDisplay().width, area_.onDisplay().height) {
  Display* const display = connection_.display();
  const int screen = DefaultScreen(display);
  composePixmap_ = XCreatePixmap(display, connection_.root(), static_cast<unsigned>(area_.onDisplay().width),
                                 static_cast<unsigned>(area_.onDisplay().height),
                                 static_cast<unsigned>(DefaultDepth(display, screen)));
  composePicture_ = XRenderCreatePicture(display, composePixmap_,
                                         XRenderFindVisualFormat(display, DefaultVisual(display, screen)), 0, nullptr);
  XSync(display, False);
}

X11ComposedDisplayGrabber::~X11ComposedDisplayGrabber() {
  if (connection_.lost()) return;  // the server freed everything already
  X11ErrorTrap trap(connection_.display());
  XRenderFreePicture(connection_.display(), composePicture_);
  XFreePixmap(connection_.display(), composePixmap_);
}

bool X11ComposedDisplayGrabber::takeChanges() {
  if (connection_.lost()) return false;
  bool changed = std::exchange(firstPoll_, false);
  const auto onDamage = [&](const XDamageNotifyEvent& damage) { changed |= area_.touchedBy(damage, connection_.root()); };
  const auto onOther = [&](const XEvent& event) {
    topLevels_.noteEvent(event);
    changed |= movesPicture(event);
  };
  if (!connection_.readEvents(onDamage, onOther)) return false;
  // Windows that came and went within the tick cost nothing: the list is
  // read at most once, after the tick's events. A list read later than the
  // change it follows may change the picture again.
  changed |= topLevels_.refreshIfDue();
  if (connection_.lost()) return false;
  connection_.clearReportedDamage();  // before the grab
  return changed;
}

std::optional<GrabbedPixels> X11ComposedDisplayGrabber::grab() {
  if (connection_.lost()) return std::nullopt;
  // Where an excluded window was and nothing else is, the frame shows black.
  composeTopLevels(connection_.display(), composePicture_, area_.onDisplay(), topLevels_.shown());
  if (connection_.lost() || !image_.read(composePixmap_, 0, 0) || connection_.lost()) return std::nullopt;
  return area_.frame(image_);
}

}  // namespace vorlet
