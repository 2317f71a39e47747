#pragma once
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vorlet {

// A value that does not decode into the record asked for. what() names the
// key path and the kind of failure, e.g. "missing key 'area.height'".
class DecodingError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Parses one JSON text. Numbers written without a fraction part that hold a
// whole value within the signed 64-bit range (1, 1.0, 2e3) come back as
// integers; every other number stays floating point, so "whole number" is
// judged on the text, never on a rounded double. Nesting deeper than
// kMaxJsonDepth is refused, so hostile input cannot exhaust the stack of
// anything that walks the result, and so is a text of more than
// kMaxJsonValues values, whose document would take many times the text's
// size. Throws DecodingError ("not valid JSON: ...").
inline constexpr std::size_t kMaxJsonDepth = 256;
inline constexpr std::size_t kMaxJsonValues = 100000;
nlohmann::json parseJson(const std::string& text);

// "string", "integer", "number", "boolean", "null", "array" or "object".
const char* jsonKindName(const nlohmann::json& value);

// Key path of a member, "area" + "height" -> "area.height".
std::string memberPath(const std::string& parent, const std::string& key);

// Leaf decoders; path names the value in error descriptions.
void decodeJson(const nlohmann::json& value, const std::string& path, std::string& out);
void decodeJson(const nlohmann::json& value, const std::string& path, int64_t& out);
void decodeJson(const nlohmann::json& value, const std::string& path, uint16_t& out);
void decodeJson(const nlohmann::json& value, const std::string& path, bool& out);
void decodeJson(const nlohmann::json& value, const std::string& path, double& out);

[[noreturn]] void throwWrongType(const std::string& path, const char* expected, const nlohmann::json& found);
// For a text that is not one of an enumeration's values.
[[noreturn]] void throwInvalidValue(const std::string& path, const std::string& text);

template <typename T>
void decodeJson(const nlohmann::json& value, const std::string& path, std::vector<T>& out) {
  if (!value.is_array()) throwWrongType(path, "array", value);
  out.clear();
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    T item{};
    decodeJson(value[i], path + "[" + std::to_string(i) + "]", item);
    out.push_back(std::move(item));
  }
}

// Reads the fields of one JSON object in the order the caller asks for them;
// the first failure throws, so later fields are never looked at. Keys the
// caller never asks for are ignored.
class JsonFields {
 public:
  // Throws unless value is an object; path is the object's own key path
  // ("" at the top).
  JsonFields(const nlohmann::json& value, std::string path = "");

  template <typename T>
  T required(const char* key) const {
    const std::string path = memberPath(path_, key);
    auto it = object_.find(key);
    if (it == object_.end()) throw DecodingError("missing key '" + path + "'");
    if (it->is_null()) throw DecodingError("null value for key '" + path + "'");
    T out{};
    decodeJson(*it, path, out);
    return out;
  }

  // Missing and null both give no value; any other kind must decode.
  template <typename T>
  std::optional<T> optional(const char* key) const {
    auto it = object_.find(key);
    if (it == object_.end() || it->is_null()) return std::nullopt;
    T out{};
    decodeJson(*it, memberPath(path_, key), out);
    return out;
  }

 private:
  const nlohmann::json& object_;
  std::string path_;
};

// Decodes a whole record from a JSON value (the top of a line or file).
template <typename T>
T decodeRecord(const nlohmann::json& value) {
  T out{};
  decodeJson(value, "", out);
  return out;
}

}  // namespace vorlet
