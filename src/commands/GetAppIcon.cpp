#include "commands/GetAppIcon.hpp"

#include <cerrno>
#include <limits>

namespace vorlet {

namespace {
constexpr int kNoIcon = 1;

bool writeAll(int fd, const std::vector<uint8_t>& bytes) {
  const uint8_t* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}
}  // namespace

int runGetAppIcon(Platform& platform, int64_t pid, int outputFd) {
  if (pid < std::numeric_limits<int32_t>::min() || pid > std::numeric_limits<int32_t>::max()) return kNoIcon;
  if (!platform.appIcons) return kNoIcon;
  auto png = platform.appIcons->iconPng(static_cast<int32_t>(pid));
  if (!png || png->empty()) return kNoIcon;
  // A reader that went away is not reported: the command writes nothing to
  // standard error in any case.
  writeAll(outputFd, *png);
  return 0;
}

}  // namespace vorlet
