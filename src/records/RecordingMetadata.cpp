#include "records/RecordingMetadata.hpp"

#include "io/FileWriter.hpp"
#include "json/JsonFields.hpp"

namespace vorlet {
namespace {

template <typename Meta>
void writeValueFile(const std::string& path, const Meta& meta) {
  FileWriter writer(path, OutputFormatting::prettyPrinted);
  writer.writeJson(toJson(meta));
  writer.close();
}

template <typename Meta>
void writeValueFile(OutputFolder& folder, const Meta& meta) {
  FileWriter writer(folder, kMetadataFileName, OutputFormatting::prettyPrinted);
  writer.writeJson(toJson(meta));
  writer.close();
}

}  // namespace

nlohmann::json toJson(const RecordArea& area) {
  return {{"x", area.x}, {"y", area.y}, {"width", area.width}, {"height", area.height}};
}

nlohmann::json toJson(const ScreenMeta& screen) {
  return {{"id", screen.id},         {"x", screen.x},
          {"y", screen.y},           {"width", screen.width},
          {"height", screen.height}, {"backingScaleFactor", screen.backingScaleFactor}};
}

nlohmann::json toJson(const ScreenRecorderMeta& meta) {
  nlohmann::json j;
  j["startTimestamp"] = meta.startTimestamp;
  j["startUptime"] = meta.startUptime;
  j["endUptime"] = meta.endUptime;
  putOptional(j, "cameraStartUptime", meta.cameraStartUptime);
  putOptional(j, "cameraEndUptime", meta.cameraEndUptime);
  j["screens"] = nlohmann::json::array();
  for (const auto& screen : meta.screens) j["screens"].push_back(toJson(screen));
  j["recordScreen"] = meta.recordScreen;
  j["recordArea"] = toJson(meta.recordArea);
  j["recordKind"] = meta.recordKind;
  j["hasAudio"] = meta.hasAudio;
  j["hasCamera"] = meta.hasCamera;
  j["platform"] = meta.platform;
  return j;
}

nlohmann::json toJson(const DeviceRecorderMeta& meta) {
  nlohmann::json j;
  j["startTimestamp"] = meta.startTimestamp;
  j["startUptime"] = meta.startUptime;
  j["endUptime"] = meta.endUptime;
  j["deviceId"] = meta.deviceId;
  j["deviceName"] = meta.deviceName;
  putOptional(j, "cameraStartUptime", meta.cameraStartUptime);
  putOptional(j, "cameraEndUptime", meta.cameraEndUptime);
  j["recordArea"] = toJson(meta.recordArea);
  j["recordKind"] = meta.recordKind;
  j["hasAudio"] = meta.hasAudio;
  j["hasCamera"] = meta.hasCamera;
  j["platform"] = meta.platform;
  return j;
}

void decodeJson(const nlohmann::json& value, const std::string& path, RecordArea& out) {
  JsonFields fields(value, path);
  out.x = fields.required<int64_t>("x");
  out.y = fields.required<int64_t>("y");
  out.width = fields.required<int64_t>("width");
  out.height = fields.required<int64_t>("height");
}

void decodeJson(const nlohmann::json& value, const std::string& path, ScreenMeta& out) {
  JsonFields fields(value, path);
  out.id = fields.required<int64_t>("id");
  out.x = fields.required<double>("x");
  out.y = fields.required<double>("y");
  out.width = fields.required<double>("width");
  out.height = fields.required<double>("height");
  out.backingScaleFactor = fields.required<double>("backingScaleFactor");
}

void decodeJson(const nlohmann::json& value, const std::string& path, ScreenRecorderMeta& out) {
  JsonFields fields(value, path);
  out.startTimestamp = fields.required<double>("startTimestamp");
  out.startUptime = fields.required<double>("startUptime");
  out.endUptime = fields.required<double>("endUptime");
  out.cameraStartUptime = fields.optional<double>("cameraStartUptime");
  out.cameraEndUptime = fields.optional<double>("cameraEndUptime");
  out.screens = fields.required<std::vector<ScreenMeta>>("screens");
  out.recordScreen = fields.required<int64_t>("recordScreen");
  out.recordArea = fields.required<RecordArea>("recordArea");
  out.recordKind = fields.required<std::string>("recordKind");
  out.hasAudio = fields.required<bool>("hasAudio");
  out.hasCamera = fields.required<bool>("hasCamera");
  out.platform = fields.required<std::string>("platform");
}

void decodeJson(const nlohmann::json& value, const std::string& path, DeviceRecorderMeta& out) {
  JsonFields fields(value, path);
  out.startTimestamp = fields.required<double>("startTimestamp");
  out.startUptime = fields.required<double>("startUptime");
  out.endUptime = fields.required<double>("endUptime");
  out.deviceId = fields.required<std::string>("deviceId");
  out.deviceName = fields.required<std::string>("deviceName");
  out.cameraStartUptime = fields.optional<double>("cameraStartUptime");
  out.cameraEndUptime = fields.optional<double>("cameraEndUptime");
  out.recordArea = fields.required<RecordArea>("recordArea");
  out.recordKind = fields.required<std::string>("recordKind");
  out.hasAudio = fields.required<bool>("hasAudio");
  out.hasCamera = fields.required<bool>("hasCamera");
  out.platform = fields.required<std::string>("platform");
}

void writeMetadata(const std::string& path, const ScreenRecorderMeta& meta) { writeValueFile(path, meta); }
void writeMetadata(const std::string& path, const DeviceRecorderMeta& meta) { writeValueFile(path, meta); }
void writeMetadata(OutputFolder& folder, const ScreenRecorderMeta& meta) { writeValueFile(folder, meta); }
void writeMetadata(OutputFolder& folder, const DeviceRecorderMeta& meta) { writeValueFile(folder, meta); }

}  // namespace vorlet
