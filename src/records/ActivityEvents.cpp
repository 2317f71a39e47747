#include "records/ActivityEvents.hpp"

#include "json/JsonFields.hpp"
#include "json/RawValues.hpp"
#include "platform/InputMonitor.hpp"

namespace vorlet {
namespace {

constexpr RawValueTable<EventTypeName, 14> kEventTypeNameTexts = {{
    {EventTypeName::mouseMoved, "mouseMoved"},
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
    {EventTypeName::unknown, "unknown"},
}};

constexpr RawValueTable<ScrollWheelPhase, 8> kPhaseTexts = {{
    {ScrollWheelPhase::began, "began"},
    {ScrollWheelPhase::changed, "changed"},
    {ScrollWheelPhase::ended, "ended"},
    {ScrollWheelPhase::cancelled, "cancelled"},
    {ScrollWheelPhase::mayBegin, "mayBegin"},
    {ScrollWheelPhase::stationary, "stationary"},
    {ScrollWheelPhase::none, "none"},
    {ScrollWheelPhase::unknown, "unknown"},
}};

template <typename Event>
nlohmann::json motionToJson(const Event& event) {
  nlohmann::json j;
  j["type"] = rawValue(event.type);
  j["x"] = event.x;
  j["y"] = event.y;
  j["deltaX"] = event.deltaX;
  j["deltaY"] = event.deltaY;
  j["timestamp"] = event.timestamp;
  return j;
}

template <typename Event>
void decodeMotion(const nlohmann::json& value, const std::string& path, Event& out) {
  JsonFields fields(value, path);
  out.type = fields.required<EventTypeName>("type");
  out.x = fields.required<double>("x");
  out.y = fields.required<double>("y");
  out.deltaX = fields.required<double>("deltaX");
  out.deltaY = fields.required<double>("deltaY");
  out.timestamp = fields.required<double>("timestamp");
}

}  // namespace

const char* rawValue(EventTypeName name) { return textOf(kEventTypeNameTexts, name); }

const std::unordered_map<uint32_t, EventTypeName>& eventTypeNames() {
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

const char* rawValue(ScrollWheelPhase phase) { return textOf(kPhaseTexts, phase); }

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

nlohmann::json toJson(const KeystrokeEvent& event) {
  nlohmann::json j;
  j["type"] = rawValue(event.type);
  j["timestamp"] = event.timestamp;
  j["redacted"] = event.redacted;
  putOptional(j, "isARepeat", event.isARepeat);
  putOptional(j, "keyCode", event.keyCode);
  putOptional(j, "characters", event.characters);
  putOptional(j, "modifierFlags", event.modifierFlags);
  return j;
}

nlohmann::json toJson(const MouseMoveEvent& event) { return motionToJson(event); }
nlohmann::json toJson(const MouseDragEvent& event) { return motionToJson(event); }

nlohmann::json toJson(const MouseClickEvent& event) {
  nlohmann::json j;
  j["type"] = rawValue(event.type);
  j["x"] = event.x;
  j["y"] = event.y;
  j["timestamp"] = event.timestamp;
  return j;
}

nlohmann::json toJson(const ScrollWheelEvent& event) {
  nlohmann::json j;
  j["type"] = rawValue(event.type);
  j["x"] = event.x;
  j["y"] = event.y;
  j["phase"] = rawValue(event.phase);
  j["timestamp"] = event.timestamp;
  return j;
}

void decodeJson(const nlohmann::json& value, const std::string& path, EventTypeName& out) {
  decodeRawValue(value, path, kEventTypeNameTexts, out);
}

void decodeJson(const nlohmann::json& value, const std::string& path, ScrollWheelPhase& out) {
  decodeRawValue(value, path, kPhaseTexts, out);
}

void decodeJson(const nlohmann::json& value, const std::string& path, KeystrokeEvent& out) {
  JsonFields fields(value, path);
  out.type = fields.required<EventTypeName>("type");
  out.timestamp = fields.required<double>("timestamp");
  out.redacted = fields.required<bool>("redacted");
  out.isARepeat = fields.optional<bool>("isARepeat");
  out.keyCode = fields.optional<uint16_t>("keyCode");
  out.characters = fields.optional<std::string>("characters");
  out.modifierFlags = fields.optional<std::string>("modifierFlags");
}

void decodeJson(const nlohmann::json& value, const std::string& path, MouseMoveEvent& out) {
  decodeMotion(value, path, out);
}

void decodeJson(const nlohmann::json& value, const std::string& path, MouseDragEvent& out) {
  decodeMotion(value, path, out);
}

void decodeJson(const nlohmann::json& value, const std::string& path, MouseClickEvent& out) {
  JsonFields fields(value, path);
  out.type = fields.required<EventTypeName>("type");
  out.x = fields.required<double>("x");
  out.y = fields.required<double>("y");
  out.timestamp = fields.required<double>("timestamp");
}

void decodeJson(const nlohmann::json& value, const std::string& path, ScrollWheelEvent& out) {
  JsonFields fields(value, path);
  out.type = fields.required<EventTypeName>("type");
  out.x = fields.required<double>("x");
  out.y = fields.required<double>("y");
  out.phase = fields.required<ScrollWheelPhase>("phase");
  out.timestamp = fields.required<double>("timestamp");
}

}  // namespace vorlet
