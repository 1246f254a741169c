#include "base/json_writer.h"

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "base/quote.h"
#include "base/text.h"

namespace tarvik::base {
namespace {

enum ByteClass : unsigned char { kPlain, kEscape, kHtml, kMultiByte };

constexpr std::array<unsigned char, 256> kByteClass = [] {
  std::array<unsigned char, 256> table{};
  for (int c = 0; c < 0x20; ++c) table[c] = kEscape;
  table[0x7F] = kEscape;
  table['"'] = kEscape;
  table['\\'] = kEscape;
  table['<'] = kHtml;
  table['>'] = kHtml;
  table['&'] = kHtml;
  for (int c = 0x80; c < 0x100; ++c) table[c] = kMultiByte;
  return table;
}();

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighs = 0x8080808080808080ULL;

// Sets the high bit of the zero bytes of `x`. A borrow can flag bytes above
// the lowest zero byte falsely; callers only trust the lowest flag.
constexpr std::uint64_t zeroBytes(std::uint64_t x) { return (x - kOnes) & ~x & kHighs; }

// Flags the bytes of an 8-byte chunk that cannot be copied as they are. The
// lowest flagged byte is always a real one, so its index says how many bytes
// before it are plain.
std::uint64_t nonPlainBytes(std::uint64_t x, bool escape_html) {
  // Bytes below 0x20, DEL, bytes from 0x80 on, quotes and backslashes.
  std::uint64_t flags = ((x - kOnes * 0x20) & ~x & kHighs) | (x & kHighs) |
                        zeroBytes(x ^ (kOnes * 0x7F)) | zeroBytes(x ^ (kOnes * '"')) |
                        zeroBytes(x ^ (kOnes * '\\'));
  if (escape_html) {
    flags |=
        zeroBytes(x ^ (kOnes * '<')) | zeroBytes(x ^ (kOnes * '>')) | zeroBytes(x ^ (kOnes * '&'));
  }
  return flags;
}

char* writeEscapedByte(char* out, unsigned char c) {
  // The characters with a one-letter escape, and their letters.
  constexpr std::string_view kEscaped = "\"\\\b\f\n\r\t";
  constexpr std::string_view kLetters = "\"\\bfnrt";
  constexpr char kHex[] = "0123456789abcdef";
  *out++ = '\\';
  if (auto at = kEscaped.find(static_cast<char>(c)); at != std::string_view::npos) {
    *out++ = kLetters[at];
    return out;
  }
  const char code[5] = {'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
  std::memcpy(out, code, 5);
  return out + 5;
}

// A character that a terminal would act on rather than show, written as its
// \u escape: the C1 controls and the bidirectional embeddings, overrides and
// isolates (the line and paragraph separators are escaped too).
bool escapedRune(char32_t rune) {
  return (rune >= 0x80 && rune <= 0x9F) || (rune >= 0x202A && rune <= 0x202E) ||
         (rune >= 0x2066 && rune <= 0x2069) || rune == 0x2028 || rune == 0x2029;
}

char* writeRuneEscape(char* out, char32_t rune) {
  constexpr char kHex[] = "0123456789abcdef";
  const char code[6] = {'\\', 'u', kHex[(rune >> 12) & 0xF], kHex[(rune >> 8) & 0xF],
                        kHex[(rune >> 4) & 0xF], kHex[rune & 0xF]};
  std::memcpy(out, code, 6);
  return out + 6;
}

// Every input byte becomes at most six output bytes ("\u00XX"), quotes aside.
constexpr std::size_t maxQuotedSize(std::size_t n) { return 6 * n + 2; }

// Writes `text` as a JSON string literal at `out`, which has room for
// maxQuotedSize(text.size()) bytes, and returns the end.
char* writeJsonString(char* out, std::string_view text, bool escape_html) {
  const char* p = text.data();
  const std::size_t n = text.size();
  *out++ = '"';
  std::size_t i = 0;
  while (i < n) {
    if constexpr (std::endian::native == std::endian::little) {
      // Copy eight bytes as if they were all plain and keep only the plain
      // ones; the room reserved for escapes covers the overshoot.
      if (i + 8 <= n) {
        std::uint64_t chunk;
        std::memcpy(&chunk, p + i, 8);
        std::memcpy(out, &chunk, 8);
        std::uint64_t flags = nonPlainBytes(chunk, escape_html);
        if (flags == 0) {
          i += 8;
          out += 8;
          continue;
        }
        auto plain = static_cast<std::size_t>(std::countr_zero(flags) / 8);
        i += plain;
        out += plain;
      }
    }
    auto c = static_cast<unsigned char>(p[i]);
    unsigned char kind = kByteClass[c];
    if (kind == kPlain || (kind == kHtml && !escape_html)) {
      *out++ = static_cast<char>(c);
      ++i;
    } else if (kind != kMultiByte) {
      out = writeEscapedByte(out, c);
      ++i;
    } else {
      std::size_t size = 1;
      char32_t rune = decodeRune(text.substr(i), size);
      if (size == 1) {
        out = writeRuneEscape(out, 0xFFFD);
      } else if (escapedRune(rune)) {
        out = writeRuneEscape(out, rune);
      } else {
        std::memcpy(out, p + i, size);
        out += size;
      }
      i += size;
    }
  }
  *out++ = '"';
  return out;
}

template <class Write>
void appendTo(std::string& out, std::size_t max, Write write) {
  const std::size_t old = out.size();
  // resize_and_overwrite grows the capacity geometrically, like append.
  out.resize_and_overwrite(old + max, [&](char* buf, std::size_t) {
    return static_cast<std::size_t>(write(buf + old) - buf);
  });
}

void appendJsonNumber(std::string& out, double value) {
  double abs = std::fabs(value);
  if (abs == 0 || (abs >= 1e-6 && abs < 1e21)) {
    appendFloat(out, value, 'f');
    return;
  }
  std::size_t start = out.size();
  appendFloat(out, value, 'e');
  // Exponents -1 to -9 drop their padding zero ("1e-07" becomes "1e-7"),
  // which is how the Go tools write them; positive ones keep it.
  std::size_t n = out.size() - start;
  char* b = out.data() + start;
  if (n >= 4 && b[n - 4] == 'e' && b[n - 3] == '-' && b[n - 2] == '0') {
    b[n - 2] = b[n - 1];
    out.pop_back();
  }
}

template <class Int>
char* writeInteger(char* out, Int value) {
  return std::to_chars(out, out + 20, value).ptr;
}

char* writeText(char* out, std::string_view text) {
  std::memcpy(out, text.data(), text.size());
  return out + text.size();
}

}  // namespace

JsonWriter::JsonWriter(JsonStyle style) : style_(std::move(style)) {
  if (!style_.indent.empty()) line_break_ = "\n";
}

template <class Write>
void JsonWriter::append(std::size_t max, Write write) {
  appendTo(out_, max, write);
}

template <class Write>
void JsonWriter::appendValue(std::size_t max, Write write) {
  appendTo(out_, max + 1 + line_break_.size(), [&](char* p) { return write(beforeValue(p)); });
}

char* JsonWriter::beforeValue(char* p) {
  if (after_key_) {
    after_key_ = false;
    return p;
  }
  if (has_elements_.empty()) return p;
  if (has_elements_.back()) {
    *p++ = ',';
  } else {
    has_elements_.back() = 1;
  }
  return writeText(p, line_break_);
}

void JsonWriter::begin(char bracket) {
  if (error_) return;
  appendValue(1, [&](char* p) {
    *p = bracket;
    return p + 1;
  });
  has_elements_.push_back(0);
  line_break_ += style_.indent;
}

void JsonWriter::end(char bracket) {
  if (error_ || has_elements_.empty()) return;
  bool had_elements = has_elements_.back() != 0;
  has_elements_.pop_back();
  line_break_.resize(line_break_.size() - style_.indent.size());
  append(1 + line_break_.size(), [&](char* p) {
    if (had_elements) p = writeText(p, line_break_);
    *p = bracket;
    return p + 1;
  });
}

void JsonWriter::beginObject() { begin('{'); }
void JsonWriter::endObject() { end('}'); }
void JsonWriter::beginArray() { begin('['); }
void JsonWriter::endArray() { end(']'); }

void JsonWriter::key(std::string_view name) {
  if (error_) return;
  const bool indented = !style_.indent.empty();
  appendValue(maxQuotedSize(name.size()) + 2, [&](char* p) {
    p = writeJsonString(p, name, style_.escape_html);
    *p++ = ':';
    if (indented) *p++ = ' ';
    return p;
  });
  after_key_ = true;
}

void JsonWriter::string(std::string_view text) {
  if (error_) return;
  appendValue(maxQuotedSize(text.size()),
              [&](char* p) { return writeJsonString(p, text, style_.escape_html); });
}

void JsonWriter::integer(std::int64_t value) {
  if (error_) return;
  appendValue(20, [&](char* p) { return writeInteger(p, value); });
}

void JsonWriter::unsignedInteger(std::uint64_t value) {
  if (error_) return;
  appendValue(20, [&](char* p) { return writeInteger(p, value); });
}

void JsonWriter::number(double value) {
  if (error_) return;
  if (!std::isfinite(value)) {
    error_ = Error("json: unsupported value: " + floatText(value));
    return;
  }
  appendValue(0, [](char* p) { return p; });
  appendJsonNumber(out_, value);
}

void JsonWriter::boolean(bool value) {
  if (error_) return;
  appendValue(5, [&](char* p) { return writeText(p, value ? "true" : "false"); });
}

void JsonWriter::null() {
  if (error_) return;
  appendValue(4, [](char* p) { return writeText(p, "null"); });
}

std::string jsonQuote(std::string_view text, bool escape_html) {
  std::string out;
  appendTo(out, maxQuotedSize(text.size()),
           [&](char* p) { return writeJsonString(p, text, escape_html); });
  out.shrink_to_fit();
  return out;
}

std::string jsonNumberText(double value) {
  if (!std::isfinite(value)) return floatText(value);
  std::string out;
  appendJsonNumber(out, value);
  return out;
}

}  // namespace tarvik::base
