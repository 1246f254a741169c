// The one measure of how many terminal columns text takes, shared by every
// line the tool draws: aligned tables, the dashboard's frame, the console's
// input and output. Text is counted by grapheme cluster (a character with
// its combining marks, an emoji sequence joined by ZWJ or given a skin tone,
// a flag's two regional indicators, a Hangul syllable of conjoining
// letters): a cluster takes the width of its first character that takes
// any, a wide character 2, and a flag 2. Escape sequences are the caller's to skip. Pure
// functions, safe from any thread.
#pragma once

#include <cstddef>
#include <string_view>

namespace tarvik::base {

// Columns that one code point takes: printable ASCII 1, controls 0, wide
// characters 2, combining marks and zero-width characters 0.
[[nodiscard]] int runeWidth(char32_t rune);

// One grapheme cluster at the start of non-empty `text`.
struct Cluster {
  std::size_t size = 0;  // its bytes; an invalid UTF-8 byte is a cluster of 1
  int width = 0;         // its columns; an invalid byte takes 1
};
[[nodiscard]] Cluster clusterAt(std::string_view text);

// Bytes at the start of `text` that are printable ASCII, each a cluster of
// its own one column wide: the last is left out when what follows it may
// join it (a mark).
[[nodiscard]] std::size_t plainRun(std::string_view text);

// Bytes at the start of `text` that are box-drawing and block characters
// (U+2500 to U+259F), each a cluster of its own one column wide: the last
// is left out when what follows it may join it.
[[nodiscard]] std::size_t lineOrBlockRun(std::string_view text);

// Columns of text that carries no escape sequence (all lines together).
[[nodiscard]] int textWidth(std::string_view text);

}  // namespace tarvik::base
