#include "base/width.h"

#include <utf8proc.h>

#include "base/text.h"

namespace tarvik::base {
namespace {

// Box drawing and block elements (U+2500 to U+259F) are never joined to
// what is before or after them (no mark, joiner or emoji among them).
// Whether a line or block character's UTF-8 starts at `at`: E2 94 80 to
// E2 96 9F, told by its bytes without decoding.
bool lineOrBlockAt(std::string_view text, std::size_t at) {
  if (text.size() < at + 3) return false;
  const auto b0 = static_cast<unsigned char>(text[at]);
  const auto b1 = static_cast<unsigned char>(text[at + 1]);
  const auto b2 = static_cast<unsigned char>(text[at + 2]);
  return b0 == 0xE2 && b1 >= 0x94 && b1 <= 0x96 && (b2 & 0xC0) == 0x80 && (b1 != 0x96 || b2 <= 0x9F);
}

// A line or block character at `at` that is a cluster of its own: the end,
// ASCII or another of them follows it.
bool lineOrBlockAloneAt(std::string_view text, std::size_t at) {
  return lineOrBlockAt(text, at) &&
         (text.size() == at + 3 || static_cast<unsigned char>(text[at + 3]) < 0x80 ||
          lineOrBlockAt(text, at + 3));
}

}  // namespace

int runeWidth(char32_t rune) {
  if (rune >= 0x20 && rune < 0x7F) return 1;
  if (rune < 0x20 || rune == 0x7F) return 0;
  int w = utf8proc_charwidth(static_cast<utf8proc_int32_t>(rune));
  return w < 0 ? 0 : w;
}

Cluster clusterAt(std::string_view text) {
  const auto c = static_cast<unsigned char>(text[0]);
  // ASCII ends any cluster before it, so one followed by ASCII (or the end)
  // is a cluster of its own: the common case costs no decoding.
  if (c < 0x80 && (text.size() == 1 || static_cast<unsigned char>(text[1]) < 0x80))
    return {1, runeWidth(c)};
  // A frame is mostly lines and blocks: one of them before another, ASCII or
  // the end is a cluster of its own, told without asking for break rules.
  // Every one of them takes one column.
  if (lineOrBlockAloneAt(text, 0)) return {3, 1};
  std::size_t size = 0;
  const char32_t rune = decodeRune(text, size);
  if (rune == kRuneError && size == 1) return {1, 1};
  // A grapheme cluster is drawn as one character, as terminals draw an
  // emoji sequence joined by ZWJ or a Hangul syllable built from conjoining
  // letters: the width of its first character that takes a column.
  int width = runeWidth(rune);
  utf8proc_int32_t state = 0;
  for (char32_t prev = rune; size < text.size();) {
    if (static_cast<unsigned char>(text[size]) < 0x80) break;  // ASCII starts a cluster
    std::size_t n = 0;
    const char32_t next = decodeRune(text.substr(size), n);
    if (next == kRuneError && n == 1) break;
    if (utf8proc_grapheme_break_stateful(static_cast<utf8proc_int32_t>(prev),
                                         static_cast<utf8proc_int32_t>(next), &state))
      break;
    if (width == 0) width = runeWidth(next);
    prev = next;
    size += n;
  }
  // A flag is a pair of regional indicators, each one column alone, which
  // terminals draw as one wide emoji.
  if (rune >= 0x1F1E6 && rune <= 0x1F1FF && size > 4) width = 2;
  return {size, width};
}

std::size_t plainRun(std::string_view text) {
  std::size_t run = 0;
  while (run < text.size() && static_cast<unsigned char>(text[run]) >= 0x20 &&
         static_cast<unsigned char>(text[run]) < 0x7F)
    ++run;
  if (run > 0 && run < text.size()) --run;
  return run;
}

std::size_t lineOrBlockRun(std::string_view text) {
  std::size_t at = 0;
  while (lineOrBlockAloneAt(text, at)) at += 3;
  return at;
}

int textWidth(std::string_view text) {
  int cols = 0;
  while (!text.empty()) {
    // Plain printable ASCII, the bulk of what is drawn, one column a byte.
    const std::size_t run = plainRun(text);
    cols += static_cast<int>(run);
    text.remove_prefix(run);
    if (text.empty()) break;
    // A panel's borders and bars: one column each.
    if (const std::size_t lines = lineOrBlockRun(text); lines > 0) {
      cols += static_cast<int>(lines / 3);
      text.remove_prefix(lines);
      continue;
    }
    const Cluster cl = clusterAt(text);
    cols += cl.width;
    text.remove_prefix(cl.size);
  }
  return cols;
}

}  // namespace tarvik::base
