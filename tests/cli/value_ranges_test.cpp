// The thresholds, counts and priorities the commands bound: a value out of
// its range is refused at exit 2 with the option and the range, before
// anything is read or stored, rather than replaced by what the command
// would use when the option is not given. 0 keeps its meaning where it has
// one (the stored threshold kept, every change listed, no rule priority).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "cli/app.h"
#include "cli/scheduler_daemon.h"
#include "cluster/service_fixture.h"

namespace tarvik::cli {
namespace {

using Handler = int (App::*)(cluster::Service&, const Words&, bool);

class ValueRangesTest : public cluster::ServiceTest {
 protected:
  void SetUp() override { seed({"node-a"}, "clu_0"); }
};

TEST_F(ValueRangesTest, OutOfRangeValuesAreRefusedNotReplaced) {
  const Handler alert = &App::runClusterAlert;
  const Handler stats = &App::runClusterStats;
  const Handler changes = &App::runClusterChangeHistory;
  const Handler tunnel = &App::runClusterRepoTunnel;
  const struct {
    Handler handler;
    Words words;
    std::string refusal;
  } cases[] = {
      {alert,
       {"set", "node-a", "--ram", "-5"},
       "invalid value \"-5\" for flag -ram: must be from 0 to 100"},
      {alert,
       {"set", "node-a", "--cpu=-0.1"},
       "invalid value \"-0.1\" for flag -cpu: must be from 0 to 100"},
      {alert,
       {"set", "node-a", "--swap", "100.5"},
       "invalid value \"100.5\" for flag -swap: must be from 0 to 100"},
      {alert,
       {"set", "--disk", "-1", "node-a"},
       "invalid value \"-1\" for flag -disk: must be from 0 to 100"},
      {alert,
       {"set", "node-a", "--net-mbps", "-300"},
       "invalid value \"-300\" for flag -net-mbps: must be 0 or more"},
      {alert,
       {"set", "node-a", "--net-sustain-mbps", "-1"},
       "invalid value \"-1\" for flag -net-sustain-mbps: must be 0 or more"},
      {stats,
       {"node-a", "--once", "--cpu-warn", "-50"},
       "invalid value \"-50\" for flag -cpu-warn: must be from 0 to 100"},
      {stats,
       {"--disk-warn", "101", "node-a"},
       "invalid value \"101\" for flag -disk-warn: must be from 0 to 100"},
      {stats,
       {"--net-warn-mbps=-1"},
       "invalid value \"-1\" for flag -net-warn-mbps: must be 0 or more"},
      {changes, {"--tail", "-3"}, "invalid value \"-3\" for flag -tail: must be 0 or more"},
      {changes, {"--tail=-1"}, "invalid value \"-1\" for flag -tail: must be 0 or more"},
      {tunnel,
       {"enable", "node-a", "--gateway", "203.0.113.10:3128", "--table", "1010", "--priority",
        "-5"},
       "invalid value \"-5\" for flag -priority: must be from 0 to 4294967295"},
      {tunnel,
       {"install", "node-a", "--gateway", "203.0.113.10:3128", "--table", "1010", "--priority",
        "4294967296", "--", "true"},
       "invalid value \"4294967296\" for flag -priority: must be from 0 to 4294967295"},
      // A table given is refused as a value, not asked for as if none were.
      {tunnel,
       {"enable", "node-a", "--gateway", "203.0.113.10:3128", "--table", "-5"},
       "invalid value \"-5\" for flag -table: must be from 1 to 4294967295"},
      {tunnel,
       {"disable", "node-a", "--gateway", "203.0.113.10:3128", "--table=0"},
       "invalid value \"0\" for flag -table: must be from 1 to 4294967295"},
  };
  const auto before = stored();
  for (const auto& c : cases) {
    std::ostringstream out, err;
    App app(out, err);
    EXPECT_EQ((app.*c.handler)(service_, c.words, false), 2) << c.refusal << "\n" << err.str();
    EXPECT_EQ(out.str(), "") << c.refusal;
    EXPECT_TRUE(err.str().starts_with(c.refusal + "\nUsage of cluster ")) << err.str();
  }
  EXPECT_EQ(stored().clusters[0].alerts, before.clusters[0].alerts);
  EXPECT_FALSE(service_.ListChanges(0).value());
}

// The bounds themselves are taken: 0 keeps every stored threshold, 100 is
// a threshold.
TEST_F(ValueRangesTest, TheBoundsAreTaken) {
  std::ostringstream out, err;
  App app(out, err);
  EXPECT_EQ(
      app.runClusterAlert(
          service_, {"set", "node-a", "--cpu", "0", "--ram", "100", "--net-mbps", "0"}, false),
      0)
      << err.str();
  EXPECT_EQ(out.str(),
            "Updated alerts for \"node-a\"\n"
            "CPU 85.0%, RAM 100.0%, Swap 80.0%, Disk 90.0%, Net 300.0 Mbps\n"
            "Net sustain: disabled\n");
  EXPECT_EQ(err.str(), "");
}

// A log tail of 0 or less is the last 200 lines, as the logs' help says.
TEST_F(ValueRangesTest, ALogTailOfZeroOrLessShowsTheLast200Lines) {
  std::string log;
  for (int i = 1; i <= 250; ++i) log += "line " + std::to_string(i) + "\n";
  const std::string config = tmp_.file("cfg/clusters.enc");
  const std::string schedule_log = schedulerDaemonPaths(service_).log_file;
  for (const std::string& path : {service_.store()->LockerAuditPath(), schedule_log}) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << log;
  }
  std::string last200;
  for (int i = 51; i <= 250; ++i) last200 += "line " + std::to_string(i) + "\n";
  for (const char* tail : {"0", "-3"}) {
    std::ostringstream out, err;
    App app(out, err);
    EXPECT_EQ(app.runLocker({"logs", "--tail", tail}, config, false), 0) << err.str();
    EXPECT_EQ(out.str(), "Log file: " + service_.store()->LockerAuditPath() + "\n" + last200);
    std::ostringstream sched_out, sched_err;
    App sched(sched_out, sched_err);
    EXPECT_EQ(sched.runClusterSchedule(service_, {"logs", "--tail", tail}, false), 0)
        << sched_err.str();
    EXPECT_EQ(sched_out.str(), last200) << tail;
  }
}

}  // namespace
}  // namespace tarvik::cli
