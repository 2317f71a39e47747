/*
 * Backs the stop latch with a nonblocking eventfd whose counter is written once and never drained.
 */
#include "platform/StopOrder.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

namespace vorlet {

namespace {

int newEventFd() {
  const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
  return fd;
}

}  // namespace

StopOrder::StopOrder() : fd_(newEventFd()) {}

StopOrder::~StopOrder() { close(fd_); }

void StopOrder::give() {
  // Only the first call writes; later calls return at once.
  if (given_.exchange(true)) return;
  // Nobody reads the counter, so the descriptor stays readable.
  const uint64_t one = 1;
  // Retries only when a signal interrupts the write.
  while (write(fd_, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

}  // namespace vorlet
