/*
 * Checks how interface byte counters become Mbps. samplerStateOf keeps one read with its time,
 * samplerRates compares a newer read against it, and SamplerStates holds the latest state under a
 * node's key. Times are offsets from a fixed instant, so no clock is involved.
 */
#include "bot/sampler.h"

#include <gtest/gtest.h>

namespace tarvik::bot {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

const base::Time kT0 = base::Time::fromCivil(2026, 12, 15, 12, 0, 0);

agentapi::NetworkStat nic(const std::string& name, std::uint64_t rx, std::uint64_t tx,
                          std::uint64_t rx_drops = 0, std::uint64_t tx_drops = 0) {
  agentapi::NetworkStat n;
  n.interface = name;
  n.rx_bytes = rx;
  n.tx_bytes = tx;
  n.rx_drops = rx_drops;
  n.tx_drops = tx_drops;
  return n;
}

TEST(SamplerRates, FromByteDifferences) {
  // eth1 starts at zero, so in its cases the new counter is itself the difference.
  const SamplerState prev = samplerStateOf({nic("eth0", 5'000'000, 1'000), nic("eth1", 0, 0)}, kT0);
  // Each direction is judged alone: when eth0's received bytes fall from 5,000,000 to 1,000 that
  // rate is 0, while its sent bytes grow by 3,750,000 and still give 1. Reads 0.1 s apart or less
  // give 0. Just above that, 12,500 bytes in 0.125 s are 100,000 bits, or 0.8 Mbps.
  const struct {
    const char* name;
    base::Duration elapsed;
    agentapi::NetworkStat now;
    double rx, tx;
  } cases[] = {
      // 3,750,000 bytes in 30 s: 1 Mbps.
      {"rates", seconds(30), nic("eth1", 3'750'000, 7'500'000), 1, 2},
      {"counter went down", seconds(30), nic("eth0", 1'000, 3'751'000), 0, 1},
      {"new interface", seconds(30), nic("eth2", 9'000'000, 9'000'000), 0, 0},
      {"reads 50 ms apart", milliseconds(50), nic("eth1", 3'750'000, 7'500'000), 0, 0},
      {"exactly 0.1 s", milliseconds(100), nic("eth1", 3'750'000, 7'500'000), 0, 0},
      {"just over 0.1 s", milliseconds(125), nic("eth1", 12'500, 0), 0.8, 0},
  };
  for (const auto& c : cases) {
    auto out = samplerRates(prev, {c.now}, kT0.add(c.elapsed));
    // One row comes out per interface in the new read; those known only from the previous state
    // add none.
    ASSERT_EQ(out.size(), 1u) << c.name;
    EXPECT_EQ(out[0].interface, c.now.interface) << c.name;
    EXPECT_DOUBLE_EQ(out[0].rx_mbps, c.rx) << c.name;
    EXPECT_DOUBLE_EQ(out[0].tx_mbps, c.tx) << c.name;
  }
}

TEST(SamplerRates, FirstReadHasNoRatesAndDropsAreTotals) {
  auto out = samplerRates(std::nullopt, {nic("eth0", 10, 20, 7, 9), nic("lo", 1, 1)}, kT0);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].rx_mbps, 0);
  EXPECT_EQ(out[0].rx_drops, 7u);
  EXPECT_EQ(out[0].tx_drops, 9u);
  EXPECT_EQ(out[1].interface, "lo");
}

TEST(SamplerRates, TheNewCounterBecomesTheBase) {
  SamplerStates states;
  states.put("n", samplerStateOf({nic("eth0", 5'000'000, 0)}, kT0));
  // The agent restarted: 1,000 now, 0 for this read, the base for the next.
  const auto restarted = std::vector{nic("eth0", 1'000, 0)};
  EXPECT_EQ(samplerRates(states.get("n"), restarted, kT0.add(seconds(30)))[0].rx_mbps, 0);
  states.put("n", samplerStateOf(restarted, kT0.add(seconds(30))));
  // Against the new base the difference is 3,751,000 − 1,000 = 3,750,000 bytes in 30 s, so 1 Mbps.
  // Had the old 5,000,000 stayed the base, this read would count as another fall and give 0.
  EXPECT_DOUBLE_EQ(
      samplerRates(states.get("n"), {nic("eth0", 3'751'000, 0)}, kT0.add(seconds(60)))[0].rx_mbps,
      1);
  EXPECT_FALSE(states.get("other").has_value());
}

}  // namespace
}  // namespace tarvik::bot
