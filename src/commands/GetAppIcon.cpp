#include "commands/GetAppIcon.hpp"

#include <limits>

#include "io/WriteFully.hpp"

namespace vorlet {

namespace {
constexpr int kNoIcon = 1;
}  // namespace

int runGetAppIcon(Platform& platform, int64_t pid, int outputFd) {
  if (pid < std::numeric_limits<int32_t>::min() || pid > std::numeric_limits<int32_t>::max()) return kNoIcon;
  if (!platform.appIcons) return kNoIcon;
  auto png = platform.appIcons->iconPng(static_cast<int32_t>(pid));
  if (!png || png->empty()) return kNoIcon;
  // A reader that went away is not reported: the command writes nothing to
  // standard error in any case.
  writeFully(outputFd, png->data(), png->size());
  return 0;
}

}  // namespace vorlet
