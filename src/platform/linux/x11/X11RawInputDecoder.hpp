#pragma once
#include <cstddef>
#include <optional>
#include <set>
#include <vector>

#include "platform/Geometry.hpp"
#include "platform/InputMonitor.hpp"

namespace vorlet {

// One axis (valuator) of an input device, as the server describes it.
struct RawAxis {
  enum class Scroll { none, vertical, horizontal };
  bool relative = false;
  double min = 0, max = 0;  // the range of an absolute axis, when the device gives one
  Scroll scroll = Scroll::none;
  double scrollIncrement = 0;
};

// One raw event of a master device, as read from the server.
struct RawEvent {
  enum class Kind { motion, buttonPress, buttonRelease, keyPress, keyRelease };
  struct Valuator {
    int number = 0;
    RawAxis axis;        // the device's description of it (default when it gives none)
    double raw = 0;      // as the device sent it
    double applied = 0;  // as the server applies it: accelerated, or a position
  };
  Kind kind = Kind::motion;
  double timestamp = 0;             // seconds on CLOCK_MONOTONIC
  int button = 0;                   // 1 left, 2 middle, 3 right, 4-7 wheel, others
  bool emulated = false;            // a wheel click the server made up from smooth scrolling
  bool modifierKey = false;         // a modifier or lock key
  std::vector<Valuator> valuators;  // the axes a motion carries
};

// The pointer as the server reports it.
struct ServerPointer {
  Point position;             // root pixels
  std::set<int> heldButtons;  // which of buttons 1-3 are down
  // Nothing waited to be read when it was asked, so this is the state right
  // after the last event read.
  bool current = false;
};

// An event ready to be delivered.
struct DecodedInput {
  EventType type = EventType::mouseMoved;
  double timestamp = 0;
  int rootX = 0, rootY = 0;       // root pixels
  double deltaX = 0, deltaY = 0;  // points; wheel notches for scrollWheel
};

// Turns the raw events of the master devices into the events a user sees:
// the kind of each (a motion is a drag of the lowest held button), its
// movement and the place where it happened. Events read together form a
// burst; the pointer is followed through the burst's own motion, so each
// event is placed where it happened rather than where the burst ended, and
// resynchronised with the server's answer once the burst is complete.
class X11RawInputDecoder {
 public:
  // A burst longer than this is placed by the followed motion alone.
  static constexpr std::size_t kLongestBurst = 512;

  // Where the pointer is and which buttons are held when reading begins (a
  // drag may be under way already).
  void begin(const ServerPointer& pointer);

  // Adds one event to the burst; `rootWidth` and `rootHeight` are the root
  // window's size. Events that give nothing to deliver (a modifier key
  // alone, an emulated wheel click, a release of a wheel button) are dropped.
  void add(const RawEvent& event, int rootWidth, int rootHeight);
  std::size_t pending() const { return burst_.size(); }

  // Places and decodes the burst, emptying it. `server` is the pointer as the
  // server reported it after the burst, if it was asked and the pointer is on
  // this screen; `scale` is pixels per point. Nothing is delivered when the
  // pointer was never known and the server gave no position.
  std::vector<DecodedInput> flush(const std::optional<ServerPointer>& server, int rootWidth, int rootHeight,
                                  double scale);

 private:
  struct Pending {
    double timestamp = 0;
    std::optional<EventType> type;  // for motion, decided from the held buttons when decoded
    int pressed = 0, released = 0;  // a held button that begins or ends here
    bool moved = false, hasRelativeMotion = false, scroll = false;
    double dx = 0, dy = 0;  // raw movement of a relative device
    double scrollX = 0, scrollY = 0;
    // The motion as the server applies it, per root axis: the accelerated
    // movement of a relative axis, or the position an absolute axis gives.
    std::optional<double> step[2], place[2];
  };

  void decode(const Pending& input, Point pixel, double scale, std::vector<DecodedInput>& out);
  void takeButtons(const std::set<int>& held);

  std::vector<Pending> burst_;
  std::set<int> heldButtons_;
  // Where the pointer is after the last event, in root pixels.
  std::optional<Point> pointer_;
  std::optional<Point> lastPixel_;  // the pixel reported with the last event
};

}  // namespace vorlet
