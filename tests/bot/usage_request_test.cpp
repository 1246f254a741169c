/*
 * Checks how a chat line becomes a command, node, interface and range, or nothing when it is none
 * of the four commands. One leading "cluster" is dropped; range words and options are then
 * recognised wherever they stand, and the remaining words are read by position.
 */
#include "bot/usage_request.h"

#include <gtest/gtest.h>

namespace tarvik::bot {
namespace {

TEST(UsageRequestTest, ReadsTheFourCommands) {
  // For p95 the first free word is the interface and the second the node, unless an option already
  // named the interface. Typed range words are normalised (day to 1d, 30d to 1mo), while the value
  // of --range= is kept as written, even "week" or empty, and wins over a range word. Words and
  // commands may also be separated by a no-break space.
  const struct {
    const char* text;
    BotUsageRequest want;
  } cases[] = {
      {"usage", {"usage", "", "", "live"}},
      {"cluster traffic edge 1d", {"traffic", "edge", "", "1d"}},
      {"traffic 1d edge", {"traffic", "edge", "", "1d"}},
      {"traffic --range=month", {"traffic", "", "", "month"}},
      {"traffic --range=", {"traffic", "", "", ""}},
      {"traffic --range=week", {"traffic", "", "", "week"}},
      {"graph", {"graph", "", "", "1d"}},
      {"graph edge day", {"graph", "edge", "", "1d"}},
      {"graph edge other 1h", {"graph", "edge", "", "1h"}},  // a second free word is ignored
      {"p95 eth0", {"p95", "", "eth0", "30d"}},
      {"p95 eth0 edge 1d", {"p95", "edge", "eth0", "1d"}},
      {"p95 --iface=eth0 edge", {"p95", "edge", "eth0", "30d"}},
      {"p95 --iface= eth1 edge", {"p95", "edge", "eth1", "30d"}},
      {"p95", {"p95", "", "", "30d"}},
      {"p95 -x eth0", {"p95", "-x", "", "30d"}},
      {"p95 eth0 -x", {"p95", "-x", "eth0", "30d"}},
      {"usage -x", {"usage", "-x", "", "live"}},
      {"USAGE", {"usage", "", "", "live"}},
      {"Graph edge", {"graph", "edge", "", "1d"}},
      {"CLUSTER Traffic edge", {"traffic", "edge", "", "1h"}},
      {"  traffic \t edge\u00a0 30d ", {"traffic", "edge", "", "1mo"}},
      {"usage now", {"usage", "", "", "live"}},
      {"usage Hour", {"usage", "Hour", "", "live"}},  // range words keep their case
      {"traffic all", {"traffic", "", "", "all"}},
      {"traffic 24h --range=1mo", {"traffic", "", "", "1mo"}},
      // The terminal's forms: a value after its option, one dash or two,
      // options before or after the node.
      {"cluster p95 --iface lo --range 1d n3", {"p95", "n3", "lo", "1d"}},
      {"cluster traffic --range 1d n3", {"traffic", "n3", "", "1d"}},
      {"cluster usage --range 1h n3", {"usage", "n3", "", "1h"}},
      {"graph n3 -range 1h", {"graph", "n3", "", "1h"}},
      {"p95 n3 -iface=eth0 -range=1d", {"p95", "n3", "eth0", "1d"}},
  };
  for (const auto& c : cases) {
    auto got = parseBotUsageCommand(c.text);
    ASSERT_TRUE(got) << c.text;
    EXPECT_EQ(got->command, c.want.command) << c.text;
    EXPECT_EQ(got->node, c.want.node) << c.text;
    EXPECT_EQ(got->iface, c.want.iface) << c.text;
    EXPECT_EQ(got->range_text, c.want.range_text) << c.text;
  }
}

TEST(UsageRequestTest, LeavesOtherCommandsToTheRunner) {
  // A command must match as a whole word in first place, after at most one "cluster".
  for (const char* text : {"", "   ", "usages", "cluster", "cluster list", "cluster usages",
                           "p95eth0", "stats usage", "cluster cluster usage"}) {
    EXPECT_FALSE(parseBotUsageCommand(text)) << text;
  }
}

// These apply when no range is given. The p95 default stays "30d", although a typed 30d becomes
// "1mo".
TEST(UsageRequestTest, DefaultRanges) {
  EXPECT_EQ(defaultBotRange("p95"), "30d");
  EXPECT_EQ(defaultBotRange("traffic"), "1h");
  EXPECT_EQ(defaultBotRange("graph"), "1d");
  EXPECT_EQ(defaultBotRange("usage"), "live");
}

}  // namespace
}  // namespace tarvik::bot
