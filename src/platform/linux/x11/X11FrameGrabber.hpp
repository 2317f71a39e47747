#pragma once
// Linux-only: the X side of a capture stream, used on its capture thread.
#include <cstdint>
#include <optional>
#include <string>

namespace vorlet {

// BGRX pixels of one grab, valid until the next grab.
struct GrabbedPixels {
  const uint8_t* data = nullptr;
  int stride = 0;
  int width = 0;
  int height = 0;
  // Scaled into the stream's size keeping its proportions (centred, black
  // bars), instead of filling it.
  bool fit = false;
};

// Watches the captured content with XDamage and grabs it on request, on a
// connection of its own. Not thread-safe: one thread uses it.
class X11FrameGrabber {
 public:
  virtual ~X11FrameGrabber() = default;

  // Reads the pending events; true when the captured content may have changed
  // since the last call (always true the first time).
  virtual bool takeChanges() = 0;
  virtual std::optional<GrabbedPixels> grab() = 0;
  // Why the capture cannot go on (the server or the window went away).
  virtual std::optional<std::string> lostReason() const = 0;
};

}  // namespace vorlet
