#include "service_fixture.h"

namespace tarvik::cluster {
namespace {

class PoliciesTest : public ServiceTest {
 protected:
  void SetUp() override { seed({"web"}, "clu_0"); }
  std::vector<ChangeRecord> changes() { return service_.ListChanges(0).value().value_or(std::vector<ChangeRecord>{}); }
};

TEST_F(PoliciesTest, DefaultsOnRead) {
  EXPECT_EQ(service_.GetVMAlertPolicy("web").value(), (VMAlertPolicy{false, true, 1}));
  EXPECT_EQ(service_.GetAlertRouting("").value(), (AlertRoutingPolicy{true, 5}));
  auto t = service_.GetRunbookTrigger("web").value();
  EXPECT_EQ(t, (RunbookTrigger{false, true, "", 30, Time{}}));
  EXPECT_TRUE(base::is(service_.GetVMAlertPolicy("nope").error(), ErrClusterNotFound));
}

TEST_F(PoliciesTest, VMAlertPolicyNormalisedAndRecorded) {
  auto c = service_.SetVMAlertPolicy("web", false, false, 0);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->vm_alerts, (VMAlertPolicy{false, true, 1}));
  EXPECT_EQ(c->updated_at, clock_->now().utc());
  EXPECT_EQ(stored().clusters[0].vm_alerts, c->vm_alerts);
  ASSERT_TRUE(service_.SetVMAlertPolicy("web", true, false, 4));
  EXPECT_EQ(service_.GetVMAlertPolicy("web").value(), (VMAlertPolicy{true, false, 4}));
  auto log = changes();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].action, "vm.alerts");
  EXPECT_EQ(log[0].target, "web");
  EXPECT_EQ(log[0].details, "enabled=false warn_on_shutoff=true min_running=1");
  EXPECT_EQ(log[1].details, "enabled=true warn_on_shutoff=false min_running=4");
}

TEST_F(PoliciesTest, RoutingDefaults) {
  const std::tuple<bool, std::int64_t, AlertRoutingPolicy> cases[] = {
      {false, 0, {true, 5}}, {false, 10, {false, 10}}, {true, -3, {true, 5}}};
  for (const auto& [immediate, mins, want] : cases) {
    auto c = service_.SetAlertRouting("web", immediate, mins);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->alert_routing, want) << mins;
    EXPECT_EQ(service_.GetAlertRouting("web").value(), want);
  }
  EXPECT_EQ(changes().back().action, "alert.routing");
  EXPECT_EQ(changes().back().details, "updated");
}

TEST_F(PoliciesTest, TriggerStoredWholeAndTouchedWithoutRecord) {
  const Time fired = Time::fromCivil(2026, 12, 1, 0, 0, 0);
  auto c = service_.SetRunbookTrigger(
      "web", {.enabled = true, .runbook_id = " vm-health-check ", .last_triggered = fired});
  ASSERT_TRUE(c);
  EXPECT_EQ(c->runbook_trigger, (RunbookTrigger{true, false, "vm-health-check", 30, fired}));
  EXPECT_EQ(changes().back().action, "runbook.trigger");

  clock_->set(Time::fromCivil(2026, 12, 20, 0, 0, 0));
  const Time touched = Time::fromCivil(2026, 12, 19, 23, 0, 0);
  ASSERT_TRUE(service_.TouchRunbookTrigger("web", touched));
  Cluster after = stored().clusters[0];
  Cluster want = *c;
  want.runbook_trigger.last_triggered = touched;
  want.updated_at = clock_->now().utc();
  EXPECT_EQ(after, want);
  EXPECT_EQ(changes().size(), 1u);
  EXPECT_TRUE(base::is(service_.TouchRunbookTrigger("nope", touched).error(), ErrClusterNotFound));
}

TEST_F(PoliciesTest, FailedLookupStoresNothing) {
  auto bad = service_.SetVMAlertPolicy("nope", true, true, 1);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(base::is(bad.error(), ErrClusterNotFound));
  EXPECT_TRUE(changes().empty());
}

}  // namespace
}  // namespace tarvik::cluster
