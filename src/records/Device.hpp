#pragma once
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vorlet {

enum class DeviceType { audio, video, mobile };

const char* rawValue(DeviceType type);
// One of the three raw values.
void decodeJson(const nlohmann::json& value, const std::string& path, DeviceType& out);

// A capture device as reported to the parent.
struct Device {
  DeviceType type = DeviceType::video;
  std::string name;
  std::string id;
  bool isConnected = false;
  bool isDefault = false;

  bool operator==(const Device&) const = default;
};

// JSON object with the five keys in field order.
nlohmann::ordered_json toJson(const Device& device);
nlohmann::ordered_json toJson(const std::vector<Device>& devices);
// All five keys are required; `type` must be one of the three raw values.
void decodeJson(const nlohmann::json& value, const std::string& path, Device& out);

}  // namespace vorlet
