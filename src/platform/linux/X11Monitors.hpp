#pragma once
// Linux-only helpers shared by the capture services.
#include <X11/Xlib.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace vorlet {

// One RandR monitor in root-window pixels. `id` is the monitor's name atom,
// the display's screen number everywhere in the agent.
struct X11Monitor {
  int64_t id = 0;
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool primary = false;
};

// Active monitors, main display (primary, else the first) first, the others in
// RandR order. Empty when RandR is missing.
std::vector<X11Monitor> readMonitors(Display* display);
std::optional<X11Monitor> findMonitor(const std::vector<X11Monitor>& monitors, int64_t id);

// Xft.dpi / 96 from the root's RESOURCE_MANAGER, read afresh; 1.0 when unset.
double readScaleFactor(Display* display);

}  // namespace vorlet
