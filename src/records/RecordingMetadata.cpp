#include "records/RecordingMetadata.hpp"

#include <span>

#include "io/FileWriter.hpp"
#include "io/OutputFolder.hpp"

namespace vorlet {
namespace {

template <typename Meta>
void writeValueFile(const std::string& path, const Meta& meta) {
  FileWriter writer(path, OutputFormatting::prettyPrinted);
  writer.writeJson(toJson(meta));
  writer.close();
}

// Written whole and renamed over the name: the metadata of an earlier
// recording is replaced at once, and a link in its place is replaced, not
// followed.
template <typename Meta>
void writeValueFile(OutputFolder& folder, const Meta& meta) {
  const std::string text = FileWriter::valueFileText(toJson(meta), OutputFormatting::prettyPrinted);
  folder.replaceFile(kMetadataFileName, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()), 0644);
}

}  // namespace

void writeMetadata(const std::string& path, const ScreenRecorderMeta& meta) { writeValueFile(path, meta); }
void writeMetadata(const std::string& path, const DeviceRecorderMeta& meta) { writeValueFile(path, meta); }
void writeMetadata(OutputFolder& folder, const ScreenRecorderMeta& meta) { writeValueFile(folder, meta); }
void writeMetadata(OutputFolder& folder, const DeviceRecorderMeta& meta) { writeValueFile(folder, meta); }

}  // namespace vorlet
