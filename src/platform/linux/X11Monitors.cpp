#include "platform/linux/X11Monitors.hpp"

#include <X11/Xatom.h>
#include <X11/extensions/Xrandr.h>

#include <cstdlib>
#include <sstream>
#include <string>

namespace vorlet {

std::vector<X11Monitor> readMonitors(Display* display) {
  std::vector<X11Monitor> result;
  int eventBase = 0, errorBase = 0;
  if (!XRRQueryExtension(display, &eventBase, &errorBase)) return result;
  int count = 0;
  XRRMonitorInfo* monitors = XRRGetMonitors(display, DefaultRootWindow(display), True, &count);
  if (!monitors) return result;
  for (int i = 0; i < count; ++i) {
    const XRRMonitorInfo& m = monitors[i];
    result.push_back({static_cast<int64_t>(m.name), m.x, m.y, m.width, m.height, m.primary != 0});
  }
  XRRFreeMonitors(monitors);
  for (size_t i = 0; i < result.size(); ++i) {
    if (result[i].primary) {
      X11Monitor main = result[i];
      result.erase(result.begin() + static_cast<long>(i));
      result.insert(result.begin(), main);
      break;
    }
  }
  return result;
}

std::optional<X11Monitor> findMonitor(const std::vector<X11Monitor>& monitors, int64_t id) {
  for (const auto& m : monitors) {
    if (m.id == id) return m;
  }
  return std::nullopt;
}

double readScaleFactor(Display* display) {
  // XResourceManagerString is fixed at connection time; the property is not.
  Atom actualType = None;
  int actualFormat = 0;
  unsigned long items = 0, remaining = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display, DefaultRootWindow(display), XA_RESOURCE_MANAGER, 0, 1 << 20, False,
                         XA_STRING, &actualType, &actualFormat, &items, &remaining, &data) != Success ||
      !data) {
    return 1.0;
  }
  std::string resources(reinterpret_cast<char*>(data), items);
  XFree(data);
  std::istringstream lines(resources);
  std::string line;
  while (std::getline(lines, line)) {
    const std::string key = "Xft.dpi:";
    if (line.rfind(key, 0) != 0) continue;
    double dpi = std::strtod(line.c_str() + key.size(), nullptr);
    if (dpi > 0) return dpi / 96.0;
  }
  return 1.0;
}

}  // namespace vorlet
