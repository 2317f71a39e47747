#include "io/StderrLine.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace vorlet {

void writeStderrLine(std::string_view line) {
  std::string bytes;
  bytes.reserve(line.size() + 1);
  bytes.append(line);
  bytes.push_back('\n');
  const char* p = bytes.data();
  size_t left = bytes.size();
  // One write call for the line; only a partial write (a full pipe) needs more.
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace vorlet
