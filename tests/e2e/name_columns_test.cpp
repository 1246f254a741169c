// Node names of every kind of text in a real terminal (tmux) at 80, 120
// and 160 columns: the node list and the dashboard's node table keep each
// cell in its column, and the dashboard's borders stay where they belong.
#include <sstream>
#include <string>
#include <vector>

#include "dashboard_fixture.h"

namespace tarvik {
namespace {

// The names, each with the columns tmux 3.3a gives it (where its cursor
// stands after the name is written).
struct Name {
  const char* text;
  int columns;
  bool checked = true;
};
const Name kNames[] = {
    {"plain", 5},
    {"\xe6\x97\xa5\xe6\x9c\xac", 4},                                                  // CJK
    {"e\xcc\x81\xcc\x82", 1},                                                         // combining
    {"\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x91\xa7", 2},  // ZWJ family
    {"\xf0\x9f\x87\xa9\xf0\x9f\x87\xaa", 2},                                          // flag
    // tmux 3.3a draws a skin-toned emoji as its two characters, 4 columns,
    // where the width measure and terminals that draw grapheme clusters
    // give it 2: the one name tmux and they disagree on is left unchecked.
    {"\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd", 2, false},
    {"\xf0\x9f\x8f\xb3\xef\xb8\x8f\xe2\x80\x8d\xf0\x9f\x8c\x88", 1},  // rainbow flag
    {"\xd7\xa9\xd7\x9c", 2},                                          // right to left
    {"a\xe2\x80\x8b\x62", 2},                                         // zero-width space
    {"\xe1\x84\x80\xe1\x85\xa1\xe1\x86\xa8", 2},                      // Hangul jamo
    {"\xe2\x9d\xa4\xef\xb8\x8f", 1},                                  // heart
};

std::vector<std::string> linesOf(const std::string& screen) {
  std::vector<std::string> lines;
  std::stringstream ss(screen);
  for (std::string line; std::getline(ss, line);) lines.push_back(line);
  return lines;
}

// The name of kNames a line shows (the longest that matches), or null.
const Name* nameIn(std::string_view line) {
  const Name* found = nullptr;
  for (const Name& n : kNames) {
    if (line.find(n.text) != std::string_view::npos &&
        (found == nullptr || std::string_view(n.text).size() > std::string_view(found->text).size()))
      found = &n;
  }
  return found;
}

// A captured line, one string per column: the name (if any) as its tmux
// columns of '#', every other character (ASCII, box drawing, "…") one.
std::vector<std::string> cellsOf(std::string_view line, const Name* name) {
  std::string text(line);
  if (name != nullptr) {
    const std::string_view n = name->text;
    text.replace(text.find(n), n.size(), std::string(static_cast<std::size_t>(name->columns), '#'));
  }
  std::vector<std::string> cells;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t size = 1;
    while (at + size < text.size() && (static_cast<unsigned char>(text[at + size]) & 0xC0) == 0x80)
      ++size;
    cells.push_back(text.substr(at, size));
    at += size;
  }
  return cells;
}

// The column where `text` starts in a line's cells, -1 when not there.
int columnOf(const std::vector<std::string>& cells, std::string_view text, int from = 0) {
  std::string joined;
  std::vector<int> column_at;  // byte of `joined` -> column
  for (int c = 0; c < static_cast<int>(cells.size()); ++c) {
    for (std::size_t i = 0; i < cells[static_cast<std::size_t>(c)].size(); ++i)
      column_at.push_back(c);
    joined += cells[static_cast<std::size_t>(c)];
  }
  std::size_t start = 0;
  while (start < column_at.size() && column_at[start] < from) ++start;
  const std::size_t at = joined.find(text, start);
  return at == std::string::npos ? -1 : column_at[at];
}

// The columns where a cell of a table line starts: a character after a
// blank (or the line's start).
std::vector<int> cellStarts(const std::vector<std::string>& cells) {
  std::vector<int> starts;
  for (int c = 0; c < static_cast<int>(cells.size()); ++c) {
    if (cells[static_cast<std::size_t>(c)] != " " &&
        (c == 0 || cells[static_cast<std::size_t>(c - 1)] == " "))
      starts.push_back(c);
  }
  return starts;
}

class NameColumnsE2ETest : public DashboardE2ETest {
 protected:
  void SetUp() override {
    DashboardE2ETest::SetUp();
    if (IsSkipped()) return;
    cluster::Registry reg = cluster::newRegistry();
    int i = 0;
    for (const Name& n : kNames)
      reg.clusters.push_back(testing::loopbackNode("clu_" + std::to_string(i++), n.text));
    reg.active_cluster_id = reg.clusters.front().id;
    ASSERT_TRUE(store().Save(reg));
  }
};

constexpr int kWidths[] = {80, 120, 160};

// The node list (`cluster list`, fitted to the pane) and the agents' status
// table (`cluster agent status`, an aligned table) in the pane: every row's
// cells start where the header's do, whatever the name.
TEST_F(NameColumnsE2ETest, TheNodeTablesKeepEveryCellsColumn) {
  const struct {
    std::vector<std::string> args;
    std::string header;  // how the header line starts
  } tables[] = {{{"cluster", "list"}, "STATE "}, {{"cluster", "agent", "status"}, "CLUSTER "}};
  for (const auto& t : tables) {
    for (const int width : kWidths) {
      SCOPED_TRACE(t.header + std::to_string(width));
      auto s = open(width, 40, t.args);
      ASSERT_TRUE(s->started());
      s->waitExit();
      const auto lines = linesOf(s->screen());
      std::vector<int> header;
      int rows = 0;
      for (const auto& line : lines) {
        if (line.starts_with(t.header)) header = cellStarts(cellsOf(line, nullptr));
        const Name* name = nameIn(line);
        if (name == nullptr) continue;
        ++rows;
        if (!name->checked) continue;
        EXPECT_EQ(cellStarts(cellsOf(line, name)), header) << line;
      }
      EXPECT_FALSE(header.empty()) << s->screen();
      EXPECT_EQ(rows, 11) << s->screen();
    }
  }
}

// The dashboard's node list: in every row the target and the agent stand
// under their headings, the panel's left border and the sidebar's border
// (when the terminal is wide enough for a sidebar) in their columns, and
// the line is as wide as the pane. A frame is drawn a line at a time, so
// the screen is awaited until it lines up; one that never does fails.
TEST_F(NameColumnsE2ETest, TheDashboardsNodeTableAndSidebarKeepTheirColumns) {
  for (const int width : kWidths) {
    SCOPED_TRACE(width);
    auto s = open(width, 40, {"clusters"});
    ASSERT_TRUE(s->started());
    std::string why;
    auto aligned = [&](const std::string& screen) {
      const auto lines = linesOf(screen);
      int target = -1, agent = -1, divider = -1, rows = 0;
      for (const auto& line : lines) {
        const auto cells = cellsOf(line, nullptr);
        if (columnOf(cells, "Tips & Activity") > 0) divider = columnOf(cells, "│", 1);
        if (columnOf(cells, "ACTIVE  NAME") > 0) {
          target = columnOf(cells, "TARGET");
          agent = columnOf(cells, "AGENT");
        }
      }
      for (const auto& line : lines) {
        const Name* name = nameIn(line);
        if (name == nullptr || line.find(" ops@127.0.0.1:22  no ") == std::string::npos) continue;
        ++rows;
        if (!name->checked) continue;
        const auto cells = cellsOf(line, name);
        const bool ok = static_cast<int>(cells.size()) == width && cells.front() == "│" &&
                        columnOf(cells, "ops@") == target && columnOf(cells, "no ") == agent &&
                        (width < 120 || (divider > 0 && columnOf(cells, "│", 1) == divider));
        if (!ok) {
          why = line;
          return false;
        }
      }
      why = rows == 11 ? "" : "rows: " + std::to_string(rows);
      return rows == 11 && target > 0 && agent > 0 && (width < 120 || divider > 0);
    };
    EXPECT_TRUE(s->waitScreen(aligned)) << why << "\n" << s->screen();
    s->keys({"q"});
    EXPECT_EQ(s->waitExit(), "0");
  }
}

}  // namespace
}  // namespace tarvik
