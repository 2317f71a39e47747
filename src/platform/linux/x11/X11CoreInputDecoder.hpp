#pragma once
#include <optional>
#include <set>
#include <vector>

#include "platform/Geometry.hpp"
#include "platform/linux/x11/X11RawInputDecoder.hpp"

namespace vorlet {

// One core input event as the server processed it (a pointer motion, a
// button or a key), with the pointer's root position at that event.
struct CoreInputEvent {
  enum class Kind { motion, buttonPress, buttonRelease, keyPress, keyRelease };
  Kind kind = Kind::motion;
  double timestamp = 0;       // seconds on CLOCK_MONOTONIC
  int detail = 0;             // button number, or key code
  int rootX = 0, rootY = 0;   // root pixels, where the event happened
  unsigned int state = 0;     // core state before the event (Button1Mask..Button5Mask)
  bool modifierKey = false;   // a modifier or lock key alone
};

// Turns the core events of the master pointer and keyboard, in the order the
// server processed them, into the events a user sees. Every pointer event
// carries its own position, whatever device moved the pointer (a mouse, a
// tablet, a touch screen, XTest absolute motion from remote desktops and
// automation, a warp), so nothing needs following or asking. Deltas are the
// pointer's movement since the previous pointer event.
class X11CoreInputDecoder {
 public:
  // The position and held buttons when reading begins (a drag may be under
  // way); without it the first motion has no movement.
  void begin(const ServerPointer& pointer);

  // `scale` is pixels per point. Events that give nothing to deliver (a
  // modifier key alone, the release of a wheel button) give none.
  std::vector<DecodedInput> decode(const CoreInputEvent& event, double scale);

 private:
  std::optional<Point> last_;   // root pixels of the previous pointer event
  std::set<int> heldExtra_;     // held buttons beyond 5, which the core state does not carry
};

}  // namespace vorlet
