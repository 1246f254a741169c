// The nonce cache on a clock of the test's own: every fresh nonce taken at
// the rates the agent states, for the whole window and beyond, replays
// refused, memory given back as the seconds go, and a cap that refuses
// only while it is reached.
#include "tarvik-agent/nonce_cache.h"

#include <gtest/gtest.h>

#include <string>

#include "tarvik-agent/auth.h"

namespace tarvik::agent {
namespace {

using Use = NonceCache::Use;

std::string nonceOf(long i) { return "nonce-" + std::to_string(i); }

TEST(AgentNonceCacheTest, TheStatedRatesAreTakenForTheWholeWindowAndTheMemoryGoesAfter) {
  struct Case {
    const char* name;
    int per_second;
    std::int64_t skew;  // the client's clock ahead of the agent's
  };
  for (const Case& c :
       {Case{"clocks that agree", 4000, 0}, Case{"a clock 120 s ahead", 2000, 120}}) {
    NonceCache cache(kMaxSkewSeconds, kMaxNonces);
    const std::int64_t t0 = 1'800'000'000;
    long next = 0, fresh = 0;
    // Five minutes: more than twice the longest a second is remembered.
    for (std::int64_t now = t0; now < t0 + 300; ++now) {
      for (int i = 0; i < c.per_second; ++i) {
        fresh += cache.use(now + c.skew, nonceOf(next++), now) == Use::kFresh ? 1 : 0;
      }
      ASSERT_EQ(cache.use(now + c.skew, nonceOf(next - 1), now), Use::kReplayed) << c.name;
      ASSERT_LE(cache.size(), kMaxNonces) << c.name;
    }
    EXPECT_EQ(fresh, next) << c.name;
    EXPECT_LE(cache.bytes(), std::size_t{16} << 20) << c.name;
    // Quiet for the window: all of it is forgotten.
    EXPECT_EQ(
        cache.use(t0 + 300 + 2 * kMaxSkewSeconds + 1, "last", t0 + 300 + 2 * kMaxSkewSeconds + 1),
        Use::kFresh);
    EXPECT_EQ(cache.size(), 1u) << c.name;
    EXPECT_LE(cache.bytes(), 4096u) << c.name;
  }
}

TEST(AgentNonceCacheTest, ANonceIsUsedOnceWhateverItsStampUntilItCannotBeReplayed) {
  NonceCache cache(120, 100);
  const std::int64_t now = 1'800'000'000;
  EXPECT_EQ(cache.use(now, "n", now), Use::kFresh);
  EXPECT_EQ(cache.use(now, "n", now), Use::kReplayed);
  EXPECT_EQ(cache.use(now + 1, "n", now + 1), Use::kReplayed);
  EXPECT_EQ(cache.use(now - 120, "n", now + 120), Use::kReplayed);
  // Stamped `now`, it is refused by its stamp from now + 121 on.
  EXPECT_EQ(cache.use(now + 1, "n", now + 121), Use::kFresh);
}

TEST(AgentNonceCacheTest, AFullCacheForgetsItsOldestSecondsEarlyAndRefusesTheirStamps) {
  NonceCache cache(120, 1000);
  const std::int64_t t0 = 1'800'000'000;
  long next = 0;
  int full = 0;
  // Eight nonces a second: the 121 seconds remembered hold 968.
  for (std::int64_t now = t0; now < t0 + 400; ++now) {
    for (int i = 0; i < 8; ++i) full += cache.use(now, nonceOf(next++), now) == Use::kFull ? 1 : 0;
  }
  EXPECT_EQ(full, 0);
  const std::string old = nonceOf(next - 100);  // stamped t0 + 387
  // A burst far past the cap: the older seconds go to make room, this
  // one's is refused only once it holds the cap itself.
  const std::int64_t now = t0 + 400;
  for (int i = 0; i < 2000; ++i) full += cache.use(now, nonceOf(next++), now) == Use::kFull;
  EXPECT_EQ(full, 2000 - 1000);
  EXPECT_EQ(cache.size(), 1000u);
  // The forgotten seconds' stamps are refused from now on, so their
  // nonces cannot come again; the clock's own second goes on.
  EXPECT_EQ(cache.use(t0 + 387, old, now), Use::kFull);
  EXPECT_EQ(cache.use(t0 + 399, "new", now), Use::kFull);
  EXPECT_EQ(cache.use(t0 + 401, "new", t0 + 401), Use::kFresh);
}

}  // namespace
}  // namespace tarvik::agent
