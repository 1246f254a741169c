// Decoding JSON with simdjson: the parser, and the templates that read
// lists, maps and records through their field tables (base/json_codec.h
// describes the rules). Only the files that decode include it, as the
// parser's header is larger than everything else most files include.
#pragma once

#include <simdjson.h>

#include <array>
#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_codec.h"
#include "base/json_writer.h"

namespace tarvik::base::json {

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

}  // namespace tarvik::base::json
