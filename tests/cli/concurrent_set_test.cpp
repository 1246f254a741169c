// `cluster alert set`, `alert-vm set`, `alert-routing set` and
// `runbook-trigger set` on one node all at once, each with a Service of its
// own on the registry file (as separate processes would be) and each
// changing other fields of a policy: every change stays.
#include <gtest/gtest.h>

#include <latch>
#include <sstream>
#include <thread>
#include <vector>

#include "cli/app.h"
#include "cluster/service_fixture.h"

namespace tarvik::cli {
namespace {

// Seeds a single node, so the policies under test are those of the first stored cluster.
class ConcurrentSetTest : public cluster::ServiceTest {
 protected:
  void SetUp() override { seed({"node-a"}, "clu_0"); }
};

TEST_F(ConcurrentSetTest, EditsOfDifferentFieldsAllStay) {
  using Handler = int (App::*)(cluster::Service&, const Words&, bool);
  constexpr Handler alert = &App::runClusterAlert;
  constexpr Handler vm = &App::runClusterVMAlert;
  constexpr Handler routing = &App::runClusterAlertRouting;
  constexpr Handler trigger = &App::runClusterRunbookTrigger;
  // Seventeen edits: eight of the alert policy, three of the VM alerts, two of the routing and
  // four of the runbook trigger. No two runs set the same field, so the expected result is the
  // same whatever order they finish in.
  const struct {
    Handler handler;
    Words words;
  } runs[] = {
      {alert, {"set", "node-a", "--cpu", "71"}},
      {alert, {"set", "node-a", "--ram", "72"}},
      {alert, {"set", "node-a", "--swap", "73"}},
      {alert, {"set", "node-a", "--disk", "74"}},
      {alert, {"set", "node-a", "--net-mbps", "75"}},
      {alert, {"set", "node-a", "--net-sustain-iface", "eth9"}},
      {alert, {"set", "node-a", "--net-sustain-mins", "9"}},
      {alert, {"set", "node-a", "--net-sustain-cooldown-mins", "11"}},
      {vm, {"set", "node-a", "--enabled"}},
      {vm, {"set", "node-a", "--warn-on-shutoff=false"}},
      {vm, {"set", "node-a", "--min-running", "4"}},
      {routing, {"set", "node-a", "--critical-immediate=false"}},
      {routing, {"set", "node-a", "--warning-batch-mins", "9"}},
      {trigger, {"set", "node-a", "--enabled"}},
      {trigger, {"set", "node-a", "--on-vm-shutoff=false"}},
      {trigger, {"set", "node-a", "--runbook-id", "rb"}},
      {trigger, {"set", "node-a", "--cooldown-mins", "45"}},
  };
  constexpr std::size_t kRuns = std::size(runs);
  // Counts down once per thread and releases them together, after each has built its Service.
  // Without it the first threads could be done before the last ones start, and the edits would
  // hardly overlap.
  std::latch start(kRuns);
  // Sized up front so that each thread writes only its own element and needs no lock. The start
  // value -1 differs from success, so a run that never stored its code fails the check.
  std::vector<int> codes(kRuns, -1);
  std::vector<std::string> errors(kRuns);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < kRuns; ++i) {
    // The index is captured by value because the loop goes on changing it while the thread runs.
    // The rest is captured by reference and outlives the threads, which are joined in this
    // function.
    threads.emplace_back([&, i] {
      cluster::Service service(cluster::Store::NewStore(service_.ConfigPath()).value(), clock_);
      std::ostringstream out, err;
      App app(out, err);
      start.arrive_and_wait();
      codes[i] = (app.*runs[i].handler)(service, runs[i].words, false);
      errors[i] = err.str();
    });
  }
  // The join has to come before the codes, the errors and the registry are read; it makes the
  // threads' writes visible here.
  for (auto& t : threads) t.join();
  for (std::size_t i = 0; i < kRuns; ++i) EXPECT_EQ(codes[i], 0) << i << ": " << errors[i];

  const cluster::Cluster c = stored().clusters[0];
  EXPECT_EQ(c.alerts.cpu_warn_percent, 71);
  EXPECT_EQ(c.alerts.ram_warn_percent, 72);
  EXPECT_EQ(c.alerts.swap_warn_percent, 73);
  EXPECT_EQ(c.alerts.disk_warn_percent, 74);
  EXPECT_EQ(c.alerts.net_warn_mbps, 75);
  // No run names this switch itself; it has to be on after the three --net-sustain options were
  // set.
  EXPECT_TRUE(c.alerts.net_sustain_enabled);
  EXPECT_EQ(c.alerts.net_sustain_iface, "eth9");
  EXPECT_EQ(c.alerts.net_sustain_minutes, 9);
  EXPECT_EQ(c.alerts.net_sustain_cooldown_mins, 11);
  // The values stand for --enabled, --warn-on-shutoff=false and --min-running 4, which came from
  // three separate runs. A lost update would leave one of them at its old value.
  EXPECT_EQ(c.vm_alerts, (cluster::VMAlertPolicy{true, false, 4}));
  EXPECT_EQ(c.alert_routing, (cluster::AlertRoutingPolicy{false, 9}));
  EXPECT_TRUE(c.runbook_trigger.enabled);
  EXPECT_FALSE(c.runbook_trigger.on_vm_shutoff);
  EXPECT_EQ(c.runbook_trigger.runbook_id, "rb");
  EXPECT_EQ(c.runbook_trigger.cooldown_mins, 45);
  // Every command logged its change but `alert set`, which logs none.
  EXPECT_EQ(service_.ListChanges(0).value().value().size(), kRuns - 8);
}

}  // namespace
}  // namespace tarvik::cli
