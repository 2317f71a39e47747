#pragma once
#include <unistd.h>

#include <cstdint>

#include "platform/Platform.hpp"

namespace vorlet {

// get-app-icon: writes the PNG of the icon of the running application with
// this pid, unframed, to `outputFd` and returns 0; returns 1 without writing
// anything (to either stream) when no icon can be produced.
int runGetAppIcon(Platform& platform, int64_t pid, int outputFd = STDOUT_FILENO);

}  // namespace vorlet
