#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/JsonRecords.hpp"
#include "records/IntegerRect.hpp"

namespace vorlet {

class OutputFolder;

// What `platform` holds on this build.
inline constexpr const char* kMetadataPlatform = "linux";
inline constexpr const char* kMetadataFileName = "metadata.json";

// The recorded area; the same shape as a request's JsonRect, but its own record.
using RecordArea = IntegerRect<struct RecordAreaKind>;

// One display as the system reports it when the recording stops.
struct ScreenMeta {
  int64_t id = 0;
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  double backingScaleFactor = 1;
  bool operator==(const ScreenMeta&) const = default;
};

struct ScreenRecorderMeta {
  double startTimestamp = 0;
  double startUptime = 0;
  double endUptime = 0;
  std::optional<double> cameraStartUptime;
  std::optional<double> cameraEndUptime;
  std::vector<ScreenMeta> screens;
  int64_t recordScreen = 0;
  RecordArea recordArea;
  std::string recordKind;
  bool hasAudio = false;
  bool hasCamera = false;
  std::string platform;
  bool operator==(const ScreenRecorderMeta&) const = default;
};

struct DeviceRecorderMeta {
  double startTimestamp = 0;
  double startUptime = 0;
  double endUptime = 0;
  std::string deviceId;
  std::string deviceName;
  std::optional<double> cameraStartUptime;
  std::optional<double> cameraEndUptime;
  RecordArea recordArea;
  std::string recordKind;
  bool hasAudio = false;
  bool hasCamera = false;
  std::string platform;
  bool operator==(const DeviceRecorderMeta&) const = default;
};

// Sorted keys (nlohmann::json); the camera times only when set. The agent
// only writes these records.
VORLET_JSON_WRITER(nlohmann::json, RecordArea, x, y, width, height)
VORLET_JSON_WRITER(nlohmann::json, ScreenMeta, id, x, y, width, height, backingScaleFactor)
VORLET_JSON_WRITER(nlohmann::json, ScreenRecorderMeta, startTimestamp, startUptime, endUptime, cameraStartUptime,
                   cameraEndUptime, screens, recordScreen, recordArea, recordKind, hasAudio, hasCamera, platform)
VORLET_JSON_WRITER(nlohmann::json, DeviceRecorderMeta, startTimestamp, startUptime, endUptime, deviceId, deviceName,
                   cameraStartUptime, cameraEndUptime, recordArea, recordKind, hasAudio, hasCamera, platform)

// Writes `metadata.json` at path: pretty-printed, sorted keys, one final
// line feed; an existing file is replaced. Throws std::system_error when the
// file can be neither opened nor created. A non-finite time is reported on
// standard error and leaves the file empty.
void writeMetadata(const std::string& path, const ScreenRecorderMeta& meta);
void writeMetadata(const std::string& path, const DeviceRecorderMeta& meta);
// The same as "metadata.json" in the recording's folder, written whole and
// renamed over an earlier one (OutputFolder::replaceFile(), whose error it
// throws).
void writeMetadata(OutputFolder& folder, const ScreenRecorderMeta& meta);
void writeMetadata(OutputFolder& folder, const DeviceRecorderMeta& meta);

}  // namespace vorlet
