#pragma once
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/JsonRecords.hpp"

namespace vorlet {

enum class DeviceType { audio, video, mobile };

NLOHMANN_JSON_SERIALIZE_ENUM(DeviceType, {{DeviceType::audio, "audio"},
                                          {DeviceType::video, "video"},
                                          {DeviceType::mobile, "mobile"}})

// A capture device as reported to the parent. The agent only writes it.
struct Device {
  DeviceType type = DeviceType::video;
  std::string name;
  std::string id;
  bool isConnected = false;
  bool isDefault = false;

  bool operator==(const Device&) const = default;
};

// JSON object with the five keys in field order; `type` is its raw text.
VORLET_JSON_WRITER(nlohmann::ordered_json, Device, type, name, id, isConnected, isDefault)

inline nlohmann::ordered_json toJson(const std::vector<Device>& devices) { return devices; }

}  // namespace vorlet
