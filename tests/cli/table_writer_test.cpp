#include "cli/table_writer.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace tarvik::cli {
namespace {

using Rows = std::vector<std::vector<std::string>>;

std::string render(const Rows& rows, TableWriter::Measure measure) {
  TableWriter table(measure);
  for (const auto& row : rows) table.row(row);
  return table.render();
}

TEST(TableWriterTest, AlignsRows) {
  struct Case {
    const char* what;
    Rows rows;
    std::string want;
  };
  const Case cases[] = {
      {"no rows", {}, ""},
      {"plain",
       {{"NAME", "STATE", "ID"}, {"eu-1", "ok", "7"}, {"a", "down", "12"}},
       "NAME  STATE  ID\neu-1  ok     7\na     down   12\n"},
      {"multi-byte characters count once", {{"名前", "x"}, {"ab", "y"}}, "名前  x\nab  y\n"},
      {"empty cells are padded", {{"", "x"}, {"yy", "z"}}, "    x\nyy  z\n"},
      // A row's last cell belongs to no column, so it neither widens one
      // nor is padded, and a row without the column ends its run.
      {"ragged rows",
       {{"NAME", "TAGS"}, {"verylongname"}, {"b", "x"}},
       "NAME  TAGS\nverylongname\nb  x\n"},
      {"shorter row stays in the first column's run",
       {{"a", "b", "c"}, {"dddd", "e"}},
       "a     b  c\ndddd  e\n"},
      // As in the system's tables, colour codes count towards the width.
      {"colour codes count as written",
       {{"\x1b[1mID\x1b[0m", "N"}, {"1", "a"}},
       "\x1b[1mID\x1b[0m  N\n1           a\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(render(c.rows, TableWriter::Measure::kAsWritten), c.want) << c.what;
  }
}

TEST(TableWriterTest, VisibleMeasureAlignsColouredWithPlain) {
  // Raw input (write) keeps an OSC hyperlink; the measure leaves it out.
  TableWriter linked;
  linked.write("\x1b[31mred\x1b[0m\t1\n\x1b]8;;http://x\x1b\\ab\x1b]8;;\x1b\\\t2\nplain\t3\n");
  EXPECT_EQ(linked.render(),
            "\x1b[31mred\x1b[0m    1\n"
            "\x1b]8;;http://x\x1b\\ab\x1b]8;;\x1b\\     2\n"
            "plain  3\n");
  // Wide characters take two columns, combining marks none.
  EXPECT_EQ(render({{"東京", "1"}, {"e\xcc\x81t\xc3\xa9", "2"}, {"plain", "3"}},
                   TableWriter::Measure::kVisible),
            "東京   1\n"
            "e\xcc\x81t\xc3\xa9    2\n"
            "plain  3\n");
}

// A cell given to row() is one line of one cell: tabs and line feeds in it
// are spaces, escapes other than SGR colours are dropped.
TEST(TableWriterTest, RowCellsCannotEndCellsOrRowsOrDriveTheTerminal) {
  const Rows rows = {{"NAME", "STATE"},
                     {"nl\nFAKE-ROW\t10.9.9.9", "UP"},
                     {"\x1b[1;92mok\x1b[0m\x1b]52;c;AA\a\x1b[2J", "x\u202e"},
                     {"b", "y"}};
  EXPECT_EQ(render(rows, TableWriter::Measure::kVisible),
            "NAME                  STATE\n"
            "nl FAKE-ROW 10.9.9.9  UP\n"
            "\x1b[1;92mok\x1b[0m                    x\n"
            "b                     y\n");
}

TEST(TableWriterTest, VisibleWidth) {
  struct Case {
    std::string_view text;
    std::size_t want;
  };
  const Case cases[] = {
      {"", 0},
      {"abc", 3},
      {"h\xc3\xa9", 2},
      {"\x1b[1;31mab\x1b[0m", 2},
      {"\x1b]0;title\ax", 1},
      {"\x1b]8;;u\x1b\\y", 1},
      {"\x1b"
       "x",
       2},              // not CSI or OSC: counted
      {"a\x1b[31", 1},  // an unfinished sequence runs to the end
  };
  for (const auto& c : cases) {
    EXPECT_EQ(visibleWidth(c.text), c.want) << ::testing::PrintToString(c.text);
  }
}

// Names a terminal draws as one cluster each line up cell by cell: each
// name's padding makes up the columns written here by hand.
TEST(TableWriterTest, ClustersAlignCellByCell) {
  struct Case {
    std::string_view name;
    std::size_t width;
  };
  const Case cases[] = {
      {"plain", 5},
      {"\xe6\x97\xa5\xe6\x9c\xac", 4},
      {"e\xcc\x81\xcc\x82", 1},
      {"\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x91\xa7", 2},
      {"\xf0\x9f\x87\xa9\xf0\x9f\x87\xaa", 2},
      {"\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd", 2},
      {"\xf0\x9f\x8f\xb3\xef\xb8\x8f\xe2\x80\x8d\xf0\x9f\x8c\x88", 1},
      {"\xd7\xa9\xd7\x9c", 2},
      {"a\xe2\x80\x8b\x62", 2},  // a, zero-width space, b
      {"\xe1\x84\x80\xe1\x85\xa1\xe1\x86\xa8", 2},
      {"\xe2\x9d\xa4\xef\xb8\x8f", 1},
  };
  TableWriter table;
  for (const auto& c : cases) table.row({std::string(c.name), "ok", "x"});
  std::istringstream lines(table.render());
  std::string line;
  for (const auto& c : cases) {
    ASSERT_TRUE(std::getline(lines, line));
    ASSERT_EQ(line.substr(0, c.name.size()), c.name);
    const std::size_t pad = line.find("ok") - c.name.size();
    EXPECT_EQ(c.width + pad, 7u) << c.name;  // the widest name, 5, and two
    EXPECT_EQ(line.substr(line.find("ok")), "ok  x");
  }
}

TEST(TableWriterTest, WriteFollowsTabwriterInput) {
  struct Case {
    const char* what;
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"tab-separated", "ID\tNAME\n1\tweb\n", "ID  NAME\n1   web\n"},
      {"form feed ends every run", "aaaa\tb\fc\td\n", "aaaa  b\nc  d\n"},
      {"unfinished last row", "a\tb\ncc\td", "a   b\ncc  d"},
      {"0xFF brackets literal text",
       "\xff"
       "a\tb\xff\tc\nx\ty\n",
       "\xff"
       "a\tb\xff  c\nx    y\n"},
  };
  for (const auto& c : cases) {
    TableWriter table;
    table.write(c.text);
    EXPECT_EQ(table.render(), c.want) << c.what;
  }
}

TEST(TableWriterTest, FlushWritesOnceAndStartsAfresh) {
  TableWriter table;
  table.row({"long-name", "1"});
  std::ostringstream out;
  table.flush(out);
  EXPECT_TRUE(table.empty());
  table.row({"a", "2"});
  table.flush(out);
  EXPECT_EQ(out.str(), "long-name  1\na  2\n");
}

}  // namespace
}  // namespace tarvik::cli
