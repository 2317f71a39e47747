/*
 * Checks the names and folder a recording will use before it opens anything. Output paths and
 * device names are refused when empty or holding a NUL. The output folder is refused when a movie
 * already exists, an activity log cannot be emptied, or a folder sits where the metadata goes.
 */
#include "commands/RecordingNames.hpp"

#include <stdexcept>

#include "io/OutputFolder.hpp"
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

std::vector<std::string> movieFileNames(bool withCamera) {
  std::vector<std::string> names{"video.mov"};
  if (withCamera) names.emplace_back("camera.mov");
  return names;
}

void checkOutputFolder(OutputFolder& folder, bool withCamera, bool withActivityLogs) {
  // The three kinds of file get different checks: movies must not exist at all, logs need only be
  // emptiable, and the metadata only replaceable.
  folder.refuseExisting(movieFileNames(withCamera));
  if (withActivityLogs) {
    folder.checkCanEmpty({ActivityRecorder::activityFileNames.begin(), ActivityRecorder::activityFileNames.end()});
  }
  folder.checkCanReplace(kMetadataFileName);
}

}  // namespace vorlet
