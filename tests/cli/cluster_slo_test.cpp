// parseSinceRange, cluster slo and cluster capacity over history files in a
// temporary data directory.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sstream>

#include "cli/app.h"
#include "cli/since_range.h"
#include "cluster/service_fixture.h"
#include "history/availability_store.h"
#include "history/capacity_store.h"

namespace tarvik::cli {
namespace {

using std::chrono::hours;

constexpr std::uint64_t kGiB = 1ull << 30;

struct SloOutcome {
  int code;
  std::string out, err;
};

class ClusterSLOTest : public cluster::ServiceTest {
 protected:
  // The single node is also the active one, so commands that name no cluster resolve to node-a.
  void SetUp() override { seed({"node-a"}, "clu_0"); }
  SloOutcome slo(const Words& words, bool json = false) {
    std::ostringstream out, err;
    App app(out, err);
    int code = app.runClusterSLO(service_, words, json);
    return {code, out.str(), err.str()};
  }
  // The words include the subcommand "forecast", which the command itself has to check.
  SloOutcome capacity(const Words& words, bool json = false) {
    std::ostringstream out, err;
    App app(out, err);
    int code = app.runClusterCapacity(service_, words, json);
    return {code, out.str(), err.str()};
  }
  // Ages count back from the fixture's clock and not from the real time, so a sample falls inside
  // or outside a range the same way on every run.
  base::Time ago(int h) const { return service_.now().add(-hours(h)); }
  // Twelve VMs vm01..vm12 in two snapshots; vm01 runs in the first only,
  // and the node is down in the second.
  void seedAvailability() {
    // The store is opened on the service's own data directory, where the command looks for its
    // history. Samples are filed under the cluster id, not its name.
    auto store = history::AvailabilityStore::NewAvailabilityStore(service_.DataDir());
    std::map<std::string, std::string> states;
    // The trailing space and the capital are deliberate input: such a state must still count as
    // running.
    for (int i = 1; i <= 12; ++i) states[fmt::format("vm{:02}", i)] = "Running ";
    ASSERT_TRUE(store.Append("clu_0", {ago(2), true, states, ""}));
    states["vm01"] = "shut off";
    // The node is marked down but still carries VM states, so the uptime of the node and that of
    // its VMs can be seen to be counted apart.
    ASSERT_TRUE(store.Append("clu_0", {ago(1), false, states, "down"}));
  }
  // "/" grows by 10 GiB a day to 60 of 100; "/data" stands at 97; "/flat"
  // stays at 10.
  void seedCapacity() {
    // Each entry gives the mount, the bytes used and the total. The two samples lie exactly one
    // day apart, so the growth between them is the growth per day.
    auto store = history::CapacityStore::NewCapacityStore(service_.DataDir());
    ASSERT_TRUE(store.Append("clu_0", {ago(48),
                                       {{"/", 50 * kGiB, 100 * kGiB},
                                        {"/data", 97 * kGiB, 100 * kGiB},
                                        {"/flat", 10 * kGiB, 100 * kGiB}}}));
    ASSERT_TRUE(store.Append("clu_0", {ago(24),
                                       {{"/", 60 * kGiB, 100 * kGiB},
                                        {"/data", 97 * kGiB, 100 * kGiB},
                                        {"/flat", 10 * kGiB, 100 * kGiB}}}));
  }
};

TEST(ParseSinceRange, Words) {
  const base::Time now = base::Time::fromCivil(2026, 12, 15, 8, 0, 0);
  // Aliases are trimmed, matched in any case and turned into one label, so "24h" and " DAY " both
  // give "1d". An empty range means 30 days, and "all" gives the zero time. Other text is read as
  // a duration: "1H30M" starts 90 minutes back. A negative one is accepted too, so "-2h" starts
  // two hours after now.
  const std::tuple<std::string, base::Time, std::string> cases[] = {
      {"1d", now.add(-hours(24)), "1d"},
      {" DAY ", now.add(-hours(24)), "1d"},
      {"24h", now.add(-hours(24)), "1d"},
      {"7d", now.add(-hours(168)), "7d"},
      {"week", now.add(-hours(168)), "7d"},
      {"", now.add(-hours(720)), "30d"},
      {"month", now.add(-hours(720)), "30d"},
      {"1mo", now.add(-hours(720)), "30d"},
      {"all", base::Time{}, "all"},
      {"12h", now.add(-hours(12)), "12h"},
      {"1H30M", now.add(-std::chrono::minutes(90)), "1h30m"},
      {"-2h", now.add(hours(2)), "-2h"},
  };
  for (const auto& [text, start, label] : cases) {
    auto r = parseSinceRange(text, now);
    // The ASSERT stops the test before r is dereferenced without a value.
    ASSERT_TRUE(r) << text;
    EXPECT_EQ(r->start, start) << text;
    EXPECT_EQ(r->label, label) << text;
  }
  // There is no unit for weeks, and a space inside the range is not removed. The message quotes
  // the text untrimmed.
  for (const char* bad : {"2w", "forever", " 7 d"}) {
    auto r = parseSinceRange(bad, now);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(),
              "invalid range \"" + std::string(bad) + "\" (use 1d|7d|30d|all)");
  }
}

TEST_F(ClusterSLOTest, NoHistory) {
  // With no samples the share is printed as 0.00% beside 0/0 rather than divided, and the exit
  // code stays 0.
  auto r = slo({});
  EXPECT_EQ(r.code, 0) << r.err;
  // No samples is said as such, with what records them: not an outage.
  EXPECT_EQ(r.out, "Cluster: node-a\nRange:   30d\nUptime:  0.00% (0/0 samples up)\n"
                   "No samples in this range yet: the dashboard (tarvik tui) and the bot worker (tarvik bot telegram run) record it while they run\n");
  // No words at all runs the forecast with the default range, while other words without "forecast"
  // in front get the usage line.
  auto c = capacity({});
  EXPECT_EQ(c.code, 0) << c.err;
  EXPECT_EQ(c.out, "Cluster: node-a\nRange:   30d\nSamples: 0\nNo capacity trend data yet\n"
                   "Too few samples: the dashboard (tarvik tui) and the bot worker (tarvik bot telegram run) record it while they run\n");
}

// A trend of minutes is told as one before its forecast.
TEST_F(ClusterSLOTest, CapacityOverLessThanADaySaysSo) {
  auto store = history::CapacityStore::NewCapacityStore(service_.DataDir());
  // Samples from three hours and one hour ago span two hours, which is enough for a trend but less
  // than the day that a forecast should rest on.
  ASSERT_TRUE(store.Append("clu_0", {ago(3), {{"/", 50 * kGiB, 100 * kGiB}}}));
  ASSERT_TRUE(store.Append("clu_0", {ago(1), {{"/", 51 * kGiB, 100 * kGiB}}}));
  auto r = capacity({"forecast", "--range", "1d"});
  EXPECT_EQ(r.code, 0) << r.err;
  // The comparison stops at the table's first heading, since this test is about the note that
  // comes before it.
  EXPECT_TRUE(r.out.starts_with("Cluster: node-a\nRange:   1d\nSamples: 2\nNote: the trend rests on 2 "
                                "samples over 2h0m0s; a forecast needs a day or more of history: "
                                "the dashboard (tarvik tui) and the bot worker (tarvik bot telegram run) record it while they run\nMOUNT "))
      << r.out;
}

TEST_F(ClusterSLOTest, TenVMRowsAndTheRest) {
  seedAvailability();
  auto r = slo({"node-a", "--range", "1d"});
  EXPECT_EQ(r.code, 0) << r.err;
  // One of two samples is up, hence 50.00% for the node, and vm01 ran in one of two. The other VMs
  // reach 100% although the node was down in the second sample.
  std::string want =
      "Cluster: node-a\nRange:   1d\nUptime:  50.00% (1/2 samples up)\n"
      "VM    UPTIME   RUNNING/SAMPLES\n"
      "vm01  50.00%   1/2\n";
  // The table stops after ten rows, so vm11 and vm12 are summed up in the last line.
  for (int i = 2; i <= 10; ++i) want += fmt::format("vm{:02}  100.00%  2/2\n", i);
  want += "... +2 VM(s)\n";
  EXPECT_EQ(r.out, want);

  // The filter ignores case and prints the name as stored, vm01 for "VM01".
  EXPECT_EQ(slo({"--vm", "VM01"}).out,
            "Cluster: node-a\nRange:   30d\nUptime:  50.00% (1/2 samples up)\n"
            "VM vm01 uptime: 50.00% (1/2 running)\n");
  // An unknown VM is echoed as typed and is no error. The cluster name may also come after the
  // flags.
  EXPECT_EQ(slo({"--vm", "Nope", "node-a"}).out,
            "Cluster: node-a\nRange:   30d\nUptime:  50.00% (1/2 samples up)\n"
            "VM Nope: no samples\n");
  // 90 minutes back: the second snapshot alone, the node down.
  EXPECT_EQ(slo({"--range", "90m"}).out,
            "Cluster: node-a\nRange:   90m\nUptime:  0.00% (0/1 samples up)\n"
            "VM    UPTIME   RUNNING/SAMPLES\nvm01  0.00%    0/1\n"
            "vm02  100.00%  1/1\nvm03  100.00%  1/1\nvm04  100.00%  1/1\nvm05  100.00%  1/1\n"
            "vm06  100.00%  1/1\nvm07  100.00%  1/1\nvm08  100.00%  1/1\nvm09  100.00%  1/1\n"
            "vm10  100.00%  1/1\n... +2 VM(s)\n");

  auto json = slo({"--vm", "vm12"}, true);
  EXPECT_EQ(json.code, 0);
  // The filter narrows the list of VMs but not the figures of the node, which still cover both
  // samples. The rows cut from the table are no limit here: vm12 is found.
  EXPECT_EQ(json.out,
            "{\n  \"cluster\": \"node-a\",\n  \"range\": \"30d\",\n  \"samples\": 2,\n"
            "  \"up_samples\": 1,\n  \"availability_pct\": 50,\n  \"vms\": [\n    {\n"
            "      \"name\": \"vm12\",\n      \"availability_pct\": 100,\n      \"samples\": 2,\n"
            "      \"running_samples\": 2\n    }\n  ]\n}\n");
}

TEST_F(ClusterSLOTest, CapacityTableAndJSON) {
  seedCapacity();
  // "/" grows by 10 GiB a day, which is 10240 MiB, from 60 of 100 GiB: 30 more make 90% in 3.0
  // days and 35 make 95% in 3.5. The days count from the last sample, though it is a day old.
  // "/data" is past both marks and gets 0.0, and "/flat" never gets there. The rows run from the
  // most pressing mount to the least, not by name.
  const std::string want =
      "Cluster: node-a\nRange:   7d\nSamples: 2\n"
      "MOUNT  USED   DAYS_TO_90%  DAYS_TO_95%  SLOPE\n"
      "/data  97.0%  0.0          0.0          0.00 MiB/day\n"
      "/      60.0%  3.0          3.5          10240.00 MiB/day\n"
      "/flat  10.0%  inf          inf          0.00 MiB/day\n";
  // The subcommand matches in any case, and "week" shows as 7d. Leaving out the name gives the
  // same table through the active cluster.
  for (const Words& words :
       {Words{"forecast", "node-a", "--range", "7d"}, Words{"FORECAST", "--range", "week"}}) {
    auto r = capacity(words);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, want);
  }
  auto json = capacity({"forecast", "--range", "all"}, true);
  EXPECT_EQ(json.code, 0) << json.err;
  EXPECT_TRUE(
      json.out.starts_with("{\n  \"range\": \"all\",\n  \"report\": {\n"
                           "    \"cluster\": \"node-a\",\n    \"samples\": 2,\n"))
      << json.out;
  // JSON has no number for infinity, so the "inf" of the table becomes null.
  EXPECT_NE(json.out.find("\"mount\": \"/flat\",\n        \"used_pct\": 10,\n"
                          "        \"slope_bytes_per_sec\": 0,\n"
                          "        \"days_to_90_pct\": null,\n        \"days_to_95_pct\": null"),
            std::string::npos)
      << json.out;
  EXPECT_NE(json.out.find("\"days_to_90_pct\": 3,\n        \"days_to_95_pct\": 3.5"),
            std::string::npos)
      << json.out;

  // A range of 36 hours leaves out the sample that is 48 hours old. The one left can't give a
  // trend.
  auto one = capacity({"forecast", "--range", "36h"});
  EXPECT_EQ(one.out, "Cluster: node-a\nRange:   36h\nSamples: 1\nNo capacity trend data yet\n"
                     "Too few samples: the dashboard (tarvik tui) and the bot worker (tarvik bot telegram run) record it while they run\n");
}

TEST_F(ClusterSLOTest, WordsAndErrors) {
  const std::string cap_usage =
      "usage: tarvik cluster capacity forecast [cluster] [--range 7d|30d|all]\n";
  // The first field selects the command, true for slo and false for capacity. Bad words and ranges
  // exit with 2, an unknown cluster with 1. A capacity call must begin with "forecast": a cluster
  // name or a flag in its place gets the usage line.
  const std::tuple<bool, Words, int, std::string> cases[] = {
      {true, {"--range", "2w"}, 2, "cluster slo: invalid range \"2w\" (use 1d|7d|30d|all)\n"},
      {true, {"nope"}, 1, "cluster slo: cluster not found\n"},
      {false, {"node-a"}, 2, cap_usage},
      {false, {"--range", "7d"}, 2, cap_usage},
      {false,
       {"forecast", "--range", "2w"},
       2,
       "cluster capacity: invalid range \"2w\" (use 1d|7d|30d|all)\n"},
      {false, {"forecast", "nope"}, 1, "cluster capacity: cluster not found\n"},
  };
  for (const auto& [is_slo, words, code, err] : cases) {
    auto r = is_slo ? slo(words) : capacity(words);
    EXPECT_EQ(r.code, code) << err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, err);
  }
  auto help = slo({"-h"});
  EXPECT_EQ(help.code, 2);
  EXPECT_NE(help.err.find("Optional VM name filter"), std::string::npos) << help.err;
}

}  // namespace
}  // namespace tarvik::cli
