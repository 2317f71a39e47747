/*
 * Gives DeviceType its text through one three-entry table, for writing and for reading back, and
 * turns a Device, or a list of them, into JSON. The writer builds an ordered_json, so keys keep
 * the order they are set in: type, name, id, isConnected, isDefault. The decoder needs all five
 * keys.
 */
#include "records/Device.hpp"

#include "json/JsonFields.hpp"
#include "json/RawValues.hpp"

namespace vorlet {
namespace {

// rawValue() and decodeJson() both use this table, so the text written for each type is the only
// text that reads back as it.
constexpr RawValueTable<DeviceType, 3> kDeviceTypeTexts = {{
    {DeviceType::audio, "audio"},
    {DeviceType::video, "video"},
    {DeviceType::mobile, "mobile"},
}};

}  // namespace

const char* rawValue(DeviceType type) { return textOf(kDeviceTypeTexts, type); }

// A text that is not in the table fails in decodeRawValue, which is given the key path.
void decodeJson(const nlohmann::json& value, const std::string& path, DeviceType& out) {
  decodeRawValue(value, path, kDeviceTypeTexts, out);
}

// ordered_json keeps insertion order, so the keys appear in exactly this sequence.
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

// Each of the five keys goes through required<>, so none may be left out.
void decodeJson(const nlohmann::json& value, const std::string& path, Device& out) {
  JsonFields fields(value, path);
  out.type = fields.required<DeviceType>("type");
  out.name = fields.required<std::string>("name");
  out.id = fields.required<std::string>("id");
  out.isConnected = fields.required<bool>("isConnected");
  out.isDefault = fields.required<bool>("isDefault");
}

}  // namespace vorlet
