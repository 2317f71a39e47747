#pragma once
#include "platform/InputMonitor.hpp"

namespace vorlet {

// What X's pointer buttons mean, for every decoder of X input: 1 left,
// 2 middle, 3 right, 4-7 the wheel (up, down, left, right), others "other".

// Wheel buttons click once per notch and are never held.
bool isWheelButton(int button);

// The notches of one click of a wheel button; "up" and "left" are positive.
struct WheelNotches {
  double x = 0, y = 0;
};
WheelNotches wheelNotches(int button);

EventType mouseDownType(int button);
EventType mouseUpType(int button);
// A motion is a drag of the lowest held button (0: none held).
EventType motionType(int lowestHeldButton);

}  // namespace vorlet
