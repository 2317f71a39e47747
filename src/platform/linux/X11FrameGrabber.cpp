#include "platform/linux/X11FrameGrabber.hpp"

#include <X11/extensions/Xcomposite.h>

#include <algorithm>
#include <cstring>
#include <cmath>
#include <set>
#include <stdexcept>

#include "platform/linux/X11ScreenLayout.hpp"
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

bool intersects(int ax, int ay, int aw, int ah, int bx, int by, int bw, int bh) {
  return ax < bx + bw && bx < ax + aw && ay < by + bh && by < ay + ah;
}

}  // namespace

X11FrameGrabber::X11FrameGrabber(const std::optional<std::string>& displayName, const ContentFilter& filter,
                                 const StreamConfiguration& config) {
  connection_ = X11Connection::open(displayName ? displayName->c_str() : nullptr);
  if (!connection_) throw std::runtime_error("Cannot open the X display");
  display_ = connection_->display();
  root_ = connection_->root();
  // Without this Xlib ends the process when the server goes away.
  XSetIOErrorExitHandler(display_, &X11FrameGrabber::onConnectionLost, this);
  int damageErrorBase = 0;
  if (!XDamageQueryExtension(display_, &damageEventBase_, &damageErrorBase)) {
    throw std::runtime_error("The X server lacks the DAMAGE extension");
  }
  if (const auto* target = std::get_if<ContentFilter::Display>(&filter.content)) {
    setUpDisplay(*target, config);
  } else {
    setUpWindow(std::get<ContentFilter::Window>(filter.content));
  }
  XSync(display_, False);
}

X11FrameGrabber::~X11FrameGrabber() {
  image_.reset();
  if (connectionLost_) return;  // the server freed everything already
  X11ErrorTrap trap(display_);
  if (composePicture_) XRenderFreePicture(display_, composePicture_);
  if (composePixmap_) XFreePixmap(display_, composePixmap_);
  for (auto& [window, damage] : topLevelDamage_) XDamageDestroy(display_, damage);
  if (rootDamage_) XDamageDestroy(display_, rootDamage_);
  if (windowDamage_) XDamageDestroy(display_, windowDamage_);
  if (windowPixmap_) XFreePixmap(display_, windowPixmap_);
  // Redirection is shared by all clients that asked for it; ours ends here.
  if (composing_) XCompositeUnredirectSubwindows(display_, root_, CompositeRedirectAutomatic);
  if (windowRedirected_) XCompositeUnredirectWindow(display_, targetFrame_, CompositeRedirectAutomatic);
}

void X11FrameGrabber::onConnectionLost(Display*, void* self) {
  static_cast<X11FrameGrabber*>(self)->connectionLost_ = true;
}

void X11FrameGrabber::setUpDisplay(const ContentFilter::Display& target, const StreamConfiguration& config) {
  const X11ScreenLayout layout = X11ScreenLayout::read(display_);
  const X11ScreenLayout::Monitor* monitor = nullptr;
  for (const auto& m : layout.monitors()) {
    if (m.number == target.display.displayID) monitor = &m;
  }
  if (!monitor) throw std::runtime_error("Display not found: " + std::to_string(target.display.displayID));
  const double scale = layout.scale();
  // The whole area, in pixels of the display.
  long fx0 = 0, fy0 = 0, fx1 = monitor->width, fy1 = monitor->height;
  if (config.sourceRect) {
    const Rect& r = *config.sourceRect;
    fx0 = std::lround(r.minX() * scale);
    fy0 = std::lround(r.minY() * scale);
    fx1 = std::lround(r.maxX() * scale);
    fy1 = std::lround(r.maxY() * scale);
  }
  // Only the part on the display is read: pixels outside it belong to
  // another display (or to nothing) and are not part of this display's stream.
  const int x0 = static_cast<int>(std::clamp<long>(fx0, 0, monitor->width));
  const int y0 = static_cast<int>(std::clamp<long>(fy0, 0, monitor->height));
  const int x1 = static_cast<int>(std::clamp<long>(fx1, 0, monitor->width));
  const int y1 = static_cast<int>(std::clamp<long>(fy1, 0, monitor->height));
  if (x1 <= x0 || y1 <= y0) throw std::runtime_error("The capture area lies outside the display");
  areaX_ = monitor->x + x0;
  areaY_ = monitor->y + y0;
  areaWidth_ = x1 - x0;
  areaHeight_ = y1 - y0;
  if (x0 != fx0 || y0 != fy0 || x1 != fx1 || y1 != fy1) {
    // The frame keeps the area's size, so nothing is stretched; the part
    // off the display stays black.
    if (fx1 - fx0 > 16384 || fy1 - fy0 > 16384) throw std::runtime_error("The capture area is too large");
    frameWidth_ = static_cast<int>(fx1 - fx0);
    frameHeight_ = static_cast<int>(fy1 - fy0);
    insideX_ = static_cast<int>(x0 - fx0);
    insideY_ = static_cast<int>(y0 - fy0);
    framed_.assign(static_cast<size_t>(frameWidth_) * frameHeight_ * 4, 0);
  }
  rootDamage_ = XDamageCreate(display_, root_, XDamageReportRawRectangles);

  for (const auto& w : target.excludingWindows) excludedIds_.push_back(static_cast<Window>(w.windowID));
  composing_ = !excludedIds_.empty();
  if (composing_) {
    if (!hasComposite(display_) || !hasRender(display_)) {
      throw std::runtime_error("The X server lacks the Composite or RENDER extension");
    }
    XCompositeRedirectSubwindows(display_, root_, CompositeRedirectAutomatic);
    XSelectInput(display_, root_, SubstructureNotifyMask);
    for (const auto& top : readTopLevels(display_, /*withClients=*/false)) watchTopLevel(top.frame);
    const int screen = DefaultScreen(display_);
    composePixmap_ = XCreatePixmap(display_, root_, static_cast<unsigned>(areaWidth_),
                                   static_cast<unsigned>(areaHeight_), static_cast<unsigned>(DefaultDepth(display_, screen)));
    composePicture_ = XRenderCreatePicture(display_, composePixmap_,
                                           XRenderFindVisualFormat(display_, DefaultVisual(display_, screen)), 0, nullptr);
  }
  image_ = std::make_unique<X11ShmImage>(display_, areaWidth_, areaHeight_);
}

void X11FrameGrabber::watchTopLevel(Window window) {
  if (topLevelDamage_.count(window)) return;
  X11ErrorTrap trap(display_);
  Damage damage = XDamageCreate(display_, window, XDamageReportNonEmpty);
  if (trap.errorCode() == 0) topLevelDamage_[window] = damage;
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
  if (connectionLost_) return false;
  bool changed = firstPoll_;
  firstPoll_ = false;
  std::set<Damage> reported;
  while (!connectionLost_ && XPending(display_) > 0) {
    XEvent event;
    XNextEvent(display_, &event);
    if (event.type == damageEventBase_ + XDamageNotify) reported.insert(reinterpret_cast<XDamageNotifyEvent&>(event).damage);
    handleEvent(event, changed);
  }
  if (connectionLost_) return false;
  if (!reported.empty()) {
    // Cleared before the grab: drawing after this point shows up next tick.
    // Requests reach the server in order, so no round trip is needed here.
    for (Damage damage : reported) XDamageSubtract(display_, damage, None, None);
  }
  return changed;
}

void X11FrameGrabber::handleEvent(const XEvent& event, bool& changed) {
  if (event.type == damageEventBase_ + XDamageNotify) {
    const auto& damage = reinterpret_cast<const XDamageNotifyEvent&>(event);
    if (targetFrame_) {
      changed = true;
    } else {
      const int x = damage.drawable == root_ ? damage.area.x : damage.geometry.x + damage.area.x;
      const int y = damage.drawable == root_ ? damage.area.y : damage.geometry.y + damage.area.y;
      if (intersects(x, y, damage.area.width, damage.area.height, areaX_, areaY_, areaWidth_, areaHeight_)) {
        changed = true;
      }
    }
    return;
  }
  switch (event.type) {
    case DestroyNotify:
      if (targetFrame_ && (event.xdestroywindow.window == targetFrame_ || event.xdestroywindow.window == targetClient_)) {
        lostReason_ = "The captured window was closed";
      } else if (composing_) {
        topLevelDamage_.erase(event.xdestroywindow.window);  // destroyed with its window
        changed = true;
      }
      break;
    case CreateNotify:
      if (composing_ && event.xcreatewindow.parent == root_) watchTopLevel(event.xcreatewindow.window);
      break;
    case ReparentNotify:
      if (composing_ && event.xreparent.parent == root_) watchTopLevel(event.xreparent.window);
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
  if (connectionLost_) return std::nullopt;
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
  } else if (!image_->read(root_, areaX_, areaY_)) {
    return std::nullopt;
  }
  if (connectionLost_) return std::nullopt;
  GrabbedPixels pixels{image_->pixels(), image_->stride(), image_->width(), image_->height()};
  if (!framed_.empty()) return placeInFrame(pixels);
  return pixels;
}

GrabbedPixels X11FrameGrabber::placeInFrame(const GrabbedPixels& inside) {
  // Only the inside is ever written, so the rest keeps the black it started with.
  const int stride = frameWidth_ * 4;
  const int rows = std::min(inside.height, frameHeight_ - insideY_);
  const size_t rowBytes = static_cast<size_t>(std::min(inside.width, frameWidth_ - insideX_)) * 4;
  for (int row = 0; row < rows; ++row) {
    std::memcpy(framed_.data() + static_cast<size_t>(insideY_ + row) * stride + static_cast<size_t>(insideX_) * 4,
                inside.data + static_cast<size_t>(row) * inside.stride, rowBytes);
  }
  return GrabbedPixels{framed_.data(), stride, frameWidth_, frameHeight_};
}

bool X11FrameGrabber::compose() {
  // An excluded window is skipped by its frame, which holds it (or is it).
  std::set<Window> skipped;
  for (Window id : excludedIds_) {
    skipped.insert(id);
    if (Window frame = topLevelAncestor(display_, id)) skipped.insert(frame);
  }
  std::vector<X11TopLevel> shown;
  for (const auto& top : readTopLevels(display_, /*withClients=*/false)) {
    if (!skipped.count(top.frame)) shown.push_back(top);
  }
  // Where an excluded window was and nothing else is, the frame shows black.
  composeTopLevels(display_, composePicture_, PixelRect{areaX_, areaY_, areaWidth_, areaHeight_}, shown);
  return !connectionLost_;
}

std::optional<std::string> X11FrameGrabber::lostReason() const {
  if (connectionLost_) return std::string("Lost the connection to the X server");
  return lostReason_;
}

}  // namespace vorlet
