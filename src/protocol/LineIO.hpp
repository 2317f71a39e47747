#pragma once
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "io/OutputLines.hpp"
#include "platform/StopOrder.hpp"
#include "protocol/InputLines.hpp"
#include "protocol/Messages.hpp"

namespace vorlet {

// Decodes a parsed line as one request type.
using RequestParser = Request (*)(const nlohmann::json& value);

// Request tag -> request type. Built once, on first use, never changed.
const std::unordered_map<std::string, RequestParser>& parsers();

// The JSON-lines channel: one JSON object per line in each direction.
// Encoding and decoding keep no state, so the main thread and a task may
// write through one LineIO at once. Every LineIO on the process's standard
// input reads through the one InputLines of it, so a channel created later
// goes on with the lines an earlier one has not handed out; every LineIO on
// standard output writes through its one OutputLines, so lines keep their
// order and a writer never waits for the parent to read.
class LineIO {
 public:
  // Longest line read; the rest of a longer line is skipped unread.
  static constexpr std::size_t kMaxLineBytes = InputLines::kMaxLineBytes;

  // Makes out line-buffered (again, harmlessly, for a second LineIO). Once
  // stopOrder is given, reads end as at the end of input, also one that is
  // waiting for a line. `in` is read through InputLines::standardInput()
  // when it is stdin, otherwise through an InputLines of this LineIO's own;
  // `out` likewise through OutputLines::standardOutput() or one of its own.
  explicit LineIO(std::FILE* in = stdin, std::FILE* out = stdout,
                  std::shared_ptr<const StopOrder> stopOrder = nullptr);
  // Reads through `input`, which other channels may share.
  LineIO(std::shared_ptr<InputLines> input, std::FILE* out, std::shared_ptr<const StopOrder> stopOrder = nullptr);
  // Reads through `input` and writes through `output`, both shareable.
  LineIO(std::shared_ptr<InputLines> input, std::shared_ptr<OutputLines> output,
         std::shared_ptr<const StopOrder> stopOrder = nullptr);
  LineIO(const LineIO&) = delete;
  LineIO& operator=(const LineIO&) = delete;

  // Blocks for one line and returns the request it holds. A line that gives
  // no request (also one longer than kMaxLineBytes) is answered with one
  // "error" message and gives none. At the end of input or after the stop
  // order gives none without writing, now and at every later call. Never
  // throws.
  std::optional<Request> read();
  // True once the end of input has been met (by any LineIO on the same
  // input): no request can come any more.
  bool atEnd() const { return input_->atEnd(); }
  // The next request, past lines that gave none (they have had their
  // "error" reply); none only at the end of input or after the stop order.
  std::optional<Request> nextRequest();

  // Queues the message as one compact line for the output's writer thread
  // and returns at once (OutputLines: bounded, in order). Once a write to
  // the stream has failed (the reader went away) nothing more is written
  // to it.
  template <typename Message>
  void write(const Message& message) {
    writeJson(toJson(message));
  }

  void writeJson(const nlohmann::ordered_json& message);
  // Waits until the lines written so far have reached the stream, at most
  // limit. True when they have.
  bool waitUntilWritten(std::chrono::milliseconds limit) { return output_->waitUntilWritten(limit); }

 private:
  bool isDone() const;
  std::optional<Request> decodeLine(const std::string& line);
  void replyError(std::string error);

  const std::shared_ptr<InputLines> input_;
  const std::shared_ptr<OutputLines> output_;
  const std::shared_ptr<const StopOrder> stopOrder_;
};

}  // namespace vorlet
