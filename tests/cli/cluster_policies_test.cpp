// cluster alert-vm show|set, alert-routing and runbook-trigger over a
// registry in a temporary directory (the VM check runs end to end in
// tests/e2e/alert_vm_test.cpp).
#include <gtest/gtest.h>

#include <sstream>

#include "cli/app.h"
#include "cluster/service_fixture.h"

namespace tarvik::cli {
namespace {

struct PolicyOutcome {
  int code;
  std::string out, err;
};

using Handler = int (App::*)(cluster::Service&, const Words&, bool);

// One command line with the exit code and the exact output expected from it. The JSON flag comes
// last with a default, so that text steps can leave it out.
struct Step {
  Handler handler;
  Words words;
  int code;
  std::string out;
  std::string err;
  bool json = false;
};

class ClusterPoliciesTest : public cluster::ServiceTest {
 protected:
  // Commands without a node name act on node-a, the first one seeded; node-b shows that a change
  // stays with its own node.
  void SetUp() override { seed({"node-a", "node-b"}, "clu_0"); }
  // Runs the steps in order against the one service_, so a later step sees what earlier ones
  // stored and reordering a table changes its expected values. The checks do not stop the run:
  // after a failed step the following ones still execute, and may fail only because of it.
  void runSteps(const std::vector<Step>& steps) {
    for (const auto& s : steps) {
      std::ostringstream out, err;
      App app(out, err);
      // The parentheses around app.*s.handler are needed, since a call binds tighter than the .*
      // operator.
      const int code = (app.*s.handler)(service_, s.words, s.json);
      // The words joined by spaces tell which step of the table failed.
      std::string name;
      for (const auto& w : s.words) name += w + " ";
      EXPECT_EQ(code, s.code) << name << err.str();
      EXPECT_EQ(out.str(), s.out) << name;
      EXPECT_EQ(err.str(), s.err) << name;
    }
  }
  // Short names for the three handlers keep the tables below readable.
  static constexpr Handler vm = &App::runClusterVMAlert;
  static constexpr Handler routing = &App::runClusterAlertRouting;
  static constexpr Handler trigger = &App::runClusterRunbookTrigger;
};

TEST_F(ClusterPoliciesTest, VMAlertShowAndSet) {
  // Options that are not given keep their stored value: --enabled from the second set is still
  // true after the third, which changes only the other two. The JSON for node-a then has no
  // "warn_on_shutoff" key, because false values are left out, while node-b still has its own
  // defaults.
  runSteps({
      {vm, {"show"}, 0, "enabled=false warn_on_shutoff=true min_running=1\n", ""},
      {vm, {"SHOW", "node-b"}, 0, "enabled=false warn_on_shutoff=true min_running=1\n", ""},
      {vm,
       {"set", "node-a", "--min-running", "1"},
       0,
       "Updated vm alerts for node-a: enabled=false warn_on_shutoff=true min_running=1\n",
       ""},
      {vm,
       {"set", "--enabled"},
       0,
       "Updated vm alerts for node-a: enabled=true warn_on_shutoff=true min_running=1\n",
       ""},
      // An explicit false counts as given.
      {vm,
       {"set", "node-a", "--warn-on-shutoff=false", "--min-running", "3"},
       0,
       "Updated vm alerts for node-a: enabled=true warn_on_shutoff=false min_running=3\n",
       ""},
      {vm, {"show", "node-a"}, 0, "{\n  \"enabled\": true,\n  \"min_running\": 3\n}\n", "", true},
      {vm,
       {"set", "node-b", "--enabled"},
       0,
       "{\n  \"enabled\": true,\n  \"warn_on_shutoff\": true,\n  \"min_running\": 1\n}\n",
       "",
       true},
  });
  auto changes = service_.ListChanges(0).value().value();
  // The four set steps are recorded and the show steps are not. The first set counts although it
  // gives min_running the value 1 it already had.
  ASSERT_EQ(changes.size(), 4u);
  EXPECT_EQ(changes.back().action, "vm.alerts");
  EXPECT_EQ(changes.back().target, "node-b");
}

TEST_F(ClusterPoliciesTest, VMAlertWordsAndErrors) {
  const std::string set_usage =
      "usage: tarvik cluster alert-vm set [name-or-id] [--enabled --warn-on-shutoff "
      "--min-running 1]\n";
  // Subcommands match in any case, but an unknown one is quoted as typed. Wrong words give 2 and
  // an unknown node gives 1, so the set for "nope" without options ends with 1, not with the
  // missing-flag error that node-a gets.
  runSteps({
      {vm, {}, 2, "", "usage: tarvik cluster alert-vm <show|set|check> [name-or-id]\n"},
      {vm, {"Tidy"}, 2, "", "unknown alert-vm subcommand \"Tidy\"\n"},
      {vm, {"set", "node-a", "extra"}, 2, "", set_usage},
      {vm, {"set", "--", "node-a"}, 2, "", "alert-vm set: provide at least one flag to change\n"},
      // The node is read before the options are looked at.
      {vm, {"set", "nope"}, 1, "", "alert-vm set: cluster not found\n"},
      {vm, {"show", "nope"}, 1, "", "alert-vm show: cluster not found\n"},
      {vm, {"check", "nope"}, 1, "", "alert-vm check: cluster not found\n"},
  });
  // With no change recorded the inner value is unset, not an empty list, so it is tested here and
  // not unwrapped a second time as in the other tests.
  EXPECT_FALSE(service_.ListChanges(0).value());  // nothing stored
  std::ostringstream out, err;
  App app(out, err);
  // Asking for help ends with 2 and prints to the error stream, like a usage error. Only parts of
  // the text are compared.
  EXPECT_EQ(app.runClusterVMAlert(service_, {"set", "-h"}, false), 2);
  EXPECT_NE(err.str().find("Usage of cluster alert-vm set:"), std::string::npos) << err.str();
  EXPECT_NE(err.str().find("Minimum expected running VM count"), std::string::npos);
}

TEST_F(ClusterPoliciesTest, AlertRouting) {
  // Unlike alert-vm set, a set without options succeeds here. In the refused line the -2 is never
  // judged: the output is the plain usage text without an "invalid value" line. The JSON for
  // node-b leaves out "critical_immediate" because it is false.
  runSteps({
      {routing, {}, 2, "", "usage: tarvik cluster alert-routing <show|set> [cluster]\n"},
      {routing, {"drop"}, 2, "", "unknown alert-routing subcommand \"drop\"\n"},
      {routing, {"show"}, 0, "critical_immediate=true warning_batch_mins=5\n", ""},
      // No option: the current values are stored again.
      {routing,
       {"set", "node-a"},
       0,
       "Updated alert routing for node-a: critical_immediate=true warning_batch_mins=5\n",
       ""},
      // A word after the node ends the options and is refused with them.
      {routing,
       {"set", "node-a", "extra", "--warning-batch-mins", "-2"},
       2,
       "",
       "Usage of cluster alert-routing set:\n  -critical-immediate\n    \tSend critical alerts "
       "immediately (default true)\n  -warning-batch-mins int\n    \tWarning batching interval in "
       "minutes (default 5)\n"},
      {routing,
       {"set", "--critical-immediate=false", "node-b"},
       0,
       "Updated alert routing for node-b: critical_immediate=false warning_batch_mins=5\n",
       ""},
      {routing, {"show", "node-b"}, 0, "{\n  \"warning_batch_mins\": 5\n}\n", "", true},
      {routing, {"set", "nope"}, 1, "", "alert-routing set: cluster not found\n"},
      {routing, {"show", "nope"}, 1, "", "alert-routing show: cluster not found\n"},
  });
  // The last recorded change is the set for node-b, as the steps after it either only read or fail
  // on an unknown node.
  EXPECT_EQ(service_.ListChanges(0).value().value().back().action, "alert.routing");
}

TEST_F(ClusterPoliciesTest, RunbookTrigger) {
  // The runbook id is stored without its surrounding spaces and survives the second set, which
  // names neither the node nor the id. A trigger that has never fired shows "-" as text, but JSON
  // prints the zero time of year 1.
  runSteps({
      {trigger, {}, 2, "", "usage: tarvik cluster runbook-trigger <show|set> [cluster]\n"},
      {trigger, {"run"}, 2, "", "unknown runbook-trigger subcommand \"run\"\n"},
      {trigger,
       {"show"},
       0,
       "enabled=false on_vm_shutoff=true runbook_id=- cooldown_mins=30 last_triggered=-\n",
       ""},
      {trigger,
       {"set", "node-a", "--runbook-id", "  vm-recovery  "},
       0,
       "Updated runbook trigger for node-a: enabled=false on_vm_shutoff=true "
       "runbook_id=vm-recovery cooldown_mins=30\n",
       ""},
      {trigger,
       {"set", "--enabled"},
       0,
       "Updated runbook trigger for node-a: enabled=true on_vm_shutoff=true "
       "runbook_id=vm-recovery cooldown_mins=30\n",
       ""},
      {trigger,
       {"show", "node-a"},
       0,
       "{\n  \"enabled\": true,\n  \"on_vm_shutoff\": true,\n  \"runbook_id\": \"vm-recovery\",\n"
       "  \"cooldown_mins\": 30,\n  \"last_triggered\": \"0001-01-01T00:00:00Z\"\n}\n",
       "",
       true},
      {trigger, {"set", "nope", "--enabled"}, 1, "", "runbook-trigger set: cluster not found\n"},
  });
  // Stands in for a real firing by storing the fixture's current time; the steps after it depend
  // on that value, so a failure here ends the test.
  ASSERT_TRUE(service_.TouchRunbookTrigger("node-a", service_.now()));
  runSteps({
      {trigger,
       {"SHOW", "node-a"},
       0,
       "enabled=true on_vm_shutoff=true runbook_id=vm-recovery cooldown_mins=30 "
       "last_triggered=2026-12-15T08:30:00Z\n",
       ""},
      // A change keeps the last-triggered time.
      {trigger,
       {"set", "node-a", "--on-vm-shutoff=false"},
       0,
       "Updated runbook trigger for node-a: enabled=true on_vm_shutoff=false "
       "runbook_id=vm-recovery cooldown_mins=30\n",
       ""},
  });
  // The set reply does not print the last-triggered time, so it is read back from the service.
  // This compares the full value, where the text form shows whole seconds only.
  EXPECT_EQ(service_.GetRunbookTrigger("node-a")->last_triggered, service_.now());
}

// A count or a number of minutes out of its range is refused, naming the
// option and the range, rather than replaced by the default; nothing is
// stored.
TEST_F(ClusterPoliciesTest, OutOfRangeValuesAreRefusedNotReplaced) {
  // The values sit on and beyond the limits: 0 and negative numbers below, 527041 one above the
  // highest allowed. They are given both as a separate word and after "=", with and without a node
  // name.
  const struct {
    Handler handler;
    Words words;
    std::string refusal;
  } cases[] = {
      {vm,
       {"set", "node-a", "--min-running", "-3"},
       "invalid value \"-3\" for flag -min-running: must be 1 or more"},
      {vm,
       {"set", "node-a", "--min-running", "0"},
       "invalid value \"0\" for flag -min-running: must be 1 or more"},
      {routing,
       {"set", "--warning-batch-mins", "-1"},
       "invalid value \"-1\" for flag -warning-batch-mins: must be from 1 to 527040"},
      {routing,
       {"set", "node-a", "--warning-batch-mins=0"},
       "invalid value \"0\" for flag -warning-batch-mins: must be from 1 to 527040"},
      {routing,
       {"set", "node-a", "--warning-batch-mins", "527041"},
       "invalid value \"527041\" for flag -warning-batch-mins: must be from 1 to 527040"},
      {trigger,
       {"set", "node-a", "--cooldown-mins", "-5"},
       "invalid value \"-5\" for flag -cooldown-mins: must be from 1 to 527040"},
      {trigger,
       {"set", "node-a", "--enabled", "--cooldown-mins", "0"},
       "invalid value \"0\" for flag -cooldown-mins: must be from 1 to 527040"},
  };
  for (const auto& c : cases) {
    std::ostringstream out, err;
    App app(out, err);
    EXPECT_EQ((app.*c.handler)(service_, c.words, false), 2) << c.refusal;
    EXPECT_EQ(out.str(), "");
    // The refusal must be the first line, followed by the usage of the command concerned. The rest
    // of that text differs between commands, so only the start is compared.
    EXPECT_TRUE(err.str().starts_with(c.refusal + "\nUsage of cluster ")) << err.str();
  }
  // This also covers the case that pairs a good --enabled with a bad --cooldown-mins: one refused
  // value keeps the whole command from being stored.
  EXPECT_FALSE(service_.ListChanges(0).value());
  // The same options work within their range, and 527040 itself is accepted, so the upper limit is
  // inclusive. The other values in the replies are still the defaults.
  runSteps({
      {vm,
       {"set", "node-a", "--min-running", "2"},
       0,
       "Updated vm alerts for node-a: enabled=false warn_on_shutoff=true min_running=2\n",
       ""},
      {routing,
       {"set", "node-a", "--warning-batch-mins", "527040"},
       0,
       "Updated alert routing for node-a: critical_immediate=true warning_batch_mins=527040\n",
       ""},
  });
}

}  // namespace
}  // namespace tarvik::cli
