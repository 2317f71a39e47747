#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorlet {

// Checks on the names a recording opens, before anything is opened: a NUL
// would cut the name short at the system call, so another file or device
// than the one asked for would be used; an empty folder would put the files
// at the root. Each throws std::invalid_argument naming the field.
void checkOutputPath(const std::string& outputPath);
void checkDeviceName(std::string_view field, const std::optional<std::string>& name);

// The files a recording creates in its folder, screenshots aside. None of
// them may exist before it starts.
std::vector<std::string> screenRecordingFileNames(bool withCamera);
std::vector<std::string> deviceRecordingFileNames(bool withCamera);

}  // namespace vorlet
