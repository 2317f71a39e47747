#include "protocol/InputLines.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace vorlet {
namespace {

constexpr std::size_t kReadChunkBytes = 64 * 1024;

// Waits until the input can be read without blocking, or the stop order is
// given (false). The stop order wins when both are ready.
bool waitForInput(int fd, const StopOrder* stopOrder) {
  if (stopOrder && stopOrder->isGiven()) return false;
  pollfd fds[2] = {{fd, POLLIN, 0}, {stopOrder ? stopOrder->fd() : -1, POLLIN, 0}};
  while (poll(fds, 2, -1) < 0) {
    // Any other failure is left to the read, which then reports it.
    if (errno != EINTR) return true;
  }
  return (fds[1].revents & POLLIN) == 0;
}

}  // namespace

InputLines::InputLines(std::FILE* in) : in_(in) {}

const std::shared_ptr<InputLines>& InputLines::standardInput() {
  // Never destroyed: a reader may still wait on it while the process exits.
  static const auto* const reader = new std::shared_ptr<InputLines>(std::make_shared<InputLines>(stdin));
  return *reader;
}

// Reads up to the next line feed (kept out of `line`) or the end of input.
// Bytes past kMaxLineBytes are skipped, so memory stays bounded whatever
// the input.
InputLines::Result InputLines::readLine(std::string& line, const StopOrder* stopOrder) {
  MutexLock lock(readMutex_);
  for (;;) {
    if (readPos_ == readEnd_) {
      // After the end of input nothing is read again, whoever asks.
      const Fill fill = atEnd_.load() ? Fill::end : fillReadBuffer(stopOrder);
      // The part of a line read so far stays for the next reader.
      if (fill == Fill::stopped) return Result::stopped;
      if (fill == Fill::end) {
        // End of input or a read error: either way no further line can
        // come, and reading again must not spin. A last line without its
        // line feed still counts.
        atEnd_.store(true);
        if (!partialStarted_) return Result::end;
        break;
      }
    }
    const char* begin = readBuffer_.data() + readPos_;
    const char* end = readBuffer_.data() + readEnd_;
    const char* feed = std::find(begin, end, '\n');
    const std::size_t length = static_cast<std::size_t>(feed - begin);
    const std::size_t room = kMaxLineBytes - partial_.size();
    partial_.append(begin, std::min(length, room));
    if (length > room) partialTooLong_ = true;
    partialStarted_ = true;
    readPos_ += length;
    if (feed != end) {
      ++readPos_;
      break;
    }
  }
  line = std::move(partial_);
  partial_.clear();
  const bool tooLong = partialTooLong_;
  partialTooLong_ = false;
  partialStarted_ = false;
  return tooLong ? Result::tooLong : Result::line;
}

// Refills the empty read buffer: data, the end of input (also a read
// error), or the stop order given while waiting.
InputLines::Fill InputLines::fillReadBuffer(const StopOrder* stopOrder) {
  readBuffer_.resize(kReadChunkBytes);
  readPos_ = readEnd_ = 0;
  const int fd = fileno(in_);
  if (fd < 0) {
    // A stream with no descriptor lives in memory and never waits.
    readEnd_ = std::fread(readBuffer_.data(), 1, readBuffer_.size(), in_);
    return readEnd_ > 0 ? Fill::data : Fill::end;
  }
  for (;;) {
    if (!waitForInput(fd, stopOrder)) return Fill::stopped;
    const ssize_t n = ::read(fd, readBuffer_.data(), readBuffer_.size());
    if (n > 0) {
      readEnd_ = static_cast<std::size_t>(n);
      return Fill::data;
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    return Fill::end;
  }
}

}  // namespace vorlet
