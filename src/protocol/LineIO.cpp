#include "protocol/LineIO.hpp"

#include <stdio_ext.h>

#include <cstdlib>
#include <memory>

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

LineIO::LineIO(std::FILE* in, std::FILE* out) : in_(in), out_(out) {
  if (!__flbf(out_)) setlinebuf(out_);
}

std::optional<Request> LineIO::nextRequest() {
  for (;;) {
    std::optional<Request> request = read();
    if (request || atEnd()) return request;
  }
}

std::optional<Request> LineIO::read() {
  if (atEnd_.load()) return std::nullopt;
  char* raw = nullptr;
  std::size_t capacity = 0;
  const ssize_t length = getline(&raw, &capacity, in_);
  std::unique_ptr<char, decltype(&std::free)> buffer(raw, &std::free);
  if (length < 0) {
    // End of input or a read error: either way no further line can come,
    // and reading again must not spin.
    atEnd_.store(true);
    return std::nullopt;
  }
  std::string line(raw, static_cast<std::size_t>(length));
  if (!line.empty() && line.back() == '\n') {
    line.pop_back();
    if (!line.empty() && line.back() == '\r') line.pop_back();
  }
  buffer.reset();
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
  line.push_back('\n');
  flockfile(out_);
  fwrite_unlocked(line.data(), 1, line.size(), out_);
  fflush_unlocked(out_);
  funlockfile(out_);
}

}  // namespace vorlet
