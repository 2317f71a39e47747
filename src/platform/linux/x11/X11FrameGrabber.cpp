#include "platform/linux/x11/X11FrameGrabber.hpp"

#include <X11/extensions/Xcomposite.h>

#include <algorithm>
#include <cstring>
#include <cmath>
#include <limits>
#include <set>
#include <stdexcept>

#include "platform/MediaTime.hpp"
#include "platform/linux/x11/X11ScreenLayout.hpp"
#include "platform/linux/x11/X11TopLevelWindows.hpp"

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

// Events read per tick at most, so a flood of them (a client creating
// thousands of windows a second) cannot hold the capture thread; the rest
// waits for the next tick. Far above what a desktop sends in 1/60 s.
constexpr int kEventsPerTick = 4096;
// A busy server answers each round trip late, so the window list is read
// again only after this many times the last reading's duration: it never
// takes more than a fifth of the capture thread.
constexpr int64_t kRefreshSpacing = 4;
// Attributes asked of the server per reading of the list (two round trips
// each); other new windows are drawn with the root's visual meanwhile.
constexpr int kAttributeQueriesPerRefresh = 4;

}  // namespace

X11FrameGrabber::X11FrameGrabber(const std::optional<std::string>& displayName, const ContentFilter& filter,
                                 const StreamConfiguration& config) {
  connection_ = X11Connection::open(displayName ? displayName->c_str() : nullptr);
  if (!connection_) throw std::runtime_error("Cannot open the X display");
  display_ = connection_->display();
  root_ = connection_->root();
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
  if (connection_->lost()) return;  // the server freed everything already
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
  // The bounding box of what changed since the last tick, not every
  // rectangle: a client that maps and unmaps thousands of windows a second
  // would otherwise bury the capture thread in events. A box may reach into
  // the area when the changes themselves do not: one grab too many, never
  // one too few.
  rootDamage_ = XDamageCreate(display_, root_, XDamageReportBoundingBox);

  for (const auto& w : target.excludingWindows) excludedIds_.push_back(static_cast<Window>(w.windowID));
  composing_ = !excludedIds_.empty();
  if (composing_) {
    if (!hasComposite(display_) || !hasRender(display_)) {
      throw std::runtime_error("The X server lacks the Composite or RENDER extension");
    }
    XCompositeRedirectSubwindows(display_, root_, CompositeRedirectAutomatic);
    XSelectInput(display_, root_, SubstructureNotifyMask);
    refreshTopLevels(std::numeric_limits<int>::max());
    const int screen = DefaultScreen(display_);
    composePixmap_ = XCreatePixmap(display_, root_, static_cast<unsigned>(areaWidth_),
                                   static_cast<unsigned>(areaHeight_), static_cast<unsigned>(DefaultDepth(display_, screen)));
    composePicture_ = XRenderCreatePicture(display_, composePixmap_,
                                           XRenderFindVisualFormat(display_, DefaultVisual(display_, screen)), 0, nullptr);
  }
  image_ = std::make_unique<X11ShmImage>(display_, areaWidth_, areaHeight_);
}

bool X11FrameGrabber::refreshTopLevelsIfDue() {
  if (!topLevelsStale_ || monotonicNanoseconds() < nextRefreshNs_) return false;
  const int64_t began = monotonicNanoseconds();
  refreshTopLevels(kAttributeQueriesPerRefresh);
  const int64_t ended = monotonicNanoseconds();
  nextRefreshNs_ = ended + kRefreshSpacing * (ended - began);
  return true;
}

void X11FrameGrabber::refreshTopLevels(int attributeQueries) {
  topLevelsStale_ = false;
  if (excludedFramesStale_) {
    // An excluded window is skipped by its frame, which holds it (or is it).
    excludedFramesStale_ = false;
    skippedFrames_.clear();
    for (Window id : excludedIds_) {
      skippedFrames_.insert(id);
      if (Window frame = topLevelAncestor(display_, id)) skippedFrames_.insert(frame);
    }
  }
  // One round trip for the stacking order; what each window looks like comes
  // from the events, so a window created since costs no round trip.
  Window rootReturn = None, parent = None;
  Window* children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(display_, root_, &rootReturn, &parent, &children, &count)) return;
  const int screen = DefaultScreen(display_);
  std::set<Window> present;
  shownTopLevels_.clear();
  for (unsigned int i = 0; i < count; ++i) {
    const Window window = children[i];
    present.insert(window);
    // No trap (two round trips) per window: a window gone meanwhile makes an
    // error that the handler ignores, and its damage goes with it.
    if (!topLevelDamage_.count(window)) topLevelDamage_[window] = XDamageCreate(display_, window, XDamageReportNonEmpty);
    KnownTopLevel& known = knownTopLevels_[window];
    if (!known.attributesKnown) {
      if (attributeQueries > 0) {
        --attributeQueries;
        XWindowAttributes attrs;
        if (!XGetWindowAttributes(display_, window, &attrs)) continue;  // gone already
        known.x = attrs.x;
        known.y = attrs.y;
        known.width = attrs.width + 2 * attrs.border_width;
        known.height = attrs.height + 2 * attrs.border_width;
        known.borderWidth = attrs.border_width;
        known.mapped = attrs.map_state != IsUnmapped;
        known.inputOnly = attrs.c_class != InputOutput;
        known.visual = attrs.visual;
        known.depth = attrs.depth;
        known.geometryKnown = known.attributesKnown = true;
      } else {
        topLevelsStale_ = true;  // asked about at a later reading
      }
    }
    if (!known.geometryKnown || known.inputOnly || skippedFrames_.count(window)) continue;
    X11TopLevel top;
    top.frame = window;
    top.x = known.x;
    top.y = known.y;
    top.width = known.width;
    top.height = known.height;
    top.borderWidth = known.borderWidth;
    top.visual = known.visual ? known.visual : DefaultVisual(display_, screen);
    top.depth = known.visual ? known.depth : DefaultDepth(display_, screen);
    top.viewable = known.mapped;
    shownTopLevels_.push_back(top);
  }
  if (children) XFree(children);
  for (auto it = topLevelDamage_.begin(); it != topLevelDamage_.end();) {
    if (present.count(it->first)) {
      ++it;
      continue;
    }
    XDamageDestroy(display_, it->second);  // reparented away from the root
    it = topLevelDamage_.erase(it);
  }
  std::erase_if(knownTopLevels_, [&](const auto& entry) { return !present.count(entry.first); });
}

void X11FrameGrabber::noteTopLevelEvent(const XEvent& event) {
  // Only what happens to the root's own children.
  switch (event.type) {
    case CreateNotify: {
      const auto& e = event.xcreatewindow;
      if (e.parent != root_) return;
      KnownTopLevel& known = knownTopLevels_[e.window];
      known.x = e.x;
      known.y = e.y;
      known.width = e.width + 2 * e.border_width;
      known.height = e.height + 2 * e.border_width;
      known.borderWidth = e.border_width;
      known.geometryKnown = true;
      break;
    }
    case DestroyNotify:
      if (event.xdestroywindow.event == root_) knownTopLevels_.erase(event.xdestroywindow.window);
      break;
    case MapNotify:
      if (event.xmap.event != root_) return;
      if (auto it = knownTopLevels_.find(event.xmap.window); it != knownTopLevels_.end()) it->second.mapped = true;
      break;
    case UnmapNotify:
      if (event.xunmap.event != root_) return;
      if (auto it = knownTopLevels_.find(event.xunmap.window); it != knownTopLevels_.end()) it->second.mapped = false;
      break;
    case ConfigureNotify: {
      const auto& e = event.xconfigure;
      if (e.event != root_) return;
      if (auto it = knownTopLevels_.find(e.window); it != knownTopLevels_.end()) {
        it->second.x = e.x;
        it->second.y = e.y;
        it->second.width = e.width + 2 * e.border_width;
        it->second.height = e.height + 2 * e.border_width;
        it->second.borderWidth = e.border_width;
      }
      break;
    }
    case GravityNotify:
      if (event.xgravity.event != root_) return;
      if (auto it = knownTopLevels_.find(event.xgravity.window); it != knownTopLevels_.end()) {
        it->second.x = event.xgravity.x;
        it->second.y = event.xgravity.y;
      }
      break;
    case ReparentNotify:
      if (event.xreparent.event != root_) return;
      // Coming or going: asked about afresh, and a window manager's frame
      // may now hold an excluded window.
      knownTopLevels_.erase(event.xreparent.window);
      excludedFramesStale_ = true;
      break;
    default:
      break;
  }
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
  if (connection_->lost()) return false;
  bool changed = firstPoll_;
  firstPoll_ = false;
  std::set<Damage> reported;
  for (int budget = kEventsPerTick; budget > 0 && !connection_->lost(); --budget) {
    if (XQLength(display_) == 0 && XPending(display_) == 0) break;
    XEvent event;
    XNextEvent(display_, &event);
    if (event.type == damageEventBase_ + XDamageNotify) reported.insert(reinterpret_cast<XDamageNotifyEvent&>(event).damage);
    handleEvent(event, changed);
  }
  if (connection_->lost()) return false;
  // Windows that came and went within the tick cost nothing: the list is
  // read at most once, after the tick's events. A list read later than the
  // change it follows may change the picture again.
  if (composing_ && refreshTopLevelsIfDue()) changed = true;
  if (connection_->lost()) return false;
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
  // The stacking, geometry and map state of the root's children are what
  // composition reads; any change to them makes the cached list stale.
  if (composing_ && event.type >= CreateNotify && event.type <= CirculateNotify) {
    topLevelsStale_ = true;
    noteTopLevelEvent(event);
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
  if (connection_->lost()) return std::nullopt;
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
  if (connection_->lost()) return std::nullopt;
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
  // Where an excluded window was and nothing else is, the frame shows black.
  composeTopLevels(display_, composePicture_, PixelRect{areaX_, areaY_, areaWidth_, areaHeight_}, shownTopLevels_);
  return !connection_->lost();
}

std::optional<std::string> X11FrameGrabber::lostReason() const {
  if (connection_->lost()) return std::string("Lost the connection to the X server");
  return lostReason_;
}

}  // namespace vorlet
