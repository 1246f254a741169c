// The one holder of node output, at either end, and one run's budget
// shared out among its lines.
#include "base/budget.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarvik::base {
namespace {

TEST(HeldBytesTest, KeepsOneEndCutWhereACharacterStarts) {
  const std::string e = "\u00e9";  // two bytes
  const struct {
    const char* name;
    Bound bound;
    std::vector<std::string> writes;
    std::string kept;
    std::size_t left_out;
  } cases[] = {
      {"first, within", {.bytes = 6}, {"abc", "def"}, "abcdef", 0},
      {"first, cut", {.bytes = 4}, {"abc", "def", "g"}, "abcd", 3},
      // The bound ends inside "é": it goes whole, in the write and across two.
      {"first, inside a character", {.bytes = 2}, {"a" + e + "b"}, "a", 3},
      {"first, inside across writes", {.bytes = 2}, {"a\xc3", "\xa9z"}, "a", 3},
      {"last, within", {.bytes = 6, .keeps = Keeps::last}, {"abc", "def"}, "abcdef", 0},
      {"last, cut", {.bytes = 4, .keeps = Keeps::last}, {"abc", "def", "g"}, "defg", 3},
      {"last, inside a character", {.bytes = 2, .keeps = Keeps::last}, {"a" + e + "b"}, "b", 3},
  };
  for (const auto& c : cases) {
    HeldBytes held(c.bound);
    for (const auto& w : c.writes) held.append(w);
    EXPECT_EQ(held.leftOut(), c.left_out) << c.name;
    EXPECT_EQ(held.kept().take(), c.kept) << c.name;
  }
}

TEST(HeldBytesTest, SaysWhatItLeftOutAtTheEndItCut) {
  HeldBytes first({.bytes = 3});
  first.append("abcdef");
  EXPECT_EQ(first.takeText(), "abc\n\u2026 output cut: 3 more bytes left out\n");
  HeldBytes last({.bytes = 3, .keeps = Keeps::last});
  last.append("ab\ncdef\n");
  EXPECT_EQ(last.takeText(), "\u2026 output cut: 5 earlier bytes left out\nef\n");
}

TEST(ResultBudgetTest, KeepsWhatFitsFirstComeAndEachLinesFrontAndLastLine) {
  const std::string big(kRunLineKeeps * 3, 'y');
  const std::string failure = "exec: no result within 30s";
  const struct {
    const char* name;
    std::size_t bytes;
    std::vector<std::string> texts, want;
  } cases[] = {
      {"within", 10, {"abc", "", "defg"}, {"abc", "", "defg"}},
      // Every line keeps its first kRunLineKeeps bytes, spent or not.
      {"short after spent", 4, {"abcdefg", "hi"}, {"abcdefg", "hi"}},
      {"cut",
       kRunLineKeeps * 2,
       {big, "ok"},
       {big.substr(0, kRunLineKeeps * 2) + "\n" + leftOutLine(kRunLineKeeps), "ok"}},
      // The last line, where a failure says why, is kept past the budget.
      {"failure line",
       0,
       {big + "\n" + failure, "done"},
       {big.substr(0, kRunLineKeeps) + "\n" + leftOutLine(kRunLineKeeps * 2) + "\n" + failure,
        "done"}},
      {"long last line",
       0,
       {"a\n" + big + "end"},
       {"a\n" + leftOutLine(big.size() + 3 - kRunLineLastKeeps) + "\n" +
        big.substr(0, kRunLineLastKeeps - 3) + "end"}},
      // "é" is two bytes: the budget ends inside it, so it goes whole.
      {"inside a character",
       0,
       {std::string(kRunLineKeeps - 1, 'a') + "\u00e9b"},
       {std::string(kRunLineKeeps - 1, 'a') + "\n" + leftOutLine(3)}},
  };
  for (const auto& c : cases) {
    ResultBudget budget(c.bytes);
    std::vector<std::string> got;
    for (const auto& t : c.texts) got.push_back(budget.keep(t));
    EXPECT_EQ(got, c.want) << c.name;
  }
}

}  // namespace
}  // namespace tarvik::base
