/*
 * Turns JSON text into an nlohmann::json document through the library's SAX interface and decodes
 * leaf values with key-path error messages. parseJson refuses a NUL byte, then feeds parser events
 * to DocumentBuilder, which keeps a stack of pointers to the open containers and a pointer to the
 * member slot the last key made. Every value goes through put(), which counts values against
 * kMaxJsonValues, while open() also enforces kMaxJsonDepth. Floating-point tokens are rechecked by
 * wholeValue on their text, so whole numbers become int64. The decodeJson overloads and JsonFields
 * then check each value's kind and throw DecodingError.
 */
#include "json/JsonFields.hpp"

#include <limits>

namespace vorlet {
namespace {

using nlohmann::json;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The integer a JSON number text denotes, when it is a whole number within
// the signed 64-bit range; judged on the decimal digits, so neither rounding
// (4503599627370497.5) nor range (-9223372036854775809) can slip through.
std::optional<int64_t> wholeValue(const std::string& text) {
  std::size_t i = 0;
  const bool negative = i < text.size() && text[i] == '-';
  if (negative) ++i;
  std::string digits;
  int64_t exponent = 0;
  // Worked example, "2.50e1": the digits gather as "250" with exponent -2, the e1 brings it to -1,
  // and dropping the trailing zero gives "25" with exponent 0, that is 25.
  for (; i < text.size() && isDigit(text[i]); ++i) digits.push_back(text[i]);
  if (i < text.size() && text[i] == '.') {
    for (++i; i < text.size() && isDigit(text[i]); ++i) {
      digits.push_back(text[i]);
      --exponent;
    }
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    int64_t sign = 1;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) sign = text[i++] == '-' ? -1 : 1;
    int64_t written = 0;
    // Capping the written exponent keeps written * 10 far from overflow; any exponent that large
    // already fails the 19-digit test when positive, or the exponent < 0 test when negative.
    constexpr int64_t kSaturated = 1'000'000'000;
    for (; i < text.size() && isDigit(text[i]); ++i) {
      written = std::min<int64_t>(kSaturated, written * 10 + (text[i] - '0'));
    }
    exponent += sign * written;
  }
  const std::size_t first = digits.find_first_not_of('0');
  // No non-zero digit ("0", "-0.0", "0e5") gives 0, so negative zero also comes back as integer 0.
  if (first == std::string::npos) return 0;
  digits.erase(0, first);
  // Safe to call back(): a non-zero digit is known to remain. Trailing zeros move into the
  // exponent, so "1.0" becomes "1" with exponent 0.
  while (digits.back() == '0') {
    digits.pop_back();
    ++exponent;
  }
  // A negative exponent left after stripping means a non-zero fraction, as in "2.5" giving "25"
  // with exponent -1.
  if (exponent < 0) return std::nullopt;
  if (static_cast<int64_t>(digits.size()) + exponent > 19) return std::nullopt;
  digits.append(static_cast<std::size_t>(exponent), '0');
  const char* limit = negative ? "9223372036854775808" : "9223372036854775807";
  // Both strings have 19 digits here, so comparing them as text orders them as numbers.
  if (digits.size() == 19 && digits > limit) return std::nullopt;
  uint64_t magnitude = 0;
  for (char c : digits) magnitude = magnitude * 10 + static_cast<uint64_t>(c - '0');
  if (!negative) return static_cast<int64_t>(magnitude);
  // 2^63 fits only as the negative bound; negating it as int64 would overflow.
  if (magnitude == uint64_t{1} << 63) return std::numeric_limits<int64_t>::min();
  return -static_cast<int64_t>(magnitude);
}

// Builds the document from parser events. The parser itself keeps its own
// stack on the heap; the depth limit protects whoever walks the result.
class DocumentBuilder {
 public:
  explicit DocumentBuilder(json& root) : root_(root) {}

  const std::string& error() const { return error_; }

  bool null() { return put(nullptr) != nullptr; }
  bool boolean(bool value) { return put(value) != nullptr; }
  bool number_integer(json::number_integer_t value) { return put(value) != nullptr; }
  bool number_unsigned(json::number_unsigned_t value) {
    // Beyond the signed range the value is no integer of ours.
    if (value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      // Kept as a double, so decodeJson for int64 later reports it as a number, not an integer.
      return put(static_cast<double>(value)) != nullptr;
    }
    return put(static_cast<int64_t>(value)) != nullptr;
  }
  bool number_float(json::number_float_t value, const json::string_t& text) {
    if (auto whole = wholeValue(text)) return put(*whole) != nullptr;
    return put(value) != nullptr;
  }
  bool string(json::string_t& value) { return put(std::move(value)) != nullptr; }
  bool binary(json::binary_t& value) { return put(json::binary(std::move(value))) != nullptr; }
  bool start_object(std::size_t) { return open(json::object()); }
  bool key(json::string_t& key) {
    // operator[] inserts a null member at once and the next value overwrites it through this
    // pointer; a repeated key overwrites the earlier value.
    memberSlot_ = &(*stack_.back())[key];
    return true;
  }
  bool end_object() {
    // The parser only ends a container it started, so the stack is not empty here.
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) { return open(json::array()); }
  bool end_array() {
    stack_.pop_back();
    return true;
  }
  // Returning false stops parsing; sax_parse then returns false and parseJson throws with error_.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    std::string message = e.what();
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (!message.empty() && message[0] == '[') {
      auto end = message.find("] ");
      if (end != std::string::npos) message.erase(0, end + 2);
    }
    // The parser echoes the token it failed in, which may be the whole
    // line; a shortened echo still shows where it went wrong.
    constexpr std::size_t kMaxMessage = 240;
    if (message.size() > kMaxMessage) message = message.substr(0, kMaxMessage) + "...";
    error_ = message;
    return false;
  }

 private:
  bool open(json container) {
    // The stack holds only open containers, so 256 nested levels are accepted and the 257th
    // refused.
    if (stack_.size() >= kMaxJsonDepth) {
      error_ = "nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels";
      return false;
    }
    json* slot = put(std::move(container));
    if (!slot) return false;
    // Pointers on the stack stay valid: a child is closed and popped before its parent array gets
    // another element.
    stack_.push_back(slot);
    return true;
  }

  // Null once the text holds too many values.
  template <typename V>
  json* put(V&& value) {
    // Containers count as values too, the root included.
    if (++values_ > kMaxJsonValues) {
      error_ = "more than " + std::to_string(kMaxJsonValues) + " values";
      return nullptr;
    }
    if (stack_.empty()) {
      root_ = json(std::forward<V>(value));
      return &root_;
    }
    json& parent = *stack_.back();
    if (parent.is_array()) {
      parent.push_back(json(std::forward<V>(value)));
      return &parent.back();
    }
    *memberSlot_ = json(std::forward<V>(value));
    return memberSlot_;
  }

  json& root_;
  std::vector<json*> stack_;
  json* memberSlot_ = nullptr;
  std::size_t values_ = 0;
  std::string error_;
};

}  // namespace

nlohmann::json parseJson(const std::string& text) {
  // The parser would take a raw NUL for the end of the text and ignore the
  // rest of it.
  if (const std::size_t nul = text.find('\0'); nul != std::string::npos) {
    throw DecodingError("not valid JSON: NUL byte at offset " + std::to_string(nul));
  }
  json root;
  DocumentBuilder builder(root);
  // The error check also covers a limit hit by a callback, whose message is then in error_.
  if (!json::sax_parse(text, &builder) || !builder.error().empty()) {
    throw DecodingError("not valid JSON: " + builder.error());
  }
  return root;
}

const char* jsonKindName(const nlohmann::json& value) {
  switch (value.type()) {
    case json::value_t::null: return "null";
    case json::value_t::object: return "object";
    case json::value_t::array: return "array";
    case json::value_t::string: return "string";
    case json::value_t::boolean: return "boolean";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return "integer";
    case json::value_t::number_float: return "number";
    case json::value_t::binary: return "binary";
    // discarded is the library's placeholder kind and gets the generic name.
    case json::value_t::discarded: break;
  }
  return "value";
}

std::string memberPath(const std::string& parent, const std::string& key) {
  return parent.empty() ? key : parent + "." + key;
}

void throwWrongType(const std::string& path, const char* expected, const nlohmann::json& found) {
  std::string where = path.empty() ? "wrong type for value" : "wrong type for key '" + path + "'";
  throw DecodingError(where + ": expected " + expected + ", found " + jsonKindName(found));
}

void throwInvalidValue(const std::string& path, const std::string& text) {
  throw DecodingError("invalid value for key '" + path + "': '" + text + "'");
}

void decodeJson(const nlohmann::json& value, const std::string& path, std::string& out) {
  if (!value.is_string()) throwWrongType(path, "string", value);
  out = value.get<std::string>();
}

void decodeJson(const nlohmann::json& value, const std::string& path, int64_t& out) {
  if (value.is_number_unsigned()) {
    const auto u = value.get<uint64_t>();
    // Values above the int64 maximum are refused rather than wrapped.
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) throwWrongType(path, "integer", value);
    out = static_cast<int64_t>(u);
    return;
  }
  if (!value.is_number_integer()) throwWrongType(path, "integer", value);
  out = value.get<int64_t>();
}

void decodeJson(const nlohmann::json& value, const std::string& path, uint16_t& out) {
  int64_t wide = 0;
  // Decoding to int64 first lets one range test cover negatives and values above 0xFFFF, both
  // reported as a wrong type.
  if (value.is_number_integer()) decodeJson(value, path, wide);
  if (!value.is_number_integer() || wide < 0 || wide > 0xFFFF) {
    throwWrongType(path, "unsigned 16-bit integer", value);
  }
  out = static_cast<uint16_t>(wide);
}

void decodeJson(const nlohmann::json& value, const std::string& path, bool& out) {
  if (!value.is_boolean()) throwWrongType(path, "boolean", value);
  out = value.get<bool>();
}

void decodeJson(const nlohmann::json& value, const std::string& path, double& out) {
  if (!value.is_number()) throwWrongType(path, "number", value);
  // Integer kinds pass is_number too and are converted to double.
  out = value.get<double>();
}

JsonFields::JsonFields(const nlohmann::json& value, std::string path) : object_(value), path_(std::move(path)) {
  // object_ is a reference, so the decoded json must outlive this JsonFields.
  if (!value.is_object()) throwWrongType(path_, "object", value);
}

}  // namespace vorlet
