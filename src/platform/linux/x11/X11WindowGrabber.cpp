#include "platform/linux/x11/X11WindowGrabber.hpp"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xcomposite.h>

#include <stdexcept>
#include <utility>

#include "platform/linux/x11/X11TopLevelWindows.hpp"
#include "platform/linux/x11/X11WindowBounds.hpp"

namespace vorlet {

X11WindowGrabber::X11WindowGrabber(const std::optional<std::string>& displayName, const ContentFilter::Window& target)
    : connection_(displayName) {
  Display* const display = connection_.display();
  if (!connection_.hasComposite()) throw std::runtime_error("The X server lacks the Composite extension");
  const int64_t id = target.window.windowID;
  client_ = (id > 0 && id <= 0xFFFFFFFFLL) ? static_cast<Window>(id) : None;
  wmState_ = XInternAtom(display, "WM_STATE", False);
  netWmState_ = XInternAtom(display, "_NET_WM_STATE", False);
  netWmStateHidden_ = XInternAtom(display, "_NET_WM_STATE_HIDDEN", False);
  netFrameExtents_ = XInternAtom(display, "_NET_FRAME_EXTENTS", False);
  gtkFrameExtents_ = XInternAtom(display, "_GTK_FRAME_EXTENTS", False);
  if (!client_ || !watchFrame()) throw std::runtime_error("Target window not found: " + std::to_string(id));
}

bool X11WindowGrabber::watchFrame() {
  Display* const display = connection_.display();
  const Window previous = frame_;
  dropPixmap();
  {
    // The previous frame may be gone, and its damage and redirection with it.
    X11ErrorTrap trap(display);
    damage_.reset();
    redirection_.reset();
    if (previous != None && previous != client_) XSelectInput(display, previous, NoEventMask);
  }
  {
    X11ErrorTrap trap(display);
    frame_ = topLevelAncestor(display, client_);
    if (!frame_) return false;
    redirection_.emplace(connection_, frame_, X11Redirection::Scope::window);
    // The client's properties say when its manager minimises it, and its
    // structure events when it is destroyed or moves to another frame.
    XSelectInput(display, client_, StructureNotifyMask | PropertyChangeMask);
    if (frame_ != client_) XSelectInput(display, frame_, StructureNotifyMask);
    damage_.emplace(connection_, frame_, XDamageReportNonEmpty);
    if (trap.errorCode() != 0) return false;
  }
  // Read after the selection took effect, so no change is missed.
  minimised_ = readMinimised();
  return true;
}

bool X11WindowGrabber::readMinimised() {
  Display* const display = connection_.display();
  X11ErrorTrap trap(display);
  // WM_STATE: state first, IconicState = 3.
  if (auto state = readProperty(display, client_, wmState_, wmState_)) {
    const auto values = longsOf(*state);
    if (!values.empty() && values[0] == IconicState) return true;
  }
  if (auto state = readProperty(display, client_, netWmState_, XA_ATOM)) {
    for (unsigned long atom : longsOf(*state)) {
      if (atom == netWmStateHidden_) return true;
    }
  }
  return false;
}

X11WindowGrabber::~X11WindowGrabber() {
  image_.reset();
  if (!connection_.lost()) dropPixmap();
}

bool X11WindowGrabber::takeChanges() {
  if (connection_.lost()) return false;
  bool changed = std::exchange(firstPoll_, false);
  const auto onDamage = [&](const XDamageNotifyEvent&) { changed = true; };
  if (!connection_.readEvents(onDamage, [&](const XEvent& event) { handleEvent(event, changed); })) return false;
  connection_.clearReportedDamage();  // before the grab
  return changed;
}

void X11WindowGrabber::handleEvent(const XEvent& event, bool& changed) {
  switch (event.type) {
    case DestroyNotify:
      if (event.xdestroywindow.window == client_) {
        lostReason_ = closedReason();
      } else if (event.xdestroywindow.window == frame_) {
        // The window manager went (it died or is being replaced): the server
        // has put the client back on the root, where it goes on.
        followClient(changed);
      }
      break;
    case ReparentNotify:
      // A window manager takes the client into a frame, or lets it go.
      if (event.xreparent.window == client_) followClient(changed);
      changed = true;
      break;
    case ConfigureNotify:
      if (event.xconfigure.window == frame_) {
        const int width = event.xconfigure.width + 2 * event.xconfigure.border_width;
        const int height = event.xconfigure.height + 2 * event.xconfigure.border_width;
        // A resized window gets a new pixmap; the old name keeps the old contents.
        if (width != frameWidth_ || height != frameHeight_) dropPixmap();
      } else if (event.xconfigure.window == client_) {
        dropPixmap();  // the visible part moves with the client in its frame
      }
      changed = true;
      break;
    case MapNotify:
    case UnmapNotify:
      dropPixmap();
      changed = true;
      break;
    case CirculateNotify:
    case GravityNotify:
      changed = true;
      break;
    case PropertyNotify:
      if (event.xproperty.window == client_ &&
          (event.xproperty.atom == netFrameExtents_ || event.xproperty.atom == gtkFrameExtents_)) {
        dropPixmap();  // the visible part is measured again
        changed = true;
      } else if (event.xproperty.window == client_ &&
          (event.xproperty.atom == wmState_ || event.xproperty.atom == netWmState_)) {
        const bool minimised = readMinimised();
        // Restored: the picture is taken afresh.
        if (minimised != minimised_) changed = true;
        minimised_ = minimised;
      }
      break;
    default:
      break;
  }
}

void X11WindowGrabber::followClient(bool& changed) {
  changed = true;
  if (lostReason_) return;
  {
    // Moved inside the same frame: nothing to follow.
    X11ErrorTrap trap(connection_.display());
    if (topLevelAncestor(connection_.display(), client_) == frame_) return;
  }
  // The top-level window holding the client now; none when the client is gone.
  if (!watchFrame()) lostReason_ = closedReason();
}

std::string X11WindowGrabber::closedReason() const {
  return "The target window " + std::to_string(client_) + " was closed";
}

bool X11WindowGrabber::namePixmap() {
  Display* const display = connection_.display();
  int width = 0, height = 0;
  {
    X11ErrorTrap trap(display);
    XWindowAttributes attrs;
    if (!XGetWindowAttributes(display, frame_, &attrs) || attrs.map_state != IsViewable) return false;
    pixmap_ = XCompositeNameWindowPixmap(display, frame_);
    if (trap.errorCode() != 0) {
      pixmap_ = None;
      return false;
    }
    frameWidth_ = attrs.width + 2 * attrs.border_width;
    frameHeight_ = attrs.height + 2 * attrs.border_width;
    const PixelRect visible = X11WindowBounds::visible(display, client_, frame_,
                                                       PixelRect{attrs.x, attrs.y, frameWidth_, frameHeight_});
    visible_ = PixelRect{visible.x - attrs.x, visible.y - attrs.y, visible.width, visible.height};
    width = visible_.width;
    height = visible_.height;
  }
  if (!image_ || width != image_->width() || height != image_->height()) {
    image_.emplace(display, width, height);
  }
  return true;
}

void X11WindowGrabber::dropPixmap() {
  if (!pixmap_) return;
  X11ErrorTrap trap(connection_.display());
  XFreePixmap(connection_.display(), pixmap_);
  pixmap_ = None;
}

std::optional<GrabbedPixels> X11WindowGrabber::grab() {
  // While minimised the last picture holds: the manager may still show the
  // frame shrinking away, which is no picture of the window.
  if (connection_.lost() || minimised_) return std::nullopt;
  if (!pixmap_ && !namePixmap()) return std::nullopt;
  if (!image_->read(pixmap_, visible_.x, visible_.y)) {
    // Usually a resize between the event and the read; the next tick renames.
    dropPixmap();
    return std::nullopt;
  }
  if (connection_.lost()) return std::nullopt;
  GrabbedPixels pixels{image_->pixels(), image_->stride(), image_->width(), image_->height()};
  pixels.fit = true;  // a resized window keeps its proportions
  return pixels;
}

std::optional<std::string> X11WindowGrabber::lostReason() const {
  if (auto reason = connection_.lostReason()) return reason;
  return lostReason_;
}

}  // namespace vorlet
