#pragma once
// Linux-only: the X side of a capture stream, used on its capture thread.
#include <X11/Xlib.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xrender.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/CaptureStream.hpp"
#include "platform/linux/x11/X11Connection.hpp"
#include "platform/linux/x11/X11ShmImage.hpp"
#include "platform/linux/x11/X11TopLevelWindows.hpp"

namespace vorlet {

// BGRX pixels of one grab, valid until the next grab.
struct GrabbedPixels {
  const uint8_t* data = nullptr;
  int stride = 0;
  int width = 0;
  int height = 0;
};

// Watches the captured content with XDamage and grabs it on request, on a
// connection of its own. Display capture reads the root; with excluded
// windows it composes the frame from the windows' composite pixmaps; window
// capture reads the window's composite pixmap, so covering windows do not
// matter. Not thread-safe: one thread uses it.
class X11FrameGrabber {
 public:
  // Throws std::runtime_error when the display, window or extensions are missing.
  X11FrameGrabber(const std::optional<std::string>& displayName, const ContentFilter& filter,
                  const StreamConfiguration& config);
  ~X11FrameGrabber();
  X11FrameGrabber(const X11FrameGrabber&) = delete;
  X11FrameGrabber& operator=(const X11FrameGrabber&) = delete;

  // Reads the pending events; true when the captured content may have changed
  // since the last call (always true the first time).
  bool takeChanges();
  std::optional<GrabbedPixels> grab();
  // Why the capture cannot go on (the server or the window went away).
  std::optional<std::string> lostReason() const;

 private:
  void setUpDisplay(const ContentFilter::Display& target, const StreamConfiguration& config);
  void setUpWindow(const ContentFilter::Window& target);
  // Reads the root's stacking order once: watches new windows for damage and
  // keeps the ones to compose, asking the server about at most
  // `attributeQueries` windows the events have not described.
  void refreshTopLevels(int attributeQueries);
  // Keeps knownTopLevels_ up to date from a root child's event.
  void noteTopLevelEvent(const XEvent& event);
  // Refreshes a stale list unless the last reading was too recent for its
  // cost; true when it did.
  bool refreshTopLevelsIfDue();
  void handleEvent(const XEvent& event, bool& changed);
  bool nameWindowPixmap();
  bool compose();
  GrabbedPixels placeInFrame(const GrabbedPixels& inside);

  std::unique_ptr<X11Connection> connection_;
  Display* display_ = nullptr;
  Window root_ = None;
  int damageEventBase_ = 0;
  std::optional<std::string> lostReason_;
  bool firstPoll_ = true;

  // Display capture: the part of the captured area on the display, in root pixels.
  int areaX_ = 0, areaY_ = 0, areaWidth_ = 0, areaHeight_ = 0;
  // An area reaching past its display: the whole area's frame, black where
  // the display ends, with the part on the display at its own offset.
  int frameWidth_ = 0, frameHeight_ = 0, insideX_ = 0, insideY_ = 0;
  std::vector<uint8_t> framed_;
  Damage rootDamage_ = None;
  // Display capture without some windows.
  bool composing_ = false;
  std::vector<Window> excludedIds_;
  std::map<Window, Damage> topLevelDamage_;
  std::vector<X11TopLevel> shownTopLevels_;  // bottom to top, excluded ones left out
  bool topLevelsStale_ = true;
  // What the root's children look like, from their creation and later
  // events; visual and depth only once the server was asked.
  struct KnownTopLevel {
    int x = 0, y = 0, width = 0, height = 0, borderWidth = 0;  // outer frame, root pixels
    bool mapped = false;
    bool inputOnly = false;
    bool geometryKnown = false;
    bool attributesKnown = false;
    Visual* visual = nullptr;
    int depth = 0;
  };
  std::map<Window, KnownTopLevel> knownTopLevels_;
  std::set<Window> skippedFrames_;  // excluded windows and the frames holding them
  bool excludedFramesStale_ = true;
  int64_t nextRefreshNs_ = 0;  // monotonic; a stale list waits until then
  Pixmap composePixmap_ = None;
  Picture composePicture_ = None;

  // Window capture.
  Window targetClient_ = None;
  Window targetFrame_ = None;
  Damage windowDamage_ = None;
  Pixmap windowPixmap_ = None;
  int windowWidth_ = 0, windowHeight_ = 0;
  bool windowRedirected_ = false;

  std::unique_ptr<X11ShmImage> image_;
};

}  // namespace vorlet
