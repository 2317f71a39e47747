#include "protocol/LineIO.hpp"

#include <stdio_ext.h>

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
    : LineIO(in == stdin ? InputLines::standardInput() : std::make_shared<InputLines>(in), out,
             std::move(stopOrder)) {}

LineIO::LineIO(std::shared_ptr<InputLines> input, std::FILE* out, std::shared_ptr<const StopOrder> stopOrder)
    : LineIO(std::move(input), out == stdout ? OutputLines::standardOutput() : std::make_shared<OutputLines>(out),
             std::move(stopOrder)) {
  if (!__flbf(out)) setlinebuf(out);
}

LineIO::LineIO(std::shared_ptr<InputLines> input, std::shared_ptr<OutputLines> output,
               std::shared_ptr<const StopOrder> stopOrder)
    : input_(std::move(input)), output_(std::move(output)), stopOrder_(std::move(stopOrder)) {}

bool LineIO::isDone() const { return input_->atEnd() || (stopOrder_ && stopOrder_->isGiven()); }

std::optional<Request> LineIO::nextRequest() {
  for (;;) {
    std::optional<Request> request = read();
    if (request || isDone()) return request;
  }
}

std::optional<Request> LineIO::read() {
  if (isDone()) return std::nullopt;
  std::string line;
  switch (input_->readLine(line, stopOrder_.get())) {
    case InputLines::Result::line:
      break;
    case InputLines::Result::tooLong:
      replyError("Invalid message: line longer than the limit of " + std::to_string(kMaxLineBytes) + " bytes");
      return std::nullopt;
    case InputLines::Result::end:
    case InputLines::Result::stopped:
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
  output_->write(std::move(line));
}

}  // namespace vorlet
