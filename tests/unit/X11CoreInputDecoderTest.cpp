/*
 * Checks X11CoreInputDecoder, which turns core X11 pointer and key events into decoded inputs with
 * an event type, root position and delta. The decoder remembers the last pointer position, whether
 * given by begin or seen in a motion, so each motion's delta is measured from it. It also keeps
 * presses of buttons above 5 itself, because the core state cannot report them. One core event can
 * decode to zero or more inputs.
 */
#include <gtest/gtest.h>

#include <vector>

#include "platform/linux/x11/X11CoreInputDecoder.hpp"

namespace vorlet {

namespace {

// These are the standard X11 core state masks for buttons 1 to 3.
constexpr unsigned int kButton1 = 1u << 8, kButton2 = 1u << 9, kButton3 = 1u << 10;

CoreInputEvent pointer(CoreInputEvent::Kind kind, int x, int y, int detail = 0, unsigned int state = 0) {
  CoreInputEvent event;
  event.kind = kind;
  event.rootX = x;
  event.rootY = y;
  event.detail = detail;
  event.state = state;
  return event;
}
CoreInputEvent motion(int x, int y, unsigned int state = 0) {
  return pointer(CoreInputEvent::Kind::motion, x, y, 0, state);
}
CoreInputEvent press(int button, int x, int y) { return pointer(CoreInputEvent::Kind::buttonPress, x, y, button); }
CoreInputEvent release(int button, int x, int y) {
  return pointer(CoreInputEvent::Kind::buttonRelease, x, y, button);
}

// Feeds the events in order and concatenates whatever each one decodes to. scale is pixels per
// point.
std::vector<DecodedInput> decodeAll(X11CoreInputDecoder& decoder, const std::vector<CoreInputEvent>& events,
                                    double scale = 1) {
  std::vector<DecodedInput> out;
  for (const CoreInputEvent& event : events)
    for (const DecodedInput& input : decoder.decode(event, scale)) out.push_back(input);
  return out;
}

}  // namespace

// Far jumps, as absolute devices and XTest absolute motion make them: every
// event is where it happened, and a motion's delta is the jump.
TEST(X11CoreInputDecoder, EachEventIsPlacedAtItsOwnPositionWithTheJumpAsDelta) {
  X11CoreInputDecoder decoder;
  // The starting point is where the first motion's delta is measured from.
  decoder.begin(ServerPointer{Point{1700, 80}, {}, true});
  auto out = decodeAll(decoder, {motion(350, 540), press(1, 350, 540), release(1, 350, 540), motion(1700, 80),
                                 press(3, 1700, 80), release(3, 1700, 80)},
                       2.0);
  ASSERT_EQ(out.size(), 6u);
  const EventType types[] = {EventType::mouseMoved, EventType::leftMouseDown, EventType::leftMouseUp,
                             EventType::mouseMoved, EventType::rightMouseDown, EventType::rightMouseUp};
  const int places[][2] = {{350, 540}, {350, 540}, {350, 540}, {1700, 80}, {1700, 80}, {1700, 80}};
  for (size_t k = 0; k < out.size(); ++k) {
    EXPECT_EQ(out[k].type, types[k]) << k;
    EXPECT_EQ(out[k].rootX, places[k][0]) << k;
    EXPECT_EQ(out[k].rootY, places[k][1]) << k;
  }
  // Points at scale 2; y grows downward as in pixels.
  EXPECT_DOUBLE_EQ(out[0].deltaX, (350 - 1700) / 2.0);
  EXPECT_DOUBLE_EQ(out[0].deltaY, (540 - 80) / 2.0);
  EXPECT_DOUBLE_EQ(out[3].deltaX, (1700 - 350) / 2.0);
  EXPECT_DOUBLE_EQ(out[3].deltaY, (80 - 540) / 2.0);
}

TEST(X11CoreInputDecoder, AFirstMotionWithoutAStartingPointHasNoDelta) {
  X11CoreInputDecoder decoder;
  // Without begin, the first motion has nothing to measure from. The second moves (3, -4) from the
  // first.
  auto out = decodeAll(decoder, {motion(10, 20), motion(13, 16)});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].deltaX, 0);
  EXPECT_EQ(out[0].deltaY, 0);
  EXPECT_EQ(out[1].deltaX, 3);
  EXPECT_EQ(out[1].deltaY, -4);
}

struct DragCase {
  const char* name;
  std::vector<CoreInputEvent> before;  // events that hold buttons
  unsigned int state;                  // the core state the motion carries
  EventType expected;
};

class X11CoreInputDecoderDrag : public testing::TestWithParam<DragCase> {};

TEST_P(X11CoreInputDecoderDrag, AMotionIsNamedByTheLowestHeldButton) {
  X11CoreInputDecoder decoder;
  // The decoded output is thrown away; only the held buttons it leaves in the decoder matter.
  decodeAll(decoder, GetParam().before);
  auto out = decoder.decode(motion(5, 5, GetParam().state), 1);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].type, GetParam().expected);
}

// The lowest held button names the drag. Left and right give left, and middle (2) with right (3)
// gives other.
INSTANTIATE_TEST_SUITE_P(
    Buttons, X11CoreInputDecoderDrag,
    testing::Values(DragCase{"none", {}, 0, EventType::mouseMoved},
                    DragCase{"left", {}, kButton1, EventType::leftMouseDragged},
                    DragCase{"right", {}, kButton3, EventType::rightMouseDragged},
                    DragCase{"middle", {}, kButton2, EventType::otherMouseDragged},
                    DragCase{"left-and-right", {}, kButton1 | kButton3, EventType::leftMouseDragged},
                    DragCase{"right-and-middle", {}, kButton2 | kButton3, EventType::otherMouseDragged},
                    // Buttons beyond 5 are not in the core state: they are kept from their press.
                    DragCase{"button-8", {press(8, 0, 0)}, 0, EventType::otherMouseDragged},
                    DragCase{"button-8-released", {press(8, 0, 0), release(8, 0, 0)}, 0, EventType::mouseMoved},
                    // The wheel is never held.
                    DragCase{"wheel", {press(4, 0, 0)}, 0, EventType::mouseMoved}),
    [](const testing::TestParamInfo<DragCase>& info) {
      // Hyphens are swapped for underscores, since a test name may hold only letters, digits and
      // underscores.
      std::string name = info.param.name;
      for (char& c : name)
        if (c == '-') c = '_';
      return name;
    });

TEST(X11CoreInputDecoder, WheelPressesAreScrollEventsAndTheirReleasesNothing) {
  X11CoreInputDecoder decoder;
  // Buttons 4 to 7 give one notch each: up +y, down -y, left +x, right -x. Their releases give
  // nothing, so six events make four.
  auto out = decodeAll(decoder, {press(4, 7, 8), release(4, 7, 8), press(5, 7, 8), press(6, 7, 8), press(7, 7, 8),
                                 release(7, 7, 8)});
  ASSERT_EQ(out.size(), 4u);
  const double expected[][2] = {{0, 1}, {0, -1}, {1, 0}, {-1, 0}};
  for (size_t k = 0; k < out.size(); ++k) {
    EXPECT_EQ(out[k].type, EventType::scrollWheel);
    EXPECT_EQ(out[k].deltaX, expected[k][0]) << k;
    EXPECT_EQ(out[k].deltaY, expected[k][1]) << k;
    EXPECT_EQ(out[k].rootX, 7);
    EXPECT_EQ(out[k].rootY, 8);
  }
}

TEST(X11CoreInputDecoder, OtherButtonsAreOtherClicks) {
  X11CoreInputDecoder decoder;
  // The middle button and buttons beyond the wheel both count as other clicks.
  auto out = decodeAll(decoder, {press(2, 1, 1), release(2, 1, 1), press(9, 1, 1), release(9, 1, 1)});
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0].type, EventType::otherMouseDown);
  EXPECT_EQ(out[1].type, EventType::otherMouseUp);
  EXPECT_EQ(out[2].type, EventType::otherMouseDown);
  EXPECT_EQ(out[3].type, EventType::otherMouseUp);
}

TEST(X11CoreInputDecoder, KeysButNotModifierKeysAlone) {
  X11CoreInputDecoder decoder;
  CoreInputEvent key;
  key.kind = CoreInputEvent::Kind::keyPress;
  auto down = decoder.decode(key, 1);
  key.kind = CoreInputEvent::Kind::keyRelease;
  auto up = decoder.decode(key, 1);
  ASSERT_EQ(down.size(), 1u);
  ASSERT_EQ(up.size(), 1u);
  EXPECT_EQ(down[0].type, EventType::keyDown);
  EXPECT_EQ(up[0].type, EventType::keyUp);
  // A modifier key alone is dropped on both release and press.
  key.modifierKey = true;
  EXPECT_TRUE(decoder.decode(key, 1).empty());
  key.kind = CoreInputEvent::Kind::keyPress;
  EXPECT_TRUE(decoder.decode(key, 1).empty());
}

}  // namespace vorlet
