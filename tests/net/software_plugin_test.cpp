// Software detection and tool plugin actions through a real sshd, against
// stand-in tools on the node's PATH.
#include <gtest/gtest.h>

#include <chrono>

#include "cluster/normalize.h"
#include "cluster/software.h"
#include "plugin_stub_user.h"
#include "support/deadline.h"

namespace tarvik::net {
namespace {

using namespace std::chrono_literals;

using testing::within;

class SoftwarePluginTest : public SshTest {
 protected:
  void SetUp() override {
    SshTest::SetUp();
    if (IsSkipped()) return;
    if (!PluginStubUser::get().user()) GTEST_SKIP() << PluginStubUser::get().why();
    PluginStubUser::get().resetCounters();
    home_.write(".ssh/known_hosts", hostLine());
    cluster::Registry reg = cluster::newRegistry();
    reg.clusters.push_back(PluginStubUser::get().node(sshd()->port(), sshd()->clientKeyPath()));
    reg.active_cluster_id = "clu_stubbed";
    ASSERT_TRUE(service_.store()->Replace(reg));
  }
  cluster::SoftwareInfo storedSoftware() { return service_.Get("stubbed").value().software; }
};

TEST_F(SoftwarePluginTest, ScanStoresWhatTheNodeHas) {
  auto scan = service_.SoftwareScan(within(20s), "", "", "");
  ASSERT_TRUE(scan) << scan.error().message();
  EXPECT_EQ(cluster::softwareSummary(scan->info), "kvm,lxc");
  EXPECT_EQ(scan->info.versions,
            (std::map<std::string, std::string>{{"kvm", "9.0.0"}, {"lxc", "5.0.2"}}));
  EXPECT_FALSE(scan->info.detected_at.isZero());
  EXPECT_GE(scan->cluster.updated_at, scan->info.detected_at);
  EXPECT_EQ(storedSoftware(), scan->info);
}

TEST_F(SoftwarePluginTest, ActionOnANeverProbedNodeScansFirst) {
  auto out =
      service_.RunPluginAction(within(20s), "stubbed", "KVM", "Start", {"it's-vm", "extra"});
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, "virsh start argc=3 [--] [it's-vm]\n");
  EXPECT_EQ(cluster::softwareSummary(storedSoftware()), "kvm,lxc");

  auto bird = service_.RunPluginAction(within(20s), "stubbed", "bird", "", {});
  ASSERT_FALSE(bird);
  EXPECT_EQ(bird.error().message(),
            "support for bird was not detected on cluster \"stubbed\". If you think this is a "
            "mistake, run `cluster software scan \"stubbed\"` and retry");
}

TEST_F(SoftwarePluginTest, NamesStayOneWordAndNeverAnOption) {
  const std::tuple<const char*, const char*, std::string, std::string> cases[] = {
      {"lxd", "stop", "--all", "lxc stop [--all] resources=0\n"},
      {"lxc", "restart", "it's-ct; touch /tmp/x",
       "lxc restart [it's-ct; touch /tmp/x] resources=0\n"},
      {"kvm", "destroy", "$(id)", "virsh destroy argc=3 [--] [$(id)]\n"},
      {"kvm", "start", "quiet", ""},  // empty output stays empty
  };
  for (const auto& [tool, action, name, want] : cases) {
    auto out = service_.RunPluginAction(within(20s), "", tool, action, {name});
    ASSERT_TRUE(out) << tool << " " << action << ": " << out.error().message();
    EXPECT_EQ(*out, want) << tool << " " << action;
  }
  auto missing = service_.RunPluginAction(within(20s), "", "kvm", "start", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "domain is required");
}

TEST_F(SoftwarePluginTest, TablePrograms) {
  const std::tuple<const char*, const char*, std::string> cases[] = {
      {"kvm", "top",
       "DOMAIN                             STATE           VCPU     RAM_MAX    DISK_CAP  "
       "DISK_ALLOC\n"
       "it's-vm                            shut off           1      1.0GiB       20GiB      "
       "1.5KiB\n"
       "web                                running            2      4.0GiB       10GiB      "
       "2.0GiB\n"},
      // Counters grow 375000 B (rx) and 187500 B (tx) per 0.3 s sample.
      {"kvm", "net-top",
       "DOMAIN                             STATE          NET_Mbps    RX_Mbps    TX_Mbps   "
       "P95_Mbps    RX_TOTAL    TX_TOTAL\n"
       "web                                running           15.00      10.00       5.00      "
       "15.00      1.8MiB      916KiB\n"
       "it's-vm                            shut off              -          -          -          "
       "-           -           -\n"},
      {"lxc", "list",
       "INSTANCE\tSTATE\tTYPE\tIPV4\tSNAPSHOTS\n"
       "c1\tRUNNING\tCONTAINER\t10.0.0.2 (eth0)\t2\n"
       "it's-ct\tSTOPPED\tVIRTUAL-MACHINE\t-\t0\n"},
      {"lxd", "top",
       "INSTANCE\tSTATE\tCPU_SEC\tMEM_CUR\tMEM_PEAK\tRX\tTX\n"
       "c1\tRUNNING\t42\t100.00MiB\t150.00MiB\t1.00MB\t2.00MB\n"
       "it's-ct\tSTOPPED\t0\t-\t-\t-\t-\n"},
      {"lxc", "net",
       "INSTANCE\tSTATE\tRX_MiB\tTX_MiB\tTOTAL_MiB\n"
       "c1\tRUNNING\t3.00\t2.00\t5.00\n"
       "it's-ct\tSTOPPED\t0.00\t0.00\t0.00\n"},
  };
  for (const auto& [tool, action, want] : cases) {
    auto out = service_.RunPluginAction(within(60s), "", tool, action, {});
    ASSERT_TRUE(out) << tool << " " << action << ": " << out.error().message();
    EXPECT_EQ(*out, want) << tool << " " << action;
  }
}

TEST_F(SoftwarePluginTest, ANodeWithoutToolsGivesHeadingsOnly) {
  cluster::Registry reg = service_.load().value();
  cluster::Cluster plain = commandNode();
  plain.software = {.detected_at = service_.now(), .kvm = true};  // claims kvm; has no virsh
  reg.clusters.push_back(plain);
  ASSERT_TRUE(service_.store()->Replace(reg));
  auto out = service_.RunPluginAction(within(20s), plain.name, "kvm", "top", {});
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out,
            "DOMAIN                             STATE           VCPU     RAM_MAX    DISK_CAP  "
            "DISK_ALLOC\n");
}

}  // namespace
}  // namespace tarvik::net
