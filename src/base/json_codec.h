// Reading and writing records as JSON through one field table per record.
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

#include <simdjson.h>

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

namespace tarvik::base::json {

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
Status readJson(Value v, std::vector<T>& out, std::string_view key) {
  if (v.is_null()) return {};
  simdjson::dom::array arr;
  if (v.get_array().get(arr) != simdjson::SUCCESS) return fail(typeError(v, key, "list"));
  std::vector<T> items;
  items.reserve(arr.size());
  for (Value item : arr) {
    // Read where the item lies: a failure drops the whole list.
    if (auto st = readJson(item, items.emplace_back(), key); !st) return st;
  }
  out = std::move(items);
  return {};
}

template <class T>
Status readJson(Value v, std::map<std::string, T>& out, std::string_view key) {
  if (v.is_null()) return {};
  simdjson::dom::object obj;
  if (v.get_object().get(obj) != simdjson::SUCCESS) return fail(typeError(v, key, "map"));
  std::map<std::string, T> items;
  for (auto [k, item] : obj) {
    T& slot = items[std::string(k)];
    if (auto st = readJson(item, slot, key); !st) return st;
  }
  out = std::move(items);
  return {};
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

namespace detail {
template <class M>
struct MemberOf;
template <class C, class V>
struct MemberOf<V C::*> {
  using Class = C;
  using Type = V;
};

template <auto Member>
constexpr Field<typename MemberOf<decltype(Member)>::Class> makeField(std::string_view key,
                                                                        bool omit_empty) {
  using C = typename MemberOf<decltype(Member)>::Class;
  using V = typename MemberOf<decltype(Member)>::Type;
  return Field<C>{
      key,
      omit_empty,
      [](Value v, C& obj, std::string_view k) -> Status { return readJson(v, obj.*Member, k); },
      [](JsonWriter& w, const C& obj) { writeJson(w, obj.*Member); },
      [](const C& obj) -> bool {
        if constexpr (requires(const V& x) { isEmptyJson(x); }) {
          return isEmptyJson(obj.*Member);
        } else {
          return false;  // nested records are always written
        }
      },
  };
}

bool foldEqual(std::string_view a, std::string_view b);

// Index of the field `key` names: the exact match, else the first
// case-insensitive one; -1 when none.
template <class T>
int matchField(std::string_view key, const Field<T>* fields, std::size_t count,
               std::size_t expected) {
  // Documents we wrote list their keys in field order: try the field after
  // the last one matched before scanning.
  if (expected < count && fields[expected].key == key) return static_cast<int>(expected);
  for (std::size_t i = 0; i < count; ++i) {
    if (fields[i].key == key) return static_cast<int>(i);
  }
  for (std::size_t i = 0; i < count; ++i) {
    if (foldEqual(fields[i].key, key)) return static_cast<int>(i);
  }
  return -1;
}
}  // namespace detail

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

// A field that is always written.
template <auto Member>
constexpr auto field(std::string_view key) {
  return detail::makeField<Member>(key, false);
}
// A field left out when empty.
template <auto Member>
constexpr auto optional(std::string_view key) {
  return detail::makeField<Member>(key, true);
}

template <class T, std::size_t N>
Status readObject(Value v, T& out, const std::array<Field<T>, N>& fields, std::string_view key) {
  if (v.is_null()) return {};
  simdjson::dom::object obj;
  if (v.get_object().get(obj) != simdjson::SUCCESS) return fail(typeError(v, key, "object"));
  std::size_t expected = 0;
  for (auto [k, item] : obj) {
    int index = detail::matchField(k, fields.data(), N, expected);
    if (index < 0) continue;
    expected = static_cast<std::size_t>(index) + 1;
    const auto& f = fields[static_cast<std::size_t>(index)];
    if (auto st = f.read(item, out, f.key); !st) return st;
  }
  return {};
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

// Parses `text` into `parser`'s document. Syntax errors read
// "json: <reason>" and never quote the input. Where simdjson is stricter
// than Go's reader, the document reads as Go reads it: an integer beyond
// 64 bits is a float, and a surrogate escape that is not half of a pair
// (a high one not followed by a low one, a low one alone) is U+FFFD.
[[nodiscard]] Result<Value> parse(simdjson::dom::parser& parser, std::string_view text);
// The same, where `readable` bytes from text.data() may be read: when they
// leave the parser's padding past the text, the parser reads the text where
// it lies instead of copying it first.
[[nodiscard]] Result<Value> parse(simdjson::dom::parser& parser, std::string_view text,
                                  std::size_t readable);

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
