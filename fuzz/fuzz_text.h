// Checks the fuzz targets share on text they clean: UTF-8 walked code
// point by code point, and where a kept escape opens a colour sequence.
#pragma once

#include <cstddef>
#include <string_view>

namespace fuzz_text {

// Each code point of valid UTF-8 in turn; false at the first invalid one.
inline bool eachCodePoint(std::string_view s, auto&& fn) {
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    char32_t cp = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; k < n; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      if ((c >> 6) != 0x2) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    fn(cp, i);
    i += n;
  }
  return true;
}

// With colours kept, an ESC must start "[", digits, ";" or ":", then "m".
inline bool sgrAt(std::string_view s, std::size_t at) {
  if (at + 1 >= s.size() || s[at + 1] != '[') return false;
  for (std::size_t i = at + 2; i < s.size(); ++i) {
    if (s[i] == 'm') return true;
    if (!((s[i] >= '0' && s[i] <= '9') || s[i] == ';' || s[i] == ':')) return false;
  }
  return false;
}

}  // namespace fuzz_text
