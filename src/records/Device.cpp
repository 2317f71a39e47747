#include "records/Device.hpp"

#include "protocol/JsonFields.hpp"

namespace vorlet {

const char* rawValue(DeviceType type) {
  switch (type) {
    case DeviceType::audio: return "audio";
    case DeviceType::video: return "video";
    case DeviceType::mobile: return "mobile";
  }
  return "video";
}

std::optional<DeviceType> deviceTypeFromRaw(const std::string& raw) {
  if (raw == "audio") return DeviceType::audio;
  if (raw == "video") return DeviceType::video;
  if (raw == "mobile") return DeviceType::mobile;
  return std::nullopt;
}

nlohmann::ordered_json toJson(const Device& device) {
  nlohmann::ordered_json j;
  j["type"] = rawValue(device.type);
  j["name"] = device.name;
  j["id"] = device.id;
  j["isConnected"] = device.isConnected;
  j["isDefault"] = device.isDefault;
  return j;
}

nlohmann::ordered_json toJson(const std::vector<Device>& devices) {
  nlohmann::ordered_json array = nlohmann::ordered_json::array();
  for (const auto& d : devices) array.push_back(toJson(d));
  return array;
}

void decodeJson(const nlohmann::json& value, const std::string& path, Device& out) {
  JsonFields fields(value, path);
  const auto raw = fields.required<std::string>("type");
  const auto type = deviceTypeFromRaw(raw);
  if (!type) throwInvalidValue(memberPath(path, "type"), raw);
  out.type = *type;
  out.name = fields.required<std::string>("name");
  out.id = fields.required<std::string>("id");
  out.isConnected = fields.required<bool>("isConnected");
  out.isDefault = fields.required<bool>("isDefault");
}

}  // namespace vorlet
