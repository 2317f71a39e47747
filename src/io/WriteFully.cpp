#include "io/WriteFully.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace vorlet {

bool writeFully(int fd, const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that takes nothing would otherwise be retried forever.
      if (n == 0) errno = EIO;
      return false;
    }
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

void writeFileAtomically(const std::string& path, std::span<const uint8_t> bytes) {
  auto fail = [&](const std::string& what) { return std::runtime_error("Cannot write " + path + ": " + what); };
  std::string temp = path + ".XXXXXX";
  const int fd = mkstemp(temp.data());
  if (fd < 0) throw fail(std::strerror(errno));
  // mkstemp makes the file private; the result is an ordinary file.
  fchmod(fd, 0644);
  if (!writeFully(fd, bytes.data(), bytes.size())) {
    const std::string reason = std::strerror(errno);
    ::close(fd);
    ::unlink(temp.c_str());
    throw fail(reason);
  }
  if (::close(fd) != 0 || ::rename(temp.c_str(), path.c_str()) != 0) {
    const std::string reason = std::strerror(errno);
    ::unlink(temp.c_str());
    throw fail(reason);
  }
}

}  // namespace vorlet
