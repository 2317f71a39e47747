#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

#include <nlohmann/json.hpp>

namespace vorlet {

// Records of the activity logs. In JSON every enumeration is its case name;
// toJson() gives sorted keys (nlohmann::json), optional keys only when set.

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
  unknown,
};

const char* rawValue(EventTypeName name);

// Input event kind (InputEvent::type, an EventType number) -> name; 13
// entries. Built once, safely also when threads race for it.
const std::unordered_map<uint32_t, EventTypeName>& eventTypeNames();

enum class ScrollWheelPhase { began, changed, ended, cancelled, mayBegin, stationary, none, unknown };

const char* rawValue(ScrollWheelPhase phase);
// By exact value: one known bit, no bit ("none"), anything else "unknown".
ScrollWheelPhase scrollWheelPhase(uint64_t phaseBits);

struct KeystrokeEvent {
  EventTypeName type = EventTypeName::unknown;
  double timestamp = 0;
  bool redacted = true;
  std::optional<bool> isARepeat;
  std::optional<uint16_t> keyCode;
  std::optional<std::string> characters;
  std::optional<std::string> modifierFlags;
  bool operator==(const KeystrokeEvent&) const = default;
};

struct MouseMoveEvent {
  EventTypeName type = EventTypeName::unknown;
  double x = 0;
  double y = 0;
  double deltaX = 0;
  double deltaY = 0;
  double timestamp = 0;
  bool operator==(const MouseMoveEvent&) const = default;
};

struct MouseDragEvent {
  EventTypeName type = EventTypeName::unknown;
  double x = 0;
  double y = 0;
  double deltaX = 0;
  double deltaY = 0;
  double timestamp = 0;
  bool operator==(const MouseDragEvent&) const = default;
};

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
  ScrollWheelPhase phase = ScrollWheelPhase::none;
  double timestamp = 0;
  bool operator==(const ScrollWheelEvent&) const = default;
};

nlohmann::json toJson(const KeystrokeEvent& event);
nlohmann::json toJson(const MouseMoveEvent& event);
nlohmann::json toJson(const MouseDragEvent& event);
nlohmann::json toJson(const MouseClickEvent& event);
nlohmann::json toJson(const ScrollWheelEvent& event);

void decodeJson(const nlohmann::json& value, const std::string& path, EventTypeName& out);
void decodeJson(const nlohmann::json& value, const std::string& path, ScrollWheelPhase& out);
void decodeJson(const nlohmann::json& value, const std::string& path, KeystrokeEvent& out);
void decodeJson(const nlohmann::json& value, const std::string& path, MouseMoveEvent& out);
void decodeJson(const nlohmann::json& value, const std::string& path, MouseDragEvent& out);
void decodeJson(const nlohmann::json& value, const std::string& path, MouseClickEvent& out);
void decodeJson(const nlohmann::json& value, const std::string& path, ScrollWheelEvent& out);

}  // namespace vorlet
