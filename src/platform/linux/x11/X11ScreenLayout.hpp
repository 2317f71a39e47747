#pragma once
// Linux-only: may include Xlib.
#include <X11/Xlib.h>

#include <cstdint>
#include <vector>

#include "platform/Geometry.hpp"
#include "platform/Screens.hpp"

namespace vorlet {

// The monitors and the scale of one X screen at one moment, and the mapping
// from root-window pixels to the two point spaces the agent uses: screen
// coordinates (origin bottom-left of the main display, y up) and window-server
// coordinates (origin top-left of the main display, y down).
class X11ScreenLayout {
 public:
  struct Monitor {
    int64_t number;    // the monitor's name atom; the root window without RandR monitors
    int x, y;          // root pixels
    int width, height;
  };

  // Reads monitors and scale afresh. Call with the connection's calls serialized.
  static X11ScreenLayout read(Display* display);

  // Main monitor first, the others in RandR order.
  const std::vector<Monitor>& monitors() const { return monitors_; }
  double scale() const { return scale_; }

  std::vector<Screen> screens() const;
  Point toScreenPoint(double pixelX, double pixelY) const;
  Rect toWindowServerRect(int pixelX, int pixelY, int pixelWidth, int pixelHeight) const;

  // Xft.dpi / 96 from a RESOURCE_MANAGER text; 1.0 when unset or unusable.
  static double scaleFromResources(const char* resources);

 private:
  std::vector<Monitor> monitors_;
  double scale_ = 1.0;
};

}  // namespace vorlet
