#include "base/encoding.h"

#include <fmt/format.h>

#include <array>
#include <cstddef>

#include "base/base64_blocks.h"

namespace tarvik::base {
namespace {

constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kHexDigits[] = "0123456789abcdef";
constexpr std::uint8_t kInvalid = 0xff;

constexpr std::array<std::uint8_t, 256> makeBase64Table() {
  std::array<std::uint8_t, 256> table{};
  table.fill(kInvalid);
  for (std::uint8_t i = 0; i < 64; ++i) {
    table[static_cast<unsigned char>(kBase64Alphabet[i])] = i;
  }
  return table;
}

constexpr std::array<std::uint8_t, 256> makeHexTable() {
  std::array<std::uint8_t, 256> table{};
  table.fill(kInvalid);
  for (std::uint8_t i = 0; i < 10; ++i) table['0' + i] = i;
  for (std::uint8_t i = 0; i < 6; ++i) {
    table['a' + i] = static_cast<std::uint8_t>(10 + i);
    table['A' + i] = static_cast<std::uint8_t>(10 + i);
  }
  return table;
}

constexpr auto kBase64Table = makeBase64Table();
constexpr auto kHexTable = makeHexTable();

Error corruptInput(std::size_t at) {
  return Error(fmt::format("illegal base64 data at input byte {}", at));
}

bool isNewline(char c) { return c == '\n' || c == '\r'; }

std::size_t skipNewlines(std::string_view src, std::size_t si) {
  while (si < src.size() && isNewline(src[si])) ++si;
  return si;
}

// One group of up to four symbols starting at `si`, with newlines, padding
// and the end of input handled the way Go's encoding/base64 does, so the
// byte offsets in errors match what the other tools print for the same data.
// Writes up to three bytes at `out`; returns the bytes written and advances
// `si`. `done` is set once padding or the end of input is reached.
Result<std::size_t> decodeQuantum(std::string_view src, std::size_t& si, char* out, bool& done) {
  std::uint8_t sym[4] = {0, 0, 0, 0};
  std::size_t count = 4;
  for (std::size_t j = 0; j < 4;) {
    if (si == src.size()) {
      if (j == 0) {
        done = true;
        return 0;
      }
      return std::unexpected(corruptInput(si - j));
    }
    const char in = src[si++];
    const std::uint8_t value = kBase64Table[static_cast<unsigned char>(in)];
    if (value != kInvalid) {
      sym[j++] = value;
      continue;
    }
    if (isNewline(in)) continue;
    if (in != '=' || j < 2) return std::unexpected(corruptInput(si - 1));
    if (j == 2) {
      // "xx==": the second '=' may come after newlines.
      si = skipNewlines(src, si);
      if (si == src.size()) return std::unexpected(corruptInput(src.size()));
      if (src[si] != '=') return std::unexpected(corruptInput(si - 1));
      ++si;
    }
    si = skipNewlines(src, si);
    if (si < src.size()) return std::unexpected(corruptInput(si));
    count = j;
    done = true;
    break;
  }
  const std::uint32_t v = std::uint32_t{sym[0]} << 18 | std::uint32_t{sym[1]} << 12 |
                          std::uint32_t{sym[2]} << 6 | sym[3];
  out[0] = static_cast<char>(v >> 16);
  out[1] = static_cast<char>(v >> 8);
  out[2] = static_cast<char>(v);
  return count - 1;
}

Error invalidHexByte(unsigned char c) {
  // Go prints the byte as a rune with %#U: the character is shown only when
  // it is printable, and bytes above 0x7f are Latin-1 code points.
  const bool printable = (c >= 0x20 && c < 0x7f) || (c >= 0xa1 && c != 0xad);
  if (!printable) return Error(fmt::format("encoding/hex: invalid byte: U+{:04X}", c));
  std::string glyph;
  if (c < 0x80) {
    glyph.push_back(static_cast<char>(c));
  } else {
    glyph.push_back(static_cast<char>(0xc0 | (c >> 6)));
    glyph.push_back(static_cast<char>(0x80 | (c & 0x3f)));
  }
  return Error(fmt::format("encoding/hex: invalid byte: U+{:04X} '{}'", c, glyph));
}

// Decodes `text` to `out`, which has room for decodedRoom(text.size()) bytes
// or is text.data() itself: every write lands on bytes already read, since a
// quantum is written only once all of its symbols (four or more bytes of
// input) have been read, and three bytes out never outrun four in.
Result<std::size_t> decodeTo(std::string_view text, char* out) {
  char* dst = out;
  std::size_t si = 0;
  bool done = false;
  while (!done) {
    // Fast paths: blocks of 32 plain symbols, then four at a time; the
    // common case by far.
    const std::size_t wide = decodeBase64Blocks(text.data() + si, text.size() - si, dst);
    si += wide;
    dst += wide / 4 * 3;
    while (si + 4 <= text.size()) {
      const auto* p = reinterpret_cast<const unsigned char*>(text.data() + si);
      const std::uint8_t a = kBase64Table[p[0]], b = kBase64Table[p[1]];
      const std::uint8_t c = kBase64Table[p[2]], d = kBase64Table[p[3]];
      // Symbols are below 64, so any high bit marks an invalid byte.
      if ((a | b | c | d) & 0xc0) break;
      const std::uint32_t v =
          std::uint32_t{a} << 18 | std::uint32_t{b} << 12 | std::uint32_t{c} << 6 | d;
      dst[0] = static_cast<char>(v >> 16);
      dst[1] = static_cast<char>(v >> 8);
      dst[2] = static_cast<char>(v);
      dst += 3;
      si += 4;
    }
    auto n = decodeQuantum(text, si, dst, done);
    if (!n) return std::unexpected(std::move(n.error()));
    dst += *n;
  }
  return static_cast<std::size_t>(dst - out);
}

// Every four symbols give at most three bytes, plus room for the last
// quantum's scratch bytes.
std::size_t decodedRoom(std::size_t text_size) { return text_size / 4 * 3 + 3; }

}  // namespace

std::string base64Encode(std::string_view data) {
  std::string out((data.size() + 2) / 3 * 4, '=');
  const auto* in = reinterpret_cast<const unsigned char*>(data.data());
  char* dst = out.data();
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3, dst += 4) {
    const std::uint32_t v = std::uint32_t{in[i]} << 16 | std::uint32_t{in[i + 1]} << 8 | in[i + 2];
    dst[0] = kBase64Alphabet[v >> 18];
    dst[1] = kBase64Alphabet[(v >> 12) & 0x3f];
    dst[2] = kBase64Alphabet[(v >> 6) & 0x3f];
    dst[3] = kBase64Alphabet[v & 0x3f];
  }
  const std::size_t rest = data.size() - i;
  if (rest > 0) {
    std::uint32_t v = std::uint32_t{in[i]} << 16;
    if (rest == 2) v |= std::uint32_t{in[i + 1]} << 8;
    dst[0] = kBase64Alphabet[v >> 18];
    dst[1] = kBase64Alphabet[(v >> 12) & 0x3f];
    if (rest == 2) dst[2] = kBase64Alphabet[(v >> 6) & 0x3f];
  }
  return out;
}

Result<std::string> base64Decode(std::string_view text) {
  std::string out;
  Result<std::size_t> n = 0;
  out.resize_and_overwrite(decodedRoom(text.size()), [&](char* buf, std::size_t) {
    n = decodeTo(text, buf);
    return n ? *n : 0;
  });
  if (!n) return std::unexpected(std::move(n.error()));
  return out;
}

Result<std::size_t> base64DecodeInPlace(std::span<char> text) {
  return decodeTo(std::string_view(text.data(), text.size()), text.data());
}

std::string hexEncode(std::string_view data) {
  std::string out(data.size() * 2, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) {
    const auto c = static_cast<unsigned char>(data[i]);
    out[2 * i] = kHexDigits[c >> 4];
    out[2 * i + 1] = kHexDigits[c & 0x0f];
  }
  return out;
}

Result<std::string> hexDecode(std::string_view text) {
  std::string out(text.size() / 2, '\0');
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    const std::uint8_t hi = kHexTable[in[i]];
    const std::uint8_t lo = kHexTable[in[i + 1]];
    if (hi == kInvalid) return fail(invalidHexByte(in[i]));
    if (lo == kInvalid) return fail(invalidHexByte(in[i + 1]));
    out[i / 2] = static_cast<char>(hi << 4 | lo);
  }
  if (text.size() % 2 == 1) {
    // A bad last byte is the earlier fault, so it is reported first.
    if (kHexTable[in[text.size() - 1]] == kInvalid)
      return fail(invalidHexByte(in[text.size() - 1]));
    return fail("encoding/hex: odd length hex string");
  }
  return out;
}

}  // namespace tarvik::base
