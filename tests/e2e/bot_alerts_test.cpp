// The bot worker's alerts, runbook trigger and history sampler, from the
// worker process started by `bot telegram set`: the local Bot API server,
// the real sshd with a stand-in virsh (web running, it's-vm shut off), our
// agent over pinned TLS and an agent that stopped.
#include <signal.h>

#include <cstring>
#include <thread>

#include "base/fs.h"
#include "base/process.h"
#include "cli/bot_daemon.h"
#include "cluster/service.h"
#include "history/availability_store.h"
#include "history/capacity_store.h"
#include "history/network_store.h"
#include "sshd_e2e_fixture.h"
#include "support/fake_bot_api.h"

namespace tarvik {
namespace {

using testing::FakeBotApi;

constexpr const char* kAlertBotToken = "424242:e2e-Alert_token";

// Lists only once the file "go" is in the account's home, so that a test
// can hold the first VM check back.
constexpr const char* kGatedVirsh =
    "#!/bin/sh\n"
    "[ \"$1\" = list ] || exit 1\n"
    "while [ ! -f \"$HOME/go\" ]; do sleep 0.05; done\n"
    "printf '%s\\r\\n' ' Id   Name      State' '------------------------' "
    "' 1    web       running' \" -    it's-vm   shut off\" ''\n";

const std::string kVMAlert =
    "⚠️ <b>VM alerts</b>\n<b>Cluster:</b> kvm1\n<b>Running:</b> 1  <b>Shut off:</b> 1\n"
    "<b>Shut off VM:</b> it's-vm\n• 1 VM(s) are shut off: it's-vm";
const std::string kNotice =
    "🟠 <b>runbook auto-triggered</b>\n<b>Cluster:</b> kvm1\n<b>Runbook:</b> restart-web";
// An hour of 30-second samples alternating 150 and 250 Mbps (118 of them).
const std::string kSustained =
    "🔴 <b>Sustained network alert (CRITICAL)</b>\n<b>Cluster:</b> kvm1\n<b>Interface:</b> eth0\n"
    "<b>Condition:</b> ≥ 100.0 Mbps for 60 min\n"
    "<b>Observed:</b> min 150.0 · avg 200.0 · p95 250.0 · max 250.0 Mbps (118 samples)";

template <class F>
bool eventuallyHolds(F done) {
  for (int i = 0; i < 1200; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

class BotAlertsE2ETest : public SshdE2ETest {
 protected:
  ~BotAlertsE2ETest() override {
    for (pid_t p : cli::discoverTelegramBotPIDs(config())) ::kill(p, SIGKILL);
  }

  // kvm1 on the sshd with its VM alerts on and its trigger to `runbook`,
  // web1 reading `agent`, down reading `gone`.
  void SetUp() override {
    if (!shared().sshd) GTEST_SKIP() << "sshd could not start: " << shared().why;
    std::string why;
    vm_user_ = connectVirshNode("kvm1", kGatedVirsh, &why, &vm_home_);
    if (!vm_user_) GTEST_SKIP() << why;
    if (!agent_.failure().empty()) GTEST_SKIP() << "agent did not start: " << agent_.failure();
    if (!gone_.failure().empty()) GTEST_SKIP() << "agent did not start: " << gone_.failure();
    (void)gone_.stop();
    ASSERT_TRUE(service_.updateRegistry([&](cluster::Registry& reg) {
      for (auto [id, name, agent] :
           {std::tuple{"clu_w", "web1", &agent_}, {"clu_d", "down", &gone_}}) {
        cluster::Cluster c;
        c.id = id;
        c.name = name;
        c.host = "127.0.0.1";
        c.port = 1;  // no SSH: their VM listings fail at once
        c.user = "ops";
        c.auth_method = "key";
        c.agent = testing::agentRecordFor(*agent);
        reg.clusters.push_back(c);
      }
      return base::Status{};
    }));
    kvm_id_ = service_.Get("kvm1").value().id;
    ASSERT_TRUE(service_.SetVMAlertPolicy("kvm1", true, true, 1));
    cluster::Runbook rb;
    rb.id = "restart-web";
    rb.name = "Restart web";
    rb.steps = {{.title = "look", .command = "cluster list"}};
    ASSERT_TRUE(service_.AddRunbook(rb));
  }

  void triggerRunbook(const std::string& id) {
    ASSERT_TRUE(service_.SetRunbookTrigger("kvm1", {.enabled = true,
                                                    .on_vm_shutoff = true,
                                                    .runbook_id = id,
                                                    .cooldown_mins = 30,
                                                    .last_triggered = {}}));
  }
  // The sustained rule at 100 Mbps over an hour, and that hour seeded.
  void seedSustainedHour() {
    cluster::AlertPolicy p = service_.GetAlertPolicy("kvm1").value();
    p.net_sustain_enabled = true;
    p.net_sustain_mbps = 100;
    p.net_sustain_minutes = 60;
    ASSERT_TRUE(service_.SetAlertPolicy("kvm1", p));
    auto store = history::NetworkStore::NewNetworkStore(dataDir());
    const base::Time now = base::Time::fromSystem(std::chrono::system_clock::now());
    for (int k = 117; k >= 0; --k) {
      const double mbps = k % 2 == 0 ? 150 : 250;
      ASSERT_TRUE(
          store.Append(kvm_id_, {now.add(-std::chrono::seconds(30) * k), {{"eth0", mbps, 20}}}));
    }
  }
  void startWorker(std::vector<std::string> allow) {
    std::vector<std::string> args = {"bot", "telegram", "set", "--token", kAlertBotToken};
    for (auto& id : allow) {
      args.push_back("--allow");
      args.push_back(id);
    }
    auto set = run(args, {{"TARVIK_TELEGRAM_API_BASE", server_.base()}});
    ASSERT_EQ(set.code, 0) << set.err;
  }
  void releaseVMCheck() { std::ofstream(vm_home_ + "/go") << "go\n"; }

  std::string dataDir() const { return home_.file("data"); }
  std::string log() const { return testing::readAll(dataDir() + "/bot/telegram/bot.log"); }
  std::vector<std::string> texts() {
    std::vector<std::string> out;
    for (const auto& s : server_.sent()) out.push_back(std::to_string(s.chat_id) + " " + s.text);
    return out;
  }
  // The first sampler pass: web1 up with its disks, down with the error,
  // kvm1 (no agent) nothing.
  void expectFirstSamplerPass() {
    const auto availability = history::AvailabilityStore::NewAvailabilityStore(dataDir());
    const auto capacity = history::CapacityStore::NewCapacityStore(dataDir());
    std::vector<history::AvailabilitySnapshot> up, down;
    std::vector<history::CapacitySnapshot> disks;
    // A node's capacity line is written after its availability line.
    ASSERT_TRUE(eventuallyHolds([&] {
      up = availability.Load("clu_w", {}).value_or(up);
      down = availability.Load("clu_d", {}).value_or(down);
      disks = capacity.Load("clu_w", {}).value_or(disks);
      return !up.empty() && !down.empty() && !disks.empty();
    }));
    EXPECT_TRUE(up[0].cluster_up);
    EXPECT_FALSE(down[0].cluster_up);
    EXPECT_FALSE(down[0].error.empty());
    EXPECT_NE(log().find("history sampler: down: " + down[0].error + "\n"), std::string::npos)
        << log();
    EXPECT_FALSE(disks[0].disks.empty());
    for (const char* kind : {"availability", "capacity"}) {
      EXPECT_FALSE(base::fs::exists(dataDir() + "/history/" + kind + "/" + kvm_id_ + ".jsonl"))
          << kind;
    }
  }

  std::unique_ptr<testing::TempUser> vm_user_;
  std::string vm_home_;
  testing::AgentProcess agent_;
  testing::AgentProcess gone_;
  cluster::Service service_{store()};
  std::string kvm_id_;
  FakeBotApi server_{kAlertBotToken};
};

TEST_F(BotAlertsE2ETest, FirstCycleAlertsEveryUserAndRunsTheRunbook) {
  triggerRunbook("restart-web");
  seedSustainedHour();
  releaseVMCheck();
  startWorker({"42", "43"});
  server_.waitForSent(6, std::chrono::seconds(60));
  EXPECT_EQ(texts(),
            (std::vector<std::string>{"42 " + kVMAlert, "43 " + kVMAlert, "42 " + kNotice,
                                      "43 " + kNotice, "42 " + kSustained, "43 " + kSustained}));
  EXPECT_FALSE(service_.GetRunbookTrigger("kvm1").value().last_triggered.isZero());
  expectFirstSamplerPass();
}

TEST_F(BotAlertsE2ETest, AMissingRunbookIsLoggedWithoutANotice) {
  triggerRunbook("no-such-book");
  releaseVMCheck();
  startWorker({"42"});
  const std::string line = "runbook trigger: kvm1: runbook not found: no-such-book\n";
  ASSERT_TRUE(eventuallyHolds([&] { return log().find(line) != std::string::npos; })) << log();
  EXPECT_EQ(texts(), (std::vector<std::string>{"42 " + kVMAlert}));
  EXPECT_TRUE(service_.GetRunbookTrigger("kvm1").value().last_triggered.isZero());
}

TEST_F(BotAlertsE2ETest, WithTheLockEngagedAlertsAndSamplesComeAndStepsAreRefused) {
  triggerRunbook("restart-web");
  seedSustainedHour();
  startWorker({"42"});  // its first VM check waits for the lock
  // The worker's own start is a command behind the lock: the lock is engaged
  // once the worker is past it.
  ASSERT_TRUE(eventuallyHolds([&] {
    return log().find("Starting Telegram bot") != std::string::npos;
  })) << log();
  ASSERT_TRUE(service_.SetLockerPassword("secret-pass"));
  ASSERT_TRUE(service_.LockNow());
  releaseVMCheck();
  server_.waitForSent(2, std::chrono::seconds(60));
  EXPECT_EQ(texts(), (std::vector<std::string>{"42 " + kVMAlert, "42 " + kSustained}));
  EXPECT_NE(log().find("runbook trigger: kvm1: step failed: look\n"), std::string::npos) << log();
  EXPECT_TRUE(service_.GetRunbookTrigger("kvm1").value().last_triggered.isZero());
  expectFirstSamplerPass();
}

}  // namespace
}  // namespace tarvik
