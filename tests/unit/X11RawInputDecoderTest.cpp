/*
 * Checks X11RawInputDecoder. Raw XInput events of one burst go in through add, and flush turns
 * them into decoded inputs, with pending back at zero afterwards. Each input is placed by
 * following the server-applied motion from the last known pointer, which begin sets and each flush
 * carries into the next burst, and is kept on the root window. Held buttons come from begin's
 * server state and from presses in the burst. An optional server answer given to flush moves the
 * burst onto the server's final position and replaces the held buttons, but only when marked
 * current.
 */
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/linux/x11/X11RawInputDecoder.hpp"

namespace vorlet {

namespace {

// The root size bounds pointer positions and sets the scale for tablet axes.
constexpr int kRootWidth = 1000, kRootHeight = 800;

// emulated marks a button press made from smooth scrolling, which the decoder drops.
RawEvent button(RawEvent::Kind kind, int number, bool emulated = false) {
  RawEvent event;
  event.kind = kind;
  event.button = number;
  event.emulated = emulated;
  return event;
}
RawEvent press(int number, bool emulated = false) { return button(RawEvent::Kind::buttonPress, number, emulated); }
RawEvent release(int number) { return button(RawEvent::Kind::buttonRelease, number); }
RawEvent key(RawEvent::Kind kind, bool modifier = false) {
  RawEvent event;
  event.kind = kind;
  event.modifierKey = modifier;
  return event;
}

// A mouse's motion: `raw` as it moved, `applied` as the server moved the pointer.
RawEvent move(double rawX, double rawY, double appliedX, double appliedY) {
  RawAxis relative;
  relative.relative = true;
  RawEvent event;
  // Each valuator holds the axis number, its description, the raw value and the value the server
  // applied; axis 0 is x and axis 1 is y.
  event.valuators = {{0, relative, rawX, appliedX}, {1, relative, rawY, appliedY}};
  return event;
}
// Unaccelerated movement: the server applies exactly the raw values.
RawEvent move(double dx, double dy) { return move(dx, dy, dx, dy); }

// A tablet's motion: both axes give positions in 0..65535.
RawEvent tabletAt(double x, double y) {
  RawAxis absolute;
  absolute.max = 65535;
  RawEvent event;
  event.valuators = {{0, absolute, x, x}, {1, absolute, y, y}};
  return event;
}

RawEvent smoothScroll(RawAxis::Scroll direction, double amount) {
  RawAxis wheel;
  wheel.scroll = direction;
  wheel.scrollIncrement = 120;
  RawEvent event;
  // Vertical scrolling is on axis 3 and horizontal on axis 2, with 120 units to a notch.
  event.valuators = {{direction == RawAxis::Scroll::vertical ? 3 : 2, wheel, amount, amount}};
  return event;
}

ServerPointer serverAt(double x, double y, std::set<int> held = {}, bool current = true) {
  return ServerPointer{Point{x, y}, std::move(held), current};
}

// Every event of the burst is added before the single flush, which is given the optional server
// answer.
std::vector<DecodedInput> decodeBurst(X11RawInputDecoder& decoder, const std::vector<RawEvent>& events,
                                      const std::optional<ServerPointer>& server = std::nullopt,
                                      double scale = 1) {
  for (const RawEvent& event : events) decoder.add(event, kRootWidth, kRootHeight);
  return decoder.flush(server, kRootWidth, kRootHeight, scale);
}

std::vector<EventType> typesOf(const std::vector<DecodedInput>& decoded) {
  std::vector<EventType> types;
  for (const DecodedInput& input : decoded) types.push_back(input.type);
  return types;
}

std::string placesOf(const std::vector<DecodedInput>& decoded) {
  std::string places;
  for (const DecodedInput& input : decoded)
    places += (places.empty() ? "" : " ") + std::to_string(input.rootX) + "," + std::to_string(input.rootY);
  return places;
}

}  // namespace

TEST(X11RawInputDecoder, ButtonsAndKeysGiveTheirEventKinds) {
  using K = RawEvent::Kind;
  using E = EventType;
  struct Case {
    const char* name;
    RawEvent event;
    std::vector<EventType> types;  // empty: dropped
    double deltaX = 0, deltaY = 0;
  };
  // Smooth scrolling gives the negative of the amount in notches: 240 down becomes deltaY -2, and
  // -60 left becomes deltaX 0.5.
  const Case cases[] = {
      {"left press", press(1), {E::leftMouseDown}},
      {"right press", press(3), {E::rightMouseDown}},
      {"middle press", press(2), {E::otherMouseDown}},
      {"side press", press(8), {E::otherMouseDown}},
      {"left release", release(1), {E::leftMouseUp}},
      {"right release", release(3), {E::rightMouseUp}},
      {"middle release", release(2), {E::otherMouseUp}},
      {"wheel up", press(4), {E::scrollWheel}, 0, 1},
      {"wheel down", press(5), {E::scrollWheel}, 0, -1},
      {"wheel left", press(6), {E::scrollWheel}, 1, 0},
      {"wheel right", press(7), {E::scrollWheel}, -1, 0},
      {"wheel release", release(4), {}},
      {"wheel click made from smooth scrolling", press(4, true), {}},
      {"button press made from smooth scrolling", press(1, true), {}},
      {"key press", key(K::keyPress), {E::keyDown}},
      {"key release", key(K::keyRelease), {E::keyUp}},
      {"modifier alone", key(K::keyPress, true), {}},
      {"modifier released", key(K::keyRelease, true), {}},
      {"smooth scroll down", smoothScroll(RawAxis::Scroll::vertical, 240), {E::scrollWheel}, 0, -2},
      {"smooth scroll left", smoothScroll(RawAxis::Scroll::horizontal, -60), {E::scrollWheel}, 0.5, 0},
  };
  for (const Case& c : cases) {
    X11RawInputDecoder decoder;
    // A fresh decoder at (100, 50) for each case, so no case sees another's held buttons.
    decoder.begin(serverAt(100, 50));
    RawEvent event = c.event;
    event.timestamp = 7.25;
    const auto decoded = decodeBurst(decoder, {event}, std::nullopt, 2);
    EXPECT_EQ(typesOf(decoded), c.types) << c.name;
    if (decoded.empty()) continue;
    EXPECT_EQ(placesOf(decoded), "100,50") << c.name;
    EXPECT_EQ(decoded[0].timestamp, 7.25) << c.name;
    // Wheel notches are not scaled like pixels.
    EXPECT_DOUBLE_EQ(decoded[0].deltaX, c.deltaX) << c.name;
    EXPECT_DOUBLE_EQ(decoded[0].deltaY, c.deltaY) << c.name;
  }
}

TEST(X11RawInputDecoder, MotionIsADragOfTheLowestHeldButton) {
  using E = EventType;
  struct Case {
    const char* name;
    std::set<int> heldAtStart;   // as the server reports them
    std::vector<RawEvent> presses;
    EventType type;
  };
  // Buttons held at begin and buttons pressed in the burst both count, and a release in the burst
  // clears either. A wheel press is never held.
  const Case cases[] = {
      {"nothing held", {}, {}, E::mouseMoved},
      {"left held before", {1}, {}, E::leftMouseDragged},
      {"right held before", {3}, {}, E::rightMouseDragged},
      {"middle held before", {2}, {}, E::otherMouseDragged},
      {"left and right held", {1, 3}, {}, E::leftMouseDragged},
      {"left pressed", {}, {press(1)}, E::leftMouseDragged},
      {"right pressed", {}, {press(3)}, E::rightMouseDragged},
      {"side button pressed", {}, {press(8)}, E::otherMouseDragged},
      {"pressed and released", {}, {press(1), release(1)}, E::mouseMoved},
      {"held before, released", {1}, {release(1)}, E::mouseMoved},
      {"wheel turned", {}, {press(4)}, E::mouseMoved},
  };
  for (const Case& c : cases) {
    X11RawInputDecoder decoder;
    decoder.begin(serverAt(100, 50, c.heldAtStart));
    std::vector<RawEvent> events = c.presses;
    // Raw movement (3, -2), accelerated by the server to (6, -4), at 2 pixels a point.
    events.push_back(move(3, -2, 6, -4));
    const auto decoded = decodeBurst(decoder, events, std::nullopt, 2);
    ASSERT_FALSE(decoded.empty()) << c.name;
    const DecodedInput& motion = decoded.back();
    EXPECT_EQ(motion.type, c.type) << c.name;
    // Position follows the applied motion, 100 + 6 and 50 - 4. Delta follows the raw motion at 2
    // pixels a point, 3 / 2 = 1.5 and -2 / 2 = -1.
    EXPECT_EQ(placesOf({motion}), "106,46") << c.name;
    EXPECT_DOUBLE_EQ(motion.deltaX, 1.5) << c.name;
    EXPECT_DOUBLE_EQ(motion.deltaY, -1) << c.name;
  }
}

TEST(X11RawInputDecoder, EventsOfABurstArePlacedWhereEachHappened) {
  // From (10, 10): move 5 right, press, drag 5 right, release.
  const std::vector<RawEvent> burst = {move(5, 0), press(1), move(5, 0), release(1)};
  const std::vector<EventType> types = {EventType::mouseMoved, EventType::leftMouseDown,
                                        EventType::leftMouseDragged, EventType::leftMouseUp};
  struct Case {
    const char* name;
    std::optional<ServerPointer> server;
    std::string places;
  };
  // If the server is elsewhere, the burst is shifted so its last event lands on the server's (200,
  // 100); 15 + 180 gives 195. An answer not marked current is ignored.
  const Case cases[] = {
      {"server not asked", std::nullopt, "15,10 15,10 20,10 20,10"},
      {"server agrees", serverAt(20.0, 10.0), "15,10 15,10 20,10 20,10"},
      // The pointer was warped meanwhile: placed back from the server's position.
      {"server elsewhere", serverAt(200, 100), "195,100 195,100 200,100 200,100"},
      // More was read while asking: the server's answer is already later.
      {"server answer not current", serverAt(200, 100, {}, false), "15,10 15,10 20,10 20,10"},
  };
  for (const Case& c : cases) {
    X11RawInputDecoder decoder;
    decoder.begin(serverAt(10, 10));
    const auto decoded = decodeBurst(decoder, burst, c.server);
    EXPECT_EQ(typesOf(decoded), types) << c.name;
    EXPECT_EQ(placesOf(decoded), c.places) << c.name;
    EXPECT_EQ(decoder.pending(), 0u) << c.name;
  }
}

TEST(X11RawInputDecoder, PointerIsFollowedFromBurstToBurstAndKeptOnTheRoot) {
  X11RawInputDecoder decoder;
  decoder.begin(serverAt(990, 5));
  // 990 + 50 and 5 - 50 are clamped to the root, whose last column is 999 and first row 0.
  EXPECT_EQ(placesOf(decodeBurst(decoder, {move(50, -50)})), "999,0");
  EXPECT_EQ(placesOf(decodeBurst(decoder, {move(-9, 3), press(1)})), "990,3 990,3");
  // The server's answer after a burst also says which buttons are held.
  const auto released = decodeBurst(decoder, {move(1, 0)}, serverAt(991, 3, {}));
  EXPECT_EQ(typesOf(released), std::vector<EventType>{EventType::leftMouseDragged});
  EXPECT_EQ(typesOf(decodeBurst(decoder, {move(1, 0)})), std::vector<EventType>{EventType::mouseMoved});
  // ...but not when it is not the state after the burst.
  decodeBurst(decoder, {move(1, 0)}, serverAt(993, 3, {3}, false));
  EXPECT_EQ(typesOf(decodeBurst(decoder, {move(1, 0)})), std::vector<EventType>{EventType::mouseMoved});
}

TEST(X11RawInputDecoder, PointerNeverKnown) {
  struct Case {
    const char* name;
    std::optional<ServerPointer> server;
    std::string places;
  };
  // Without begin or a server answer, the burst has no position and nothing comes out, yet it is
  // still flushed. With a current answer, the last move lands on (300, 200) and the first one sits
  // 10 back. With a non-current answer, every event sits at the server's position.
  const Case cases[] = {
      {"pointer on another screen", std::nullopt, ""},
      {"server answer", serverAt(300, 200), "290,200 300,200"},
      {"server answer not current", serverAt(300, 200, {}, false), "300,200 300,200"},
  };
  for (const Case& c : cases) {
    X11RawInputDecoder decoder;
    EXPECT_EQ(placesOf(decodeBurst(decoder, {move(-4, 0, -10, 0), move(5, 0, 10, 0)}, c.server)), c.places)
        << c.name;
    EXPECT_EQ(decoder.pending(), 0u) << c.name;
  }
}

TEST(X11RawInputDecoder, TabletGivesPositionsAndItsMovementAsDeltas) {
  X11RawInputDecoder decoder;
  decoder.begin(serverAt(0, 0));
  // The axis range maps onto the whole root window.
  const auto first = decodeBurst(decoder, {tabletAt(32768, 16384)}, std::nullopt, 2);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(placesOf(first), "500,200");
  const auto second = decodeBurst(decoder, {tabletAt(34111.488, 16384)}, std::nullopt, 2);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(placesOf(second), "520,200");
  EXPECT_DOUBLE_EQ(second[0].deltaX, 10);  // 20 pixels at 2 pixels a point
  EXPECT_DOUBLE_EQ(second[0].deltaY, 0);
}

}  // namespace vorlet
