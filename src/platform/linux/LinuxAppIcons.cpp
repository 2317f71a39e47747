/*
 * Finds a running process's icon on X11 and returns it as PNG bytes. iconPng holds the shared
 * connection's lock while it collects the process's top-level windows. It then tries the largest
 * _NET_WM_ICON image, then the largest WM_HINTS pixmap (read with XGetImage and converted through
 * the visual's colour masks), and gathers WM_CLASS names. Only after releasing the lock does it
 * look up the desktop entry and the theme PNG, which it decodes with libpng's simplified API. The
 * free functions turn each kind of source into an RGBA Image, and candidates compete by pixel area
 * through a shared best value.
 */
#include "platform/linux/LinuxAppIcons.hpp"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XRes.h>
#include <png.h>
#include <signal.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include "platform/linux/DesktopIconLookup.hpp"
#include "platform/linux/x11/X11TopLevelWindows.hpp"

namespace vorlet {

namespace {

// Icons of a few megapixels at most; a larger property is not an icon.
constexpr long kMaxIconItems = 1L << 22;
// Without _NET_CLIENT_LIST, clients sit below the root or below a frame.
constexpr int kTreeDepth = 2;

// Lets a unique_ptr release Xlib-allocated property data on every return path.
struct XFreeDeleter {
  void operator()(unsigned char* data) const {
    if (data) XFree(data);
  }
};

// The 32-bit items of a window property of this type, or absent.
std::optional<std::vector<uint32_t>> cardinalProperty(Display* display, Window window, Atom property, Atom type,
                                                      long maxItems) {
  // maxItems is the length in 32-bit units, so a longer property is read only up to that many
  // items. When the stored type differs, Xlib returns the actual type and no data, which the type
  // check below rejects.
  Atom actualType = None;
  int actualFormat = 0;
  unsigned long count = 0, bytesAfter = 0;
  unsigned char* raw = nullptr;
  int status = XGetWindowProperty(display, window, property, 0, maxItems, False, type, &actualType, &actualFormat,
                                  &count, &bytesAfter, &raw);
  std::unique_ptr<unsigned char, XFreeDeleter> data(raw);
  if (status != Success || actualType != type || actualFormat != 32 || !data) return std::nullopt;
  // Xlib hands format-32 items over as longs, whatever the size of long.
  const unsigned long* items = reinterpret_cast<const unsigned long*>(data.get());
  std::vector<uint32_t> values(count);
  for (unsigned long i = 0; i < count; ++i) values[i] = static_cast<uint32_t>(items[i]);
  return values;
}

// Signal 0 only probes. EPERM means the process exists but belongs to another user. Zero and
// negative pids are refused because kill would address process groups.
bool processExists(int32_t pid) {
  if (pid <= 0) return false;
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

// Icon pixmaps and theme icons beyond this are not icons.
constexpr int kMaxIconSide = 4096;
// 32 MiB: the largest PNG file read into memory.
constexpr std::uintmax_t kMaxIconFileBytes = 32u << 20;

struct XImageDeleter {
  void operator()(XImage* image) const {
    if (image) XDestroyImage(image);
  }
};

// The pixels of a drawable (row by row), with its size and depth.
struct DrawablePixels {
  int width = 0, height = 0, depth = 0;
  std::vector<unsigned long> pixels;
};

// Rejects empty or oversized drawables before XGetImage allocates. Pixels are pushed row by row,
// so pixel (column, row) sits at row*width+column, the order iconFromPixmapPixels and the mask
// bits share.
std::optional<DrawablePixels> readDrawable(Display* display, Drawable drawable) {
  Window root = None;
  int x = 0, y = 0;
  unsigned int width = 0, height = 0, border = 0, depth = 0;
  if (!XGetGeometry(display, drawable, &root, &x, &y, &width, &height, &border, &depth)) return std::nullopt;
  if (width == 0 || height == 0 || width > kMaxIconSide || height > kMaxIconSide) return std::nullopt;
  std::unique_ptr<XImage, XImageDeleter> image(
      XGetImage(display, drawable, 0, 0, width, height, AllPlanes, ZPixmap));
  if (!image) return std::nullopt;
  DrawablePixels out{int(width), int(height), int(depth), {}};
  out.pixels.reserve(size_t(width) * height);
  for (unsigned int row = 0; row < height; ++row)
    for (unsigned int column = 0; column < width; ++column)
      out.pixels.push_back(XGetPixel(image.get(), int(column), int(row)));
  return out;
}

// One colour channel of a pixel value, widened to 8 bits.
uint8_t channel(unsigned long pixel, unsigned long mask) {
  // Example: the RGB565 red mask 0xF800 gives shift 11 and 5 bits; a value of 31 maps to 255, and
  // 16 maps to 16*255/31 = 131. The bits >= 64 guard keeps the shift below the width of unsigned
  // long.
  if (mask == 0) return 0;
  const int shift = std::countr_zero(mask);
  const int bits = std::popcount(mask);
  const unsigned long value = (pixel & mask) >> shift;
  const unsigned long top = bits >= 64 ? ~0ul : (1ul << bits) - 1;
  return static_cast<uint8_t>(value * 255 / top);
}

// The process of the client that made the window, as the server knows it
// (X-Resource); absent when the server cannot tell (a remote client, no
// extension).
std::optional<int32_t> clientPid(Display* display, Window window) {
  // Asks the X-Resource extension only for the PID of the client owning the window; entries
  // without a PID give a non-positive value and are skipped, and the last positive one wins.
  int event = 0, error = 0;
  if (!XResQueryExtension(display, &event, &error)) return std::nullopt;
  XResClientIdSpec spec{window, XRES_CLIENT_ID_PID_MASK};
  long count = 0;
  XResClientIdValue* ids = nullptr;
  if (XResQueryClientIds(display, 1, &spec, &count, &ids) != Success) return std::nullopt;
  std::optional<int32_t> pid;
  for (long i = 0; i < count; ++i) {
    pid_t value = XResGetClientPid(&ids[i]);
    if (value > 0) pid = int32_t(value);
  }
  XResClientIdsDestroy(count, ids);
  return pid;
}

// The program a process runs, for matching its desktop entry.
std::string executableOf(int32_t pid) {
  // Takes the file name of /proc/<pid>/exe; when that link cannot be read, it falls back to the
  // kernel's short name in comm. The result is empty when both fail.
  const std::string proc = "/proc/" + std::to_string(pid);
  std::error_code error;
  auto exe = std::filesystem::read_symlink(proc + "/exe", error);
  if (!error) return exe.filename().string();
  std::ifstream comm(proc + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

}  // namespace

// Walks the records (width, height, pixels). The widths are 64-bit so the area cannot overflow. A
// zero side, or a record whose pixels would run past the end, stops the walk, but earlier complete
// records still count. Example: [16,16, 256 px, 32,32, 1024 px] of 1284 items picks 32x32 at
// offset 260. On equal areas the first record is kept.
std::optional<Image> largestIconImage(const std::vector<uint32_t>& items) {
  size_t bestOffset = 0;
  uint64_t bestArea = 0;
  uint32_t bestWidth = 0, bestHeight = 0;
  size_t offset = 0;
  while (items.size() - offset >= 2) {
    uint64_t width = items[offset], height = items[offset + 1];
    uint64_t area = width * height;
    if (width == 0 || height == 0 || area > items.size() - offset - 2) break;
    if (area > bestArea) {
      bestArea = area;
      bestOffset = offset + 2;
      bestWidth = static_cast<uint32_t>(width);
      bestHeight = static_cast<uint32_t>(height);
    }
    offset += 2 + area;
  }
  if (bestArea == 0) return std::nullopt;
  Image image;
  image.width = static_cast<int>(bestWidth);
  image.height = static_cast<int>(bestHeight);
  image.rgba.reserve(bestArea * 4);
  for (size_t i = 0; i < bestArea; ++i) {
    // Each item is ARGB with alpha in the top byte, so red, green and blue come from bits 16, 8
    // and 0, and alpha goes last.
    uint32_t argb = items[bestOffset + i];
    image.rgba.push_back(static_cast<uint8_t>(argb >> 16));
    image.rgba.push_back(static_cast<uint8_t>(argb >> 8));
    image.rgba.push_back(static_cast<uint8_t>(argb));
    image.rgba.push_back(static_cast<uint8_t>(argb >> 24));
  }
  return image;
}

// Depth-1 bitmaps need no colour masks; other depths need all three. A zero alpha mask means
// opaque, and a zero mask entry makes the pixel transparent.
std::optional<Image> iconFromPixmapPixels(int width, int height, const std::vector<unsigned long>& pixels,
                                          const PixelLayout& layout, const std::vector<uint8_t>* mask) {
  if (width <= 0 || height <= 0 || pixels.size() != size_t(width) * size_t(height)) return std::nullopt;
  if (mask && mask->size() != pixels.size()) return std::nullopt;
  if (layout.depth != 1 && (layout.red == 0 || layout.green == 0 || layout.blue == 0)) return std::nullopt;
  Image image;
  image.width = width;
  image.height = height;
  image.rgba.reserve(pixels.size() * 4);
  for (size_t i = 0; i < pixels.size(); ++i) {
    const unsigned long pixel = pixels[i];
    uint8_t rgba[4];
    if (layout.depth == 1) {
      const uint8_t value = pixel ? 0 : 255;  // set bits are the ink
      rgba[0] = rgba[1] = rgba[2] = value;
      rgba[3] = 255;
    } else {
      rgba[0] = channel(pixel, layout.red);
      rgba[1] = channel(pixel, layout.green);
      rgba[2] = channel(pixel, layout.blue);
      rgba[3] = layout.alpha ? channel(pixel, layout.alpha) : 255;
    }
    if (mask && !(*mask)[i]) rgba[3] = 0;
    image.rgba.insert(image.rgba.end(), rgba, rgba + 4);
  }
  return image;
}

// The size is checked before reading, and a read of another length (a short read or a file that
// changed) is refused. Width and height are bounded after the header alone, before PNG_IMAGE_SIZE,
// which is width*height*4 for RGBA, is allocated.
std::optional<Image> decodePngFile(const std::string& path) {
  std::error_code error;
  const auto size = std::filesystem::file_size(path, error);
  if (error || size == 0 || size > kMaxIconFileBytes) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.size() != size) return std::nullopt;
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&png, bytes.data(), bytes.size())) return std::nullopt;
  if (png.width == 0 || png.height == 0 || png.width > kMaxIconSide || png.height > kMaxIconSide) {
    png_image_free(&png);
    return std::nullopt;
  }
  png.format = PNG_FORMAT_RGBA;
  Image image;
  image.width = int(png.width);
  image.height = int(png.height);
  image.rgba.resize(PNG_IMAGE_SIZE(png));
  if (!png_image_finish_read(&png, nullptr, image.rgba.data(), 0, nullptr)) {
    png_image_free(&png);
    return std::nullopt;
  }
  return image;
}

LinuxAppIcons::LinuxAppIcons(std::shared_ptr<X11SharedConnection> connection) : connection_(std::move(connection)) {}

// Fails fast for a process that no longer exists, a missing connection or a lost one. The error
// trap covers windows that vanish mid-read. Returning when windows is empty skips the file lookup
// for processes without windows.
std::optional<std::vector<uint8_t>> LinuxAppIcons::iconPng(int32_t pid) {
  if (!processExists(pid)) return std::nullopt;
  X11Connection* connection = connection_->get();
  if (!connection) return std::nullopt;
  std::optional<Image> best;
  ApplicationIdentity identity;
  {
    MutexLock lock(connection->lock());
    if (connection->lost()) return std::nullopt;
    Display* display = connection->display();
    X11ErrorTrap trap(display);  // windows may vanish while we read them
    std::vector<Window> windows;
    for (Window window : topLevelWindows(*connection)) {
      // A window that does not name its process (xlogo, many Xt and Motif
      // programs) belongs to the process of the client that made it.
      const std::optional<int64_t> named = readWindowPid(display, window);
      // Windows are matched by their own _NET_WM_PID first, and only without one by the PID the
      // server reports for the client.
      if (named ? *named == pid : clientPid(display, window) == pid) windows.push_back(window);
    }
    for (Window window : windows) takeLargestIcon(*connection, window, best);
    if (!best)
      for (Window window : windows) takeHintsIcon(*connection, window, best);
    if (!best) {
      std::set<std::string> seen;
      for (Window window : windows) {
        XClassHint hint{};
        if (!XGetClassHint(display, window, &hint)) continue;
        // Instance and class names are deduplicated across windows in first-seen order.
        for (char* name : {hint.res_name, hint.res_class})
          if (name && *name && seen.insert(name).second) identity.wmClasses.push_back(name);
        if (hint.res_name) XFree(hint.res_name);
        if (hint.res_class) XFree(hint.res_class);
      }
      if (windows.empty()) return std::nullopt;  // not an application with windows
    }
  }
  // The executable and the XDG places are read again on each call.
  if (!best) {
    // Files only from here: the X connection is free again.
    identity.executable = executableOf(pid);
    const XdgPlaces places = XdgPlaces::fromEnvironment();
    if (auto icon = desktopEntryIcon(places, identity))
      if (auto path = findIconPng(places, *icon)) best = decodePngFile(*path);
  }
  if (!best) return std::nullopt;
  return encoder_.png(*best);
}

// The hint flags say which fields are valid. The pixmap IDs are copied out before XFree.
void LinuxAppIcons::takeHintsIcon(X11Connection& connection, Window window, std::optional<Image>& best) {
  Display* display = connection.display();
  XWMHints* hints = XGetWMHints(display, window);
  if (!hints) return;
  const Pixmap icon = (hints->flags & IconPixmapHint) ? hints->icon_pixmap : None;
  const Pixmap maskPixmap = (hints->flags & IconMaskHint) ? hints->icon_mask : None;
  XFree(hints);
  if (icon == None) return;
  auto pixels = readDrawable(display, icon);
  if (!pixels) return;
  PixelLayout layout;
  layout.depth = pixels->depth;
  if (pixels->depth != 1) {
    // Colour icons are drawn for the screen's visual; a 32-bit one is ARGB.
    Visual* visual = DefaultVisual(display, DefaultScreen(display));
    // A colour pixmap at the screen's default depth on a TrueColor visual uses the visual's masks.
    // A 32-bit one keeps PixelLayout's default RGB masks and adds the top byte as alpha. Any other
    // depth yields nothing.
    if (pixels->depth == DefaultDepth(display, DefaultScreen(display)) && visual->c_class == TrueColor) {
      layout.red = visual->red_mask;
      layout.green = visual->green_mask;
      layout.blue = visual->blue_mask;
    } else if (pixels->depth == 32) {
      layout.alpha = 0xFF000000ul;
    } else {
      return;
    }
  }
  // A mask of the wrong depth or size leaves maskBits empty, and the icon is then used unmasked.
  std::vector<uint8_t> maskBits;
  if (maskPixmap != None) {
    auto mask = readDrawable(display, maskPixmap);
    // A mask of another shape is ignored rather than misapplied.
    if (mask && mask->depth == 1 && mask->width == pixels->width && mask->height == pixels->height)
      for (unsigned long bit : mask->pixels) maskBits.push_back(bit ? 1 : 0);
  }
  auto image = iconFromPixmapPixels(pixels->width, pixels->height, pixels->pixels, layout,
                                    maskBits.empty() ? nullptr : &maskBits);
  // Areas are compared in 64 bits. An equal area keeps the earlier window's icon.
  if (image && (!best || int64_t(image->width) * image->height > int64_t(best->width) * best->height))
    best = std::move(image);
}

// Uses the window manager's _NET_CLIENT_LIST when it is set and non-empty. Otherwise it walks two
// levels, keeping both the root's children and their children: for root -> frame -> client, both
// the frame and the client are returned.
std::vector<Window> LinuxAppIcons::topLevelWindows(X11Connection& connection) {
  Display* display = connection.display();
  auto clients = cardinalProperty(display, connection.root(), connection.atom("_NET_CLIENT_LIST"), XA_WINDOW,
                                  kMaxIconItems);
  if (clients && !clients->empty()) return std::vector<Window>(clients->begin(), clients->end());

  std::vector<Window> windows;
  std::vector<Window> level{connection.root()};
  for (int depth = 0; depth < kTreeDepth; ++depth) {
    std::vector<Window> below;
    for (Window parent : level) {
      Window rootReturn = 0, parentReturn = 0;
      Window* children = nullptr;
      unsigned int count = 0;
      if (!XQueryTree(display, parent, &rootReturn, &parentReturn, &children, &count)) continue;
      below.insert(below.end(), children, children + count);
      if (children) XFree(children);
    }
    windows.insert(windows.end(), below.begin(), below.end());
    level = std::move(below);
  }
  return windows;
}

// Same area rule as takeHintsIcon; a window without the property is skipped.
void LinuxAppIcons::takeLargestIcon(X11Connection& connection, Window window, std::optional<Image>& best) {
  auto items =
      cardinalProperty(connection.display(), window, connection.atom("_NET_WM_ICON"), XA_CARDINAL, kMaxIconItems);
  if (!items) return;
  auto image = largestIconImage(*items);
  if (image && (!best || int64_t(image->width) * image->height > int64_t(best->width) * best->height))
    best = std::move(image);
}

}  // namespace vorlet
