#include "cli/log_tail.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace tarvik::cli {
namespace {

using tarvik::testing::TempDir;
using Lines = std::vector<std::string>;

TEST(LogTailTest, LastLinesOldestFirst) {
  TempDir tmp;
  std::string three = tmp.write("three", "a\r\r\nb\nc");
  EXPECT_EQ(readLastLines(three, 10).value(), (Lines{"a", "b", "c"}));
  EXPECT_EQ(readLastLines(three, 2).value(), (Lines{"b", "c"}));

  std::string many;
  for (int i = 0; i < 250; ++i) many += std::to_string(i) + "\n";
  auto zero = readLastLines(tmp.write("many", many), 0).value();
  ASSERT_EQ(zero.size(), 200u);
  EXPECT_EQ(zero.front(), "50");
  EXPECT_EQ(zero.back(), "249");

  EXPECT_TRUE(readLastLines(tmp.file("missing"), 5).value().empty());
  EXPECT_TRUE(readLastLines(tmp.write("empty", ""), 5).value().empty());
}

// A line past 4 MiB (here 5 MiB, one appended to a worker's log) comes
// back cut and marked, in its place among the others.
TEST(LogTailTest, AnOverlongLineIsCutAndMarked) {
  TempDir tmp;
  const std::size_t mib = 1024 * 1024;
  std::string file = tmp.write("big", "first\n" + std::string(5 * mib, 'x') + "\nlast\r\n");
  const std::string cut = std::string(4 * mib, 'x') + std::string(kLongLineMark);
  EXPECT_EQ(readLastLines(file, 2).value(), (Lines{cut, "last"}));
  EXPECT_EQ(readLastLines(file, 3).value(), (Lines{"first", cut, "last"}));

  // Exactly 4 MiB is whole; the cut never splits a UTF-8 sequence, and a
  // cut last line without a line feed is still given.
  std::string edge = tmp.write("edge", std::string(4 * mib, 'y') + "\n" +
                                           std::string(4 * mib - 1, 'z') + "\xc3\xa9" + "tail");
  EXPECT_EQ(readLastLines(edge, 5).value(),
            (Lines{std::string(4 * mib, 'y'),
                   std::string(4 * mib - 1, 'z') + std::string(kLongLineMark)}));
}

}  // namespace
}  // namespace tarvik::cli
