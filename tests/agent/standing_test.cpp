// A source's standing over time: strikes, the penalty that grows with
// them, good standing after a reply, IPv6 sources struck as their prefix,
// and bounded tables that strangers cannot empty of served sources.
#include "tarvik-agent/standing.h"

#include <gtest/gtest.h>

#include <string>

namespace tarvik::agent {
namespace {

using namespace std::chrono_literals;
using Standing = Standings::Standing;

const Standings::Clock::time_point t0 = Standings::Clock::now();

// A source that is its own group, as an IPv4 address is.
Source host(const std::string& name) { return {.key = name, .group = name}; }

TEST(AgentStandingTest, StrikesBeyondTheFreeOnesEarnAPenaltyThatDoublesUpToTheLongest) {
  Standings s({.free_strikes = 2, .first_penalty = 1000ms, .longest = 4000ms});
  const Source a = host("a");
  s.unserved(a, t0);
  s.unserved(a, t0);
  EXPECT_EQ(s.of(a, t0).standing, Standing::kNone);
  EXPECT_EQ(s.of(a, t0).strikes, 2);
  struct Step {
    int strikes;
    std::chrono::milliseconds penalty;
  };
  auto now = t0;
  for (const Step& step : {Step{3, 1000ms}, Step{4, 2000ms}, Step{5, 4000ms}, Step{6, 4000ms}}) {
    s.unserved(a, now);
    EXPECT_EQ(s.of(a, now + step.penalty - 1ms).standing, Standing::kPenalised) << step.strikes;
    EXPECT_EQ(s.of(a, now + step.penalty).standing, Standing::kNone) << step.strikes;
    EXPECT_EQ(s.of(a, now).strikes, step.strikes);
    now += step.penalty;
  }
  EXPECT_EQ(s.of(host("b"), now).standing, Standing::kNone);
}

TEST(AgentStandingTest, StrikesAreForgottenAfterAQuietSpell) {
  Standings s({.free_strikes = 1, .forget_after = 10min});
  s.unserved(host("a"), t0);
  EXPECT_EQ(s.of(host("a"), t0 + 10min).strikes, 0);
  s.unserved(host("a"), t0 + 10min);
  EXPECT_EQ(s.of(host("a"), t0 + 10min).standing, Standing::kNone);
}

TEST(AgentStandingTest, AServedSourceIsInGoodStandingAndNeverPenalised) {
  Standings s({.good_for = 30min, .free_strikes = 0});
  s.unserved(host("a"), t0);
  ASSERT_EQ(s.of(host("a"), t0).standing, Standing::kPenalised);
  s.served(host("a"), t0);
  EXPECT_EQ(s.of(host("a"), t0).standing, Standing::kGood);
  for (int i = 0; i < 20; ++i) s.unserved(host("a"), t0 + 1s);
  EXPECT_EQ(s.of(host("a"), t0 + 1s).standing, Standing::kGood);
  EXPECT_EQ(s.of(host("a"), t0 + 30min).standing, Standing::kNone);
  EXPECT_EQ(s.of(host("a"), t0 + 30min).strikes, 0);
}

TEST(AgentStandingTest, AFullTableForgetsTheGroupThatStruckLeastRecently) {
  Standings s({.free_strikes = 0, .first_penalty = 1000ms, .longest = 1000ms, .max_sources = 2});
  s.unserved(host("a"), t0);
  s.unserved(host("b"), t0 + 1ms);
  s.unserved(host("a"), t0 + 2ms);
  s.unserved(host("c"), t0 + 3ms);  // b goes
  EXPECT_EQ(s.of(host("c"), t0 + 3ms).standing, Standing::kPenalised);
  EXPECT_EQ(s.of(host("a"), t0 + 3ms).strikes, 2);
  EXPECT_EQ(s.of(host("b"), t0 + 3ms).strikes, 0);
}

TEST(AgentStandingTest, NoFloodOfNewSourcesPushesOutOneInGoodStanding) {
  Standings s({.max_sources = 16, .max_good = 2});
  s.served(host("operator"), t0);
  // Far more strangers than the table holds, each struck over and over.
  auto now = t0;
  for (int round = 0; round < 20; ++round) {
    for (int i = 0; i < 1000; ++i) s.unserved(host("stranger" + std::to_string(i)), now);
    now += 1min;
  }
  EXPECT_EQ(s.of(host("operator"), now).standing, Standing::kGood);
  // Good standing lasts a day from the last served reply, idle or not.
  EXPECT_EQ(s.of(host("operator"), t0 + 24h - 1s).standing, Standing::kGood);
  EXPECT_EQ(s.of(host("operator"), t0 + 24h).standing, Standing::kNone);
  // Sources in good standing are bounded on their own: the one served
  // longest ago goes first.
  s.served(host("laptop"), t0 + 1s);
  s.served(host("tunnel"), t0 + 2s);
  EXPECT_EQ(s.of(host("operator"), t0 + 3s).standing, Standing::kNone);
  EXPECT_EQ(s.of(host("laptop"), t0 + 3s).standing, Standing::kGood);
  EXPECT_EQ(s.of(host("tunnel"), t0 + 3s).standing, Standing::kGood);
}

TEST(AgentStandingTest, StrikesCountForTheGroupAndGoodStandingForTheHost) {
  Standings s({.free_strikes = 2});
  // Each /64 of one /48 strikes once: the /48 is penalised, and so is a
  // /64 of it that never struck.
  for (int i = 0; i < 3; ++i) s.unserved({.key = "p:" + std::to_string(i), .group = "p"}, t0);
  EXPECT_EQ(s.of({.key = "p:99", .group = "p"}, t0).standing, Standing::kPenalised);
  EXPECT_EQ(s.of({.key = "q:0", .group = "q"}, t0).standing, Standing::kNone);
  // A host of that group that is served is in good standing, its group's
  // strikes stay the group's, and its own ends are no strikes.
  const Source served{.key = "p:7", .group = "p"};
  s.served(served, t0);
  EXPECT_EQ(s.of(served, t0).standing, Standing::kGood);
  EXPECT_EQ(s.of({.key = "p:8", .group = "p"}, t0).standing, Standing::kPenalised);
  for (int i = 0; i < 10; ++i) s.unserved(served, t0);
  EXPECT_EQ(s.of({.key = "p:8", .group = "p"}, t0).strikes, 3);
}

TEST(AgentStandingTest, StaleStampsAreStrikesAfterTheFirstFew) {
  Standings s({.free_strikes = 2, .free_stale_stamps = 3, .first_penalty = 1000ms});
  const Source a = host("a");
  // A wrong clock hears why three times for nothing, then each further
  // stale stamp is a strike like any refusal.
  for (int i = 0; i < 3; ++i) s.staleStamp(a, t0);
  EXPECT_EQ(s.of(a, t0).strikes, 0);
  s.staleStamp(a, t0);
  s.staleStamp(a, t0);
  EXPECT_EQ(s.of(a, t0).standing, Standing::kNone);
  EXPECT_EQ(s.of(a, t0).strikes, 2);
  s.staleStamp(a, t0);
  EXPECT_EQ(s.of(a, t0).standing, Standing::kPenalised);
  // Forgotten with the strikes after a quiet spell.
  const auto later = t0 + 10min;
  for (int i = 0; i < 3; ++i) s.staleStamp(a, later);
  EXPECT_EQ(s.of(a, later).strikes, 0);
  // A source in good standing is never struck for them.
  const Source b = host("b");
  s.served(b, t0);
  for (int i = 0; i < 20; ++i) s.staleStamp(b, t0);
  EXPECT_EQ(s.of(b, t0).standing, Standing::kGood);
}

}  // namespace
}  // namespace tarvik::agent
