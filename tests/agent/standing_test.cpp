// A source's standing over time: strikes, the penalty that grows with
// them, good standing after a reply, and a bounded table.
#include "tarvik-agent/standing.h"

#include <gtest/gtest.h>

#include <string>

namespace tarvik::agent {
namespace {

using namespace std::chrono_literals;
using Standing = Standings::Standing;

const Standings::Clock::time_point t0 = Standings::Clock::now();

TEST(AgentStandingTest, StrikesBeyondTheFreeOnesEarnAPenaltyThatDoublesUpToTheLongest) {
  Standings s({.free_strikes = 2, .first_penalty = 1000ms, .longest = 4000ms});
  const std::string a = "a";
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
  EXPECT_EQ(s.of("b", now).standing, Standing::kNone);
}

TEST(AgentStandingTest, StrikesAreForgottenAfterAQuietSpell) {
  Standings s({.free_strikes = 1, .forget_after = 10min});
  s.unserved("a", t0);
  EXPECT_EQ(s.of("a", t0 + 10min).strikes, 0);
  s.unserved("a", t0 + 10min);
  EXPECT_EQ(s.of("a", t0 + 10min).standing, Standing::kNone);
}

TEST(AgentStandingTest, AServedSourceIsInGoodStandingAndNeverPenalised) {
  Standings s({.good_for = 30min, .free_strikes = 0});
  s.unserved("a", t0);
  ASSERT_EQ(s.of("a", t0).standing, Standing::kPenalised);
  s.served("a", t0);
  EXPECT_EQ(s.of("a", t0).standing, Standing::kGood);
  for (int i = 0; i < 20; ++i) s.unserved("a", t0 + 1s);
  EXPECT_EQ(s.of("a", t0 + 1s).standing, Standing::kGood);
  EXPECT_EQ(s.of("a", t0 + 30min).standing, Standing::kNone);
  EXPECT_EQ(s.of("a", t0 + 30min).strikes, 0);
}

TEST(AgentStandingTest, AFullTableRemembersNoNewSourceUntilOldOnesHaveNothingToRemember) {
  Standings s({.free_strikes = 0, .first_penalty = 1000ms, .longest = 1000ms, .max_sources = 2});
  s.unserved("a", t0);
  s.unserved("b", t0);
  s.unserved("c", t0);
  EXPECT_EQ(s.of("c", t0).standing, Standing::kNone);
  EXPECT_EQ(s.of("a", t0).standing, Standing::kPenalised);
  s.served("d", t0 + 2s);  // a and b are forgotten only when their strikes are
  EXPECT_EQ(s.of("d", t0 + 2s).standing, Standing::kNone);
  s.served("d", t0 + 11min);
  EXPECT_EQ(s.of("d", t0 + 11min).standing, Standing::kGood);
}

}  // namespace
}  // namespace tarvik::agent
