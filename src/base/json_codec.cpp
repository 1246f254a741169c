#include "base/json_codec.h"

#include <algorithm>
#include <optional>
#include <string>

#include "base/json_decode.h"
#include "base/text.h"

namespace tarvik::base::json {
namespace {

std::string_view kindName(Value v) {
  switch (v.type()) {
    case simdjson::dom::element_type::ARRAY:
      return "array";
    case simdjson::dom::element_type::OBJECT:
      return "object";
    case simdjson::dom::element_type::INT64:
    case simdjson::dom::element_type::UINT64:
    case simdjson::dom::element_type::DOUBLE:
      return "number";
    case simdjson::dom::element_type::STRING:
      return "string";
    case simdjson::dom::element_type::BOOL:
      return "bool";
    case simdjson::dom::element_type::NULL_VALUE:
      return "null";
  }
  return "value";
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Whether an integer literal's digits (no sign) lie beyond 64 bits:
// unsigned for a positive number, signed for a negative one.
bool beyond64Bits(std::string_view digits, bool negative) {
  const std::string_view limit = negative ? "9223372036854775808" : "18446744073709551615";
  if (digits.size() != limit.size()) return digits.size() > limit.size();
  return digits > limit;
}

// The text with ".0" after every integer literal too large for 64 bits, or
// nothing when it has none. Our writer, like Go's, prints a float below
// 1e21 without an exponent ("177777777777777770000"); simdjson refuses
// such an integer as a syntax error, but it is a valid float.
std::optional<std::string> widenBigIntegers(std::string_view text) {
  std::string out;
  bool changed = false;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    std::size_t j = i + 1;
    if (c == '"') {
      while (j < text.size() && text[j] != '"') j += text[j] == '\\' ? 2 : 1;
      j = std::min(j + 1, text.size());
    } else if (c == '-' || isDigit(c)) {
      while (j < text.size() && (isDigit(text[j]) || std::string_view("+-.eE").find(text[j]) !=
                                                          std::string_view::npos)) {
        ++j;
      }
      const std::string_view token = text.substr(i, j - i);
      const bool negative = c == '-';
      const std::string_view digits = token.substr(negative ? 1 : 0);
      if (!digits.empty() && std::all_of(digits.begin(), digits.end(), isDigit) &&
          beyond64Bits(digits, negative)) {
        out.append(token);
        out += ".0";
        changed = true;
        i = j;
        continue;
      }
    }
    out.append(text.substr(i, j - i));
    i = j;
  }
  if (!changed) return std::nullopt;
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of the "\uXXXX" escape at text[at], or -1 when none is there.
int escapedUnit(std::string_view text, std::size_t at) {
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return -1;
  int unit = 0;
  for (std::size_t k = at + 2; k < at + 6; ++k) {
    const int digit = hexValue(text[k]);
    if (digit < 0) return -1;
    unit = unit * 16 + digit;
  }
  return unit;
}

bool isHighSurrogate(int unit) { return unit >= 0xd800 && unit < 0xdc00; }
bool isLowSurrogate(int unit) { return unit >= 0xdc00 && unit < 0xe000; }

// The text with every surrogate escape that is not half of a pair written
// as "\ufffd", or nothing when it has none. Go reads such an escape as
// U+FFFD; simdjson refuses the whole document. The escape keeps its length,
// so the text is patched in a copy.
std::optional<std::string> replaceLoneSurrogates(std::string_view text) {
  std::optional<std::string> out;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      in_string = !in_string;
      continue;
    }
    if (!in_string || c != '\\') continue;
    const int unit = escapedUnit(text, i);
    if (unit < 0) {
      ++i;  // a short escape: its second character cannot end the string
      continue;
    }
    if (isHighSurrogate(unit) && isLowSurrogate(escapedUnit(text, i + 6))) {
      i += 11;
      continue;
    }
    if (isHighSurrogate(unit) || isLowSurrogate(unit)) {
      if (!out) out.emplace(text);
      out->replace(i, 6, "\\ufffd");
    }
    i += 5;
  }
  return out;
}

}  // namespace

Error typeError(Value v, std::string_view key, std::string_view want) {
  std::string msg = "json: cannot unmarshal ";
  msg += kindName(v);
  msg += " into field ";
  msg += key.empty() ? std::string_view("value") : key;
  msg += " of type ";
  msg += want;
  return Error(std::move(msg));
}

Status readJson(Value v, std::string& out, std::string_view key) {
  if (v.is_null()) return {};
  std::string_view s;
  if (v.get_string().get(s) != simdjson::SUCCESS) return fail(typeError(v, key, "string"));
  out.assign(s);
  return {};
}

Status readJson(Value v, std::int64_t& out, std::string_view key) {
  if (v.is_null()) return {};
  std::int64_t n;
  if (v.get_int64().get(n) != simdjson::SUCCESS) return fail(typeError(v, key, "integer"));
  out = n;
  return {};
}

Status readJson(Value v, std::uint64_t& out, std::string_view key) {
  if (v.is_null()) return {};
  // simdjson keeps integers below 2^63 as int64; those count when not negative.
  std::int64_t small;
  if (v.get_int64().get(small) == simdjson::SUCCESS) {
    if (small < 0) return fail(typeError(v, key, "unsigned integer"));
    out = static_cast<std::uint64_t>(small);
    return {};
  }
  std::uint64_t n;
  if (v.get_uint64().get(n) != simdjson::SUCCESS) {
    return fail(typeError(v, key, "unsigned integer"));
  }
  out = n;
  return {};
}

Status readJson(Value v, double& out, std::string_view key) {
  if (v.is_null()) return {};
  double d;
  if (v.get_double().get(d) != simdjson::SUCCESS) return fail(typeError(v, key, "number"));
  out = d;
  return {};
}

Status readJson(Value v, bool& out, std::string_view key) {
  if (v.is_null()) return {};
  bool b;
  if (v.get_bool().get(b) != simdjson::SUCCESS) return fail(typeError(v, key, "bool"));
  out = b;
  return {};
}

Status readJson(Value v, Time& out, std::string_view key) {
  if (v.is_null()) return {};
  std::string_view s;
  if (v.get_string().get(s) != simdjson::SUCCESS) return fail(typeError(v, key, "time"));
  auto t = Time::parseRfc3339(s);
  if (!t) {
    return fail("json: cannot parse time in field " + std::string(key));
  }
  out = *t;
  return {};
}

void writeJson(JsonWriter& w, const std::string& v) { w.string(v); }
void writeJson(JsonWriter& w, std::int64_t v) { w.integer(v); }
void writeJson(JsonWriter& w, std::uint64_t v) { w.unsignedInteger(v); }
void writeJson(JsonWriter& w, double v) { w.number(v); }
void writeJson(JsonWriter& w, bool v) { w.boolean(v); }
void writeJson(JsonWriter& w, const Time& v) { w.string(v.rfc3339Nano()); }

bool detail::foldEqual(std::string_view a, std::string_view b) { return equalFold(a, b); }

Result<Value> parse(simdjson::dom::parser& parser, std::string_view text) {
  return parse(parser, text, text.size());
}

Result<Value> parse(simdjson::dom::parser& parser, std::string_view text, std::size_t readable) {
  Value root;
  const bool copy = readable < text.size() || readable - text.size() < simdjson::SIMDJSON_PADDING;
  auto err = parser.parse(text.data(), text.size(), copy).get(root);
  // Documents simdjson refuses but Go reads are mended and parsed again,
  // each mend at most once (a document may need both). The mended text is
  // copied into the parser, so it may go.
  std::string mended;
  bool widened = false, replaced = false;
  for (;;) {
    std::optional<std::string> next;
    if (err == simdjson::NUMBER_ERROR && !widened) {
      widened = true;
      next = widenBigIntegers(mended.empty() ? text : mended);
    } else if (err == simdjson::STRING_ERROR && !replaced) {
      replaced = true;
      next = replaceLoneSurrogates(mended.empty() ? text : mended);
    } else {
      break;
    }
    if (!next) break;
    mended = std::move(*next);
    err = parser.parse(mended.data(), mended.size(), true).get(root);
  }
  if (err != simdjson::SUCCESS) {
    return fail(std::string("json: ") + simdjson::error_message(err));
  }
  return root;
}

}  // namespace tarvik::base::json
