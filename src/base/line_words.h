// The one reading of a command line as words. The command parser and the
// secret masker both split with it, so a value the parser would hand to an
// option is the value the masker sees, wherever it stands.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tarvik::base {

// What separates two words: Unicode white space (isSpace in text.h), so
// U+00A0, U+2003, U+202F or U+3000 ends a word as a space or a tab does.
[[nodiscard]] bool isWordSpace(char32_t rune);

struct LineWord {
  // The word as a command receives it: quotes taken off, escapes applied.
  std::string text;
  // Its bytes in the line as typed, quotes and escapes included.
  std::size_t begin = 0;
  std::size_t end = 0;
  // For each byte of `text`, where in the line that byte was typed.
  std::vector<std::size_t> at;
};

struct LineWords {
  std::vector<LineWord> words;
  // The line ended after a backslash, or inside a quote (the last word
  // then runs to the end of the line).
  bool open_escape = false;
  bool open_quote = false;
};

// Splits `line` as the command line does: words between runs of word
// space; quotes (single or double) group, a backslash makes the next
// character literal (inside quotes too), `''` is one empty word. White
// space at either end of the line is not part of it, so a backslash before
// a trailing space is left open. Never fails: an open quote or escape is
// reported beside the words.
[[nodiscard]] LineWords splitLineWords(std::string_view line);

}  // namespace tarvik::base
