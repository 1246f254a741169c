/*
 * Checks the monitor's drawn screen as text: the tests set size, view or lock fields on a model,
 * then draw the whole frame or call one layout helper. Frames are split into lines so that widths
 * are measured in visible columns, not bytes. The width warning is compared word by word, since
 * wrapping may break it between words. Exact strings fix how lines are padded, cut and dropped.
 */
#include "monitor/frame.h"

#include <gtest/gtest.h>

#include <sstream>

#include "monitor/monitor_fixture.h"
#include "monitor/plain_text.h"
#include "tui/measure.h"

namespace tarvik::monitor {
namespace {

// Keeps empty pieces, so "a\n" gives two lines and an empty text gives one. The frame height is
// checked by this count, so a newline after the last row would fail it.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::string_view rest = text;
  while (true) {
    auto nl = rest.find('\n');
    out.emplace_back(rest.substr(0, nl));
    if (nl == std::string_view::npos) return out;
    rest.remove_prefix(nl + 1);
  }
}

bool contains(const std::string& text, std::string_view what) {
  return text.find(what) != std::string::npos;
}

class FrameTest : public MonitorTest {};

TEST_F(FrameTest, EveryLineIsTheTerminalWidth) {
  for (auto [w, h] : {std::pair{120, 40}, {70, 20}, {200, 60}, {112, 30}}) {
    auto m = model();
    m.width = w;
    m.height = h;
    auto frame = lines(view(m));
    ASSERT_EQ(frame.size(), static_cast<std::size_t>(h));
    for (const auto& line : frame)
      EXPECT_EQ(tui::visibleLen(line), w) << w << "x" << h << ": " << line;
  }
}

// The words of a frame's lines, joined by single spaces.
std::string words(const std::string& frame) {
  std::string out;
  for (const auto& line : lines(frame)) {
    std::istringstream in(plain(line));
    for (std::string w; in >> w;) out += (out.empty() ? "" : " ") + w;
  }
  return out;
}

TEST_F(FrameTest, WidthWarningBelowSeventyColumns) {
  auto m = model();
  m.width = 69;
  auto narrow = view(m);
  EXPECT_TRUE(contains(words(narrow), kWidthWarning)) << narrow;
  EXPECT_FALSE(contains(narrow, "Session Header"));
  m.width = 70;
  EXPECT_TRUE(contains(view(m), "Session Header"));
}

// However narrow, the warning is wrapped, never cut: the width it asks
// for is at its end.
TEST_F(FrameTest, WidthWarningIsWrappedWhole) {
  auto m = model();
  for (int width : {45, 20}) {
    m.width = width;
    const std::string frame = view(m);
    EXPECT_EQ(words(frame), kWidthWarning) << width;
    for (const auto& line : lines(frame)) EXPECT_LE(tui::visibleLen(line), width) << line;
  }
}

TEST_F(FrameTest, LockScreenHidesEverything) {
  auto m = model();
  m.locked = true;
  m.term_mode = m.term_full = true;
  // The password has eight characters but nine bytes in UTF-8, and the prompt is searched for
  // eight stars.
  m.lock_input = "pässword";
  m.lock_err = "invalid password";
  auto frame = view(m);
  EXPECT_TRUE(contains(frame, "Session locked."));
  EXPECT_TRUE(contains(frame, "Password: ********"));
  EXPECT_TRUE(contains(frame, "Error: invalid password"));
  EXPECT_FALSE(contains(frame, "Session Header"));
}

TEST_F(FrameTest, WorkspaceNoticeWithoutANode) {
  const std::pair<View, bool> cases[] = {
      {View::overview, true},  {View::network, true},   {View::usage, true}, {View::live, true},
      {View::clusters, false}, {View::settings, false}, {View::docs, false},
  };
  for (const auto& [v, notice] : cases) {
    auto m = model(false);
    m.view = v;
    EXPECT_EQ(contains(view(m), "No active cluster."), notice) << static_cast<int>(v);
  }
}

TEST_F(FrameTest, UnknownHeightLeavesTheFrameUnclipped) {
  auto m = model();
  m.height = 0;
  // With height 0 the budget is 0, the viewport falls back to 18 rows, and the clamp returns its
  // text without even padding it to the width.
  EXPECT_EQ(contentBudget(m, "a\nb", "c"), 0);
  EXPECT_EQ(mainViewportHeight(m, 118), 18);
  EXPECT_EQ(clampToTerminalHeight(m, "short"), "short");
}

TEST_F(FrameTest, BudgetAndClamp) {
  auto m = model();
  m.height = 40;
  // Seven newlines make 8 header lines, the dock has 3, and 2 more are held back, which leaves 27.
  // At height 10 the same sum is -3, so the floor of 3 applies.
  EXPECT_EQ(contentBudget(m, std::string(7, '\n'), "d\nd\nd"), 40 - 8 - 3 - 2);
  m.height = 10;
  EXPECT_EQ(contentBudget(m, std::string(7, '\n'), "d\nd\nd"), 3);
  EXPECT_EQ(mainViewportHeight(m, 118), 8);
  m.width = 5;
  m.height = 3;
  // The long line keeps four columns, a style reset and the ellipsis; short lines are padded to
  // five, and the fourth line is dropped.
  EXPECT_EQ(clampToTerminalHeight(m, "abcdefgh\nxy\n1\n2"), "abcd\x1b[0m…\nxy   \n1    ");
  EXPECT_EQ(clampToTerminalHeight(m, ""), "     \n     \n     ");
  EXPECT_EQ(visibleHeight(""), 0);
  EXPECT_EQ(visibleHeight("a"), 1);
  EXPECT_EQ(visibleHeight("a\n"), 2);
}

TEST_F(FrameTest, ComposeWithSidebar) {
  // The taller side sets the height, so the third row has blanks on the left.
  EXPECT_EQ(composeWithSidebar("ab\nc", "x\ny\nz", 10, 2, 1), "ab x\nc  y\n   z");
  EXPECT_EQ(composeWithSidebar("ab", "x", 10, 2, 0), "ab");
  EXPECT_EQ(composeWithSidebar("ab", "  \n ", 10, 2, 3), "ab");
}

// Header and dock stay on screen however long the body.
TEST_F(FrameTest, TallBodyIsClipped) {
  auto m = model();
  m.width = 120;
  m.height = 24;
  m.content_scroll = 2;
  auto frame = lines(view(m));
  ASSERT_EQ(frame.size(), 24u);
  EXPECT_TRUE(contains(frame[1], "Session Header"));
  EXPECT_TRUE(contains(frame[19], "Command Console"));
  EXPECT_TRUE(contains(frame[23], "╰"));
}

}  // namespace
}  // namespace tarvik::monitor
