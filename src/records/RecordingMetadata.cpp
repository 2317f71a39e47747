#include "records/RecordingMetadata.hpp"

#include "io/FileWriter.hpp"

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

void writeMetadata(const std::string& path, const ScreenRecorderMeta& meta) { writeValueFile(path, meta); }
void writeMetadata(const std::string& path, const DeviceRecorderMeta& meta) { writeValueFile(path, meta); }
void writeMetadata(OutputFolder& folder, const ScreenRecorderMeta& meta) { writeValueFile(folder, meta); }
void writeMetadata(OutputFolder& folder, const DeviceRecorderMeta& meta) { writeValueFile(folder, meta); }

}  // namespace vorlet
