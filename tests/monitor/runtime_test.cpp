/*
 * Checks how MonitorRuntime turns successive samples of byte counters into Mbps rates, and how
 * collectAlerts turns rates, policy and a sample into ordered text lines. A rate needs two
 * updates, because the first sight of an interface only stores its counters. The tests of rates
 * and selection therefore feed update in time order, while most alert tests write rates directly
 * and skip it. Smaller cases cover the helpers for CPU load, rounding, the worst disk and
 * interface names.
 */
#include "monitor/runtime.h"

#include <gtest/gtest.h>

namespace tarvik::monitor {
namespace {

using agentapi::DiskStats;
using agentapi::NetworkStat;
using agentapi::StatsResponse;

base::Time at(int second, std::int32_t nanos = 0) {
  return base::Time::fromCivil(2024, 5, 1, 12, 0, second, nanos);
}

// With a zero t, update takes its second argument as the sample time; tests that set t pass an
// empty one there.
StatsResponse sample(base::Time t, std::vector<NetworkStat> net) {
  StatsResponse s;
  s.timestamp = t;
  s.network = std::move(net);
  return s;
}

NetworkStat iface(std::string name, std::uint64_t rx, std::uint64_t tx = 0) {
  return NetworkStat{.interface = std::move(name), .rx_bytes = rx, .tx_bytes = tx};
}

// A policy that raises none of the resource lines on an all-zero sample.
cluster::AlertPolicy quietPolicy() {
  // The network thresholds keep their defaults, so a test that wants network lines sets them
  // itself.
  cluster::AlertPolicy p;
  p.cpu_warn_percent = p.ram_warn_percent = p.swap_warn_percent = p.disk_warn_percent = 90;
  return p;
}

TEST(RuntimeTest, RatesFromCounterDifferences) {
  struct Case {
    std::uint64_t prev, cur;
    double seconds;
    double mbps;
  };
  // Bytes times 8 over seconds, in millions: 12,500,000 bytes in 1 s are 100 Mbps, and in 0.5 s
  // they are 200. The 1,234 bytes of the second case make 0.009872 Mbps, which is rounded to 0.01.
  const Case cases[] = {
      {0, 12'500'000, 1, 100},  {1'000, 2'234, 1, 0.01},
      {5'000'000, 1'000, 1, 0},  // counter went down: agent or interface restart
      {0, 25'000'000, 2, 100},  {0, 12'500'000, 0.5, 200},
  };
  for (const auto& c : cases) {
    MonitorRuntime rt;
    rt.update(sample(at(0), {iface("eth0", c.prev)}), {});
    // The duration is built from whole nanoseconds, so 0.5 s becomes 500,000,000.
    auto nanos = static_cast<std::int64_t>(c.seconds * 1e9);
    rt.update(sample(at(0).add(base::Duration(nanos)), {iface("eth0", c.cur)}), {});
    EXPECT_DOUBLE_EQ(rt.rates.at("eth0").rx_mbps, c.mbps) << c.prev << " -> " << c.cur;
  }
  // A falling counter gives 0 instead of wrapping round to a huge unsigned number, and a
  // full-range difference survives unchanged.
  EXPECT_EQ(diffCounter(3, 5), 0u);
  EXPECT_EQ(diffCounter(UINT64_MAX, 0), UINT64_MAX);
}

TEST(RuntimeTest, SameTimestampChangesNoRateButBecomesPrevious) {
  MonitorRuntime rt;
  rt.update(sample(at(0), {iface("eth0", 0)}), {});
  rt.update(sample(at(1), {iface("eth0", 12'500'000)}), {});
  // No time has passed, so there is nothing to divide by and the rate stays at 100, yet these
  // counters replace the stored ones.
  rt.update(sample(at(1), {iface("eth0", 99'000'000)}), {});
  EXPECT_DOUBLE_EQ(rt.rates.at("eth0").rx_mbps, 100);
  EXPECT_EQ(rt.prev_net.at("eth0").rx_bytes, 99'000'000u);
  // The difference is 1,250,000 bytes in one second, hence 10 Mbps. Measured from the older
  // 12,500,000 it would come out as 702.
  rt.update(sample(at(2), {iface("eth0", 99'000'000 + 1'250'000)}), {});
  EXPECT_DOUBLE_EQ(rt.rates.at("eth0").rx_mbps, 10);
}

TEST(RuntimeTest, ZeroSampleTimeUsesNow) {
  MonitorRuntime rt;
  // The stored time has to be the fallback one as well, or the next sample would have no usable
  // interval.
  rt.update(sample({}, {iface("eth0", 0)}), at(10));
  EXPECT_EQ(rt.prev_at, at(10));
  rt.update(sample({}, {iface("eth0", 12'500'000)}), at(11));
  EXPECT_DOUBLE_EQ(rt.rates.at("eth0").rx_mbps, 100);
}

TEST(RuntimeTest, NewInterfaceHasNoRateAndVanishedOneLosesIt) {
  MonitorRuntime rt;
  rt.policy = quietPolicy();
  rt.policy.net_warn_mbps = 1;
  rt.policy.net_sustain_enabled = true;
  rt.policy.net_sustain_mbps = 50;
  rt.policy.net_sustain_minutes = 5;
  rt.update(sample(at(0), {iface("eth0", 0)}), {});
  // eth1 appears here for the first time and has no earlier counter, so it gets no entry at all
  // rather than a rate of zero.
  rt.update(sample(at(1), {iface("eth0", 12'500'000), iface("eth1", 0)}), {});
  EXPECT_FALSE(rt.rates.contains("eth1"));
  ASSERT_TRUE(rt.rates.contains("eth0"));

  // The RX/TX lines look at the selected interface only. With eth0 selected, its 100 Mbps would
  // also pass the 1 Mbps warning and add a second line.
  rt.selected_iface = "eth1";
  // The sample carries no interfaces: network lines come from the rates stored in the runtime.
  auto lines = collectAlerts(rt, sample(at(1), {}));
  ASSERT_EQ(lines.size(), 1u);  // eth1 has no rate: no RX/TX line, eth0 is a candidate
  EXPECT_EQ(lines[0],
            "CRITICAL net candidate on eth0: now 100.0/0.0 Mbps, sustained threshold 50.0 Mbps for "
            "5 min");

  // eth0 is no longer reported: its rate goes rather than freezing.
  rt.update(sample(at(2), {iface("eth1", 0)}), {});
  // eth1 now has two samples with equal counters, so it holds a real rate of zero, unlike the
  // missing entry before.
  EXPECT_EQ(rt.rates, (IfaceRates{{"eth1", {0, 0}}}));
  EXPECT_TRUE(collectAlerts(rt, sample(at(2), {})).empty());
}

TEST(RuntimeTest, SelectedInterfaceFollowsTheSample) {
  MonitorRuntime rt;
  rt.selected_iface = "wlan0";
  // The selection wlan0 is not in the sample, so it falls back to the first name in sorted order,
  // eth0, although eth1 is reported first.
  rt.update(sample(at(0), {iface("eth1", 0), iface("eth0", 0)}), {});
  EXPECT_EQ(rt.selected_iface, "eth0");
  rt.selected_iface = "eth1";
  rt.update(sample(at(1), {iface("eth1", 0), iface("eth0", 0)}), {});
  EXPECT_EQ(rt.selected_iface, "eth1");
  rt.selected_iface = "ETH1";  // exact comparison
  rt.update(sample(at(2), {iface("eth1", 0), iface("eth0", 0)}), {});
  EXPECT_EQ(rt.selected_iface, "eth0");
  // With no interface left to choose, the selection becomes empty.
  rt.update(sample(at(3), {}), {});
  EXPECT_EQ(rt.selected_iface, "");
}

TEST(RuntimeTest, ResetKeepsPolicyAndSelection) {
  MonitorRuntime rt;
  rt.policy.cpu_warn_percent = 42;
  rt.update(sample(at(0), {iface("eth0", 0)}), {});
  // The second update is needed so that rates holds something for reset to clear.
  rt.update(sample(at(1), {iface("eth0", 10)}), {});
  rt.vm_warnings = {"x"};
  rt.vm_last_check = at(1);
  rt.reset();
  EXPECT_TRUE(rt.prev_at.isZero());
  EXPECT_TRUE(rt.prev_net.empty());
  EXPECT_TRUE(rt.rates.empty());
  EXPECT_TRUE(rt.vm_warnings.empty());
  EXPECT_TRUE(rt.vm_last_check.isZero());
  EXPECT_EQ(rt.policy.cpu_warn_percent, 42);
  EXPECT_EQ(rt.selected_iface, "eth0");
}

TEST(RuntimeTest, CurrentCPUPct) {
  struct Case {
    double usage, load1;
    std::int64_t cores;
    double want;
  };
  // A non-zero usage wins over the load. At zero usage the load per core stands in: 0.5 on 4 cores
  // is 12.5, 3.0 on 2 cores would be 150 and is capped at 100, and 1 on 3 cores is rounded to
  // 33.33. With zero cores the reported usage comes back, which avoids a division by zero.
  const Case cases[] = {
      {37.5, 9, 1, 37.5}, {0, 3.0, 2, 100}, {0, 0.5, 4, 12.5},
      {0, 3.0, 0, 0},     {-1, 1, 0, -1},   {0, 1, 3, 33.33},
  };
  for (const auto& c : cases) {
    StatsResponse s;
    s.cpu.usage_percent = c.usage;
    s.cpu.load_1 = c.load1;
    s.cpu.logical_cores = c.cores;
    EXPECT_DOUBLE_EQ(currentCPUPct(s), c.want) << c.usage << " " << c.load1 << " " << c.cores;
  }
}

TEST(RuntimeTest, Round2HalvesAwayFromZero) {
  // 0.125 is exact in binary and thus a true tie; rounding half to even would give 0.12.
  EXPECT_DOUBLE_EQ(round2(0.125), 0.13);
  EXPECT_DOUBLE_EQ(round2(-0.125), -0.13);
  EXPECT_DOUBLE_EQ(round2(0.0123), 0.01);
  EXPECT_DOUBLE_EQ(round2(2.0), 2.0);
}

DiskStats disk(std::string mount, double used, std::string health = "ok",
               std::vector<std::string> warnings = {}) {
  DiskStats d;
  d.mount_point = std::move(mount);
  d.used_percent = used;
  d.health = std::move(health);
  d.warnings = std::move(warnings);
  return d;
}

TEST(RuntimeTest, WorstDiskCriticalFirstThenFullest) {
  EXPECT_FALSE(worstDisk({}).has_value());
  struct Case {
    std::vector<DiskStats> disks;
    const char* want;
  };
  // Critical health outranks fullness, is matched without regard to case and does not depend on
  // the order of the list. Among critical disks the fuller one wins, so /b at 60 beats /a at 20
  // while /c at 99 is passed over. On a tie the earlier disk stays.
  const Case cases[] = {
      {{disk("/", 10), disk("/data", 80), disk("/var", 50)}, "/data"},
      {{disk("/", 90), disk("/data", 20, "Critical")}, "/data"},
      {{disk("/data", 20, "critical"), disk("/", 90)}, "/data"},
      {{disk("/a", 20, "CRITICAL"), disk("/b", 60, "critical"), disk("/c", 99)}, "/b"},
      {{disk("/a", 50), disk("/b", 50)}, "/a"},
  };
  for (const auto& c : cases) {
    auto got = worstDisk(c.disks);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->mount_point, c.want);
  }
}

TEST(RuntimeTest, InterfaceNamesSortedByBytesKeepingDuplicates) {
  // Byte order puts upper case before lower case, so Eth0 comes ahead of br-x.
  EXPECT_EQ(
      interfaceNames({iface("eth1", 0), iface("Eth0", 0), iface("eth1", 0), iface("br-x", 0)}),
      (std::vector<std::string>{"Eth0", "br-x", "eth1", "eth1"}));
}

TEST(RuntimeTest, AlertLinesInOrder) {
  MonitorRuntime rt;
  rt.policy = quietPolicy();
  rt.policy.cpu_warn_percent = 80;
  rt.policy.ram_warn_percent = 70;
  rt.policy.swap_warn_percent = 10;
  rt.policy.disk_warn_percent = 85;
  rt.policy.net_warn_mbps = 50;
  rt.selected_iface = "eth0";
  // Each direction is held against the 50 Mbps limit separately and gets its own line, with 55.26
  // printed as 55.3.
  rt.rates["eth0"] = {60, 55.26};
  // The blank warning yields no line.
  rt.vm_warnings = {"  ", "1 VM(s) shut off: web"};

  StatsResponse s;
  s.cpu.usage_percent = 91.26;
  // Exactly on the threshold already counts as high.
  s.memory.used_percent = 70;
  s.memory.swap_total_bytes = 1;
  s.memory.swap_used_percent = 12;
  // The root disk gets two lines, one for its usage and one for its health. A critical disk
  // without warnings still gets its line, with empty parentheses, and the healthy /boot adds none.
  s.disk = {disk("/", 90, "warning", {"smart: reallocated", "slow"}), disk("/data", 10, "Critical"),
            disk("/boot", 5)};
  EXPECT_EQ(collectAlerts(rt, s), (std::vector<std::string>{
                                      "CPU high: 91.3% >= 80.0%",
                                      "RAM high: 70.0% >= 70.0%",
                                      "Swap high: 12.0% >= 10.0%",
                                      "Disk high on /: 90.0% >= 85.0%",
                                      "Disk warning on / (smart: reallocated; slow)",
                                      "Disk critical on /data ()",
                                      "Network RX high on eth0: 60.0 Mbps >= 50.0 Mbps",
                                      "Network TX high on eth0: 55.3 Mbps >= 50.0 Mbps",
                                      "VM alert: 1 VM(s) shut off: web",
                                  }));

  // Without swap the swap line stays away, whatever the percent says.
  s.memory.swap_total_bytes = 0;
  auto lines = collectAlerts(rt, s);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Swap high: 12.0% >= 10.0%"), 0);
}

TEST(RuntimeTest, NodeTextInAlertLinesIsSanitized) {
  MonitorRuntime rt;
  rt.policy = quietPolicy();
  rt.vm_warnings = {"web\x1b]52;c;ZWNobw==\x07 off"};
  StatsResponse s;
  // The whole escape sequence goes, including its parameters and final letter, so only the x after
  // it remains. Mount points, disk warnings and VM warnings are all cleaned this way.
  s.disk = {disk("/mnt/\x1b[2Jx", 10, "critical", {"bad\x1b[31m"})};
  EXPECT_EQ(collectAlerts(rt, s),
            (std::vector<std::string>{"Disk critical on /mnt/x (bad)", "VM alert: web off"}));
}

MonitorRuntime sustainedRuntime() {
  MonitorRuntime rt;
  rt.policy = quietPolicy();
  rt.policy.net_sustain_enabled = true;
  rt.policy.net_sustain_mbps = 100;
  rt.policy.net_sustain_minutes = 10;
  return rt;
}

// An all-zero sample stays below the quiet policy's limits, so the lines left are those of the
// sustained candidates.
std::vector<std::string> candidateLines(const MonitorRuntime& rt) {
  return collectAlerts(rt, StatsResponse{});
}

TEST(RuntimeTest, SustainedCandidatesByRateThenName) {
  auto rt = sustainedRuntime();
  // Five interfaces qualify: a counts at exactly 100, while f at 99.99 does not, even though one
  // decimal would print it as 100.0. Three are listed and the other two are only counted.
  rt.rates = {{"a", {100, 0}},  {"b", {0, 300}}, {"c", {150, 150}},
              {"d", {100, 20}}, {"e", {500, 1}}, {"f", {99.99, 0}}};
  auto lines = candidateLines(rt);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "CRITICAL net candidate on e: now 500.0/1.0 Mbps, sustained threshold 100.0 "
                       "Mbps for 10 min",
                       "CRITICAL net candidate on b: now 0.0/300.0 Mbps, sustained threshold 100.0 "
                       "Mbps for 10 min",
                       "CRITICAL net candidate on c: now 150.0/150.0 Mbps, sustained threshold "
                       "100.0 Mbps for 10 min",
                       "... plus 2 more interfaces above sustained threshold now",
                   }));

  rt.rates.erase("a");
  rt.rates.erase("d");
  EXPECT_EQ(candidateLines(rt).size(), 3u);  // exactly three: no count line

  rt.policy.net_sustain_enabled = false;
  EXPECT_TRUE(candidateLines(rt).empty());
  rt.policy.net_sustain_enabled = true;
  // A zero threshold switches the check off; taken literally, it would let every interface
  // through.
  rt.policy.net_sustain_mbps = 0;
  EXPECT_TRUE(candidateLines(rt).empty());
}

TEST(RuntimeTest, SustainedSingleInterfaceOverridesFilters) {
  auto rt = sustainedRuntime();
  // The configured name matches eth0 despite its case and trailing space. It also decides alone:
  // eth0 is reported although the exclude list names eth, and veth0 is not, although the include
  // list names veth.
  rt.policy.net_sustain_iface = "ETH0 ";
  rt.policy.net_sustain_include = {"veth"};
  rt.policy.net_sustain_exclude = {"eth"};
  rt.rates = {{"eth0", {200, 0}}, {"veth0", {200, 0}}, {"eth1", {200, 0}}};
  auto lines = candidateLines(rt);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("CRITICAL net candidate on eth0:")) << lines[0];
}

TEST(RuntimeTest, SustainedCandidatesPassTheFilters) {
  auto rt = sustainedRuntime();
  rt.policy.net_sustain_include = {"eth"};
  rt.policy.net_sustain_exclude = {"veth"};
  // The rejected interfaces are all faster than eth0, so one slipping past the filters would show
  // up ahead of it. The blank name is dropped despite having the highest rate.
  rt.rates = {{"eth0", {200, 0}}, {"vethA1b2", {300, 0}}, {"wlan0", {400, 0}}, {"  ", {900, 0}}};
  auto lines = candidateLines(rt);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("CRITICAL net candidate on eth0:")) << lines[0];
}

}  // namespace
}  // namespace tarvik::monitor
