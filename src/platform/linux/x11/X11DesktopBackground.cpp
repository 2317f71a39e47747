#include "platform/linux/x11/X11DesktopBackground.hpp"

#include <X11/Xatom.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "platform/linux/x11/X11Connection.hpp"
#include "platform/linux/x11/X11TopLevelWindows.hpp"

namespace vorlet {

namespace {

// Compositing managers draw shadows this far around a window (picom's
// default reaches 27 pixels); the desktop's colour is read farther away.
constexpr int kShadowMargin = 40;
// Points tried for the colour: a grid over the root, corners included.
constexpr int kSamplesPerSide = 9;

struct ImageDeleter {
  void operator()(XImage* image) const { XDestroyImage(image); }
};
using XImagePtr = std::unique_ptr<XImage, ImageDeleter>;

// Scales a channel of `mask` in `pixel` to 16 bits.
unsigned short channel(unsigned long pixel, unsigned long mask) {
  if (mask == 0) return 0;
  int shift = 0;
  while (!((mask >> shift) & 1)) ++shift;
  const unsigned long max = mask >> shift;
  return static_cast<unsigned short>((((pixel & mask) >> shift) * 0xffff + max / 2) / max);
}

}  // namespace

X11DesktopBackground::X11DesktopBackground(Display* display, std::function<bool()> serverGone)
    : display_(display),
      serverGone_(std::move(serverGone)),
      properties_{XInternAtom(display, "_XROOTPMAP_ID", False), XInternAtom(display, "ESETROOT_PMAP_ID", False),
                  XInternAtom(display, "_XSETROOT_ID", False)} {}

X11DesktopBackground::~X11DesktopBackground() {
  if (!serverGone_()) freeTile();
}

bool X11DesktopBackground::noteRootProperty(Atom atom) {
  if (std::find(std::begin(properties_), std::end(properties_), atom) == std::end(properties_)) return false;
  tileStale_ = true;
  return true;
}

void X11DesktopBackground::freeTile() {
  if (tile_ == None) return;
  XRenderFreePicture(display_, tile_);
  tile_ = None;
  tilePixmap_ = None;
  tileWidth_ = tileHeight_ = 0;
}

void X11DesktopBackground::readTile() {
  tileStale_ = false;
  tileShown_.reset();
  freeTile();
  const Window root = DefaultRootWindow(display_);
  const int screen = DefaultScreen(display_);
  for (Atom name : properties_) {
    const auto property = readProperty(display_, root, name, XA_PIXMAP);
    if (!property) continue;
    const auto ids = longsOf(*property);
    if (ids.empty() || ids[0] == None) continue;
    const Pixmap pixmap = static_cast<Pixmap>(ids[0]);
    // The owner may have freed it; a trap tells, and gives its depth.
    X11ErrorTrap trap(display_);
    Window ignoredRoot = None;
    int x = 0, y = 0;
    unsigned width = 0, height = 0, border = 0, depth = 0;
    if (!XGetGeometry(display_, pixmap, &ignoredRoot, &x, &y, &width, &height, &border, &depth) ||
        trap.errorCode() != 0 || width == 0 || height == 0) {
      continue;
    }
    XRenderPictFormat* format =
        static_cast<int>(depth) == DefaultDepth(display_, screen)
            ? XRenderFindVisualFormat(display_, DefaultVisual(display_, screen))
            : (depth == 32 ? XRenderFindStandardFormat(display_, PictStandardARGB32) : nullptr);
    if (!format) continue;
    XRenderPictureAttributes attributes{};
    attributes.repeat = RepeatNormal;
    tile_ = XRenderCreatePicture(display_, pixmap, format, CPRepeat, &attributes);
    if (trap.errorCode() != 0) {
      tile_ = None;  // freed meanwhile: nothing was created
      continue;
    }
    tilePixmap_ = pixmap;
    tileWidth_ = width;
    tileHeight_ = height;
    return;
  }
}

std::optional<std::pair<int, int>> X11DesktopBackground::uncoveredPoint(const std::vector<PixelRect>& covered) const {
  const int screen = DefaultScreen(display_);
  const int rootWidth = DisplayWidth(display_, screen), rootHeight = DisplayHeight(display_, screen);
  const auto uncovered = [&](int x, int y) {
    return std::none_of(covered.begin(), covered.end(), [&](const PixelRect& r) {
      return x >= r.x - kShadowMargin && x < r.x + r.width + kShadowMargin && y >= r.y - kShadowMargin &&
             y < r.y + r.height + kShadowMargin;
    });
  };
  for (int row = 0; row < kSamplesPerSide; ++row) {
    for (int column = 0; column < kSamplesPerSide; ++column) {
      const int x = (rootWidth - 1) * column / (kSamplesPerSide - 1);
      const int y = (rootHeight - 1) * row / (kSamplesPerSide - 1);
      if (uncovered(x, y)) return std::make_pair(x, y);
    }
  }
  return std::nullopt;
}

bool X11DesktopBackground::sampleColour(const std::vector<PixelRect>& covered) {
  const auto point = uncoveredPoint(covered);
  if (!point) return false;
  // A read inside the root cannot fail but for a lost server.
  XImagePtr image(XGetImage(display_, DefaultRootWindow(display_), point->first, point->second, 1, 1, AllPlanes,
                            ZPixmap));
  if (!image) return false;
  const unsigned long pixel = XGetPixel(image.get(), 0, 0);
  colour_ = XRenderColor{channel(pixel, image->red_mask), channel(pixel, image->green_mask),
                         channel(pixel, image->blue_mask), 0xffff};
  return true;
}

std::optional<bool> X11DesktopBackground::screenShowsTile(const std::vector<PixelRect>& covered) {
  const auto point = uncoveredPoint(covered);
  if (!point || tileWidth_ == 0 || tileHeight_ == 0) return std::nullopt;
  X11ErrorTrap trap(display_);
  XImagePtr screen(XGetImage(display_, DefaultRootWindow(display_), point->first, point->second, 1, 1, AllPlanes,
                             ZPixmap));
  XImagePtr tile(XGetImage(display_, tilePixmap_, static_cast<int>(static_cast<unsigned>(point->first) % tileWidth_),
                           static_cast<int>(static_cast<unsigned>(point->second) % tileHeight_), 1, 1, AllPlanes,
                           ZPixmap));
  if (!screen || !tile || trap.errorCode() != 0) return std::nullopt;
  const unsigned long a = XGetPixel(screen.get(), 0, 0), b = XGetPixel(tile.get(), 0, 0);
  // A pixmap's image carries no channel masks (it has no visual): its
  // pixels are laid out as the screen's (24 bits, or 32 with alpha on top).
  for (unsigned long mask : {screen->red_mask, screen->green_mask, screen->blue_mask}) {
    // Eight levels of 255 apart: the manager paints something else there.
    if (std::abs(int(channel(a, mask)) - int(channel(b, mask))) > 8 * 257) return false;
  }
  return true;
}

void X11DesktopBackground::paint(Picture target, const PixelRect& area, const std::vector<PixelRect>& covered,
                                 bool tileMustShow) {
  if (tileStale_) readTile();
  if (!tileMustShow) tileShown_.reset();  // asked again when a compositing manager comes
  if (tile_ != None && tileMustShow && !tileShown_) tileShown_ = screenShowsTile(covered);
  const bool useTile = tile_ != None && !(tileMustShow && tileShown_ == false);
  paintedTile_ = useTile;
  if (!useTile) sampleColour(covered);  // else the last colour read stays
  // The colour also stands in for a tile that its owner freed meanwhile.
  XRenderFillRectangle(display_, PictOpSrc, target, &colour_, 0, 0, static_cast<unsigned>(area.width),
                       static_cast<unsigned>(area.height));
  if (useTile) {
    XRenderComposite(display_, PictOpSrc, tile_, None, target, area.x, area.y, 0, 0, 0, 0,
                     static_cast<unsigned>(area.width), static_cast<unsigned>(area.height));
  }
}

}  // namespace vorlet

namespace vorlet {

uint32_t X11DesktopBackground::colourPixel() const {
  return 0xff000000u | (static_cast<uint32_t>(colour_.red >> 8) << 16) | (static_cast<uint32_t>(colour_.green >> 8) << 8) |
         static_cast<uint32_t>(colour_.blue >> 8);
}

}  // namespace vorlet
