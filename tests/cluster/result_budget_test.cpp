// One run's budget shared out among its lines' results.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cluster/remote.h"
#include "cluster/remote_output.h"

namespace tarvik::cluster {
namespace {

TEST(ResultBudgetTest, KeepsWhatFitsFirstComeAndSaysTheRestLeftOut) {
  const struct {
    const char* name;
    std::size_t bytes;
    std::vector<std::string> texts, want;
  } cases[] = {
      {"within", 10, {"abc", "", "defg"}, {"abc", "", "defg"}},
      {"exactly", 6, {"abc", "def", "", "g"}, {"abc", "def", "", leftOutLine(1)}},
      {"cut", 5, {"abc", "defg", "hi"}, {"abc", "de\n" + leftOutLine(2), leftOutLine(2)}},
      {"at a line end", 4, {"abc\ndef"}, {"abc\n" + leftOutLine(3)}},
      // "é" is two bytes: the budget ends inside it, so it goes whole.
      {"inside a character", 2, {"a\u00e9b"}, {"a\n" + leftOutLine(3)}},
      {"nothing", 0, {"x", ""}, {leftOutLine(1), ""}},
  };
  for (const auto& c : cases) {
    ResultBudget budget(c.bytes);
    std::vector<std::string> got;
    for (const auto& t : c.texts) got.push_back(budget.keep(t));
    EXPECT_EQ(got, c.want) << c.name;
  }
}

}  // namespace
}  // namespace tarvik::cluster
