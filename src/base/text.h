// Unicode-aware text helpers (UTF-8 in, UTF-8 out).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tarvik::base {

// The rune that stands for invalid input, U+FFFD.
inline constexpr char32_t kRuneError = 0xFFFD;

// Decodes one rune at the front of `text`. Invalid or truncated sequences,
// surrogates and overlong forms decode as U+FFFD with a width of 1 byte; an
// empty text gives U+FFFD and 0. `size` receives the bytes used.
char32_t decodeRune(std::string_view text, std::size_t& size);
// Appends the UTF-8 form of `rune`; surrogates and values past U+10FFFF are
// written as U+FFFD.
void appendRune(std::string& out, char32_t rune);
bool validUtf8(std::string_view text);

// Unicode white space: \t \n \v \f \r, space, U+0085, U+00A0, U+1680,
// U+2000-U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
bool isSpace(char32_t rune);

// Embeddings and overrides (LRE, RLE, PDF, LRO, RLO) and isolates (LRI,
// RLI, FSI, PDI): they reorder the text after them on the screen. The
// sanitizer and the output gate both drop them, by this one rule.
bool isBidiControl(char32_t rune);

// Removes leading and trailing Unicode white space.
[[nodiscard]] std::string_view trimSpace(std::string_view text);
// Lower-/upper-cases every rune (simple Unicode mapping). Each invalid byte
// comes out as U+FFFD, as in the Go tools whose output we match.
[[nodiscard]] std::string toLower(std::string_view text);
[[nodiscard]] std::string toUpper(std::string_view text);
// Case-insensitive equality under simple Unicode case folding ("K", U+212A
// KELVIN SIGN and "k" are equal; the Turkish dotted and dotless i fold only
// to themselves). Invalid bytes compare as U+FFFD.
[[nodiscard]] bool equalFold(std::string_view a, std::string_view b);
// Number of runes; each invalid byte counts as one.
[[nodiscard]] std::size_t runeCount(std::string_view text);
// The words of `line` between runs of ASCII white space (space, \t, \n, \v,
// \f, \r), as the columns of a tool's table output; no empty words.
[[nodiscard]] std::vector<std::string_view> asciiFields(std::string_view line);

}  // namespace tarvik::base
