#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/JsonFields.hpp"
#include "json/JsonRecords.hpp"
#include "records/Device.hpp"
#include "records/IntegerRect.hpp"

namespace vorlet {

// The channel's messages. Each record's first field `type` holds its tag;
// JSON keys are the field names, written in field order (ordered_json).
// Optional fields are left out when empty. Every record has toJson()
// (JsonRecords.hpp); the requests, read from the parent, also have a strict
// decodeJson(), and decoding what toJson() wrote gives the record back.

// A rectangle inside a recording request, in points from the display's
// bottom-left corner.
using JsonRect = IntegerRect<struct JsonRectKind>;

// The tag alone: read first from every line to pick the record.
struct GenericTypedMessage {
  std::string type;
  bool operator==(const GenericTypedMessage&) const = default;
};

// Messages without payload.
#define VORLET_TAG_ONLY_MESSAGE(Name, tag)                  \
  struct Name {                                             \
    static constexpr const char* kTag = tag;                \
    static constexpr bool kTagOnly = true;                  \
    std::string type = kTag;                                \
    bool operator==(const Name&) const = default;           \
  };

VORLET_TAG_ONLY_MESSAGE(MainReadyMessage, "ready")
VORLET_TAG_ONLY_MESSAGE(PingRequest, "ping")
VORLET_TAG_ONLY_MESSAGE(PingResponse, "pong")
VORLET_TAG_ONLY_MESSAGE(GetDevicesRequest, "get-devices")
VORLET_TAG_ONLY_MESSAGE(GetMobileDevicesRequest, "get-mobile-devices")
VORLET_TAG_ONLY_MESSAGE(RecordReadyMessage, "ready")
VORLET_TAG_ONLY_MESSAGE(RecordStartMessage, "start")
VORLET_TAG_ONLY_MESSAGE(RecordStartedMessage, "start")
VORLET_TAG_ONLY_MESSAGE(RecordStopMessage, "stop")
VORLET_TAG_ONLY_MESSAGE(RecordFinishMessage, "finish")

#undef VORLET_TAG_ONLY_MESSAGE

struct GetDevicesResponse {
  static constexpr const char* kTag = "get-devices";
  std::string type = kTag;
  std::vector<Device> devices;
  bool operator==(const GetDevicesResponse&) const = default;
};

struct GetMobileDevicesResponse {
  static constexpr const char* kTag = "get-mobile-devices";
  std::string type = kTag;
  std::vector<Device> devices;
  bool operator==(const GetMobileDevicesResponse&) const = default;
};

struct RecordScreenRequest {
  static constexpr const char* kTag = "record-screen";
  std::string type = kTag;
  std::string outputPath;
  int64_t displayId = 0;
  JsonRect area;
  std::optional<std::vector<int64_t>> excludeWindow;
  std::string recordKind;
  std::optional<std::string> camera;
  std::optional<std::string> microphone;
  std::optional<bool> systemAudio;
  std::optional<int64_t> targetWindow;
  bool operator==(const RecordScreenRequest&) const = default;
};

struct RecordDeviceRequest {
  static constexpr const char* kTag = "record-device";
  std::string type = kTag;
  std::string outputPath;
  std::string deviceId;
  std::string recordKind;
  std::optional<std::string> camera;
  std::optional<std::string> microphone;
  bool operator==(const RecordDeviceRequest&) const = default;
};

struct ScreenshotMessage {
  static constexpr const char* kTag = "screenshot";
  std::string type = kTag;
  std::string name;
  int64_t x = 0;
  int64_t y = 0;
  bool operator==(const ScreenshotMessage&) const = default;
};

// A click at (x, y) in points; positions are truncated toward zero (values
// beyond the integer range are clamped, a non-finite one gives 0).
ScreenshotMessage makeScreenshotMessage(std::string name, double x, double y);

struct ErrorMessage {
  static constexpr const char* kTag = "error";
  std::string type = kTag;
  std::string error;
  bool operator==(const ErrorMessage&) const = default;
};

struct GenericErrorMessage {
  static constexpr const char* kTag = "error";
  std::string type = kTag;
  std::string error;
  bool operator==(const GenericErrorMessage&) const = default;
};

// What LineIO::read() can give back; switch on it with std::visit or
// std::get_if.
using Request = std::variant<PingRequest, GetDevicesRequest, GetMobileDevicesRequest, RecordScreenRequest,
                             RecordDeviceRequest, RecordStartMessage, RecordStopMessage>;

template <typename T>
concept TagOnlyMessage = requires { requires T::kTagOnly; };

template <typename BasicJsonType, TagOnlyMessage T>
void to_json(BasicJsonType& object, const T& message) {
  object = BasicJsonType::object();
  object["type"] = message.type;
}

template <TagOnlyMessage T>
nlohmann::ordered_json toJson(const T& message) {
  return message;
}

template <TagOnlyMessage T>
void decodeJson(const nlohmann::json& value, const std::string& path, T& out) {
  JsonFields fields(value, path);
  out.type = fields.required<std::string>("type");
}

VORLET_JSON_RECORD(nlohmann::ordered_json, JsonRect, x, y, width, height)
VORLET_JSON_RECORD(nlohmann::ordered_json, GenericTypedMessage, type)
VORLET_JSON_RECORD(nlohmann::ordered_json, RecordScreenRequest, type, outputPath, displayId, area, excludeWindow,
                   recordKind, camera, microphone, systemAudio, targetWindow)
VORLET_JSON_RECORD(nlohmann::ordered_json, RecordDeviceRequest, type, outputPath, deviceId, recordKind, camera,
                   microphone)

// Replies: the agent only writes them.
VORLET_JSON_WRITER(nlohmann::ordered_json, GetDevicesResponse, type, devices)
VORLET_JSON_WRITER(nlohmann::ordered_json, GetMobileDevicesResponse, type, devices)
VORLET_JSON_WRITER(nlohmann::ordered_json, ScreenshotMessage, type, name, x, y)
VORLET_JSON_WRITER(nlohmann::ordered_json, ErrorMessage, type, error)
VORLET_JSON_WRITER(nlohmann::ordered_json, GenericErrorMessage, type, error)

}  // namespace vorlet
