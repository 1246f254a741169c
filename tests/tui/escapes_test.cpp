/*
 * Pins what the two escape patterns accept, alone and inside mixed text. CSI sequences (ESC [) and
 * OSC strings (ESC ]) must not match each other, and unfinished ones must not match at all.
 */
#include "tui/escapes.h"

#include <gtest/gtest.h>

namespace tarvik::tui {
namespace {

TEST(EscapePatternTest, CsiMatchesWholeSequencesOnly) {
  struct Case {
    std::string_view text;
    bool whole;
  };
  const Case cases[] = {
      {"\x1b[1;93m", true},   {"\x1b[0m", true},      {"\x1b[?25l", true},
      {"\x1b[2J", true},      {"\x1b[>4;2m", true},   {"\x1b[38:5:1m", true},
      {"\x1b[<0;1;2M", true}, {"\x1b[ q", true},      {"\x1b]0;title\x07", false},
      {"\x1b[12", false},     {"\x1b[1\x01m", false}, {"[1m", false},
  };
  // The message leaves out the first byte, so a failure does not send a live escape to the
  // terminal.
  for (const Case& c : cases)
    EXPECT_EQ(csiPattern.matchesWhole(c.text), c.whole) << c.text.substr(1);
}

TEST(EscapePatternTest, OscNeedsATerminatorAndEndsAtTheFirst) {
  EXPECT_TRUE(oscPattern.matchesWhole("\x1b]0;window title\x07"));
  EXPECT_TRUE(oscPattern.matchesWhole("\x1b]0;window title\x1b\\"));
  EXPECT_FALSE(oscPattern.matchesWhole("\x1b]0;window title"));
  EXPECT_FALSE(oscPattern.matchesWhole("\x1b[0m"));
  EXPECT_EQ(oscPattern.matchAt("\x1b]8;;a\x1b\\link\x1b]8;;\x1b\\", 0), 8u);
}

TEST(EscapePatternTest, FindAndRemoveAll) {
  // The literal is split after \x07 because a following c would be read as another hex digit.
  const std::string_view text =
      "a\x1b[31mb\x1b]2;t\x07"
      "c\x1b[0m\x1b";
  EXPECT_EQ(csiPattern.removeAll(text),
            "ab\x1b]2;t\x07"
            "c\x1b");
  EXPECT_EQ(oscPattern.removeAll(text), "a\x1b[31mbc\x1b[0m\x1b");
  // The first CSI starts at 1, so a search from 2 finds the one at 14.
  EscapeMatch m = csiPattern.find(text, 2);
  ASSERT_TRUE(m);
  EXPECT_EQ(m.pos, 14u);
  EXPECT_EQ(m.len, 4u);
  EXPECT_FALSE(csiPattern.find("plain"));
  EXPECT_EQ(csiPattern.removeAll(""), "");
}

}  // namespace
}  // namespace tarvik::tui
