/*
 * Turns raw input-event values into the names the activity records use. One table maps the mouse,
 * scroll and key event types that have a name; scroll phases are mapped by a switch on the exact
 * phase value.
 */
#include "records/ActivityEvents.hpp"

#include "platform/InputMonitor.hpp"

namespace vorlet {

const std::unordered_map<uint32_t, EventTypeName>& eventTypeNames() {
  // The function-local static is built once, on the first call, and the same map is returned to
  // every caller after that.
  static const std::unordered_map<uint32_t, EventTypeName> table = {
      {static_cast<uint32_t>(EventType::mouseMoved), EventTypeName::mouseMoved},
      {static_cast<uint32_t>(EventType::leftMouseDown), EventTypeName::leftMouseDown},
      {static_cast<uint32_t>(EventType::leftMouseUp), EventTypeName::leftMouseUp},
      {static_cast<uint32_t>(EventType::leftMouseDragged), EventTypeName::leftMouseDragged},
      {static_cast<uint32_t>(EventType::rightMouseDown), EventTypeName::rightMouseDown},
      {static_cast<uint32_t>(EventType::rightMouseUp), EventTypeName::rightMouseUp},
      {static_cast<uint32_t>(EventType::rightMouseDragged), EventTypeName::rightMouseDragged},
      {static_cast<uint32_t>(EventType::otherMouseDown), EventTypeName::otherMouseDown},
      {static_cast<uint32_t>(EventType::otherMouseUp), EventTypeName::otherMouseUp},
      {static_cast<uint32_t>(EventType::otherMouseDragged), EventTypeName::otherMouseDragged},
      {static_cast<uint32_t>(EventType::scrollWheel), EventTypeName::scrollWheel},
      {static_cast<uint32_t>(EventType::keyDown), EventTypeName::keyDown},
      {static_cast<uint32_t>(EventType::keyUp), EventTypeName::keyUp},
  };
  return table;
}

// Only exact matches are named: zero is none, and any other value, including a combination of the
// listed phases, is unknown.
ScrollWheelPhase scrollWheelPhase(uint64_t phaseBits) {
  switch (phaseBits) {
    case 0: return ScrollWheelPhase::none;
    case kScrollPhaseBegan: return ScrollWheelPhase::began;
    case kScrollPhaseStationary: return ScrollWheelPhase::stationary;
    case kScrollPhaseChanged: return ScrollWheelPhase::changed;
    case kScrollPhaseEnded: return ScrollWheelPhase::ended;
    case kScrollPhaseCancelled: return ScrollWheelPhase::cancelled;
    case kScrollPhaseMayBegin: return ScrollWheelPhase::mayBegin;
    default: return ScrollWheelPhase::unknown;
  }
}

}  // namespace vorlet
