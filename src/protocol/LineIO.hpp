#pragma once
#include <atomic>
#include <cstddef>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/StopOrder.hpp"
#include "protocol/Messages.hpp"

namespace vorlet {

// Decodes a parsed line as one request type.
using RequestParser = Request (*)(const nlohmann::json& value);

// Request tag -> request type. Built once, on first use, never changed.
const std::unordered_map<std::string, RequestParser>& parsers();

// The JSON-lines channel: one JSON object per line in each direction.
// Encoding and decoding keep no state, so the main thread and a task may
// write through one LineIO at once.
class LineIO {
 public:
  // Longest line read; the rest of a longer line is skipped unread.
  static constexpr std::size_t kMaxLineBytes = std::size_t{4} << 20;

  // Makes out line-buffered (again, harmlessly, for a second LineIO). Once
  // stopOrder is given, reads end as at the end of input, also one that is
  // waiting for a line.
  explicit LineIO(std::FILE* in = stdin, std::FILE* out = stdout,
                  std::shared_ptr<const StopOrder> stopOrder = nullptr);
  LineIO(const LineIO&) = delete;
  LineIO& operator=(const LineIO&) = delete;

  // Blocks for one line and returns the request it holds. A line that gives
  // no request (also one longer than kMaxLineBytes) is answered with one
  // "error" message and gives none. At the end of input or after the stop
  // order gives none without writing, now and at every later call. Never
  // throws.
  std::optional<Request> read();
  // True once read() has met the end of input: no request can come any more.
  bool atEnd() const { return atEnd_.load(); }
  // The next request, past lines that gave none (they have had their
  // "error" reply); none only at the end of input or after the stop order.
  std::optional<Request> nextRequest();

  // Writes the message as one compact line, whole, under the stream's lock.
  // Once a write to the stream has failed (the reader went away) nothing
  // more is written to it.
  template <typename Message>
  void write(const Message& message) {
    writeJson(toJson(message));
  }

  void writeJson(const nlohmann::ordered_json& message);

 private:
  enum class LineRead { line, tooLong, end, stopped };
  LineRead readLine(std::string& line);
  enum class Fill { data, end, stopped };
  Fill fillReadBuffer();
  bool waitForInput(int fd);
  bool isDone() const;
  std::optional<Request> decodeLine(const std::string& line);
  void replyError(std::string error);

  std::FILE* in_;
  std::FILE* out_;
  const std::shared_ptr<const StopOrder> stopOrder_;
  std::atomic<bool> atEnd_{false};
  // Input is read from the descriptor into a buffer of our own, so a wait
  // for the next line happens only when no byte of it is held back anywhere.
  std::mutex readMutex_;  // guards readBuffer_, readPos_, readEnd_
  std::vector<char> readBuffer_;
  std::size_t readPos_ = 0;
  std::size_t readEnd_ = 0;
};

}  // namespace vorlet
