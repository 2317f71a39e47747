#include "io/OutputReader.hpp"

#include <poll.h>

namespace vorlet {

bool outputReaderGone(std::FILE* stream) {
  const int fd = fileno(stream);
  if (fd < 0) return false;
  // No event is asked for: the system reports POLLERR (a pipe without
  // reader) and POLLHUP (a closed socket or terminal) regardless.
  pollfd output{fd, 0, 0};
  if (poll(&output, 1, 0) != 1) return false;
  return (output.revents & (POLLERR | POLLHUP)) != 0;
}

}  // namespace vorlet
