/*
 * Checks the tables and JSON shapes of the activity records: the event type names and the bit mask
 * they must agree with, the scroll phase names, the text toJson writes (sorted keys, shortest
 * round-tripping numbers), and that decodeRecord reads each record back and throws DecodingError
 * on texts or values it does not know.
 */
#include <gtest/gtest.h>

#include "RecordDecoders.hpp"
#include "json/JsonFields.hpp"
#include "platform/InputMonitor.hpp"
#include "records/ActivityEvents.hpp"

using namespace vorlet;
using nlohmann::json;

TEST(ActivityEvents, EventTypeNamesHoldThirteenEntries) {
  EXPECT_EQ(eventTypeNames().size(), 13u);
  for (const auto& [type, name] : eventTypeNames()) {
    EXPECT_NE(name, EventTypeName::unknown);
    // A type number is a bit index into the mask: type 7, for instance, needs bit 1 << 7 set, so a
    // name added without its bit fails here.
    EXPECT_TRUE(kActivityEventMask & (uint64_t{1} << type)) << type;
  }
  EXPECT_EQ(eventTypeNames().at(7), EventTypeName::rightMouseDragged);
  EXPECT_EQ(eventTypeNames().count(12), 0u);  // flagsChanged is not logged
}

TEST(ActivityEvents, ScrollPhaseByExactValue) {
  // Only a single known value names a phase: 1 | 4 = 5 is a mix and maps to "unknown", as does 64,
  // while 0 maps to "none" rather than "unknown".
  const std::vector<std::pair<uint64_t, std::string>> cases = {
      {0, "none"},     {1, "began"},     {2, "stationary"}, {4, "changed"},   {8, "ended"},
      {16, "cancelled"}, {32, "mayBegin"}, {1 | 4, "unknown"}, {64, "unknown"},
  };
  for (const auto& [bits, text] : cases) EXPECT_EQ(rawValue(scrollWheelPhase(bits)), text) << bits;
}

TEST(ActivityEvents, RecordsEncodeWithSortedKeys) {
  // The four empty braces leave the optional fields unset, and the expected text shows them left
  // out rather than written as null.
  KeystrokeEvent key{EventTypeName::keyDown, 12.125, true, {}, {}, {}, {}};
  EXPECT_EQ(toJson(key).dump(), R"({"redacted":true,"timestamp":12.125,"type":"keyDown"})");
  EXPECT_EQ(toJson(MouseMoveEvent{EventTypeName::mouseMoved, 100.25, 40.5, 1.5, -0.5, 12.125}).dump(),
            R"({"deltaX":1.5,"deltaY":-0.5,"timestamp":12.125,"type":"mouseMoved","x":100.25,"y":40.5})");
  EXPECT_EQ(toJson(MouseDragEvent{EventTypeName::leftMouseDragged, 100.25, 40.5, 1.5, -0.5, 12.125}).dump(),
            R"({"deltaX":1.5,"deltaY":-0.5,"timestamp":12.125,"type":"leftMouseDragged","x":100.25,"y":40.5})");
  EXPECT_EQ(toJson(MouseClickEvent{EventTypeName::rightMouseUp, 100.25, 40.5, 12.125}).dump(),
            R"({"timestamp":12.125,"type":"rightMouseUp","x":100.25,"y":40.5})");
  EXPECT_EQ(toJson(ScrollWheelEvent{EventTypeName::scrollWheel, 100.25, 40.5, ScrollWheelPhase::changed, 12.125}).dump(),
            R"({"phase":"changed","timestamp":12.125,"type":"scrollWheel","x":100.25,"y":40.5})");
  // With every optional field set they all appear, still in key order; 65535 is the largest uint16
  // key code and the timestamp 1 comes out as 1.0.
  KeystrokeEvent full{EventTypeName::keyUp, 1, false, true, uint16_t{65535}, "a", "shift"};
  EXPECT_EQ(toJson(full).dump(),
            R"({"characters":"a","isARepeat":true,"keyCode":65535,"modifierFlags":"shift","redacted":false,"timestamp":1.0,"type":"keyUp"})");
}

// Times and positions keep the digits the JSON writer gives a double: the
// shortest text that reads back to the same value, always with a fraction
// or an exponent.
TEST(ActivityEvents, NumbersKeepTheirDigits) {
  // Worked cases: 0.1 + 0.2 prints as 0.30000000000000004, -0.0 keeps its sign, and 1e21 and 1e-7
  // take exponent form.
  EXPECT_EQ(toJson(MouseMoveEvent{EventTypeName::mouseMoved, 1.0 / 3, -0.0, 1e-7, 1e21, 0.1 + 0.2}).dump(),
            R"({"deltaX":1e-07,"deltaY":1e+21,"timestamp":0.30000000000000004,"type":"mouseMoved","x":0.3333333333333333,"y":-0.0})");
  // A whole 1920 still gets ".0", and 5e-324, the smallest subnormal double, survives unchanged.
  EXPECT_EQ(toJson(MouseClickEvent{EventTypeName::leftMouseDown, 1920, 5e-324, 123456789012.5}).dump(),
            R"({"timestamp":123456789012.5,"type":"leftMouseDown","x":1920.0,"y":5e-324})");
  EXPECT_EQ(toJson(ScrollWheelEvent{EventTypeName::scrollWheel, 1, 2, ScrollWheelPhase::unknown, 12345.678901234}).dump(),
            R"({"phase":"unknown","timestamp":12345.678901234,"type":"scrollWheel","x":1.0,"y":2.0})");
}

TEST(ActivityEvents, RecordsRoundTripAndRejectUnknownTexts) {
  KeystrokeEvent full{EventTypeName::keyUp, 1, false, true, uint16_t{7}, "a", "shift"};
  // Each record must equal itself after encoding and decoding; the bare keystroke shows that
  // absent optional fields decode back to empty ones.
  EXPECT_EQ(decodeRecord<KeystrokeEvent>(toJson(full)), full);
  KeystrokeEvent bare{EventTypeName::keyDown, 3.5, true, {}, {}, {}, {}};
  EXPECT_EQ(decodeRecord<KeystrokeEvent>(toJson(bare)), bare);
  ScrollWheelEvent scroll{EventTypeName::scrollWheel, 1, 2, ScrollWheelPhase::mayBegin, 3};
  EXPECT_EQ(decodeRecord<ScrollWheelEvent>(toJson(scroll)), scroll);
  MouseDragEvent drag{EventTypeName::otherMouseDragged, 1, 2, 3, 4, 5};
  EXPECT_EQ(decodeRecord<MouseDragEvent>(toJson(drag)), drag);

  // Each throw has its own cause: the unknown type text "click", the unknown phase "sideways", a
  // key code of 70000 above the uint16 range, and an x given as a string with the timestamp
  // missing.
  EXPECT_THROW(decodeRecord<MouseClickEvent>(json{{"type", "click"}, {"x", 1}, {"y", 1}, {"timestamp", 1}}), DecodingError);
  EXPECT_THROW(decodeRecord<ScrollWheelEvent>(json{{"type", "scrollWheel"}, {"x", 1}, {"y", 1}, {"phase", "sideways"}, {"timestamp", 1}}),
               DecodingError);
  EXPECT_THROW(decodeRecord<KeystrokeEvent>(json{{"type", "keyDown"}, {"timestamp", 1}, {"redacted", true}, {"keyCode", 70000}}),
               DecodingError);
  EXPECT_THROW(decodeRecord<MouseMoveEvent>(json{{"type", "mouseMoved"}, {"x", "1"}}), DecodingError);
}
