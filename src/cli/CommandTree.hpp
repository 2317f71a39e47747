#pragma once
#include <string>
#include <vector>

#include "platform/Platform.hpp"

namespace vorlet {

// Parses the arguments (without the program path) against the agent's
// command tree and runs the command. Returns the process exit code.
int runCommandLine(Platform& platform, const std::vector<std::string>& arguments);

}  // namespace vorlet
