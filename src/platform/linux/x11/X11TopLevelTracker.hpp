#pragma once
// Linux-only: the root's children as a composed capture draws them.
#include <X11/Xlib.h>
#include <X11/extensions/Xdamage.h>

#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include "platform/linux/x11/X11CaptureConnection.hpp"
#include "platform/linux/x11/X11TopLevelWindows.hpp"

namespace vorlet {

// Keeps the stacking order, geometry, map state and shape of the root's
// children from their events, with a damage object on each, so drawing in
// any of them is seen. A client that creates and destroys thousands of windows a second
// must not starve the capture thread, and a server busy with one answers
// every round trip late: the list is read at most once a tick, with one
// round trip for the stacking order, spaced by its own cost, and only a few
// new windows are asked about per reading. Not thread-safe.
class X11TopLevelTracker {
 public:
  // Watches the root's children and reads the list, asking about every window.
  X11TopLevelTracker(const X11CaptureConnection& connection, std::vector<Window> excluded);
  ~X11TopLevelTracker();
  X11TopLevelTracker(const X11TopLevelTracker&) = delete;
  X11TopLevelTracker& operator=(const X11TopLevelTracker&) = delete;

  // Takes in a structure or shape event of the root or one of its children;
  // true when it may change the picture.
  bool noteEvent(const XEvent& event);
  // Reads the list again when events made it stale, unless the last reading
  // was too recent for its cost; true when it did.
  bool refreshIfDue();
  // The windows to compose, bottom to top, each saying whether it is
  // viewable; excluded ones (by client or frame) left out.
  const std::vector<X11TopLevel>& shown() const { return shown_; }
  // Where viewable windows cover the root, excluded ones included (their
  // rectangles): the screen shows no desktop there.
  const std::vector<PixelRect>& covered() const { return covered_; }

 private:
  // What a root's child looks like, from its creation and later events;
  // visual and depth only once the server was asked.
  struct Known {
    int x = 0, y = 0, width = 0, height = 0, borderWidth = 0;  // outer frame, root pixels
    bool mapped = false;
    bool inputOnly = false;
    bool geometryKnown = false;
    bool attributesKnown = false;
    Visual* visual = nullptr;
    int depth = 0;
    bool shapeKnown = false;
    bool shaped = false;
    std::vector<XRectangle> shape;
  };

  // Reads the stacking order once, asking the server about at most
  // `attributeQueries` windows the events have not described.
  void refresh(int attributeQueries, int shapeQueries);
  // Keeps known_ up to date from a root child's event.
  void noteChildEvent(const XEvent& event);

  const X11CaptureConnection& connection_;
  Display* const display_;
  const Window root_;
  const std::vector<Window> excluded_;
  std::map<Window, Damage> damage_;
  std::map<Window, Known> known_;
  std::vector<X11TopLevel> shown_;
  std::vector<PixelRect> covered_;
  int shapeEventBase_ = -1;  // -1 without the SHAPE extension
  bool stale_ = true;
  std::set<Window> skippedFrames_;  // excluded windows and the frames holding them
  bool skippedFramesStale_ = true;
  int64_t nextRefreshNs_ = 0;  // monotonic; a stale list waits until then
};

}  // namespace vorlet
