#include "platform/linux/x11/X11TopLevelTracker.hpp"

#include <X11/extensions/shape.h>

#include <limits>

#include "platform/MediaTime.hpp"

namespace vorlet {

namespace {

// The list is read again only after this many times the last reading's
// duration: it never takes more than a fifth of the capture thread.
constexpr int64_t kRefreshSpacing = 4;
// Attributes asked of the server per reading of the list (two round trips
// each); other new windows are drawn with the root's visual meanwhile.
constexpr int kAttributeQueriesPerRefresh = 4;
// Shapes read per reading (one round trip, two for a shaped window); other
// windows are drawn unshaped meanwhile.
constexpr int kShapeQueriesPerRefresh = 4;

}  // namespace

X11TopLevelTracker::X11TopLevelTracker(const X11CaptureConnection& connection, std::vector<Window> excluded)
    : connection_(connection),
      display_(connection.display()),
      root_(connection.root()),
      excluded_(std::move(excluded)) {
  XSelectInput(display_, root_, SubstructureNotifyMask);
  int shapeErrorBase = 0;
  if (!XShapeQueryExtension(display_, &shapeEventBase_, &shapeErrorBase)) shapeEventBase_ = -1;
  refresh(std::numeric_limits<int>::max(), std::numeric_limits<int>::max());
}

X11TopLevelTracker::~X11TopLevelTracker() {
  if (connection_.lost()) return;  // the server freed everything already
  X11ErrorTrap trap(display_);
  for (auto& [window, damage] : damage_) XDamageDestroy(display_, damage);
}

bool X11TopLevelTracker::noteEvent(const XEvent& event) {
  if (shapeEventBase_ >= 0 && event.type == shapeEventBase_ + ShapeNotify) {
    const auto& e = reinterpret_cast<const XShapeEvent&>(event);
    if (e.kind != ShapeBounding) return false;
    const auto it = known_.find(e.window);
    if (it == known_.end()) return false;
    // Unshaped needs no reading; a new shape is read with the list.
    it->second.shapeKnown = !e.shaped;
    it->second.shaped = false;
    it->second.shape.clear();
    stale_ = true;
    return true;
  }
  // The stacking, geometry and map state of the root's children are what
  // composition reads; any change to them makes the list stale.
  if (event.type < CreateNotify || event.type > CirculateNotify) return false;
  stale_ = true;
  noteChildEvent(event);
  if (event.type == DestroyNotify) damage_.erase(event.xdestroywindow.window);  // destroyed with its window
  // A window just created shows nothing until it is mapped.
  return event.type != CreateNotify;
}

bool X11TopLevelTracker::refreshIfDue() {
  if (!stale_ || monotonicNanoseconds() < nextRefreshNs_) return false;
  const int64_t began = monotonicNanoseconds();
  refresh(kAttributeQueriesPerRefresh, kShapeQueriesPerRefresh);
  const int64_t ended = monotonicNanoseconds();
  nextRefreshNs_ = ended + kRefreshSpacing * (ended - began);
  return true;
}

void X11TopLevelTracker::refresh(int attributeQueries, int shapeQueries) {
  stale_ = false;
  if (skippedFramesStale_) {
    // An excluded window is skipped by its frame, which holds it (or is it).
    skippedFramesStale_ = false;
    skippedFrames_.clear();
    for (Window id : excluded_) {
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
  shown_.clear();
  covered_.clear();
  for (unsigned int i = 0; i < count; ++i) {
    const Window window = children[i];
    present.insert(window);
    // No trap (two round trips) per window: a window gone meanwhile makes an
    // error that the handler ignores, and its damage goes with it.
    if (!damage_.count(window)) {
      damage_[window] = XDamageCreate(display_, window, XDamageReportNonEmpty);
      // Before its shape is read, so no change of it is missed.
      if (shapeEventBase_ >= 0) XShapeSelectInput(display_, window, ShapeNotifyMask);
    }
    Known& known = known_[window];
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
        stale_ = true;  // asked about at a later reading
      }
    }
    if (!known.geometryKnown || known.inputOnly) continue;
    if (known.mapped) covered_.push_back(PixelRect{known.x, known.y, known.width, known.height});
    if (skippedFrames_.count(window)) continue;
    if (known.mapped && !known.shapeKnown && shapeEventBase_ >= 0) {
      if (shapeQueries > 0) {
        --shapeQueries;
        auto shape = readBoundingShape(display_, window);
        known.shapeKnown = true;
        known.shaped = shape.has_value();
        known.shape = shape ? std::move(*shape) : std::vector<XRectangle>{};
      } else {
        stale_ = true;  // read at a later reading; drawn unshaped meanwhile
      }
    }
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
    top.shaped = known.shaped;
    top.shape = known.shape;
    shown_.push_back(top);
  }
  if (children) XFree(children);
  for (auto it = damage_.begin(); it != damage_.end();) {
    if (present.count(it->first)) {
      ++it;
      continue;
    }
    XDamageDestroy(display_, it->second);  // reparented away from the root
    it = damage_.erase(it);
  }
  std::erase_if(known_, [&](const auto& entry) { return !present.count(entry.first); });
}

void X11TopLevelTracker::noteChildEvent(const XEvent& event) {
  // Only what happens to the root's own children.
  switch (event.type) {
    case CreateNotify: {
      const auto& e = event.xcreatewindow;
      if (e.parent != root_) return;
      Known& known = known_[e.window];
      known.x = e.x;
      known.y = e.y;
      known.width = e.width + 2 * e.border_width;
      known.height = e.height + 2 * e.border_width;
      known.borderWidth = e.border_width;
      known.geometryKnown = true;
      break;
    }
    case DestroyNotify:
      if (event.xdestroywindow.event == root_) known_.erase(event.xdestroywindow.window);
      break;
    case MapNotify:
      if (event.xmap.event != root_) return;
      if (auto it = known_.find(event.xmap.window); it != known_.end()) it->second.mapped = true;
      break;
    case UnmapNotify:
      if (event.xunmap.event != root_) return;
      if (auto it = known_.find(event.xunmap.window); it != known_.end()) it->second.mapped = false;
      break;
    case ConfigureNotify: {
      const auto& e = event.xconfigure;
      if (e.event != root_) return;
      if (auto it = known_.find(e.window); it != known_.end()) {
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
      if (auto it = known_.find(event.xgravity.window); it != known_.end()) {
        it->second.x = event.xgravity.x;
        it->second.y = event.xgravity.y;
      }
      break;
    case ReparentNotify:
      if (event.xreparent.event != root_) return;
      // Coming or going: asked about afresh, and a window manager's frame
      // may now hold an excluded window.
      known_.erase(event.xreparent.window);
      skippedFramesStale_ = true;
      break;
    default:
      break;
  }
}

}  // namespace vorlet
