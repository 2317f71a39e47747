#include "platform/linux/X11FrameGrabber.hpp"

#include <X11/extensions/Xcomposite.h>

#include <algorithm>
#include <limits>
#include <set>
#include <stdexcept>

#include "platform/MediaTime.hpp"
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

// A busy server answers each round trip late, so the window list is read
// again only after this many times the last reading's duration: it never
// takes more than a fifth of the capture thread.
constexpr int64_t kRefreshSpacing = 4;
// Attributes asked of the server per reading of the list (two round trips
// each); other new windows are drawn with the root's visual meanwhile.
constexpr int kAttributeQueriesPerRefresh = 4;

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
  for (auto& [window, damage] : topLevelDamage_) XDamageDestroy(display_, damage);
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
    composePixmap_ = XCreatePixmap(display_, root_, static_cast<unsigned>(area.width),
                                   static_cast<unsigned>(area.height), static_cast<unsigned>(DefaultDepth(display_, screen)));
    composePicture_ = XRenderCreatePicture(display_, composePixmap_,
                                           XRenderFindVisualFormat(display_, DefaultVisual(display_, screen)), 0, nullptr);
  }
  image_ = std::make_unique<X11ShmImage>(display_, area.width, area.height);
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
  if (composing_ && refreshTopLevelsIfDue()) changed = true;
  if (connection_.lost()) return false;
  // Cleared before the grab.
  connection_.clearReportedDamage();
  return changed;
}

void X11FrameGrabber::handleDamage(const XDamageNotifyEvent& damage, bool& changed) {
  if (targetFrame_ || area_->touchedBy(damage, root_)) changed = true;
}

void X11FrameGrabber::handleEvent(const XEvent& event, bool& changed) {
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
  composeTopLevels(display_, composePicture_, area_->onDisplay(), shownTopLevels_);
  return !connection_.lost();
}

std::optional<std::string> X11FrameGrabber::lostReason() const {
  if (auto reason = connection_.lostReason()) return reason;
  return lostReason_;
}

}  // namespace vorlet
