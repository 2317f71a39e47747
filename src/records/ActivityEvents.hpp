/*
 * Declares the records written to the activity logs (keystrokes, pointer moves, drags, clicks and
 * scroll-wheel events) and their JSON writers. Each record holds a type field from EventTypeName,
 * a timestamp and its own coordinates or key data. The enumerations get their JSON texts from the
 * nlohmann enum macros. eventTypeNames() turns a numeric input-event kind into a name, and
 * scrollWheelPhase() turns phase bits into a phase. The record structs are plain values with
 * memberwise equality, so a record decoded from JSON can be compared with the one that was
 * written.
 */
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "json/JsonRecords.hpp"

namespace vorlet {

// Records of the activity logs. In JSON every enumeration is its case name;
// toJson() gives sorted keys (nlohmann::json), optional keys only when set.
// The agent only writes these records.

enum class EventTypeName {
  mouseMoved,
  leftMouseDown,
  leftMouseUp,
  leftMouseDragged,
  rightMouseDown,
  rightMouseUp,
  rightMouseDragged,
  otherMouseDown,
  otherMouseUp,
  otherMouseDragged,
  scrollWheel,
  keyDown,
  keyUp,
  // Also the default type of every record below, so a record whose type is never set is written as
  // "unknown".
  unknown,
};

// Every case has a pair here; a case added to the enum without one would be written as the first
// pair's text, "mouseMoved", because nlohmann's enum macro falls back to the first entry.
NLOHMANN_JSON_SERIALIZE_ENUM(EventTypeName, {{EventTypeName::mouseMoved, "mouseMoved"},
                                             {EventTypeName::leftMouseDown, "leftMouseDown"},
                                             {EventTypeName::leftMouseUp, "leftMouseUp"},
                                             {EventTypeName::leftMouseDragged, "leftMouseDragged"},
                                             {EventTypeName::rightMouseDown, "rightMouseDown"},
                                             {EventTypeName::rightMouseUp, "rightMouseUp"},
                                             {EventTypeName::rightMouseDragged, "rightMouseDragged"},
                                             {EventTypeName::otherMouseDown, "otherMouseDown"},
                                             {EventTypeName::otherMouseUp, "otherMouseUp"},
                                             {EventTypeName::otherMouseDragged, "otherMouseDragged"},
                                             {EventTypeName::scrollWheel, "scrollWheel"},
                                             {EventTypeName::keyDown, "keyDown"},
                                             {EventTypeName::keyUp, "keyUp"},
                                             {EventTypeName::unknown, "unknown"}})

// Input event kind (InputEvent::type, an EventType number) -> name; 13
// entries. Built once, safely also when threads race for it.
const std::unordered_map<uint32_t, EventTypeName>& eventTypeNames();

// A ScrollWheelEvent starts at none; unknown is what scrollWheelPhase() gives for any bit pattern
// that matches no single phase.
enum class ScrollWheelPhase { began, changed, ended, cancelled, mayBegin, stationary, none, unknown };

NLOHMANN_JSON_SERIALIZE_ENUM(ScrollWheelPhase, {{ScrollWheelPhase::began, "began"},
                                                {ScrollWheelPhase::changed, "changed"},
                                                {ScrollWheelPhase::ended, "ended"},
                                                {ScrollWheelPhase::cancelled, "cancelled"},
                                                {ScrollWheelPhase::mayBegin, "mayBegin"},
                                                {ScrollWheelPhase::stationary, "stationary"},
                                                {ScrollWheelPhase::none, "none"},
                                                {ScrollWheelPhase::unknown, "unknown"}})

// By exact value: one known bit, no bit ("none"), anything else "unknown".
ScrollWheelPhase scrollWheelPhase(uint64_t phaseBits);

// The four optional fields are left out of the JSON when unset, so a redacted keystroke can carry
// only type, timestamp and redacted.
struct KeystrokeEvent {
  EventTypeName type = EventTypeName::unknown;
  double timestamp = 0;
  // Defaults to true, so a keystroke built without clearing it is marked redacted.
  bool redacted = true;
  std::optional<bool> isARepeat;
  std::optional<uint16_t> keyCode;
  std::optional<std::string> characters;
  std::optional<std::string> modifierFlags;
  // Memberwise comparison, so a record read back with the decoders can be checked against the
  // written one field by field.
  bool operator==(const KeystrokeEvent&) const = default;
};

// Moves and drags carry the same fields; Kind keeps them apart as types, as
// they go to different files.
template <typename Kind>
struct PointerMotionEvent {
  // Kind is only a tag type: MouseMoveEvent and MouseDragEvent share this layout but cannot be
  // mixed up or compared with each other.
  EventTypeName type = EventTypeName::unknown;
  double x = 0;
  double y = 0;
  double deltaX = 0;
  double deltaY = 0;
  double timestamp = 0;
  bool operator==(const PointerMotionEvent&) const = default;
};

using MouseMoveEvent = PointerMotionEvent<struct MouseMoveKind>;
using MouseDragEvent = PointerMotionEvent<struct MouseDragKind>;

struct MouseClickEvent {
  EventTypeName type = EventTypeName::unknown;
  double x = 0;
  double y = 0;
  double timestamp = 0;
  bool operator==(const MouseClickEvent&) const = default;
};

struct ScrollWheelEvent {
  EventTypeName type = EventTypeName::unknown;
  double x = 0;
  double y = 0;
  // A record whose phase is never set is written as "none".
  ScrollWheelPhase phase = ScrollWheelPhase::none;
  double timestamp = 0;
  bool operator==(const ScrollWheelEvent&) const = default;
};

// The writer uses nlohmann::json, whose object keys come out sorted, so the order of the field
// list does not set the key order in the output.
VORLET_JSON_WRITER(nlohmann::json, KeystrokeEvent, type, timestamp, redacted, isARepeat, keyCode, characters,
                   modifierFlags)
VORLET_JSON_WRITER(nlohmann::json, MouseMoveEvent, type, x, y, deltaX, deltaY, timestamp)
VORLET_JSON_WRITER(nlohmann::json, MouseDragEvent, type, x, y, deltaX, deltaY, timestamp)
VORLET_JSON_WRITER(nlohmann::json, MouseClickEvent, type, x, y, timestamp)
VORLET_JSON_WRITER(nlohmann::json, ScrollWheelEvent, type, x, y, phase, timestamp)

}  // namespace vorlet
