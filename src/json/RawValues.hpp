#pragma once
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "json/JsonFields.hpp"

namespace vorlet {

// An enumeration written in JSON as its case names: one table serves
// encoding, lookup and decoding, so the two directions cannot drift apart.
template <typename Enum, std::size_t N>
using RawValueTable = std::array<std::pair<Enum, const char*>, N>;

template <typename Enum, std::size_t N>
const char* textOf(const RawValueTable<Enum, N>& table, Enum value) {
  for (const auto& [e, text] : table) {
    if (e == value) return text;
  }
  return "unknown";
}

template <typename Enum, std::size_t N>
std::optional<Enum> valueOf(const RawValueTable<Enum, N>& table, const std::string& raw) {
  for (const auto& [e, text] : table) {
    if (raw == text) return e;
  }
  return std::nullopt;
}

// A string that must be one of the table's texts.
template <typename Enum, std::size_t N>
void decodeRawValue(const nlohmann::json& value, const std::string& path, const RawValueTable<Enum, N>& table,
                    Enum& out) {
  std::string raw;
  decodeJson(value, path, raw);
  const auto e = valueOf(table, raw);
  if (!e) throwInvalidValue(path, raw);
  out = *e;
}

}  // namespace vorlet
