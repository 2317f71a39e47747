#include "platform/linux/x11/X11ScreenLayout.hpp"

#include <X11/Xatom.h>
#include <X11/extensions/Xrandr.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

namespace vorlet {

namespace {

std::string readResourceManager(Display* display) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::string text;
  // Read the property itself, not Xlib's copy from connection time, so a
  // later `xrdb -merge` is seen.
  if (XGetWindowProperty(display, DefaultRootWindow(display), XA_RESOURCE_MANAGER, 0, 1 << 20, False, XA_STRING,
                         &type, &format, &count, &after, &data) == Success &&
      data) {
    if (type == XA_STRING && format == 8) text.assign(reinterpret_cast<char*>(data), count);
    XFree(data);
  }
  return text;
}

}  // namespace

double X11ScreenLayout::scaleFromResources(const char* resources) {
  if (!resources) return 1.0;
  // Resource lines look like "Xft.dpi:\t144"; the last one wins, as in Xrm.
  double dpi = 0;
  const char* line = resources;
  while (*line) {
    const char* end = std::strchr(line, '\n');
    size_t length = end ? size_t(end - line) : std::strlen(line);
    std::string entry(line, length);
    size_t colon = entry.find(':');
    if (colon != std::string::npos) {
      std::string key = entry.substr(0, colon);
      while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.pop_back();
      if (key == "Xft.dpi") {
        char* parsedEnd = nullptr;
        double value = std::strtod(entry.c_str() + colon + 1, &parsedEnd);
        if (parsedEnd != entry.c_str() + colon + 1 && std::isfinite(value) && value > 0) dpi = value;
      }
    }
    if (!end) break;
    line = end + 1;
  }
  return dpi > 0 ? dpi / 96.0 : 1.0;
}

X11ScreenLayout X11ScreenLayout::read(Display* display) {
  X11ScreenLayout layout;
  layout.scale_ = scaleFromResources(readResourceManager(display).c_str());

  Window root = DefaultRootWindow(display);
  int eventBase = 0, errorBase = 0, major = 0, minor = 0;
  if (XRRQueryExtension(display, &eventBase, &errorBase) && XRRQueryVersion(display, &major, &minor) &&
      (major > 1 || (major == 1 && minor >= 5))) {
    int count = 0;
    XRRMonitorInfo* infos = XRRGetMonitors(display, root, True, &count);
    if (infos) {
      int primary = -1;
      for (int i = 0; i < count; ++i)
        if (infos[i].primary && primary < 0) primary = i;
      if (primary < 0 && count > 0) primary = 0;
      for (int i = 0; i < count; ++i) {
        if (infos[i].width <= 0 || infos[i].height <= 0) continue;
        Monitor monitor{int64_t(infos[i].name), infos[i].x, infos[i].y, infos[i].width, infos[i].height};
        if (i == primary)
          layout.monitors_.insert(layout.monitors_.begin(), monitor);
        else
          layout.monitors_.push_back(monitor);
      }
      XRRFreeMonitors(infos);
    }
  }
  if (layout.monitors_.empty()) {
    int screen = DefaultScreen(display);
    layout.monitors_.push_back(
        Monitor{int64_t(root), 0, 0, DisplayWidth(display, screen), DisplayHeight(display, screen)});
  }
  return layout;
}

std::vector<Screen> X11ScreenLayout::screens() const {
  std::vector<Screen> result;
  const Monitor& main = monitors_.front();
  for (const Monitor& monitor : monitors_) {
    Screen screen;
    screen.number = monitor.number;
    screen.frame = Rect{(monitor.x - main.x) / scale_, (main.y + main.height - (monitor.y + monitor.height)) / scale_,
                        monitor.width / scale_, monitor.height / scale_};
    screen.backingScaleFactor = scale_;
    result.push_back(screen);
  }
  return result;
}

Point X11ScreenLayout::toScreenPoint(double pixelX, double pixelY) const {
  const Monitor& main = monitors_.front();
  return Point{(pixelX - main.x) / scale_, (main.y + main.height - pixelY) / scale_};
}

Rect X11ScreenLayout::toWindowServerRect(int pixelX, int pixelY, int pixelWidth, int pixelHeight) const {
  const Monitor& main = monitors_.front();
  return Rect{(pixelX - main.x) / scale_, (pixelY - main.y) / scale_, pixelWidth / scale_, pixelHeight / scale_};
}

}  // namespace vorlet
