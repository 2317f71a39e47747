/*
 * Captures a display while hiding chosen windows. It extends the plain display grabber with
 * Composite redirection of the root's children, a tracker of top-level windows and a desktop
 * background painter, and keeps an offscreen pixmap with a RENDER picture to compose into. Events
 * go to noteEvent(), and afterEvents() re-measures the excluded windows when the window list was
 * refreshed. read() either composes the whole area itself when no compositing manager owns the
 * selection, or reads the root as painted and patches only the rectangles of excluded windows with
 * a composition of what lies beneath them.
 */
#include "platform/linux/x11/X11ComposedDisplayGrabber.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "platform/linux/x11/X11Connection.hpp"
#include "platform/linux/x11/X11TopLevelWindows.hpp"
#include "platform/linux/x11/X11WindowBounds.hpp"

namespace vorlet {

namespace {

// The desktop is learned from every so many frames: it seldom changes.
constexpr int kFramesPerLearning = 15;

// The connection, once it has what composition needs.
const X11CaptureConnection& composing(const X11CaptureConnection& connection) {
  // Called in the initialiser list, so the check runs before the redirection is made.
  if (!connection.hasComposite() || !connection.hasRender()) {
    throw std::runtime_error("The X server lacks the Composite or RENDER extension");
  }
  return connection;
}

std::vector<Window> excludedWindows(const ContentFilter::Display& target) {
  std::vector<Window> windows;
  // Window IDs from the filter are cast straight to X window handles.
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
      background_(connection().display(), [this] { return connection().lost(); }),
      excluded_(excludedWindows(target)) {
  Display* const display = connection().display();
  // A running compositing manager owns the _NET_WM_CM_Sn selection, where n is the default
  // screen's number.
  compositorSelection_ =
      XInternAtom(display, ("_NET_WM_CM_S" + std::to_string(DefaultScreen(display))).c_str(), False);
  // The tracker's events, and the root's properties that name the desktop's picture.
  XSelectInput(display, connection().root(), SubstructureNotifyMask | PropertyChangeMask);
  const int screen = DefaultScreen(display);
  // Sized to the whole frame, at the default screen depth.
  composePixmap_ = XCreatePixmap(display, connection().root(), static_cast<unsigned>(area().frameWidth()),
                                 static_cast<unsigned>(area().frameHeight()),
                                 static_cast<unsigned>(DefaultDepth(display, screen)));
  composePicture_ = XRenderCreatePicture(display, composePixmap_,
                                         XRenderFindVisualFormat(display, DefaultVisual(display, screen)), 0, nullptr);
  gc_ = XCreateGC(display, composePixmap_, 0, nullptr);
  // Measured once here, so the first frame already knows where the excluded windows are.
  measureExcluded();
  // Waits until the server has processed every setup request above.
  XSync(display, False);
}

X11ComposedDisplayGrabber::~X11ComposedDisplayGrabber() {
  if (connection().lost()) return;  // the server freed everything already
  X11ErrorTrap trap(connection().display());
  XFreeGC(connection().display(), gc_);
  XRenderFreePicture(connection().display(), composePicture_);
  XFreePixmap(connection().display(), composePixmap_);
}

bool X11ComposedDisplayGrabber::noteEvent(const XEvent& event) {
  if (event.type == PropertyNotify) {
    // Only property changes on the root go to the background painter; those on other windows
    // report no change.
    return event.xproperty.window == connection().root() && background_.noteRootProperty(event.xproperty.atom);
  }
  return topLevels_.noteEvent(event);
}

bool X11ComposedDisplayGrabber::afterEvents() {
  // Windows that came and went within the tick cost nothing: the list is
  // read at most once, after the tick's events. A list read later than the
  // change it follows may change the picture again.
  if (!topLevels_.refreshIfDue()) return false;
  measureExcluded();
  return true;
}

void X11ComposedDisplayGrabber::measureExcluded() {
  Display* const display = connection().display();
  X11ErrorTrap trap(display);
  excludedRects_.clear();
  for (Window window : excluded_) {
    // Each excluded window is measured by its top-level ancestor, with the border counted on both
    // sides: width 800 and border 1 give 802.
    const Window frame = topLevelAncestor(display, window);
    XWindowAttributes attributes{};
    // Windows that are gone, unmapped or not viewable add no rectangle.
    if (!frame || !XGetWindowAttributes(display, frame, &attributes) || attributes.map_state != IsViewable) continue;
    const int border = attributes.border_width;
    excludedRects_.push_back(X11WindowBounds::visible(
        display, window, frame,
        PixelRect{attributes.x, attributes.y, attributes.width + 2 * border, attributes.height + 2 * border}));
  }
  // The windows that show where excluded ones are: their visible parts,
  // which cost a few round trips each, so only for these.
  visibleParts_.clear();
  for (const X11TopLevel& top : topLevels_.shown()) {
    if (!top.viewable) continue;
    const PixelRect outer{top.x, top.y, top.width, top.height};
    // The same half-open overlap test as elsewhere: only top-levels touching an excluded rectangle
    // are measured.
    const bool near = std::any_of(excludedRects_.begin(), excludedRects_.end(), [&](const PixelRect& r) {
      return r.x < outer.x + outer.width && outer.x < r.x + r.width && r.y < outer.y + outer.height &&
             outer.y < r.y + r.height;
    });
    if (!near) continue;
    // The client window is preferred for the visible part; the frame stands in when none is found.
    const Window client = clientWindowOf(display, top.frame);
    visibleParts_[top.frame] = X11WindowBounds::visible(display, client != None ? client : top.frame, top.frame, outer);
  }
}

bool X11ComposedDisplayGrabber::compositorRunning() const {
  return XGetSelectionOwner(connection().display(), compositorSelection_) != None;
}

bool X11ComposedDisplayGrabber::composeWhole() {
  // Where an excluded window was and no other window is, the desktop shows.
  background_.paint(composePicture_, area().onDisplay(), topLevels_.covered());
  composeTopLevels(connection().display(), composePicture_, area().onDisplay(), topLevels_.shown());
  // False when the connection died during composition.
  return !connection().lost();
}

void X11ComposedDisplayGrabber::paintSeenDesktop(const std::vector<PixelRect>& holes) {
  Display* const display = connection().display();
  const int screen = DefaultScreen(display);
  std::vector<uint8_t> pixels;
  for (const PixelRect& hole : holes) {
    // One buffer is resized for each hole and reused, at four bytes per pixel.
    pixels.resize(static_cast<size_t>(hole.width) * hole.height * 4);
    // The learned desktop fills the hole, with background_.colourPixel() passed along as the fill
    // colour.
    seenDesktop_.fill(hole, pixels.data(), hole.width * 4, background_.colourPixel());
    XImage* image = XCreateImage(display, DefaultVisual(display, screen), static_cast<unsigned>(DefaultDepth(display, screen)),
                                 ZPixmap, 0, reinterpret_cast<char*>(pixels.data()), static_cast<unsigned>(hole.width),
                                 static_cast<unsigned>(hole.height), 32, hole.width * 4);
    if (!image) continue;
    XPutImage(display, composePixmap_, gc_, image, 0, 0, hole.x, hole.y, static_cast<unsigned>(hole.width),
              static_cast<unsigned>(hole.height));
    image->data = nullptr;  // the vector's
    XDestroyImage(image);
  }
}

bool X11ComposedDisplayGrabber::read(X11ShmImage& image) {
  // With no compositing manager, the whole area is composed from the window pixmaps and read from
  // composePixmap_ at (0,0).
  if (!compositorRunning()) return composeWhole() && image.read(composePixmap_, 0, 0);
  // The screen as the compositing manager painted it, which the windows'
  // own contents cannot give; only the excluded windows are painted over.
  const PixelRect& area = this->area().onDisplay();
  if (!image.read(connection().root(), area.x, area.y)) return false;
  // A resized area drops what was learned and forces learning on this frame.
  if (seenDesktop_.width() != area.width || seenDesktop_.height() != area.height) {
    seenDesktop_.reset(area.width, area.height);
    framesUntilLearning_ = 0;
  }
  // Post-decrement: learning runs when the counter reads 0, then the counter is set to 15 and
  // counts down over 15 frames, so learning repeats every 16th frame.
  if (framesUntilLearning_-- <= 0) {
    framesUntilLearning_ = kFramesPerLearning;
    std::vector<PixelRect> covered;
    // Covered rectangles move from root to area coordinates, so learning knows which pixels lie
    // under windows.
    for (const PixelRect& r : topLevels_.covered()) covered.push_back(PixelRect{r.x - area.x, r.y - area.y, r.width, r.height});
    seenDesktop_.learn(std::as_const(image).pixels(), image.stride(), covered, X11SeenDesktop::kShadowMargin);
  }
  std::vector<PixelRect> holes;
  // Each excluded rectangle is cut to the area and moved into area coordinates: a window starting
  // 100 px left of the area and 300 px wide gives a hole 200 wide at x 0.
  for (const PixelRect& r : excludedRects_) {
    const int x0 = std::max(r.x, area.x), y0 = std::max(r.y, area.y);
    const int x1 = std::min(r.x + r.width, area.x + area.width), y1 = std::min(r.y + r.height, area.y + area.height);
    if (x1 > x0 && y1 > y0) holes.push_back(PixelRect{x0 - area.x, y0 - area.y, x1 - x0, y1 - y0});
  }
  // No excluded window is on screen, so the root's pixels are the frame.
  if (holes.empty()) return true;
  // The staging image is rebuilt only when the area's size changed.
  if (!below_ || below_->width() != area.width || below_->height() != area.height) {
    below_.emplace(connection().display(), area.width, area.height);
  }
  background_.paint(composePicture_, area, topLevels_.covered(), true);
  // When the painter reports no tile drawn, the learned desktop fills the holes instead.
  if (!background_.paintedTile()) paintSeenDesktop(holes);
  std::vector<X11TopLevel> shown = topLevels_.shown();
  for (X11TopLevel& top : shown) {
    // A copy of the shown list takes the visible parts measured for top-levels near excluded
    // windows; the tracker's own list is left as it was.
    if (auto it = visibleParts_.find(top.frame); it != visibleParts_.end()) top.visible = it->second;
  }
  composeTopLevels(connection().display(), composePicture_, area, shown);
  // A lost connection or a failed read fails the whole frame.
  if (connection().lost() || !below_->read(composePixmap_, 0, 0)) return false;
  uint8_t* const to = image.pixels();
  const uint8_t* const from = std::as_const(*below_).pixels();
  // Only the hole rows are copied from the composition into the root image, so everything else
  // stays as the compositor painted it.
  for (const PixelRect& hole : holes) {
    for (int row = hole.y; row < hole.y + hole.height; ++row) {
      std::memcpy(to + static_cast<size_t>(row) * image.stride() + static_cast<size_t>(hole.x) * 4,
                  from + static_cast<size_t>(row) * below_->stride() + static_cast<size_t>(hole.x) * 4,
                  static_cast<size_t>(hole.width) * 4);
    }
  }
  return true;
}

}  // namespace vorlet
