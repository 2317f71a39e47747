#include "protocol/Messages.hpp"

#include "platform/Geometry.hpp"

namespace vorlet {
namespace {

using nlohmann::ordered_json;

template <typename Response>
ordered_json devicesToJson(const Response& message) {
  ordered_json j;
  j["type"] = message.type;
  j["devices"] = toJson(message.devices);
  return j;
}

template <typename Response>
void decodeDevices(const nlohmann::json& value, const std::string& path, Response& out) {
  JsonFields fields(value, path);
  out.type = fields.required<std::string>("type");
  out.devices = fields.required<std::vector<Device>>("devices");
}

template <typename Error>
ordered_json errorToJson(const Error& message) {
  ordered_json j;
  j["type"] = message.type;
  j["error"] = message.error;
  return j;
}

template <typename Error>
void decodeError(const nlohmann::json& value, const std::string& path, Error& out) {
  JsonFields fields(value, path);
  out.type = fields.required<std::string>("type");
  out.error = fields.required<std::string>("error");
}

}  // namespace

ScreenshotMessage makeScreenshotMessage(std::string name, double x, double y) {
  ScreenshotMessage message;
  message.name = std::move(name);
  message.x = truncateTowardZero(x);
  message.y = truncateTowardZero(y);
  return message;
}

ordered_json toJson(const JsonRect& rect) {
  ordered_json j;
  j["x"] = rect.x;
  j["y"] = rect.y;
  j["width"] = rect.width;
  j["height"] = rect.height;
  return j;
}

ordered_json toJson(const GenericTypedMessage& message) {
  ordered_json j;
  j["type"] = message.type;
  return j;
}

ordered_json toJson(const GetDevicesResponse& message) { return devicesToJson(message); }
ordered_json toJson(const GetMobileDevicesResponse& message) { return devicesToJson(message); }

ordered_json toJson(const RecordScreenRequest& message) {
  ordered_json j;
  j["type"] = message.type;
  j["outputPath"] = message.outputPath;
  j["displayId"] = message.displayId;
  j["area"] = toJson(message.area);
  putOptional(j, "excludeWindow", message.excludeWindow);
  j["recordKind"] = message.recordKind;
  putOptional(j, "camera", message.camera);
  putOptional(j, "microphone", message.microphone);
  putOptional(j, "systemAudio", message.systemAudio);
  putOptional(j, "targetWindow", message.targetWindow);
  return j;
}

ordered_json toJson(const RecordDeviceRequest& message) {
  ordered_json j;
  j["type"] = message.type;
  j["outputPath"] = message.outputPath;
  j["deviceId"] = message.deviceId;
  j["recordKind"] = message.recordKind;
  putOptional(j, "camera", message.camera);
  putOptional(j, "microphone", message.microphone);
  return j;
}

ordered_json toJson(const ScreenshotMessage& message) {
  ordered_json j;
  j["type"] = message.type;
  j["name"] = message.name;
  j["x"] = message.x;
  j["y"] = message.y;
  return j;
}

ordered_json toJson(const ErrorMessage& message) { return errorToJson(message); }
ordered_json toJson(const GenericErrorMessage& message) { return errorToJson(message); }

void decodeJson(const nlohmann::json& value, const std::string& path, JsonRect& out) {
  JsonFields fields(value, path);
  out.x = fields.required<int64_t>("x");
  out.y = fields.required<int64_t>("y");
  out.width = fields.required<int64_t>("width");
  out.height = fields.required<int64_t>("height");
}

void decodeJson(const nlohmann::json& value, const std::string& path, GenericTypedMessage& out) {
  JsonFields fields(value, path);
  out.type = fields.required<std::string>("type");
}

void decodeJson(const nlohmann::json& value, const std::string& path, GetDevicesResponse& out) {
  decodeDevices(value, path, out);
}

void decodeJson(const nlohmann::json& value, const std::string& path, GetMobileDevicesResponse& out) {
  decodeDevices(value, path, out);
}

void decodeJson(const nlohmann::json& value, const std::string& path, RecordScreenRequest& out) {
  JsonFields fields(value, path);
  out.type = fields.required<std::string>("type");
  out.outputPath = fields.required<std::string>("outputPath");
  out.displayId = fields.required<int64_t>("displayId");
  out.area = fields.required<JsonRect>("area");
  out.excludeWindow = fields.optional<std::vector<int64_t>>("excludeWindow");
  out.recordKind = fields.required<std::string>("recordKind");
  out.camera = fields.optional<std::string>("camera");
  out.microphone = fields.optional<std::string>("microphone");
  out.systemAudio = fields.optional<bool>("systemAudio");
  out.targetWindow = fields.optional<int64_t>("targetWindow");
}

void decodeJson(const nlohmann::json& value, const std::string& path, RecordDeviceRequest& out) {
  JsonFields fields(value, path);
  out.type = fields.required<std::string>("type");
  out.outputPath = fields.required<std::string>("outputPath");
  out.deviceId = fields.required<std::string>("deviceId");
  out.recordKind = fields.required<std::string>("recordKind");
  out.camera = fields.optional<std::string>("camera");
  out.microphone = fields.optional<std::string>("microphone");
}

void decodeJson(const nlohmann::json& value, const std::string& path, ScreenshotMessage& out) {
  JsonFields fields(value, path);
  out.type = fields.required<std::string>("type");
  out.name = fields.required<std::string>("name");
  out.x = fields.required<int64_t>("x");
  out.y = fields.required<int64_t>("y");
}

void decodeJson(const nlohmann::json& value, const std::string& path, ErrorMessage& out) {
  decodeError(value, path, out);
}

void decodeJson(const nlohmann::json& value, const std::string& path, GenericErrorMessage& out) {
  decodeError(value, path, out);
}

}  // namespace vorlet
