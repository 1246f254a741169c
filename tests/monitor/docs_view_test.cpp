/*
 * Checks the docs view in three layers: the raw page text, the styling of one line, and the
 * scrolling panel inside a full frame. The raw page is pinned first by its line count and kinds,
 * and the later tests build on that by writing 190 as a literal, so adding or removing a page line
 * means changing the numbers in several tests. The scrolling tests send named keys through the
 * normal key handler, then read both the stored offset and the text drawn. That offset counts from
 * zero, while the drawn range counts from one.
 */
#include "monitor/docs_view.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>

#include "base/text.h"
#include "monitor/docs_page.h"
#include "monitor/frame.h"
#include "monitor/monitor_fixture.h"
#include "monitor/update.h"
#include "tui/measure.h"
#include "tui/package_styles.h"
#include "tui/style.h"

namespace tarvik::monitor {
namespace {

// Headings count only at the very start of the raw line, while code, bullets and blank lines are
// judged after trimming, so an indented "# x" is plain but an indented "- x" is a bullet. The size
// test keeps a lone backtick, which is both first and last character, from counting as code.
std::string kindOf(std::string_view line) {
  const auto t = base::trimSpace(line);
  if (line.starts_with("### ")) return "sub-heading";
  if (line.starts_with("## ")) return "section";
  if (line.starts_with("# ")) return "title";
  if (t.size() >= 2 && t.front() == '`' && t.back() == '`') return "code";
  if (t.starts_with("- ")) return "bullet";
  if (t.empty()) return "empty";
  return "plain";
}

// Pins the page's shape. The kinds add up to the whole page: 1 + 23 + 21 + 113 + 6 + 3 + 23 = 190.
TEST(DocsPageTest, LineKindsCountsAndSections) {
  const auto page = docsRawLines();
  ASSERT_EQ(page.size(), 190u);
  std::map<std::string, int> kinds;
  std::size_t longest = 0;
  std::vector<std::string_view> sections;
  for (auto line : page) {
    ++kinds[kindOf(line)];
    // This length is in bytes, not columns, so an emoji or accent counts for several.
    longest = std::max(longest, line.size());
    if (kindOf(line) == "section") sections.push_back(line.substr(3));
  }
  EXPECT_EQ(kinds, (std::map<std::string, int>{{"title", 1},
                                               {"section", 23},
                                               {"sub-heading", 21},
                                               {"code", 113},
                                               {"bullet", 6},
                                               {"plain", 3},
                                               {"empty", 23}}));
  EXPECT_EQ(longest, 226u);
  EXPECT_EQ(page[0], "# Tarvik (Vendrel Monitor) Docs");
  EXPECT_EQ(page[1], "Fullscreen command reference with command variants and examples.");
  EXPECT_EQ(page[2], "");
  const std::vector<std::string_view> want = {"Navigation",
                                              "Root Commands",
                                              "🧭 Cluster Command Map",
                                              "🔐 Connect Cluster Variants",
                                              "Auth Update Variants",
                                              "Agent Operations",
                                              "🧩 Software Detection",
                                              "📈 Metrics and Network",
                                              "🚨 Alert Rules",
                                              "Alert Routing",
                                              "VM Alerts",
                                              "🏷️ Tags",
                                              "💾 Backups",
                                              "Drift and Baseline",
                                              "📚 Runbooks",
                                              "Runbook Triggers",
                                              "⏱️ Scheduler",
                                              "📦 Reports, SLO, Capacity, Changes",
                                              "Telegram Bot",
                                              "Config Export and Import",
                                              "TUI Console Built-ins",
                                              "Backup Connection Model",
                                              "Note"};
  EXPECT_EQ(sections, want);
  // One empty line before every section but the first, none at the end.
  for (std::size_t i = 3; i < page.size(); ++i) {
    // The empty line at index 2 was checked above, which is why the loop starts at 3. The 23 empty
    // lines are that one plus one before each of the 22 later sections, which puts the first
    // section at index 3. The bound on i + 1 makes the last line count as not before a section, so
    // it must hold text.
    const bool before_section = i + 1 < page.size() && kindOf(page[i + 1]) == "section";
    EXPECT_EQ(page[i].empty(), before_section) << i << ": " << page[i];
  }
  for (auto line : page) {
    if (kindOf(line) == "code") {
      // kindOf trims before it decides, so this also requires that a command line has no indent.
      EXPECT_TRUE(line.starts_with("`tarvik ")) << line;
    }
  }
}

// Each case gives a raw line, a width and the exact bytes wanted, escapes included. Indented and
// plain text is cut to the width with three dots counted in it: four spaces, "ind" and "..." make
// 10. At width 3 the indented line is cut to three spaces with no dots. Headings, code and bullets
// ignore the width, so the 40-column command stays whole at width 10. Code loses only its outer
// backticks, and a bullet indented by two spaces is still a bullet, not dimmed text.
TEST(DocsPageTest, StyleRules) {
  const auto& st = tui::packageStyles();
  const auto accent = tui::Style{}.bold().foreground(tui::kAccentColor);
  const auto white = tui::Style{}.foreground(tui::rgb(0xFFFFFF));
  const auto bold_white = white.bold();
  struct Case {
    std::string line;
    int width;
    std::string want;
  };
  const Case cases[] = {
      {"### Sub heading", 26, accent.render("Sub heading")},
      {"## Section", 26, bold_white.render("Section")},
      {"# Title", 26, accent.render("Title")},
      {"    indented text that is long", 10, st.dim.render("    ind...")},
      {"    x", 3, st.dim.render("   ")},
      {"  `tarvik a `b` c`  ", 5, white.render("tarvik a `b` c")},
      {"`" + std::string(40, 'x') + "`", 10, white.render(std::string(40, 'x'))},
      {"  - a bullet that is long  ", 5, "• a bullet that is long"},
      {"a plain line of some length", 10, "a plain..."},
      {"short", 10, "short"},
      {"   ", 10, ""},
      {"", 10, ""},
      {"`", 10, "`"},
  };
  for (const auto& c : cases) EXPECT_EQ(styleDocsLine(c.line, c.width), c.want) << c.line;

  const auto styled = docsStyledLines(26);
  // Styling keeps one output line for each raw line, so an index into the raw page is also an
  // index into the styled one.
  ASSERT_EQ(styled.size(), 190u);
  const auto page = docsRawLines();
  for (std::size_t i = 0; i < page.size(); ++i) EXPECT_EQ(styled[i], styleDocsLine(page[i], 26));
}

class DocsViewTest : public MonitorTest {
 protected:
  MonitorModel sized(int w, int h) {
    auto m = model();
    m.view = View::docs;
    m.width = w;
    m.height = h;
    return m;
  }
  static bool shows(const std::string& frame, std::string_view text) {
    return frame.find(text) != std::string::npos;
  }
  // The handler's return value is dropped, so the tests see only what the key changed in the model
  // itself.
  void press(MonitorModel& m, std::string_view k) { (void)handleKey(m, keyNamed(k)); }
};

// With n visible lines the last valid offset is 190 - n, and the first line shown is one more than
// that. For n = 20, "end" gives offset 170 and the label reads 171-190.
TEST_F(DocsViewTest, ViewportAndEndAtEveryHeight) {
  // The terminal height less 20, at least 10; below 40 rows the panel's
  // body room (its height less 5) bounds it, so "end" always shows the
  // page's last line.
  for (int height : {25, 30, 40, 60}) {
    auto m = sized(160, height);
    // The panel is two columns narrower than the terminal, hence 158 for a width of 160.
    const int room = mainViewportHeight(m, 158) - 5;
    const int n = docsViewportHeight(m);
    EXPECT_EQ(n, std::min(std::max(height - 20, 10), room)) << height;
    press(m, "end");
    EXPECT_EQ(m.docs_scroll, 190 - n);
    const std::string frame = view(m);
    EXPECT_TRUE(shows(frame, fmt::format("lines {}-190/190", 191 - n))) << frame;
    EXPECT_TRUE(shows(frame, "Run `tarvik cluster help` for short help.")) << height << "\n"
                                                                           << frame;
    EXPECT_FALSE(shows(frame, "more (alt+")) << frame;
  }
}

// The steps run in order on one model, so each wanted offset depends on the keys before it. A page
// moves by n - 2 lines, which keeps two lines of the old page in sight: with n = 20, "pgdown" goes
// from 2 to 20, the space key to 38, and "pgup" back to 20. Offsets stop at 0 and at the last full
// page, and "x", which is not a scroll key, leaves the offset alone. Inserting a step means
// working out the later ones again.
TEST_F(DocsViewTest, ScrollKeys) {
  auto m = sized(160, 40);
  const int n = docsViewportHeight(m);
  const int last = 190 - n;
  const std::pair<const char*, int> steps[] = {{"up", 0},
                                               {"k", 0},
                                               {"down", 1},
                                               {"j", 2},
                                               {"pgdown", n},
                                               {" ", 2 * n - 2},
                                               {"pgup", n},
                                               {"home", 0},
                                               {"G", last},
                                               {"k", last - 1},
                                               {"down", last},
                                               {"down", last},
                                               {"g", 0},
                                               {"end", last},
                                               {"x", last},
                                               {"pgdown", last},
                                               {"pgup", last - n + 2}};
  for (const auto& [k, want] : steps) {
    press(m, k);
    EXPECT_EQ(m.docs_scroll, want) << k;
  }
  press(m, "G");
  press(m, "k");
  // One line above the end the offset is 189 - n, so the label starts at 190 - n and stops at 189.
  EXPECT_TRUE(shows(view(m), fmt::format("lines {}-189/190", 190 - n)));
}

TEST_F(DocsViewTest, ViewKeysKeepThePosition) {
  const std::pair<const char*, View> keys[] = {
      {"o", View::overview}, {"n", View::network}, {"c", View::clusters}, {"s", View::settings}};
  for (const auto& [k, want] : keys) {
    auto m = sized(160, 40);
    m.docs_scroll = 33;
    press(m, k);
    EXPECT_EQ(m.view, want) << k;
    EXPECT_EQ(m.docs_scroll, 33);
    press(m, "d");
    EXPECT_EQ(m.view, View::docs);
    EXPECT_TRUE(shows(view(m), fmt::format("lines 34-{}/190", 33 + docsViewportHeight(m))));
  }
}

// Whatever the offset, the panel must be a full rectangle, each line padded or cut to the same
// number of columns, measured without escapes.
TEST_F(DocsViewTest, PanelFillsTheBodyAtEveryWidth) {
  for (int w : {70, 100, 160, 240}) {
    auto m = sized(w, 40);
    for (int scroll : {0, 60, 120, 190}) {
      // The offset is set directly, without the key handler's limits, so 190, which lies past the
      // last full page, tests that drawing copes with it too.
      m.docs_scroll = scroll;
      const std::string panel = renderDocsDashboard(m, w - 2);
      const auto lines = tui::splitLines(panel);
      EXPECT_EQ(static_cast<int>(lines.size()), mainViewportHeight(m, w - 2));
      for (auto l : lines) EXPECT_EQ(tui::visibleLen(l), w - 2) << w << " " << scroll;
    }
  }
  // Without an active node the docs work as usual.
  auto m = sized(120, 40);
  m.has_cluster = false;
  EXPECT_TRUE(shows(view(m), fmt::format("lines 1-{}/190", docsViewportHeight(m))));
  EXPECT_TRUE(shows(view(m), "scroll: ↑/↓ or j/k, PgUp/PgDn, Home/End"));
}

}  // namespace
}  // namespace tarvik::monitor
