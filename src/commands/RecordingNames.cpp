#include "commands/RecordingNames.hpp"

#include <stdexcept>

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

}  // namespace vorlet
