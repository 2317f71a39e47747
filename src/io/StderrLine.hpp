#pragma once
#include <string_view>

namespace vorlet {

// Writes one diagnostic line (text plus line feed) to standard error in a
// single write call, so lines from different threads never interleave.
void writeStderrLine(std::string_view line);

}  // namespace vorlet
