/*
 * Checks the functions that measure and cut terminal text by display columns instead of bytes.
 * Tables feed in text with escape sequences, wide and combining characters and clusters, and the
 * cuts are compared byte for byte, so the place of a reset or a filling space counts as well.
 * visibleLen also measures what truncate returns, so a change to it can fail tests of both.
 */
#include "tui/measure.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace tarvik::tui {
namespace {

TEST(VisibleLenTest, CountsDisplayColumns) {
  struct Case {
    const char* name;
    std::string_view text;
    int cols;
  };
  // Literals are split after \x07 because a hex escape takes in all the hex digits that follow:
  // "\x07b" would be the single byte 0x7b. The emoji case adds up as 2 + 1 + 4 = 7 columns.
  const Case cases[] = {
      {"plain", "hello", 5},
      {"sgr", "\x1b[1;31mred\x1b[0m", 3},
      {"osc with bel",
       "a\x1b]0;title\x07"
       "b",
       2},
      {"osc with st", "a\x1b]0;title\x1b\\b", 2},
      {"open osc counts nothing", "a\x1b]0;title", 1},
      {"wide", "中文", 4},
      {"combining", "e\xcc\x81", 1},
      {"emoji", "\xf0\x9f\x93\x96 Docs", 7},
      {"control",
       "a\x01"
       "b",
       2},
      {"invalid byte", "a\xff", 2},
      {"empty", "", 0},
      // A grapheme cluster is one character, as terminals draw it.
      {"zwj emoji sequence", "x \U0001F468\u200d\U0001F469\u200d\U0001F467 y", 6},
      {"conjoining hangul", "\u1112\u1161\u11ab\u1100\u1173\u11af", 4},
      {"sgr inside a line of clusters", "\U0001F468\u200d\U0001F4BB\x1b[1m\u1112\u1161", 4},
  };
  for (const Case& c : cases) EXPECT_EQ(visibleLen(c.text), c.cols) << c.name;
}

// A cut never splits a grapheme cluster.
TEST(TruncateVisibleTest, KeepsGraphemeClustersWhole) {
  const std::string family = "\U0001F468\u200d\U0001F469\u200d\U0001F467";
  // The text is 5 columns wide. At 3, one column goes to the ellipsis and the family fills the
  // other two; at 5 it fits and comes back unmarked.
  EXPECT_EQ(truncateVisible(family + "abc", 3), family + "\x1b[0m\xe2\x80\xa6");
  EXPECT_EQ(truncateVisible(family + "abc", 5), family + "abc");
  std::string cut;
  // Each syllable takes two columns. The second does not fit in the one column left, so a space
  // fills it and the count is still 3.
  EXPECT_EQ(appendCut(cut, "\u1112\u1161\u11ab\u1112\u1161\u11ab", 3), 3);
  EXPECT_EQ(cut, "\u1112\u1161\u11ab ");
  // A border cut inside its run keeps the mark on the last line it keeps.
  cut.clear();
  EXPECT_EQ(appendCut(cut, "\u2500\u2500\u0301\u2500\u2500", 2), 2);
  EXPECT_EQ(cut, "\u2500\u2500\u0301");
  cut.clear();
  EXPECT_EQ(appendCut(cut, "\u250c\u2500\u2500\u2510", 3), 3);
  EXPECT_EQ(cut, "\u250c\u2500\u2500");
}

TEST(TruncateVisibleTest, CutsByColumnsAndKeepsEscapes) {
  struct Case {
    const char* name;
    std::string_view text;
    int n;
    std::string_view out;
  };
  // A cut reserves one column for the ellipsis: "hello world" at 5 keeps "hell". The reset before
  // the ellipsis ends any open style, since sequences after the cut are not copied.
  const Case cases[] = {
      {"leading sequence kept, later ones not", "\x1b[1mhello world\x1b[0m", 5,
       "\x1b[1mhell\x1b[0m…"},
      {"fits exactly", "\x1b[1mhello\x1b[0m", 5, "\x1b[1mhello\x1b[0m"},
      {"zero", "hello", 0, ""},
      {"negative", "hello", -2, ""},
      {"one", "hello", 1, "\x1b[0m…"},
      {"wide that does not fit becomes a space", "a中文", 3, "a \x1b[0m…"},
      {"wide that fits", "中文字", 5, "中文\x1b[0m…"},
      {"combining stays with its letter",
       "abe\xcc\x81"
       "cd",
       4, "abe\xcc\x81\x1b[0m…"},
      {"osc before the cut kept whole",
       "\x1b]0;t\x07"
       "abcdef",
       3,
       "\x1b]0;t\x07"
       "ab\x1b[0m…"},
      {"multi-byte kept whole", "ääääää", 4, "äää\x1b[0m…"},
  };
  for (const Case& c : cases) EXPECT_EQ(truncateVisible(c.text, c.n), c.out) << c.name;
}

TEST(TruncateTest, CutsColumns) {
  struct Case {
    const char* name;
    std::string_view text;
    int n;
    std::string_view out;
  };
  // Above three columns the dots take three of them; at three or less the text is cut bare.
  // "日本語テキスト" at 10 leaves 7: three characters make 6, a space fills the seventh.
  const Case cases[] = {
      {"ten columns to five", "abcdefghij", 5, "ab..."},
      {"ten columns to three", "abcdefghij", 3, "abc"},
      {"short unchanged", "abc", 3, "abc"},
      {"exactly as wide", "abcdefghij", 10, "abcdefghij"},
      {"one too wide", "abcdefghijk", 10, "abcdefg..."},
      {"zero", "abc", 0, ""},
      {"negative", "abc", -1, ""},
      {"empty", "", 4, ""},
      {"a character counts one column, not its bytes", "aäb", 2, "aä"},
      {"multi-byte characters before the dots", "abäcdef", 6, "abä..."},
      {"an escape takes no room", "ab\x1b[31mcdefgh", 8, "ab\x1b[31mcdefgh"},
      {"escape kept before the cut", "ab\x1b[31mcdefgh", 6, "ab\x1b[31mc..."},
      {"ten columns of CJK fit 14", "漢字ノード", 14, "漢字ノード"},
      {"exactly ten columns of CJK", "日本語テキ", 10, "日本語テキ"},
      {"a wide character that does not fit is a space", "日本語テキスト", 10, "日本語 ..."},
      {"wide at three or less", "日本語", 3, "日 "},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(truncate(c.text, c.n), c.out) << c.name;
    // A negative n yields empty text of width 0, so the bound is raised to 0.
    EXPECT_LE(visibleLen(truncate(c.text, c.n)), std::max(c.n, 0)) << c.name;
  }
}

TEST(TruncateMultilineTest, EveryLineOnItsOwn) {
  EXPECT_EQ(truncateMultiline("abcdefghij\nxy", 5), "ab...\nxy");
  EXPECT_EQ(truncateMultiline("abcdefghij\n", 3), "abc\n");
  EXPECT_EQ(truncateMultiline("abcdefghij", 0), "");
}

TEST(AppendCutTest, ColumnsAppended) {
  std::string out;
  EXPECT_EQ(appendCut(out, "\x1b[1mab中\x1b[0m", 3), 3);
  EXPECT_EQ(out, "\x1b[1mab ");
  out.clear();
  // The result is the columns really appended, 2 here, not the 5 asked for: short text is not
  // padded.
  EXPECT_EQ(appendCut(out, "ab", 5), 2);
  EXPECT_EQ(out, "ab");
}

TEST(BlockTest, WidthAndHeight) {
  EXPECT_EQ(blockWidth("ab\n\x1b[1mabcd\x1b[0m\nc"), 4);
  EXPECT_EQ(blockHeight("ab\n\nc"), 3);
  EXPECT_EQ(blockHeight(""), 1);
}

}  // namespace
}  // namespace tarvik::tui
