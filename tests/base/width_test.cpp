#include "base/width.h"

#include <gtest/gtest.h>

#include <string>

namespace tarvik::base {
namespace {

// The names the tool must draw in one column; each width written by hand
// from what a terminal draws for one grapheme cluster.
struct Named {
  std::string_view text;
  int width;
};
constexpr Named kNames[] = {
    {"plain", 5},
    {"\xe6\x97\xa5\xe6\x9c\xac", 4},   // 日本
    {"e\xcc\x81", 1},                  // e + combining acute
    {"e\xcc\x81\xcc\x82\xcc\x83", 1},  // three marks on one e
    {"\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x91\xa7", 2},  // family
    {"\xf0\x9f\x87\xa9\xf0\x9f\x87\xaa", 2},                                          // flag DE
    {"\xf0\x9f\x87\xa9\xf0\x9f\x87\xaa\xf0\x9f\x87\xab\xf0\x9f\x87\xb7", 4},          // DE FR
    {"\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd", 2},                          // thumb, skin tone
    {"\xf0\x9f\x8f\xb3\xef\xb8\x8f\xe2\x80\x8d\xf0\x9f\x8c\x88", 1},  // rainbow flag
    {"\xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d", 4},                          // שלום
    {"a\xe2\x80\x8b"
     "b",
     2},                                          // zero-width space
    {"\xe2\x80\x8f", 0},                          // right-to-left mark
    {"\xe1\x84\x80\xe1\x85\xa1\xe1\x86\xa8", 2},  // 각 from conjoining jamo
    {"\xe2\x9d\xa4\xef\xb8\x8f", 1},              // ❤️
    {"\xe2\x94\x8c\xe2\x94\x80\xe2\x94\x80\xe2\x94\x90", 4},  // ┌──┐
    {"\xe2\x96\x88\xe2\x96\x93\xe2\x96\x92\xe2\x96\x91", 4},  // █▓▒░
    {"\xe2\x94\x80\xe2\x94\x80\xcc\x81\xe2\x94\x80", 3},       // ──́─: the mark joins its line
    {"\xe2\x96\x9f\xe2\x96\xa0", 2},                          // ▟ and ■ past the blocks
    {"x\x01y", 2},                                // a control takes none
    {"\xff"
     "a",
     2},  // an invalid byte takes one
};

TEST(WidthTest, TextWidthCountsGraphemeClusters) {
  for (const auto& n : kNames) EXPECT_EQ(textWidth(n.text), n.width) << n.text;
}

TEST(WidthTest, ClusterAtTakesWholeCluster) {
  struct Case {
    std::string_view text;
    std::size_t size;
    int width;
  };
  const Case cases[] = {
      {"ab", 1, 1},
      {"e\xcc\x81x", 3, 1},
      {"\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbdx", 8, 2},
      {"\xf0\x9f\x87\xa9\xf0\x9f\x87\xaa\xf0\x9f\x87\xab", 8, 2},  // two flags' worth
      {"\xf0\x9f\x87\xa9x", 4, 1},                                 // a lone indicator
      {"\xe2\x80\x8b", 3, 0},
      {"\xc3", 1, 1},
      {"\xe2\x94\x80\xe2\x94\x80", 3, 1},  // a frame's line
      {"\xe2\x94\x82\xcc\x81x", 5, 1},     // one with a mark on it
      {"\xe2\x96\x88\xe2\x80\x8d", 6, 1},  // one before a joiner
  };
  for (const auto& c : cases) {
    const Cluster got = clusterAt(c.text);
    EXPECT_EQ(got.size, c.size) << c.text;
    EXPECT_EQ(got.width, c.width) << c.text;
  }
}

TEST(WidthTest, LineOrBlockRunStopsWhereAJoinMayStart) {
  struct Case {
    std::string_view text;
    std::size_t run;
  };
  const Case cases[] = {
      {"\xe2\x94\x80\xe2\x94\x80\xe2\x94\x80", 9},      // ───
      {"\xe2\x94\x80\xe2\x94\x80x", 6},                  // ──x
      {"\xe2\x94\x80\xe2\x94\x80\xcc\x81", 3},           // the second takes a mark
      {"\xe2\x96\x88\xe2\x80\x8d", 0},                   // █ before a joiner
      {"\xe2\x96\x9f\xe2\x96\xa0", 0},                   // ▟ before ■, which is not one
      {"\xe2\x96\xa0", 0},                                // ■
      {"\xe2\x94", 0},                                    // cut short
      {"x\xe2\x94\x80", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(lineOrBlockRun(c.text), c.run) << c.text;
}

// The ASCII fast path and the cluster walk give one answer, however the
// plain text and the clusters are mixed.
TEST(WidthTest, MixedTextSumsItsParts) {
  std::string text;
  int want = 0;
  for (const auto& n : kNames) {
    text += n.text;
    text += "ab";
    want += n.width + 2;
  }
  EXPECT_EQ(textWidth(text), want);
}

}  // namespace
}  // namespace tarvik::base
