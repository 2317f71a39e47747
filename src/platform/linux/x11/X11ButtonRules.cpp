/*
 * Maps X pointer button numbers to event types and wheel notches: buttons 1 and 3 get their own
 * down, up and drag types, 4 to 7 count as wheel clicks, and any other number falls to the "other"
 * types.
 */
#include "platform/linux/x11/X11ButtonRules.hpp"

namespace vorlet {

bool isWheelButton(int button) { return button >= 4 && button <= 7; }

WheelNotches wheelNotches(int button) {
  // Button 4 gives y = 1, 5 gives y = -1, 6 gives x = 1 and 7 gives x = -1; any other button
  // yields zero on both axes.
  return {.x = button == 6 ? 1.0 : button == 7 ? -1.0 : 0.0, .y = button == 4 ? 1.0 : button == 5 ? -1.0 : 0.0};
}

EventType mouseDownType(int button) {
  return button == 1 ? EventType::leftMouseDown : button == 3 ? EventType::rightMouseDown : EventType::otherMouseDown;
}

EventType mouseUpType(int button) {
  return button == 1 ? EventType::leftMouseUp : button == 3 ? EventType::rightMouseUp : EventType::otherMouseUp;
}

EventType motionType(int lowestHeldButton) {
  return lowestHeldButton == 0   ? EventType::mouseMoved
         : lowestHeldButton == 1 ? EventType::leftMouseDragged
         : lowestHeldButton == 3 ? EventType::rightMouseDragged
                                 : EventType::otherMouseDragged;
}

}  // namespace vorlet
