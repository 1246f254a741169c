/*
 * Sends messages to the dashboard's update function and checks both the model it changes and the
 * names of the commands it returns, which are mostly not run. The refresh cycle is a loop: init
 * asks for a read, its result, good or failed, arms a tick, and the tick asks for the next read.
 * The loading flag and the tick number keep this to one read and one timer at a time. Results
 * carry the node id and generation they were asked for, and update drops those that no longer
 * match. Ticks also check the lock, so they go on without a node.
 */
#include "monitor/update.h"

#include <gtest/gtest.h>

#include "base/fs.h"
#include "monitor/monitor_fixture.h"
#include "support/temp_dir.h"

namespace tarvik::monitor {
namespace {

using Names = std::vector<std::string>;

// Both helpers copy the node id and generation from the model they are given. Passing the current
// model gives a result that is accepted; passing a copy made before a switch of nodes gives a
// stale one.
class UpdateTest : public MonitorTest {
 protected:
  MonitorStatsMsg statsOf(const MonitorModel& m, agentapi::StatsResponse s) {
    return {.cluster_id = m.cluster.id, .generation = m.generation, .stats = std::move(s)};
  }
  MonitorStatsMsg failed(const MonitorModel& m, std::string text) {
    return {.cluster_id = m.cluster.id,
            .generation = m.generation,
            .err = base::Error(std::move(text))};
  }
};

TEST_F(UpdateTest, InitReadsAndLoadsOnlyWithANode) {
  auto m = model();
  // The first read counts as running from the start, so a tick that comes before its result does
  // not begin another.
  EXPECT_TRUE(m.loading);
  EXPECT_EQ(init(m).names(), (Names{"fetchStats", "loadHistory"}));
  auto none = model(false);
  EXPECT_FALSE(none.has_cluster);
  EXPECT_EQ(none.cluster.name, "(none)");
  EXPECT_FALSE(none.loading);
  EXPECT_EQ(init(none).names(), (Names{"tick"}));  // the cycle that reads the lock
}

// The first read has no rates and stores nothing; the second stores one
// line with every interface that has a rate.
TEST_F(UpdateTest, SecondReadAddsOneHistoryPoint) {
  auto m = model();
  auto first = update(m, statsOf(m, sample(0, {{"eth0", 0}, {"lo", 10}})));
  // One read gives byte counters but no time span to divide by, so appendHistory is missing here.
  EXPECT_EQ(first.names(), (Names{"tick", "vmCheck"}));
  EXPECT_TRUE(m.has_stats);
  EXPECT_FALSE(m.loading);
  EXPECT_TRUE(m.history.empty());

  // A result less than 30 s old keeps vmCheck out of the exact list of names below.
  m.runtime.vm_last_check = m.now();  // a fresh VM result
  auto second = update(m, statsOf(m, sample(1, {{"eth0", 12'500'000}, {"lo", 10}})));
  EXPECT_EQ(second.names(), (Names{"tick", "appendHistory"}));
  ASSERT_EQ(m.history.count("eth0"), 1u);
  ASSERT_EQ(m.history["eth0"].size(), 1u);
  // 12,500,000 bytes in one second are 100,000,000 bits, so 100 Mbps.
  EXPECT_EQ(m.history["eth0"][0].rx_mbps, 100);
  // The counter of lo did not move. That is a rate of zero, not a missing rate, so it still gets
  // its point.
  EXPECT_EQ(m.history["lo"].size(), 1u);
}

// A stored line sends nothing back to the loop; a failed one says why.
TEST_F(UpdateTest, AStoredHistoryLineSendsNoMessageAndAFailedOneSaysWhy) {
  testing::TempDir dir;
  auto m = model();
  m.history_store = std::make_shared<const history::NetworkStore>(
      history::NetworkStore::NewNetworkStore(dir.path()));
  const history::NetworkSnapshot snapshot{m.now(), {{"eth0", 1, 2}}};
  // Holds the model by reference, so the second call writes to the store put in below. It takes
  // the function out of the command and calls it directly, as no loop runs here.
  auto run = [&] {
    return appendHistoryCmd(m, snapshot)
        .get("appendHistory")
        .functions()
        .at(0)(base::Context::background());
  };
  EXPECT_FALSE(run());
  testing::TempDir blocked;
  // A plain file now has the name history inside the store's directory, which makes the append
  // fail without any change of permissions.
  ASSERT_TRUE(base::fs::replaceFile(blocked.file("history"), "not a directory"));
  m.history_store = std::make_shared<const history::NetworkStore>(
      history::NetworkStore::NewNetworkStore(blocked.path()));
  const tui::Msg failed = run();
  ASSERT_TRUE(failed.is<HistoryAppendMsg>());
  EXPECT_TRUE(failed.as<HistoryAppendMsg>()->err);
}

TEST_F(UpdateTest, FailedReadKeepsTheFiguresAndArmsTheNextRefresh) {
  auto m = model();
  (void)update(m, statsOf(m, sample(0, {{"eth0", 5}})));
  auto cmds = update(m, failed(m, "agent HTTP 500: boom"));
  // The tick must be armed after a failure too; without it one bad read would end the refreshing
  // for good.
  EXPECT_EQ(cmds.names(), (Names{"tick"}));
  EXPECT_TRUE(m.has_stats);
  EXPECT_EQ(m.stats.network.at(0).rx_bytes, 5u);
  ASSERT_TRUE(m.last_err);
  EXPECT_EQ(m.last_err->message(), "agent HTTP 500: boom");
  (void)update(m, statsOf(m, sample(2, {{"eth0", 6}})));
  // The next good read clears the error, so an old failure does not stay beside new figures.
  EXPECT_FALSE(m.last_err);
}

// A result of a node that is no longer active changes nothing: no rates,
// no point, no file line, no timer.
TEST_F(UpdateTest, StaleResultsOfAnOldNodeAreDropped) {
  auto m = model();
  // Keeps the node id and generation from before the switch, which is what makes the results below
  // stale.
  auto old = m;
  (void)update(m, statsOf(m, sample(0, {{"eth0", 0}})));
  switchNode(m, cluster::Cluster{.id = "clu_1", .name = "db"});
  // Stands for the new node's own read being on its way; a late result of the old node must not
  // end it.
  m.loading = true;
  const MonitorModel before = m;

  EXPECT_TRUE(update(m, statsOf(old, sample(1, {{"eth0", 12'500'000}}))).empty());
  EXPECT_TRUE(update(m, HistoryLoadedMsg{.cluster_id = "clu_0",
                                         .generation = old.generation,
                                         .points = {{"eth0", {IfaceHistoryPoint{}}}}})
                  .empty());
  EXPECT_TRUE(
      update(m, VmAlertMsg{.cluster_id = "clu_0", .generation = old.generation, .warnings = {"x"}})
          .empty());
  EXPECT_TRUE(m.loading);
  EXPECT_TRUE(m.runtime.rates.empty());
  EXPECT_TRUE(m.history.empty());
  EXPECT_TRUE(m.runtime.vm_warnings.empty());
  EXPECT_FALSE(m.has_stats);
  // Arming a timer would change this number, so an equal value shows that the stale read started
  // none.
  EXPECT_EQ(m.tick_seq, before.tick_seq);
}

TEST_F(UpdateTest, OneRefreshCycle) {
  auto m = model();
  auto armed = update(m, statsOf(m, sample(0, {})));
  // Only a tick with the latest number counts. Here the pending timer and the one armed after "r"
  // both fire; without the number each would re-arm itself and the dashboard would refresh twice
  // per period from then on.
  const auto first_seq = m.tick_seq;
  // "r" while the timer is pending: its result arms a timer of its own and
  // the older one is dropped when it fires.
  EXPECT_EQ(update(m, tui::KeyMsg{keyNamed("r")}).names(), (Names{"fetchStats"}));
  (void)update(m, statsOf(m, sample(2, {})));
  EXPECT_TRUE(update(m, MonitorTickMsg{first_seq}).empty());
  EXPECT_EQ(update(m, MonitorTickMsg{m.tick_seq}).names(), (Names{"tick", "fetchStats"}));
  // A tick while a read is in flight only re-arms.
  m.loading = true;
  EXPECT_EQ(update(m, MonitorTickMsg{m.tick_seq}).names(), (Names{"tick"}));
}

TEST_F(UpdateTest, RefreshKeyTwiceStartsOneRead) {
  auto m = model();
  // The model starts with a read running, which would turn away even the first key press.
  m.loading = false;
  EXPECT_EQ(update(m, tui::KeyMsg{keyNamed("r")}).names(), (Names{"fetchStats"}));
  // The first press set loading again, so the second finds a read running and only reports it.
  EXPECT_TRUE(update(m, tui::KeyMsg{keyNamed("r")}).empty());
  EXPECT_EQ(m.status_msg, "refresh already running");
}

TEST_F(UpdateTest, TickWithoutANodeReadsNothing) {
  auto m = model(false);
  EXPECT_EQ(update(m, MonitorTickMsg{m.tick_seq}).names(), (Names{"tick"}));
}

// While the lock is enabled ticks check it, with or without a node, and
// make no read while it is engaged.
TEST_F(UpdateTest, TickShowsTheLockScreen) {
  for (bool with_node : {true, false}) {
    auto m = model(with_node);
    // The password is set first, then the lock is engaged, both through the service the tick will
    // ask.
    ASSERT_TRUE(service_.SetLockerPassword("s3cret-pass"));
    ASSERT_TRUE(service_.LockNow());
    m.locker_enabled = true;
    m.locker_hash = "set";
    // With a read running a tick would ask for none anyway; set to false, the missing fetchStats
    // is due to the lock.
    m.loading = false;
    m.lock_input = "typed";
    EXPECT_EQ(update(m, MonitorTickMsg{m.tick_seq}).names(), (Names{"tick"}));
    EXPECT_TRUE(m.locked);
    // Half-typed text from before must not become the beginning of the password.
    EXPECT_EQ(m.lock_input, "");
    EXPECT_EQ(m.lock_err, "session locked: enter password");
    // The timer goes on behind the lock screen, still without a read.
    EXPECT_EQ(update(m, MonitorTickMsg{m.tick_seq}).names(), (Names{"tick"}));
  }
}

// A lock set and engaged by another process while the dashboard is open,
// its lock off when it opened: the next tick shows the lock screen.
TEST_F(UpdateTest, TickReadsALockSetElsewhere) {
  for (bool with_node : {true, false}) {
    auto m = model(with_node);
    m.loading = with_node;  // a read in flight does not hold the check back
    ASSERT_FALSE(m.locker_enabled);
    {
      // A second service on the same config file plays the other process. It is gone before the
      // tick, so only what it saved can reach the model.
      cluster::Service other(cluster::Store::NewStore(service_.ConfigPath()).value(), clock_);
      ASSERT_TRUE(other.SetLockerPassword("s3cret-pass"));
      ASSERT_TRUE(other.LockNow());
    }
    EXPECT_EQ(update(m, MonitorTickMsg{m.tick_seq}).names(), (Names{"tick"}));
    EXPECT_TRUE(m.locked);
    EXPECT_TRUE(m.locker_enabled);
    EXPECT_EQ(m.lock_err, "session locked: enter password");
    // Both rounds use the same config; left enabled, the lock would fail the check at the start of
    // the second one.
    ASSERT_TRUE(service_.SetLockerEnabled(false, "s3cret-pass"));
  }
}

TEST_F(UpdateTest, HistoryLoad) {
  auto m = model();
  // One interface already in memory, to show that a failed load leaves it in place.
  m.history["eth0"].push_back({});
  (void)update(m, HistoryLoadedMsg{.cluster_id = m.cluster.id,
                                   .generation = m.generation,
                                   .err = base::Error("open history file: boom")});
  EXPECT_EQ(m.status_msg, "history load failed: open history file: boom");
  EXPECT_EQ(m.history.size(), 1u);
  IfaceHistory loaded{{"eth1", {IfaceHistoryPoint{}, IfaceHistoryPoint{}}}};
  (void)update(
      m, HistoryLoadedMsg{
             .cluster_id = m.cluster.id, .generation = m.generation, .points = loaded, .count = 2});
  // A good load replaces the history and does not merge with it: eth0 is gone and only eth1
  // remains.
  EXPECT_EQ(m.history, loaded);
  EXPECT_EQ(m.status_msg, "history loaded: 2 snapshots (30d)");
  (void)update(m, HistoryAppendMsg{.err = base::Error("append history snapshot: full")});
  EXPECT_EQ(m.status_msg, "history append failed: append history snapshot: full");
}

TEST_F(UpdateTest, VMCheckResults) {
  auto m = model();
  (void)update(m, VmAlertMsg{.cluster_id = m.cluster.id,
                             .generation = m.generation,
                             .warnings = {"1 VM(s) are shut off: a"}});
  EXPECT_EQ(m.runtime.vm_warnings, (Names{"1 VM(s) are shut off: a"}));
  EXPECT_EQ(m.runtime.vm_last_check, m.now());
  (void)update(m, VmAlertMsg{.cluster_id = m.cluster.id,
                             .generation = m.generation,
                             .err = base::Error("ssh: down")});
  // After a failed check the state of the VMs is unknown, so the earlier warning goes as well.
  EXPECT_TRUE(m.runtime.vm_warnings.empty());
  // Within 30 s of a result a read starts no check.
  auto cmds = update(m, statsOf(m, sample(0, {})));
  EXPECT_FALSE(cmds.has("vmCheck"));
}

TEST_F(UpdateTest, ConsoleResultOfAStaleRunChangesNothing) {
  auto m = model();
  // Run 7 is the one being waited for. The result of run 6 must not clear the busy flag, or the
  // console would seem free while 7 is still running.
  m.term_exec_active = 7;
  m.term_busy = true;
  EXPECT_TRUE(
      update(m, ConsoleExecResultMsg{.id = 6, .command = "cluster list", .output = "x"}).empty());
  EXPECT_TRUE(m.term_busy);
  EXPECT_TRUE(m.term_lines.empty());
  EXPECT_EQ(m.status_msg, "");
}

TEST_F(UpdateTest, ConsoleResultOnTheSameNodeKeepsItsFigures) {
  auto m = model();
  (void)update(m, statsOf(m, sample(0, {{"eth0", 0}})));
  (void)update(m, statsOf(m, sample(1, {{"eth0", 1000}})));
  // The two reads before this give the node a rate and a history point, so the checks below can
  // show that neither is lost.
  m.term_exec_active = 3;
  auto cmds = update(
      m, ConsoleExecResultMsg{.id = 3, .command = "cluster list", .output = "NAME\nweb\n\n"});
  // The same node's history is current: no reload replaces the status.
  EXPECT_EQ(cmds.names(), (Names{"fetchStats"}));
  EXPECT_EQ(m.status_msg, "ok: cluster list");
  EXPECT_TRUE(m.has_stats);
  EXPECT_FALSE(m.runtime.rates.empty());
  EXPECT_FALSE(m.history.empty());
  // The blank lines at the end of the output are dropped. The first line kept gets the marker, and
  // the next is indented by five spaces, the width of the marker with its blanks.
  ASSERT_EQ(m.term_lines.size(), 2u);
  EXPECT_NE(m.term_lines[0].find("  ⎿  "), std::string::npos);
  EXPECT_EQ(m.term_lines[1], "     web");
  // A read in flight is not doubled.
  EXPECT_TRUE(update(m, ConsoleExecResultMsg{.command = "x", .exit_code = 2}).empty());
  // A failed command shows its exit code in the status.
  EXPECT_EQ(m.status_msg, "failed (2): x");
}

TEST_F(UpdateTest, ConsoleResultOnAnotherNodeStartsAfresh) {
  auto m = model();
  (void)update(m, statsOf(m, sample(0, {{"eth0", 0}})));
  (void)update(m, statsOf(m, sample(1, {{"eth0", 1000}})));
  // Page and pin belong to the old node's interfaces, so both must return to their defaults.
  m.page = 3;
  m.pinned_iface = "eth0";
  m.loading = true;  // the old node's read still in flight
  // The console command itself is not run here; update has to find the new node through the
  // service.
  ASSERT_TRUE(service_.Use("db"));
  const auto generation = m.generation;
  auto cmds = update(m, ConsoleExecResultMsg{.command = "cluster use db"});
  // The new node is read at once, although loading was set. The old read's result will be dropped
  // as stale, so waiting for it would gain nothing.
  EXPECT_EQ(cmds.names(), (Names{"fetchStats", "loadHistory"}));
  EXPECT_EQ(m.status_msg, "active cluster: db");
  EXPECT_EQ(m.cluster.id, "clu_1");
  // The higher generation is what lets update tell late results of the old node from new ones.
  EXPECT_GT(m.generation, generation);
  EXPECT_FALSE(m.has_stats);
  EXPECT_TRUE(m.runtime.rates.empty());
  EXPECT_TRUE(m.history.empty());
  EXPECT_EQ(m.page, 1);
  EXPECT_EQ(m.pinned_iface, "");
  EXPECT_TRUE(m.loading);
}

TEST_F(UpdateTest, ConsoleResultWithoutAnActiveNode) {
  auto m = model();
  // Writes the stored nodes back with only the active id removed, so nodes exist but none is
  // chosen.
  auto reg = stored();
  reg.active_cluster_id.clear();
  ASSERT_TRUE(service_.store()->Replace(reg));
  EXPECT_EQ(update(m, ConsoleExecResultMsg{.command = "cluster disconnect"}).names(),
            (Names{"tick"}));  // the cycle goes on: it reads the lock
  EXPECT_FALSE(m.has_cluster);
  // Empty here, unlike the "(none)" of a model opened without a node.
  EXPECT_EQ(m.cluster.name, "");
  EXPECT_EQ(m.status_msg, "no active cluster");
}

TEST_F(UpdateTest, SpinnerRunsWhileBusy) {
  auto m = model();
  m.term_busy = true;
  m.spinner_active = true;
  // Each spinner tick moves one frame on and asks for the next, so the chain keeps itself going.
  EXPECT_EQ(update(m, SpinnerTickMsg{}).names(), (Names{"spinner"}));
  EXPECT_EQ(m.think_frame, 1);
  m.term_busy = false;
  // The first tick after the work ends breaks the chain and clears the flag with it.
  EXPECT_TRUE(update(m, SpinnerTickMsg{}).empty());
  EXPECT_FALSE(m.spinner_active);
}

TEST_F(UpdateTest, WindowSize) {
  auto m = model();
  // A resize only stores the new size; it does not cause a read.
  EXPECT_TRUE(update(m, tui::WindowSizeMsg{.width = 90, .height = 30}).empty());
  EXPECT_EQ(m.width, 90);
  EXPECT_EQ(m.height, 30);
}

}  // namespace
}  // namespace tarvik::monitor
