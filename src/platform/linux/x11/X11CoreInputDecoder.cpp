/*
 * Turns core X input events into DecodedInput records, keeping two pieces of state: the last
 * pointer position, used for motion deltas, and the set of held buttons above 5, which the core
 * state cannot report. begin() seeds the position, and decode() then takes events in server order,
 * sorts them by kind and updates that state. Wheel presses become scroll events, while wheel
 * releases and lone modifier keys give nothing.
 */
#include "platform/linux/x11/X11CoreInputDecoder.hpp"

#include "platform/linux/x11/X11ButtonRules.hpp"

namespace vorlet {

namespace {

// The core state's bits for buttons 1-5 (Button1Mask is 1 << 8).
constexpr unsigned int kButtonMask[] = {0, 1u << 8, 1u << 9, 1u << 10, 1u << 11, 1u << 12};

}  // namespace

void X11CoreInputDecoder::begin(const ServerPointer& pointer) { last_ = pointer.position; }

std::vector<DecodedInput> X11CoreInputDecoder::decode(const CoreInputEvent& event, double scale) {
  DecodedInput out;
  out.timestamp = event.timestamp;
  out.rootX = event.rootX;
  out.rootY = event.rootY;
  const bool pointerEvent = event.kind == CoreInputEvent::Kind::motion ||
                            event.kind == CoreInputEvent::Kind::buttonPress ||
                            event.kind == CoreInputEvent::Kind::buttonRelease;
  const Point here{double(event.rootX), double(event.rootY)};
  switch (event.kind) {
    case CoreInputEvent::Kind::motion: {
      // A drag is named by the lowest held button; wheel buttons are never held.
      int lowest = 0;
      // Buttons 4 and 5 are not checked: wheel clicks are never held, so only buttons 1-3 or the
      // extra set can name a drag.
      for (int button : {1, 2, 3})
        if (event.state & kButtonMask[button]) {
          lowest = button;
          break;
        }
      // heldExtra_ is ordered, so its first element is the lowest extra button: with 8 and 9 held,
      // the drag is named by 8.
      if (lowest == 0 && !heldExtra_.empty()) lowest = *heldExtra_.begin();
      out.type = motionType(lowest);
      if (last_) {
        // Dividing by scale turns pixels into points: a move from x=100 to x=120 at scale 2 gives
        // deltaX 10.
        out.deltaX = (here.x - last_->x) / scale;
        out.deltaY = (here.y - last_->y) / scale;
      }
      break;
    }
    case CoreInputEvent::Kind::buttonPress:
      if (isWheelButton(event.detail)) {
        // Smooth scrolling reaches the core protocol as these clicks, one per notch.
        out.type = EventType::scrollWheel;
        const WheelNotches notches = wheelNotches(event.detail);
        out.deltaX = notches.x;
        out.deltaY = notches.y;
        break;
      }
      if (event.detail > 5) heldExtra_.insert(event.detail);
      out.type = mouseDownType(event.detail);
      break;
    case CoreInputEvent::Kind::buttonRelease:
      if (isWheelButton(event.detail)) {
        // The position still advances here, so the next motion's delta is measured from this
        // point.
        last_ = here;
        return {};
      }
      heldExtra_.erase(event.detail);
      out.type = mouseUpType(event.detail);
      break;
    case CoreInputEvent::Kind::keyPress:
    case CoreInputEvent::Kind::keyRelease:
      if (event.modifierKey) return {};
      out.type = event.kind == CoreInputEvent::Kind::keyPress ? EventType::keyDown : EventType::keyUp;
      break;
  }
  // Key events leave last_ as it is, because their root position is not pointer movement.
  if (pointerEvent) last_ = here;
  return {out};
}

}  // namespace vorlet
