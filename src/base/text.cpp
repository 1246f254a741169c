#include "base/text.h"

#include <utf8proc.h>

#include <cstdint>
#include <cstring>

namespace tarvik::base {
namespace {

// These helpers run over every key of a large registry, so each has an ASCII
// path that never touches utf8proc.

bool isAscii(std::string_view text) {
  const char* p = text.data();
  std::size_t n = text.size();
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t chunk;
    std::memcpy(&chunk, p + i, 8);
    if (chunk & 0x8080808080808080ULL) return false;
  }
  for (; i < n; ++i) {
    if (static_cast<unsigned char>(p[i]) >= 0x80) return false;
  }
  return true;
}

bool isAsciiSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }
char asciiUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - ('a' - 'A')) : c; }

// utf8proc upper-cases ß to U+1E9E, which is no simple mapping in the
// Unicode data: ß has no single-rune upper case and stays as it is.
utf8proc_int32_t simpleUpper(utf8proc_int32_t rune) {
  return rune == 0xDF ? rune : utf8proc_toupper(rune);
}

template <char (*AsciiMap)(char), utf8proc_int32_t (*RuneMap)(utf8proc_int32_t)>
std::string mapRunes(std::string_view text) {
  if (isAscii(text)) {
    std::string out(text);
    for (char& c : out) c = AsciiMap(c);
    return out;
  }
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      out.push_back(AsciiMap(text[i++]));
      continue;
    }
    std::size_t size = 0;
    char32_t rune = decodeRune(text.substr(i), size);
    // An invalid byte decodes as U+FFFD and is written as such, which is what
    // the Go tools do when they case-map a non-ASCII text.
    appendRune(out, static_cast<char32_t>(RuneMap(static_cast<utf8proc_int32_t>(rune))));
    i += size;
  }
  return out;
}

// One representative of a rune's simple case-folding class. utf8proc has no
// folding-orbit API; lower-casing the upper-case form joins the classes that
// hold more than a case pair (K, k and KELVIN SIGN; s, S and LONG S; the
// Greek sigmas, thetas and iotas).
utf8proc_int32_t foldKey(char32_t rune) {
  auto r = static_cast<utf8proc_int32_t>(rune);
  return utf8proc_tolower(utf8proc_toupper(r));
}

bool sameFold(char32_t a, char32_t b) {
  // U+0130 and U+0131 have only Turkish or full foldings, so under simple
  // folding each is alone in its class, though upper/lower-casing would pair
  // them with i and I.
  if (a == 0x130 || a == 0x131 || b == 0x130 || b == 0x131) return false;
  return foldKey(a) == foldKey(b);
}

}  // namespace

char32_t decodeRune(std::string_view text, std::size_t& size) {
  if (text.empty()) {
    size = 0;
    return kRuneError;
  }
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  unsigned char lead = p[0];
  size = 1;
  if (lead < 0x80) return lead;

  std::size_t extra = 0;
  char32_t rune = 0;
  // The accepted range of the second byte narrows for some leads; that is
  // what rules out overlong forms, surrogates and values past U+10FFFF.
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead < 0xC2) {
    return kRuneError;
  } else if (lead < 0xE0) {
    extra = 1;
    rune = lead & 0x1F;
  } else if (lead < 0xF0) {
    extra = 2;
    rune = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead < 0xF5) {
    extra = 3;
    rune = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return kRuneError;
  }
  if (text.size() <= extra) return kRuneError;
  if (p[1] < low || p[1] > high) return kRuneError;
  rune = (rune << 6) | (p[1] & 0x3F);
  for (std::size_t i = 2; i <= extra; ++i) {
    if ((p[i] & 0xC0) != 0x80) return kRuneError;
    rune = (rune << 6) | (p[i] & 0x3F);
  }
  size = extra + 1;
  return rune;
}

void appendRune(std::string& out, char32_t rune) {
  if (rune < 0x80) {
    out.push_back(static_cast<char>(rune));
    return;
  }
  if (rune < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (rune >> 6)));
    out.push_back(static_cast<char>(0x80 | (rune & 0x3F)));
    return;
  }
  if ((rune >= 0xD800 && rune <= 0xDFFF) || rune > 0x10FFFF) rune = kRuneError;
  if (rune < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (rune >> 12)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (rune >> 18)));
    out.push_back(static_cast<char>(0x80 | ((rune >> 12) & 0x3F)));
  }
  out.push_back(static_cast<char>(0x80 | ((rune >> 6) & 0x3F)));
  out.push_back(static_cast<char>(0x80 | (rune & 0x3F)));
}

bool validUtf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    std::size_t size = 0;
    decodeRune(text.substr(i), size);
    if (size == 1) return false;
    i += size;
  }
  return true;
}

bool isBidiControl(char32_t rune) {
  return (rune >= 0x202A && rune <= 0x202E) || (rune >= 0x2066 && rune <= 0x2069);
}

bool isSpace(char32_t rune) {
  if (rune <= 0xFF)
    return isAsciiSpace(static_cast<unsigned char>(rune)) || rune == 0x85 || rune == 0xA0;
  if (rune >= 0x2000 && rune <= 0x200A) return true;
  switch (rune) {
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return false;
  }
}

std::string_view trimSpace(std::string_view text) {
  std::size_t start = 0;
  std::size_t end = text.size();
  while (start < end) {
    auto c = static_cast<unsigned char>(text[start]);
    if (c < 0x80) {
      if (!isAsciiSpace(c)) break;
      ++start;
      continue;
    }
    std::size_t size = 0;
    if (!isSpace(decodeRune(text.substr(start, end - start), size))) break;
    start += size;
  }
  while (end > start) {
    auto c = static_cast<unsigned char>(text[end - 1]);
    if (c < 0x80) {
      if (!isAsciiSpace(c)) break;
      --end;
      continue;
    }
    // Step back to the lead byte of the last rune; a white-space rune is at
    // most three bytes long, so looking further back cannot find one.
    std::size_t lead = end - 1;
    while (lead > start && end - lead < 3 &&
           (static_cast<unsigned char>(text[lead]) & 0xC0) == 0x80)
      --lead;
    std::size_t size = 0;
    char32_t rune = decodeRune(text.substr(lead, end - lead), size);
    if (lead + size != end || !isSpace(rune)) break;
    end = lead;
  }
  return text.substr(start, end - start);
}

std::string toLower(std::string_view text) { return mapRunes<asciiLower, utf8proc_tolower>(text); }

std::string toUpper(std::string_view text) { return mapRunes<asciiUpper, simpleUpper>(text); }

bool equalFold(std::string_view a, std::string_view b) {
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < a.size() && j < b.size()) {
    char ca = a[i];
    char cb = b[j];
    if ((static_cast<unsigned char>(ca) | static_cast<unsigned char>(cb)) < 0x80) {
      if (asciiLower(ca) != asciiLower(cb)) return false;
      ++i;
      ++j;
      continue;
    }
    std::size_t size_a = 0;
    std::size_t size_b = 0;
    char32_t ra = decodeRune(a.substr(i), size_a);
    char32_t rb = decodeRune(b.substr(j), size_b);
    i += size_a;
    j += size_b;
    if (ra != rb && !sameFold(ra, rb)) return false;
  }
  return i == a.size() && j == b.size();
}

std::size_t runeCount(std::string_view text) {
  std::size_t count = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
    } else {
      std::size_t size = 0;
      decodeRune(text.substr(i), size);
      i += size;
    }
    ++count;
  }
  return count;
}

std::vector<std::string_view> asciiFields(std::string_view line) {
  auto blank = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && blank(line[i])) ++i;
    const std::size_t start = i;
    while (i < line.size() && !blank(line[i])) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

}  // namespace tarvik::base
