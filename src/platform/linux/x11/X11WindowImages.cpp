/*
 * Builds RGBA images from the X server for createImage in one of three ways: one window's contents
 * read straight from its client or frame, a screen region read from the root window, or a region
 * composed from the windows below a given window. Composition redirects the root's subwindows,
 * paints the desktop and those windows into a scratch pixmap through XRender, then reads the
 * pixmap back. Region requests turn points into root pixels, clip them to the root, read the
 * clipped part and place it into a transparent image of the requested size. All requests run under
 * the shared connection's lock, and X errors become nullopt rather than images.
 */
#include "platform/linux/x11/X11WindowImages.hpp"

#include <X11/Xutil.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/Xrender.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/Geometry.hpp"
#include "platform/WindowList.hpp"
#include "platform/linux/x11/X11Connection.hpp"
#include "platform/linux/x11/X11DesktopBackground.hpp"
#include "platform/linux/x11/X11ScreenLayout.hpp"
#include "platform/linux/x11/X11TopLevelWindows.hpp"
#include "platform/linux/x11/X11SeenDesktop.hpp"
#include "platform/linux/x11/X11WindowBounds.hpp"

namespace vorlet {

namespace {

// XDestroyImage frees the XImage together with its data buffer, so XImagePtr owns both.
struct XImageDeleter {
  void operator()(XImage* image) const { XDestroyImage(image); }
};
using XImagePtr = std::unique_ptr<XImage, XImageDeleter>;

// Copies a 32-bit BGRX XImage into `image` at (dx, dy), opaque.
void copyBgrx(const XImage& source, Image& image, int dx, int dy) {
  // Rows are stepped by bytes_per_line because the server may pad each row. The caller must make
  // sure the destination holds the whole source at (dx, dy).
  for (int y = 0; y < source.height; ++y) {
    const auto* row = reinterpret_cast<const uint8_t*>(source.data) + static_cast<size_t>(y) * source.bytes_per_line;
    uint8_t* out = image.rgba.data() + (static_cast<size_t>(y + dy) * image.width + dx) * 4;
    for (int x = 0; x < source.width; ++x) {
      // Bytes 0 and 2 swap, turning B,G,R into R,G,B. Alpha is forced opaque because the fourth
      // source byte carries no alpha.
      out[x * 4 + 0] = row[x * 4 + 2];
      out[x * 4 + 1] = row[x * 4 + 1];
      out[x * 4 + 2] = row[x * 4 + 0];
      out[x * 4 + 3] = 0xff;
    }
  }
}

Image blankImage(int width, int height) {
  Image image;
  image.width = width;
  image.height = height;
  image.rgba.assign(static_cast<size_t>(width) * height * 4, 0);  // transparent where nothing is read
  return image;
}

// The part of `rect` that lies on the root window.
std::optional<PixelRect> clipToRoot(Display* display, const PixelRect& rect) {
  // Example on a 1920x1080 root: the rect {-10, 5, 100, 50} clips to {0, 5, 90, 50}. A rect at x
  // 2000 gets width 1920-2000, which is negative, so it returns nullopt.
  const int rootW = DisplayWidth(display, DefaultScreen(display));
  const int rootH = DisplayHeight(display, DefaultScreen(display));
  PixelRect clipped{std::max(rect.x, 0), std::max(rect.y, 0), 0, 0};
  clipped.width = std::min(rect.x + rect.width, rootW) - clipped.x;
  clipped.height = std::min(rect.y + rect.height, rootH) - clipped.y;
  if (clipped.width <= 0 || clipped.height <= 0) return std::nullopt;
  return clipped;
}

std::optional<Image> readRegion(Display* display, Drawable drawable, const PixelRect& rect, int offsetX = 0,
                                int offsetY = 0) {
  // An error raised by XGetImage, for example on a window that vanished, shows up in
  // trap.errorCode() and gives nullopt instead of an image.
  X11ErrorTrap trap(display);
  XImagePtr source(XGetImage(display, drawable, offsetX, offsetY, static_cast<unsigned>(rect.width),
                             static_cast<unsigned>(rect.height), AllPlanes, ZPixmap));
  // Only 32 bits per pixel is accepted, since copyBgrx reads four bytes per pixel.
  if (!source || trap.errorCode() != 0 || source->bits_per_pixel != 32) return std::nullopt;
  Image image = blankImage(rect.width, rect.height);
  copyBgrx(*source, image, 0, 0);
  return image;
}

// `part`, read from `at`, in an image of `wanted` that is transparent elsewhere.
Image placeIn(const Image& part, const PixelRect& at, const PixelRect& wanted) {
  // Row y of the part lands at row y + at.y - wanted.y. Example: wanted {-10, 0, 100, 50} and at
  // {0, 0, 90, 50} put each row at column 10, leaving the first ten columns transparent. `at` must
  // lie inside `wanted`, which clipToRoot guarantees.
  Image image = blankImage(wanted.width, wanted.height);
  for (int y = 0; y < part.height; ++y) {
    std::copy_n(part.rgba.data() + static_cast<size_t>(y) * part.width * 4, part.width * 4,
                image.rgba.data() + (static_cast<size_t>(y + at.y - wanted.y) * wanted.width + (at.x - wanted.x)) * 4);
  }
  return image;
}

// The desktop of `clipped` as the screen shows it now where no window (nor
// its shadow) covers it, estimated from there under the windows
// (X11SeenDesktop), painted into `pixmap`.
void paintShownDesktop(Display* display, Pixmap pixmap, const PixelRect& clipped,
                       const std::vector<PixelRect>& covered, uint32_t fallback) {
  // This is what the screen shows right now over the area, read from the root, windows included.
  XImagePtr screen(XGetImage(display, DefaultRootWindow(display), clipped.x, clipped.y,
                             static_cast<unsigned>(clipped.width), static_cast<unsigned>(clipped.height), AllPlanes,
                             ZPixmap));
  if (!screen || screen->bits_per_pixel != 32) return;
  std::vector<PixelRect> inArea;
  // The covered rects are in root coordinates, so they are shifted to be relative to the area's
  // top left.
  for (const PixelRect& r : covered) inArea.push_back(PixelRect{r.x - clipped.x, r.y - clipped.y, r.width, r.height});
  X11SeenDesktop seen;
  seen.reset(clipped.width, clipped.height);
  seen.learn(reinterpret_cast<const uint8_t*>(screen->data), screen->bytes_per_line, inArea,
             X11SeenDesktop::kShadowMargin);
  const PixelRect whole{0, 0, clipped.width, clipped.height};
  std::vector<uint8_t> pixels(static_cast<size_t>(clipped.width) * clipped.height * 4);
  seen.fill(whole, pixels.data(), clipped.width * 4, fallback);
  const int screenNumber = DefaultScreen(display);
  // XCreateImage wraps the vector's pixels without copying them, using 32-bit pixels and a stride
  // of width*4 to match `pixels`.
  XImage* image = XCreateImage(display, DefaultVisual(display, screenNumber),
                               static_cast<unsigned>(DefaultDepth(display, screenNumber)), ZPixmap, 0,
                               reinterpret_cast<char*>(pixels.data()), static_cast<unsigned>(clipped.width),
                               static_cast<unsigned>(clipped.height), 32, clipped.width * 4);
  if (!image) return;
  GC gc = XCreateGC(display, pixmap, 0, nullptr);
  XPutImage(display, pixmap, gc, image, 0, 0, 0, 0, static_cast<unsigned>(clipped.width),
            static_cast<unsigned>(clipped.height));
  XFreeGC(display, gc);
  // Without clearing data, XDestroyImage would free the buffer the vector still owns.
  image->data = nullptr;  // the vector's
  XDestroyImage(image);
}

// The windows strictly below `windowID` in `clipped` (root pixels), composed
// from their own contents (which the Composite extension keeps while they
// are redirected). Under a compositing manager each shows only its visible
// part (X11WindowBounds), and the desktop is the one the screen shows.
std::optional<Image> composeBelow(Display* display, const PixelRect& clipped, Window windowID) {
  // Both Composite and RENDER are needed. Without either one, nothing is returned, and the caller
  // does not fall back to a root read.
  int eventBase = 0, errorBase = 0;
  if (!XCompositeQueryExtension(display, &eventBase, &errorBase) || !XRenderQueryExtension(display, &eventBase, &errorBase)) {
    return std::nullopt;
  }
  const int screen = DefaultScreen(display);
  // A compositing manager on screen N owns the selection _NET_WM_CM_SN.
  const Atom compositorSelection =
      XInternAtom(display, ("_NET_WM_CM_S" + std::to_string(screen)).c_str(), False);
  const bool compositing = XGetSelectionOwner(display, compositorSelection) != None;
  const Window above = topLevelAncestor(display, windowID);
  std::vector<X11TopLevel> below;
  std::vector<PixelRect> covered;  // by every window, for the desktop's colour
  bool reachedAbove = false;
  // Every viewable top level counts toward `covered`. Once the top-level ancestor of windowID is
  // met, that entry and every entry after it are left out of composition.
  for (auto& top : readTopLevels(display, /*withClients=*/compositing, /*withShapes=*/true)) {
    if (top.viewable) covered.push_back(PixelRect{top.x, top.y, top.width, top.height});
    reachedAbove = reachedAbove || top.frame == above;
    if (reachedAbove) continue;
    if (compositing && top.viewable) {
      // Visible bounds are computed only under a compositing manager, with errors trapped in case
      // the window vanishes meanwhile.
      X11ErrorTrap trap(display);
      top.visible = X11WindowBounds::visible(display, top.client != None ? top.client : top.frame, top.frame,
                                             PixelRect{top.x, top.y, top.width, top.height});
    }
    below.push_back(std::move(top));
  }
  Window root = DefaultRootWindow(display);
  Pixmap pixmap = None;
  {
    X11ErrorTrap trap(display);
    // Automatic redirection makes the server keep each child's contents off screen, so parts
    // hidden on screen can be composed. It is undone only after the pixmap is read back.
    XCompositeRedirectSubwindows(display, root, CompositeRedirectAutomatic);
    pixmap = XCreatePixmap(display, root, static_cast<unsigned>(clipped.width), static_cast<unsigned>(clipped.height),
                           static_cast<unsigned>(DefaultDepth(display, screen)));
    Picture target = XRenderCreatePicture(display, pixmap, XRenderFindVisualFormat(display, DefaultVisual(display, screen)), 0, nullptr);
    X11DesktopBackground background(display, [] { return false; });
    background.paint(target, clipped, covered, compositing);
    // The order matters: the desktop is painted first, then the estimated on-screen desktop where
    // no tile was painted, then the windows on top.
    if (compositing && !background.paintedTile()) {
      paintShownDesktop(display, pixmap, clipped, covered, background.colourPixel());
    }
    composeTopLevels(display, target, clipped, below);
    XRenderFreePicture(display, target);
  }
  // The pixmap is freed and the redirection removed whether or not this read succeeds.
  auto part = readRegion(display, pixmap, {0, 0, clipped.width, clipped.height});
  {
    X11ErrorTrap trap(display);
    XFreePixmap(display, pixmap);
    XCompositeUnredirectSubwindows(display, root, CompositeRedirectAutomatic);
  }
  return part;
}

}  // namespace

std::optional<Image> X11WindowImages::createImage(std::optional<Rect> rect, uint32_t listOption, int64_t windowID,
                                                  uint32_t imageOptions) {
  // A missing or lost connection gives nullopt before any X call is made.
  X11Connection* connection = connection_->get();
  if (!connection) return std::nullopt;
  MutexLock lock(connection->lock());
  if (connection->lost()) return std::nullopt;
  Display* display = connection->display();
  // X window IDs fit in 32 bits. This range check rejects zero, negative and larger values before
  // the cast to Window.
  const bool validWindow = windowID > 0 && windowID <= 0xFFFFFFFFLL;

  if (!rect) {
    // One window's own contents: only "including window" names one.
    if (!(listOption & kWindowListOptionIncludingWindow) || !validWindow) return std::nullopt;
    const Window window = static_cast<Window>(windowID);
    XWindowAttributes attrs;
    {
      X11ErrorTrap trap(display);
      // An unmapped window, or one with an unmapped ancestor, is not IsViewable and gives nothing.
      if (!XGetWindowAttributes(display, window, &attrs) || trap.errorCode() != 0 || attrs.map_state != IsViewable) {
        return std::nullopt;
      }
    }
    if (imageOptions & kWindowImageBoundsIgnoreFraming) {
      // The client window is the contents without the window manager's frame.
      return readRegion(display, window, {0, 0, attrs.width, attrs.height});
    }
    // The frame path measures the top-level ancestor, so the window manager's decoration is read
    // along with the client.
    const Window frame = topLevelAncestor(display, window);
    if (!frame) return std::nullopt;
    {
      X11ErrorTrap trap(display);
      if (!XGetWindowAttributes(display, frame, &attrs) || trap.errorCode() != 0) return std::nullopt;
    }
    // The visible part of the frame: no invisible borders, no client-drawn shadows.
    const int border = attrs.border_width;
    // The visible rect is in root coordinates and is computed from the frame's outer rect, borders
    // included.
    const PixelRect visible = X11WindowBounds::visible(
        display, window, frame, PixelRect{attrs.x, attrs.y, attrs.width + 2 * border, attrs.height + 2 * border});
    // The read offset is the visible rect's position inside the frame, clamped at zero. Example: a
    // frame at x 100 with border 0 and visible.x 110 reads from x 10, with the width capped at the
    // frame's width.
    return readRegion(display, frame, {0, 0, std::min(visible.width, attrs.width), std::min(visible.height, attrs.height)},
                      std::max(0, visible.x - attrs.x - border), std::max(0, visible.y - attrs.y - border));
  }

  // Global top-left points (origin at the main display's top left) to root pixels.
  const X11ScreenLayout layout = X11ScreenLayout::read(display);
  const double scale = layout.scale();
  const int originX = layout.monitors().front().x;
  const int originY = layout.monitors().front().y;
  // X11 has one resolution, so every image is at the best one.
  PixelRect wanted;
  // Example: minX 10.4 and maxX 20.6 at scale 2 give x = origin + 21 and width 41 - 21 = 20.
  // Taking the width as the difference of the rounded edges keeps neighbouring rects abutting.
  wanted.x = originX + static_cast<int>(std::lround(rect->minX() * scale));
  wanted.y = originY + static_cast<int>(std::lround(rect->minY() * scale));
  wanted.width = static_cast<int>(std::lround(rect->maxX() * scale)) - static_cast<int>(std::lround(rect->minX() * scale));
  wanted.height = static_cast<int>(std::lround(rect->maxY() * scale)) - static_cast<int>(std::lround(rect->minY() * scale));
  // Empty or inverted rects and sides over 32768 pixels are refused before any buffer is
  // allocated.
  if (wanted.width <= 0 || wanted.height <= 0 || wanted.width > 32768 || wanted.height > 32768) return std::nullopt;

  const auto clipped = clipToRoot(display, wanted);
  if (!clipped) return std::nullopt;
  // Only "on screen below window" with a valid ID composes. Every other option reads the root at
  // the clipped offset, which shows all windows.
  const auto part = (listOption & kWindowListOptionOnScreenBelowWindow) && validWindow
                        ? composeBelow(display, *clipped, static_cast<Window>(windowID))
                        : readRegion(display, DefaultRootWindow(display), {0, 0, clipped->width, clipped->height},
                                     clipped->x, clipped->y);
  if (!part) return std::nullopt;
  // The clipped part is put back at its place in an image of the wanted size.
  return placeIn(*part, *clipped, wanted);
}

}  // namespace vorlet
