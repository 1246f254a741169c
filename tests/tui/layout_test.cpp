/*
 * Checks the text layout functions by the exact lines they draw. Most results pass through
 * plain(), which drops the colour sequences so that text and columns can be compared.
 * expectExactBlock() checks that a block has the given number of lines and that each is equally
 * wide on screen, which joining panels side by side relies on. Sizes are counted in terminal
 * columns, not bytes, except where a test says otherwise.
 */
#include "tui/layout.h"

#include <gtest/gtest.h>

#include "tui/escapes.h"
#include "tui/package_styles.h"

namespace tarvik::tui {
namespace {

std::string plain(std::string_view styled) { return csiPattern.removeAll(styled); }

std::string numbered(int n) {
  std::string body;
  for (int i = 1; i <= n; ++i) body += (i > 1 ? "\n" : "") + std::to_string(i);
  return body;
}

// `text` must not be wider than `width`: a negative difference would turn into a huge count in the
// cast.
std::string padded(std::string_view text, int width) {
  return std::string(text) + std::string(static_cast<std::size_t>(width - visibleLen(text)), ' ');
}

void expectExactBlock(std::string_view block, int width, int height) {
  std::vector<std::string_view> lines = splitLines(block);
  // A failed ASSERT leaves just this helper; the calling test goes on.
  ASSERT_EQ(static_cast<int>(lines.size()), height) << block;
  for (std::string_view l : lines) EXPECT_EQ(visibleLen(l), width) << l;
}

TEST(BarAsciiTest, Table) {
  struct Case {
    int width;
    double percent;
    std::string_view out;
  };
  // Percentages are held to 0..100, so 150 fills the bar and -10 leaves it empty, and a width of 2
  // is raised to 4. At 12.5 percent of 4 cells the exact fill is 0.5, which rounds up to one.
  const Case cases[] = {
      {18, 50, "[=========---------]"}, {2, 150, "[====]"}, {4, -10, "[----]"}, {4, 12.5, "[=---]"},
      {10, 100, "[==========]"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(barASCII(c.width, c.percent), c.out) << c.width << " " << c.percent;
}

TEST(ClipBodyToHeightTest, WindowAndMarkers) {
  const std::string body = numbered(10);
  EXPECT_EQ(plain(clipBodyToHeight(body, 4, 99)), "↑ 6 more (alt+↑/↓ to scroll)\n8\n9\n10");
  EXPECT_EQ(plain(clipBodyToHeight(body, 4, -3)), "1\n2\n3\n↓ 6 more (alt+↑/↓ to scroll)");
  EXPECT_EQ(plain(clipBodyToHeight(body, 4, 2)),
            "↑ 2 more (alt+↑/↓ to scroll)\n4\n5\n↓ 4 more (alt+↑/↓ to scroll)");
  // With one row for two markers, the lower one wins.
  EXPECT_EQ(plain(clipBodyToHeight(body, 1, 3)), "↓ 6 more (alt+↑/↓ to scroll)");
  // A body that fits ignores the offset and is filled with blank lines up to the height.
  EXPECT_EQ(clipBodyToHeight("a\nb", 4, 7), "a\nb\n\n");
  EXPECT_EQ(clipBodyToHeight(body, 0, 0), "");
  // The markers are drawn muted.
  EXPECT_EQ(clipBodyToHeight(body, 2, 0),
            "1\n" + packageStyles().muted.render("↓ 8 more (alt+↑/↓ to scroll)"));
}

TEST(RenderPanelGridTest, ExactSizeWithTopAndLeftBorderOnly) {
  const std::string panel =
      renderPanelGrid("Title", "body line\nsecond", 30, 6, packageStyles().panel);
  expectExactBlock(panel, 30, 6);
  std::vector<std::string_view> lines = splitLines(panel);
  std::string top;
  // The corner takes one of the 30 columns, leaving 29. In the rows below, the border and a blank
  // take two, leaving 28.
  for (int i = 0; i < 29; ++i) top += "─";
  EXPECT_EQ(plain(lines[0]), "╭" + top);
  EXPECT_EQ(plain(lines[1]), "│ " + padded("Title", 28));
  EXPECT_EQ(plain(lines[2]), "│ " + padded("body line", 28));
  EXPECT_EQ(plain(lines[5]), "│ " + padded("", 28));
}

TEST(RenderPanelGridTest, LongContentIsCutAndWideTextFits) {
  // A width of 10 is raised to 24, but the height of 3 is kept; renderFixedPanel below raises its
  // height to 5 too.
  expectExactBlock(renderPanelGrid("T", numbered(40), 10, 3, packageStyles().panel), 24, 3);
  // 25 columns less 2 leave 23, which two-column characters cannot fill evenly, so each full line
  // needs one blank.
  expectExactBlock(renderPanelGrid("中文标题", "中文中文中文中文中文中文中文中文中文中文中文中文",
                                   25, 8, packageStyles().accent_panel),
                   25, 8);
}

TEST(RenderFixedPanelTest, MinimumSizesAndScrolledBody) {
  // The count of 8 comes from clipping ten lines to two, "1" and the marker. Border, title and
  // these two fill four of the five rows, so one is left for the wrapped end.
  const std::string small = renderFixedPanel("T", numbered(10), 10, 3, 0, packageStyles().panel);
  expectExactBlock(small, 24, 5);
  std::vector<std::string_view> lines = splitLines(small);
  EXPECT_EQ(plain(lines[1]), "│ " + padded("T", 22));
  EXPECT_EQ(plain(lines[2]), "│ " + padded("1", 22));
  // The marker is wider than the panel's text area, so it wraps and its end
  // takes the last line.
  EXPECT_EQ(plain(lines[3]), "│ " + padded("↓ 8 more (alt+↑/↓ to", 22));
  EXPECT_EQ(plain(lines[4]), "│ " + padded("scroll)", 22));
}

// The kept panel is drawn again exactly when what it shows changes.
TEST(KeptPanelTest, DrawsAgainOnlyWhenAnArgumentChanges) {
  KeptPanel kept;
  const Style& panel = packageStyles().panel;
  const std::string* first = &kept.render("T", "a\nb", 30, 6, 0, panel);
  EXPECT_EQ(*first, renderFixedPanel("T", "a\nb", 30, 6, 0, panel));
  // render() returns a reference, so the text is copied before the next call can change what it
  // refers to.
  const std::string before = *first;
  EXPECT_EQ(kept.render("T", "a\nb", 30, 6, 0, panel), before);
  // Each row differs from the first drawing in one argument, except the fifth: its offset needs a
  // body longer than the panel to have an effect, so the body changes too. A panel left over from
  // the previous row would fail the comparison.
  const struct {
    std::string_view title, body;
    int width, height, offset;
    const Style* style;
  } changes[] = {{"U", "a\nb", 30, 6, 0, &panel},
                 {"T", "a\nc", 30, 6, 0, &panel},
                 {"T", "a\nb", 31, 6, 0, &panel},
                 {"T", "a\nb", 30, 7, 0, &panel},
                 {"T", "1\n2\n3\n4\n5", 30, 6, 1, &panel},
                 {"T", "a\nb", 30, 6, 0, &packageStyles().accent_panel}};
  for (const auto& c : changes) {
    EXPECT_EQ(kept.render(c.title, c.body, c.width, c.height, c.offset, *c.style),
              renderFixedPanel(c.title, c.body, c.width, c.height, c.offset, *c.style))
        << c.title << " " << c.body << " " << c.width;
  }
}

TEST(RenderPanelStyledTest, FullBox) {
  const std::string box = renderPanelStyled("T", "x", 10, packageStyles().panel);
  // The least text width of 22 plus a border and a blank on both sides makes 26.
  expectExactBlock(box, 26, 4);
  std::vector<std::string_view> lines = splitLines(box);
  EXPECT_EQ(plain(lines[1]), "│ " + padded("T", 22) + " │");
  EXPECT_TRUE(plain(lines[3]).starts_with("╰")) << lines[3];
  EXPECT_TRUE(plain(lines[3]).ends_with("╯")) << lines[3];
}

TEST(RenderSectionsBodyTest, SeparatorsAndBlankBodies) {
  // The width of 10 gives 18 columns, as 26 does below. Bodies are trimmed first, so " \n " counts
  // as blank and shows n/a.
  const std::string out = renderSectionsBody(10, {{"One", "  a\n"}, {"Two", " \n "}});
  std::string sep;
  for (int i = 0; i < 18; ++i) sep += "─";
  const std::string pad(15, ' ');
  EXPECT_EQ(plain(out), "One" + pad + "\na" + std::string(17, ' ') + "\n" + sep + "\nTwo" + pad +
                            "\nn/a" + pad);
  // Bodies are cut to the width in bytes.
  EXPECT_EQ(plain(renderSectionsBody(26, {{"S", std::string(30, 'x')}})),
            "S" + std::string(17, ' ') + "\n" + std::string(15, 'x') + "...");
}

TEST(GradientTextTest, EachCharacterColoured) {
  EXPECT_EQ(gradientText("", 3), "");
  // At i = 0 and phase 0, t = 1: the light end of the wave.
  EXPECT_EQ(gradientText("a", 0), "\x1b[1;38;2;255;220;150ma\x1b[0m");
  // ä is two bytes but one column; a colour sequence between its bytes would break the character,
  // and plain() would not give the text back.
  const std::string two = gradientText("äb", 0);
  EXPECT_EQ(plain(two), "äb");
  EXPECT_EQ(visibleLen(two), 2);
}

TEST(ThinkingSpinnerTest, FramesWordsAndWidth) {
  // Seconds are padded to two places, so the text does not shift between 9 and 10. A width of 0
  // neither pads nor cuts.
  EXPECT_EQ(plain(renderThinkingSpinner(0, 0, 7)), "✻  Thinking  ( 7s · esc to interrupt)");
  EXPECT_EQ(plain(renderThinkingSpinner(30, 0, 12)), "✦  Cogitating..  (12s · esc to interrupt)");
  // substr counts bytes: ✦ has three, so 17 bytes reach exactly to the bracket.
  EXPECT_EQ(plain(renderThinkingSpinner(135, 0, 0)).substr(0, 17), "✦  Thinking.  (");
  EXPECT_EQ(plain(renderThinkingSpinner(10, 0, 0)), "✦  Thinking...  ( 0s · esc to interrupt)");
  EXPECT_EQ(visibleLen(renderThinkingSpinner(0, 60, 7)), 60);
  const std::string cut = renderThinkingSpinner(0, 12, 7);
  EXPECT_EQ(visibleLen(cut), 12);
  EXPECT_TRUE(plain(cut).ends_with("…"));
}

}  // namespace
}  // namespace tarvik::tui
