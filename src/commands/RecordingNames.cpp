#include "commands/RecordingNames.hpp"

#include <stdexcept>

#include "recorder/ActivityRecorder.hpp"
#include "records/RecordingMetadata.hpp"

namespace vorlet {

namespace {

void refuseNul(std::string_view field, const std::string& value) {
  if (value.find('\0') != std::string::npos) {
    throw std::invalid_argument("Invalid " + std::string(field) + ": contains a NUL character");
  }
}

}  // namespace

void checkOutputPath(const std::string& outputPath) {
  if (outputPath.empty()) throw std::invalid_argument("Invalid outputPath: empty");
  refuseNul("outputPath", outputPath);
}

void checkDeviceName(std::string_view field, const std::optional<std::string>& name) {
  if (name) refuseNul(field, *name);
}

std::vector<std::string> deviceRecordingFileNames(bool withCamera) {
  std::vector<std::string> names{"video.mov"};
  if (withCamera) names.emplace_back("camera.mov");
  names.emplace_back(kMetadataFileName);
  return names;
}

std::vector<std::string> screenRecordingFileNames(bool withCamera) {
  std::vector<std::string> names = deviceRecordingFileNames(withCamera);
  names.insert(names.end() - 1, ActivityRecorder::activityFileNames.begin(), ActivityRecorder::activityFileNames.end());
  return names;
}

}  // namespace vorlet
