#pragma once
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "json/JsonFields.hpp"

// A record's JSON form is declared once, as its list of fields: each field
// under its own name, in the listed order, an optional one only when it holds
// a value (never as null). The writer fills whatever object type it is asked
// for, so the order that reaches the text is that type's: nlohmann::json
// sorts keys, nlohmann::ordered_json keeps the listed order. The numbers'
// digits are the JSON library's.
//
//   VORLET_JSON_WRITER(Json, Type, fields...)   to_json() for the library,
//       so the record also converts inside other records and lists, and
//       toJson(), which gives the object type Json of the record's family.
//   VORLET_JSON_DECODER(Type, fields...)        decodeJson(): strict, in
//       field order, with JsonFields' key paths in its errors.
//   VORLET_JSON_RECORD(Json, Type, fields...)   both.

namespace vorlet {

template <typename Json, typename T>
void putField(Json& object, const char* key, const T& value) {
  object[key] = value;
}

template <typename Json, typename T>
void putField(Json& object, const char* key, const std::optional<T>& value) {
  if (value) object[key] = *value;
}

template <typename T>
void takeField(const JsonFields& fields, const char* key, T& out) {
  out = fields.required<T>(key);
}

template <typename T>
void takeField(const JsonFields& fields, const char* key, std::optional<T>& out) {
  out = fields.optional<T>(key);
}

}  // namespace vorlet

#define VORLET_JSON_PUT_FIELD(field) ::vorlet::putField(vorlet_json_object, #field, vorlet_json_record.field);
#define VORLET_JSON_TAKE_FIELD(field) ::vorlet::takeField(vorlet_json_fields, #field, vorlet_json_record.field);

#define VORLET_JSON_WRITER(Json, Type, ...)                                              \
  template <typename BasicJsonType>                                                     \
  void to_json(BasicJsonType& vorlet_json_object, const Type& vorlet_json_record) {     \
    vorlet_json_object = BasicJsonType::object();                                       \
    NLOHMANN_JSON_EXPAND(NLOHMANN_JSON_PASTE(VORLET_JSON_PUT_FIELD, __VA_ARGS__))       \
  }                                                                                     \
  inline Json toJson(const Type& record) { return Json(record); }

#define VORLET_JSON_DECODER(Type, ...)                                                                      \
  inline void decodeJson(const nlohmann::json& value, const std::string& path, Type& vorlet_json_record) { \
    const ::vorlet::JsonFields vorlet_json_fields(value, path);                                            \
    NLOHMANN_JSON_EXPAND(NLOHMANN_JSON_PASTE(VORLET_JSON_TAKE_FIELD, __VA_ARGS__))                         \
  }

#define VORLET_JSON_RECORD(Json, Type, ...)  \
  VORLET_JSON_WRITER(Json, Type, __VA_ARGS__) \
  VORLET_JSON_DECODER(Type, __VA_ARGS__)
