#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace vorlet {

// Checks on the names a recording opens, before anything is opened: a NUL
// would cut the name short at the system call, so another file or device
// than the one asked for would be used; an empty folder would put the files
// at the root. Each throws std::invalid_argument naming the field.
void checkOutputPath(const std::string& outputPath);
void checkDeviceName(std::string_view field, const std::optional<std::string>& name);

}  // namespace vorlet
