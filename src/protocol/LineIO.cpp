#include "protocol/LineIO.hpp"

#include <poll.h>
#include <stdio_ext.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "io/StderrLine.hpp"

namespace vorlet {
namespace {

template <typename T>
Request parseAs(const nlohmann::json& value) {
  return decodeRecord<T>(value);
}

// One entry per kind of Request, under its tag: the variant is the only
// list of what can be read.
template <typename... Kinds>
std::unordered_map<std::string, RequestParser> parserTable(const std::variant<Kinds...>*) {
  return {{Kinds::kTag, &parseAs<Kinds>}...};
}

}  // namespace

const std::unordered_map<std::string, RequestParser>& parsers() {
  static const std::unordered_map<std::string, RequestParser> table =
      parserTable(static_cast<const Request*>(nullptr));
  return table;
}

LineIO::LineIO(std::FILE* in, std::FILE* out, std::shared_ptr<const StopOrder> stopOrder)
    : in_(in), out_(out), stopOrder_(std::move(stopOrder)) {
  if (!__flbf(out_)) setlinebuf(out_);
}

bool LineIO::isDone() const { return atEnd_.load() || (stopOrder_ && stopOrder_->isGiven()); }

std::optional<Request> LineIO::nextRequest() {
  for (;;) {
    std::optional<Request> request = read();
    if (request || isDone()) return request;
  }
}

std::optional<Request> LineIO::read() {
  if (isDone()) return std::nullopt;
  std::string line;
  switch (readLine(line)) {
    case LineRead::line:
      break;
    case LineRead::tooLong:
      replyError("Invalid message: line longer than the limit of " + std::to_string(kMaxLineBytes) + " bytes");
      return std::nullopt;
    case LineRead::end:
    case LineRead::stopped:
      return std::nullopt;
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  try {
    return decodeLine(line);
  } catch (const std::exception& e) {
    replyError(std::string("Invalid message: ") + e.what());
    return std::nullopt;
  }
}

namespace {

constexpr std::size_t kReadChunkBytes = 64 * 1024;

// Holds a stream's lock for one line.
class StreamLock {
 public:
  explicit StreamLock(std::FILE* stream) : stream_(stream) { flockfile(stream_); }
  ~StreamLock() { funlockfile(stream_); }
  StreamLock(const StreamLock&) = delete;
  StreamLock& operator=(const StreamLock&) = delete;

 private:
  std::FILE* stream_;
};

}  // namespace

// Reads up to the next line feed (kept out of `line`) or the end of input.
// Bytes past kMaxLineBytes are skipped, so memory stays bounded whatever
// the input.
LineIO::LineRead LineIO::readLine(std::string& line) {
  std::lock_guard<std::mutex> lock(readMutex_);
  bool tooLong = false;
  bool readAny = false;
  for (;;) {
    if (readPos_ == readEnd_) {
      const Fill fill = fillReadBuffer();
      if (fill == Fill::stopped) return LineRead::stopped;
      if (fill == Fill::end) {
        // End of input or a read error: either way no further line can
        // come, and reading again must not spin. A last line without its
        // line feed still counts.
        atEnd_.store(true);
        if (!readAny) return LineRead::end;
        break;
      }
    }
    const char* begin = readBuffer_.data() + readPos_;
    const char* end = readBuffer_.data() + readEnd_;
    const char* feed = std::find(begin, end, '\n');
    const std::size_t length = static_cast<std::size_t>(feed - begin);
    const std::size_t room = kMaxLineBytes - line.size();
    line.append(begin, std::min(length, room));
    if (length > room) tooLong = true;
    readAny = true;
    readPos_ += length;
    if (feed != end) {
      ++readPos_;
      break;
    }
  }
  return tooLong ? LineRead::tooLong : LineRead::line;
}

// Refills the empty read buffer: data, the end of input (also a read
// error), or the stop order given while waiting.
LineIO::Fill LineIO::fillReadBuffer() {
  readBuffer_.resize(kReadChunkBytes);
  readPos_ = readEnd_ = 0;
  const int fd = fileno(in_);
  if (fd < 0) {
    // A stream with no descriptor lives in memory and never waits.
    readEnd_ = std::fread(readBuffer_.data(), 1, readBuffer_.size(), in_);
    return readEnd_ > 0 ? Fill::data : Fill::end;
  }
  for (;;) {
    if (!waitForInput(fd)) return Fill::stopped;
    const ssize_t n = ::read(fd, readBuffer_.data(), readBuffer_.size());
    if (n > 0) {
      readEnd_ = static_cast<std::size_t>(n);
      return Fill::data;
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    return Fill::end;
  }
}

// Waits until the input can be read without blocking, or the stop order is
// given (false). The stop order wins when both are ready.
bool LineIO::waitForInput(int fd) {
  if (stopOrder_ && stopOrder_->isGiven()) return false;
  pollfd fds[2] = {{fd, POLLIN, 0}, {stopOrder_ ? stopOrder_->fd() : -1, POLLIN, 0}};
  while (poll(fds, 2, -1) < 0) {
    // Any other failure is left to the read, which then reports it.
    if (errno != EINTR) return true;
  }
  return (fds[1].revents & POLLIN) == 0;
}

std::optional<Request> LineIO::decodeLine(const std::string& line) {
  std::string failure;
  try {
    const nlohmann::json value = parseJson(line);
    const auto generic = decodeRecord<GenericTypedMessage>(value);
    const auto row = parsers().find(generic.type);
    if (row == parsers().end()) {
      replyError("Unknown message");
      return std::nullopt;
    }
    return row->second(value);
  } catch (const DecodingError& e) {
    failure = e.what();
  }
  // A line that is exactly a tag stands for the object holding only it.
  const auto row = parsers().find(line);
  if (row != parsers().end()) {
    try {
      const nlohmann::json value = toJson(GenericTypedMessage{line});
      return row->second(value);
    } catch (const DecodingError&) {
      // Reported with the line's own error below.
    }
  }
  replyError("Invalid message: " + failure);
  return std::nullopt;
}

void LineIO::replyError(std::string error) {
  GenericErrorMessage message;
  message.error = std::move(error);
  write(message);
}

void LineIO::writeJson(const nlohmann::ordered_json& message) {
  std::string line;
  try {
    // Invalid UTF-8 (an echoed parser message, say) becomes U+FFFD, so the
    // line stays valid JSON.
    line = message.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  } catch (const std::exception& e) {
    writeStderrLine(std::string("Failed to encode message: ") + e.what());
    return;
  }
  line.push_back('\n');
  StreamLock lock(out_);
  // A write that failed once (the parent closed its end) would only fail
  // again; the error flag is the stream's, so every LineIO on it stops.
  if (ferror_unlocked(out_)) return;
  fwrite_unlocked(line.data(), 1, line.size(), out_);
  fflush_unlocked(out_);
}

}  // namespace vorlet
