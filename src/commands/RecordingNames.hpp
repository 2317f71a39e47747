#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorlet {

class OutputFolder;

// Checks on the names a recording opens, before anything is opened: a NUL
// would cut the name short at the system call, so another file or device
// than the one asked for would be used; an empty folder would put the files
// at the root. Each throws std::invalid_argument naming the field.
void checkOutputPath(const std::string& outputPath);
void checkDeviceName(std::string_view field, const std::optional<std::string>& name);

// The movies a recording makes in its folder: none may exist before it
// starts (the logs, screenshots and metadata of an earlier recording are
// emptied or replaced instead).
std::vector<std::string> movieFileNames(bool withCamera);

// Opens the recording's folder and refuses, before anything is written,
// what the recording could not write: an existing movie, a log name held by
// something other than a regular file, a folder under the metadata's name.
void checkOutputFolder(OutputFolder& folder, bool withCamera, bool withActivityLogs);

}  // namespace vorlet
