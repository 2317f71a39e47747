#include "platform/linux/X11FrameGrabber.hpp"

#include <X11/extensions/Xcomposite.h>

#include <algorithm>
#include <stdexcept>

#include "platform/linux/X11TopLevelWindows.hpp"

namespace vorlet {

namespace {

bool hasComposite(Display* display) {
  int eventBase = 0, errorBase = 0, major = 0, minor = 2;
  return XCompositeQueryExtension(display, &eventBase, &errorBase) &&
         XCompositeQueryVersion(display, &major, &minor) && (major > 0 || minor >= 2);
}

bool hasRender(Display* display) {
  int eventBase = 0, errorBase = 0;
  return XRenderQueryExtension(display, &eventBase, &errorBase);
}

}  // namespace

X11FrameGrabber::X11FrameGrabber(const std::optional<std::string>& displayName, const ContentFilter& filter,
                                 const StreamConfiguration& config)
    : connection_(displayName), display_(connection_.display()), root_(connection_.root()) {
  if (const auto* target = std::get_if<ContentFilter::Display>(&filter.content)) {
    setUpDisplay(*target, config);
  } else {
    setUpWindow(std::get<ContentFilter::Window>(filter.content));
  }
  XSync(display_, False);
}

X11FrameGrabber::~X11FrameGrabber() {
  image_.reset();
  if (connection_.lost()) return;  // the server freed everything already
  X11ErrorTrap trap(display_);
  if (composePicture_) XRenderFreePicture(display_, composePicture_);
  if (composePixmap_) XFreePixmap(display_, composePixmap_);
  if (rootDamage_) XDamageDestroy(display_, rootDamage_);
  if (windowDamage_) XDamageDestroy(display_, windowDamage_);
  if (windowPixmap_) XFreePixmap(display_, windowPixmap_);
  // Redirection is shared by all clients that asked for it; ours ends here.
  if (composing_) XCompositeUnredirectSubwindows(display_, root_, CompositeRedirectAutomatic);
  if (windowRedirected_) XCompositeUnredirectWindow(display_, targetFrame_, CompositeRedirectAutomatic);
}

void X11FrameGrabber::setUpDisplay(const ContentFilter::Display& target, const StreamConfiguration& config) {
  area_.emplace(display_, target, config);
  const PixelRect& area = area_->onDisplay();
  // The bounding box of what changed since the last tick, not every
  // rectangle: a client that maps and unmaps thousands of windows a second
  // would otherwise bury the capture thread in events. A box may reach into
  // the area when the changes themselves do not: one grab too many, never
  // one too few.
  rootDamage_ = XDamageCreate(display_, root_, XDamageReportBoundingBox);

  std::vector<Window> excluded;
  for (const auto& w : target.excludingWindows) excluded.push_back(static_cast<Window>(w.windowID));
  composing_ = !excluded.empty();
  if (composing_) {
    if (!hasComposite(display_) || !hasRender(display_)) {
      throw std::runtime_error("The X server lacks the Composite or RENDER extension");
    }
    XCompositeRedirectSubwindows(display_, root_, CompositeRedirectAutomatic);
    topLevels_.emplace(connection_, std::move(excluded));
    const int screen = DefaultScreen(display_);
    composePixmap_ = XCreatePixmap(display_, root_, static_cast<unsigned>(area.width),
                                   static_cast<unsigned>(area.height), static_cast<unsigned>(DefaultDepth(display_, screen)));
    composePicture_ = XRenderCreatePicture(display_, composePixmap_,
                                           XRenderFindVisualFormat(display_, DefaultVisual(display_, screen)), 0, nullptr);
  }
  image_ = std::make_unique<X11ShmImage>(display_, area.width, area.height);
}

void X11FrameGrabber::setUpWindow(const ContentFilter::Window& target) {
  if (!hasComposite(display_)) throw std::runtime_error("The X server lacks the Composite extension");
  const int64_t id = target.window.windowID;
  targetClient_ = (id > 0 && id <= 0xFFFFFFFFLL) ? static_cast<Window>(id) : None;
  targetFrame_ = targetClient_ ? topLevelAncestor(display_, targetClient_) : None;
  if (!targetFrame_) throw std::runtime_error("Target window not found: " + std::to_string(id));
  X11ErrorTrap trap(display_);
  XCompositeRedirectWindow(display_, targetFrame_, CompositeRedirectAutomatic);
  windowRedirected_ = true;
  XSelectInput(display_, targetFrame_, StructureNotifyMask);
  if (targetClient_ != targetFrame_) XSelectInput(display_, targetClient_, StructureNotifyMask);
  windowDamage_ = XDamageCreate(display_, targetFrame_, XDamageReportNonEmpty);
  if (trap.errorCode() != 0) throw std::runtime_error("Target window not found: " + std::to_string(id));
}

bool X11FrameGrabber::nameWindowPixmap() {
  int width = 0, height = 0;
  {
    X11ErrorTrap trap(display_);
    if (windowPixmap_) XFreePixmap(display_, windowPixmap_);
    windowPixmap_ = None;
    XWindowAttributes attrs;
    if (!XGetWindowAttributes(display_, targetFrame_, &attrs) || attrs.map_state != IsViewable) return false;
    windowPixmap_ = XCompositeNameWindowPixmap(display_, targetFrame_);
    if (trap.errorCode() != 0) {
      windowPixmap_ = None;
      return false;
    }
    width = attrs.width + 2 * attrs.border_width;
    height = attrs.height + 2 * attrs.border_width;
  }
  if (!image_ || width != windowWidth_ || height != windowHeight_) {
    windowWidth_ = width;
    windowHeight_ = height;
    image_ = std::make_unique<X11ShmImage>(display_, width, height);
  }
  return true;
}

bool X11FrameGrabber::takeChanges() {
  if (connection_.lost()) return false;
  bool changed = firstPoll_;
  firstPoll_ = false;
  if (!connection_.readEvents([&](const XDamageNotifyEvent& damage) { handleDamage(damage, changed); },
                              [&](const XEvent& event) { handleEvent(event, changed); })) {
    return false;
  }
  // Windows that came and went within the tick cost nothing: the list is
  // read at most once, after the tick's events. A list read later than the
  // change it follows may change the picture again.
  if (composing_ && topLevels_->refreshIfDue()) changed = true;
  if (connection_.lost()) return false;
  // Cleared before the grab.
  connection_.clearReportedDamage();
  return changed;
}

void X11FrameGrabber::handleDamage(const XDamageNotifyEvent& damage, bool& changed) {
  if (targetFrame_ || area_->touchedBy(damage, root_)) changed = true;
}

void X11FrameGrabber::handleEvent(const XEvent& event, bool& changed) {
  if (composing_) topLevels_->noteEvent(event);
  switch (event.type) {
    case DestroyNotify:
      if (targetFrame_ && (event.xdestroywindow.window == targetFrame_ || event.xdestroywindow.window == targetClient_)) {
        lostReason_ = "The captured window was closed";
      } else if (composing_) {
        changed = true;
      }
      break;
    case CreateNotify:
      break;  // an unmapped window shows nothing yet
    case ReparentNotify:
      changed = true;
      break;
    case ConfigureNotify:
      if (targetFrame_ && event.xconfigure.window == targetFrame_) {
        const int width = event.xconfigure.width + 2 * event.xconfigure.border_width;
        const int height = event.xconfigure.height + 2 * event.xconfigure.border_width;
        // A resized window gets a new pixmap; the old name keeps the old contents.
        if (width != windowWidth_ || height != windowHeight_) {
          if (windowPixmap_) {
            X11ErrorTrap trap(display_);
            XFreePixmap(display_, windowPixmap_);
          }
          windowPixmap_ = None;
        }
      }
      changed = true;
      break;
    case MapNotify:
    case UnmapNotify:
      if (targetFrame_ && windowPixmap_) {
        X11ErrorTrap trap(display_);
        XFreePixmap(display_, windowPixmap_);
        windowPixmap_ = None;
      }
      changed = true;
      break;
    case CirculateNotify:
    case GravityNotify:
      changed = true;
      break;
    default:
      break;
  }
}

std::optional<GrabbedPixels> X11FrameGrabber::grab() {
  if (connection_.lost()) return std::nullopt;
  if (targetFrame_) {
    if (!windowPixmap_ && !nameWindowPixmap()) return std::nullopt;
    if (!image_->read(windowPixmap_, 0, 0)) {
      // Usually a resize between the event and the read; the next tick renames.
      X11ErrorTrap trap(display_);
      XFreePixmap(display_, windowPixmap_);
      windowPixmap_ = None;
      return std::nullopt;
    }
  } else if (composing_) {
    if (!compose() || !image_->read(composePixmap_, 0, 0)) return std::nullopt;
  } else if (!image_->read(root_, area_->onDisplay().x, area_->onDisplay().y)) {
    return std::nullopt;
  }
  if (connection_.lost()) return std::nullopt;
  GrabbedPixels pixels{image_->pixels(), image_->stride(), image_->width(), image_->height()};
  return area_ ? area_->frame(pixels) : pixels;
}

bool X11FrameGrabber::compose() {
  // Where an excluded window was and nothing else is, the frame shows black.
  composeTopLevels(display_, composePicture_, area_->onDisplay(), topLevels_->shown());
  return !connection_.lost();
}

std::optional<std::string> X11FrameGrabber::lostReason() const {
  if (auto reason = connection_.lostReason()) return reason;
  return lostReason_;
}

}  // namespace vorlet
