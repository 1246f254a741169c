/*
 * Checks how styles turn text into blocks of equal-width lines, and how such blocks are joined
 * side by side or stacked. Expected strings are exact, so padding, resets and reopened attributes
 * all count. Measurements are in display columns, so escapes take no room and a wide character
 * takes two.
 */
#include "tui/style.h"

#include <gtest/gtest.h>

#include "tui/escapes.h"
#include "tui/measure.h"

namespace tarvik::tui {
namespace {

TEST(ColorTest, ParsesHex) {
  EXPECT_EQ(parseColor("#D97757"), rgb(0xD97757));
  EXPECT_EQ(parseColor("ffdc96"), rgb(0xFFDC96));
  // The "#" may be left out, but five digits or a letter beyond F give no colour.
  EXPECT_FALSE(parseColor("#D9775"));
  EXPECT_FALSE(parseColor("#GG7757"));
}

TEST(StyleTest, AttributesOpenEveryLineAndReopenAfterResets) {
  const Style s = Style().bold().foreground(rgb(0x102030)).background(rgb(0x0A0B0C)).reverse();
  // The order is fixed, whatever the order of the setters: attributes, foreground, then
  // background. 0x102030 becomes 16;32;48.
  EXPECT_EQ(s.opening(), "\x1b[1;7;38;2;16;32;48;48;2;10;11;12m");
  const Style red = Style().foreground(rgb(0xFF0000));
  // The shorter line is padded inside the colour, so a background would fill the block. A reset
  // within the text would end the style, so the style is opened again after it.
  EXPECT_EQ(red.render("a\nbc"), "\x1b[38;2;255;0;0ma \x1b[0m\n\x1b[38;2;255;0;0mbc\x1b[0m");
  EXPECT_EQ(red.render("x\x1b[0my"), "\x1b[38;2;255;0;0mx\x1b[0m\x1b[38;2;255;0;0my\x1b[0m");
  // The tab becomes four spaces and the carriage return goes. The empty last line is padded to the
  // same 6 columns.
  EXPECT_EQ(Style().render("a\tb\r\n"), "a    b\n      ");
}

TEST(StyleTest, PaddingBorderAndSizes) {
  const Style box = Style().border(kRoundedBorder).padding(0, 1);
  EXPECT_EQ(box.render("ab\nc"),
            "╭────╮\n"
            "│ ab │\n"
            "│ c  │\n"
            "╰────╯");
  // Width and height include the padding but not the border: 6 by 3 gives lines of 8 columns and 5
  // rows.
  EXPECT_EQ(box.width(6).height(3).render("ab"),
            "╭──────╮\n"
            "│ ab   │\n"
            "│      │\n"
            "│      │\n"
            "╰──────╯");
  EXPECT_EQ(Style().padding(Padding{1, 0, 0, 2}).render("x"), "   \n  x");
}

TEST(StyleTest, WrapsAtTheInnerWidth) {
  struct Case {
    const char* name;
    std::string_view text;
    int width;
    std::string_view out;
  };
  // "  cd ef" is 7 columns, so at 6 "ef" moves down. At 5, two wide characters fill 4 columns and
  // a space the fifth. Bold is closed before a break and opened again after it.
  const Case cases[] = {
      {"words", "the quick brown fox", 10, "the quick \nbrown fox "},
      {"long word broken", "abcdefghijkl", 5, "abcde\nfghij\nkl   "},
      {"spaces dropped at the break", "ab   cd", 4, "ab  \ncd  "},
      {"leading spaces kept", "   ab\n  cd ef", 6, "   ab \n  cd  \nef    "},
      {"wide characters", "中文中文", 5, "中文 \n中文 "},
      {"attributes carried over", "\x1b[1mab cd\x1b[0m", 3, "\x1b[1mab\x1b[0m \n\x1b[1mcd\x1b[0m "},
  };
  for (const Case& c : cases) EXPECT_EQ(Style().width(c.width).render(c.text), c.out) << c.name;
}

// Escape sequences take no column: styled text wraps to the same visible
// lines as the text without them, the blanks around a lone reset included.
TEST(StyleTest, StyledTextWrapsAsItsUnstyledText) {
  struct Case {
    const char* name;
    std::string_view text;
    int width;
  };
  const Case cases[] = {
      {"reset between padding blanks", "\x1b[1mAB   \x1b[0m  CD|", 20},
      {"reset between blanks at the wrap", "\x1b[1mAB   \x1b[0m  CD|", 6},
      {"reset after a word at the wrap", "AB\x1b[0m   CD", 4},
      {"colour opened between blanks", "AB  \x1b[31m  CD\x1b[0m  EF", 20},
      {"colour opened between blanks at the wrap", "AB  \x1b[31m  CD\x1b[0m  EF", 7},
      {"two escapes between blanks", "A \x1b[1m \x1b[0m B", 10},
      {"escape among leading blanks", "  \x1b[1m  AB\x1b[0m", 8},
      {"escape among trailing blanks", "AB  \x1b[0m  ", 8},
      {"trailing blanks past the width", "ABCD  \x1b[0m  ", 5},
      {"colour-padded columns",
       "\x1b[1mNAME  \x1b[0m  \x1b[1mTARGET\x1b[0m\n\x1b[94mweb   \x1b[0m  \x1b[94mops@h\x1b[0m",
       30},
  };
  for (const Case& c : cases) {
    const std::string styled = Style().width(c.width).render(c.text);
    // One side wraps and then strips the escapes, the other strips first. "AB\x1b[0m   CD" at 4
    // must give "AB  " and "CD  " both ways. This compares render with itself; the table of the
    // test above pins the actual breaks.
    EXPECT_EQ(csiPattern.removeAll(styled),
              Style().width(c.width).render(csiPattern.removeAll(c.text)))
        << c.name;
  }
}

TEST(JoinTest, HorizontalPadsBlocksAndAligns) {
  EXPECT_EQ(joinHorizontal(Align::Top, {"a\nbb", "x"}), "a x\nbb ");
  EXPECT_EQ(joinHorizontal(Align::Bottom, {"a\nbb", "x"}), "a  \nbbx");
  // The spare rows are split around the shorter block: (3 - 1) / 2 = 1 row above "x". Rows without
  // text are filled to that block's width.
  EXPECT_EQ(joinHorizontal(Align::Center, {"a\nb\nc", "x"}), "a \nbx\nc ");
  EXPECT_EQ(joinHorizontal(Align::Top, {"\x1b[1m中\x1b[0m", "y"}), "\x1b[1m中\x1b[0my");
  EXPECT_EQ(joinHorizontal(Align::Top, {}), "");
}

TEST(JoinTest, VerticalPadsLines) {
  EXPECT_EQ(joinVertical(Align::Left, {"abc", "d"}), "abc\nd  ");
  EXPECT_EQ(joinVertical(Align::Right, {"abc", "d"}), "abc\n  d");
  // Three columns are spare; the left gets the smaller half, 1, and the right 2.
  EXPECT_EQ(joinVertical(Align::Center, {"abcd", "d"}), "abcd\n d  ");
}

}  // namespace
}  // namespace tarvik::tui
