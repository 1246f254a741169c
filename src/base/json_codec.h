// Reading and writing records as JSON through one field table per record.
// This header is what writing needs; a file that decodes includes
// base/json_decode.h as well.
//
// A record type describes itself once, as a table of fields in the order
// they are written:
//
//   constexpr auto kPolicyFields = std::to_array<json::Field<Policy>>({
//       json::field<&Policy::name>("name"),
//       json::optional<&Policy::limit>("limit"),
//   });
//   Status readJson(json::Value v, Policy& p, std::string_view key) {
//     return json::readObject(v, p, kPolicyFields, key);
//   }
//   void writeJson(JsonWriter& w, const Policy& p) { json::writeObject(w, p, kPolicyFields); }
//
// Reading follows the registry's rules: a key matches its field exactly,
// else without regard to case; for repeated keys the last one wins; unknown
// keys are ignored; null leaves the field as it was; a value of the wrong
// type fails with a message that names the field and the types, never the
// input text. Writing leaves optional fields out when they are empty (empty
// text, 0, false, empty list or map); nested records and times are always
// written.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "base/json_writer.h"
#include "base/time.h"

namespace simdjson::dom {
class element;
class parser;
}  // namespace simdjson::dom

namespace tarvik::base::json {

// Reading is declared here on simdjson's element, which only the files
// that decode complete: they include base/json_decode.h, which holds the
// parser and the templates that read lists, maps and field tables.
using Value = simdjson::dom::element;

// "json: cannot unmarshal <found> into field <key> of type <want>".
[[nodiscard]] Error typeError(Value v, std::string_view key, std::string_view want);

[[nodiscard]] Status readJson(Value v, std::string& out, std::string_view key);
[[nodiscard]] Status readJson(Value v, std::int64_t& out, std::string_view key);
// Any integer from 0 to 2^64-1; a negative or fractional number is a type error.
[[nodiscard]] Status readJson(Value v, std::uint64_t& out, std::string_view key);
[[nodiscard]] Status readJson(Value v, double& out, std::string_view key);
[[nodiscard]] Status readJson(Value v, bool& out, std::string_view key);
[[nodiscard]] Status readJson(Value v, Time& out, std::string_view key);

void writeJson(JsonWriter& w, const std::string& v);
void writeJson(JsonWriter& w, std::int64_t v);
void writeJson(JsonWriter& w, std::uint64_t v);
void writeJson(JsonWriter& w, double v);
void writeJson(JsonWriter& w, bool v);
void writeJson(JsonWriter& w, const Time& v);

inline bool isEmptyJson(const std::string& v) { return v.empty(); }
inline bool isEmptyJson(std::int64_t v) { return v == 0; }
inline bool isEmptyJson(std::uint64_t v) { return v == 0; }
inline bool isEmptyJson(double v) { return v == 0; }
inline bool isEmptyJson(bool v) { return !v; }
template <class T>
bool isEmptyJson(const std::vector<T>& v) {
  return v.empty();
}
template <class T>
bool isEmptyJson(const std::map<std::string, T>& v) {
  return v.empty();
}

template <class T>
void writeJson(JsonWriter& w, const std::vector<T>& v) {
  w.beginArray();
  for (const auto& item : v) writeJson(w, item);
  w.endArray();
}

template <class T>
void writeJson(JsonWriter& w, const std::map<std::string, T>& v) {
  w.beginObject();
  for (const auto& [k, item] : v) {
    w.key(k);
    writeJson(w, item);
  }
  w.endObject();
}

template <class T>
struct Field {
  std::string_view key;
  bool omit_empty;
  Status (*read)(Value, T&, std::string_view);
  void (*write)(JsonWriter&, const T&);
  bool (*empty)(const T&);
};

// One `"key": value` member of an object written by hand. Text of any
// kind is a string and any integer an integer (never a boolean).
template <class T>
void writeMember(JsonWriter& w, std::string_view key, const T& value) {
  w.key(key);
  if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    w.string(value);
  } else if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
    if constexpr (std::is_signed_v<T>) {
      w.integer(value);
    } else {
      w.unsignedInteger(value);
    }
  } else {
    writeJson(w, value);
  }
}

template <class T, std::size_t N>
void writeObject(JsonWriter& w, const T& obj, const std::array<Field<T>, N>& fields) {
  w.beginObject();
  for (const auto& f : fields) {
    if (f.omit_empty && f.empty(obj)) continue;
    w.key(f.key);
    f.write(w, obj);
  }
  w.endObject();
}

// Encodes a record with the system's whole-file form (two-space indent, no
// trailing line feed) or compact form; fails on the first encode error.
template <class T>
Result<std::string> encode(const T& value, JsonStyle style) {
  JsonWriter w(std::move(style));
  writeJson(w, value);
  if (w.error()) return fail(*w.error());
  return w.take();
}

}  // namespace tarvik::base::json
