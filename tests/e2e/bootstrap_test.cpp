// `cluster bootstrap` and `cluster agent adopt-auth` end to end: our agent
// deployed over a real sshd to a throw-away account (as root) or to the
// current user, started, probed over pinned TLS, and stopped by its pid.
#include <gtest/gtest.h>
#include <unistd.h>

#include "base/encoding.h"
#include "base/env.h"
#include "base/fs.h"
#include "base/text.h"
#include "crypto/crypto.h"
#include "support/agent_fixture.h"
#include "support/ports.h"
#include "sshd_e2e_fixture.h"

namespace tarvik {
namespace {

class BootstrapTest : public SshdE2ETest {
 protected:
  void SetUp() override {
    SshdE2ETest::SetUp();
    if (IsSkipped()) return;
    agent_port_ = std::to_string(testing::freePort());
  }
  void TearDown() override {
    if (!shared().sshd) return;
    // Whatever the node runs for this test goes, agent included.
    for (const auto& pid : node_pids_) (void)remote("kill -9 " + pid + " 2>/dev/null; true");
    auto agent = remote("cat ~/.tarvik/run/agent.pid 2>/dev/null");
    if (!agent.empty()) (void)remote("kill -9 " + agent + " 2>/dev/null; true");
    (void)remote("rm -rf ~/.tarvik");
  }

  // Output of a command on the node, trimmed.
  std::string remote(const std::string& command) {
    auto r = run({"cluster", "exec", "n1", "--", command});
    return std::string(base::trimSpace(r.out));
  }
  std::vector<std::string> bootstrapArgs() {
    return {"cluster", "bootstrap", "n1", "--listen", "127.0.0.1:" + agent_port_, "--agent-bin",
            testing::agentBinary()};
  }
  cluster::AgentInstall agentRecord() { return store().Load().value().clusters.at(0).agent; }
  // The DER SHA-256 of the certificate on the node, through the openssl tool.
  std::string nodeCertFingerprint() {
    testing::ProcessOptions o;
    o.stdin_text = remote("cat ~/.tarvik/run/agent-cert.pem") + "\n";
    auto der = testing::runProcess({"/usr/bin/openssl", "x509", "-outform", "DER"}, o);
    EXPECT_EQ(der.code, 0) << der.err;
    return base::hexEncode(crypto::asText(crypto::sha256(der.out)));
  }

  std::string agent_port_;
  std::vector<std::string> node_pids_;
};

TEST_F(BootstrapTest, DeploysStartsRecordsAndRedeploys) {
  auto r = run(bootstrapArgs());
  ASSERT_EQ(r.code, 0) << r.err << r.out;
  const std::string endpoint = "https://127.0.0.1:" + agent_port_ + "/api/v1/ping";
  const std::string pid = remote("cat ~/.tarvik/run/agent.pid");
  EXPECT_EQ(r.out, "Bootstrap complete for \"n1\"\nRemote runtime: Linux/x86_64\nRemote PID: " + pid +
                       "\nAgent ping: OK " + endpoint + " [200]\n");
  EXPECT_EQ(remote("cd ~/.tarvik && stat -c '%a %n' bin/tarvik-agent run/agent-cert.pem "
                   "run/agent-key.pem run/agent.json && ls bin"),
            "755 bin/tarvik-agent\n600 run/agent-cert.pem\n600 run/agent-key.pem\n600 run/agent.json\n"
            "tarvik-agent");
  EXPECT_EQ(remote("cat /proc/" + pid + "/comm"), "tarvik-agent");

  const auto first = agentRecord();
  const std::string home = remote("echo $HOME");
  EXPECT_TRUE(first.installed);
  EXPECT_EQ(first.version, "v0.2.0");
  EXPECT_EQ(first.port, std::stoi(agent_port_));
  EXPECT_EQ(first.listen_address, "127.0.0.1:" + agent_port_);
  EXPECT_EQ(first.remote_binary, home + "/.tarvik/bin/tarvik-agent");
  EXPECT_EQ(first.remote_config, home + "/.tarvik/run/agent.json");
  EXPECT_EQ(first.token.size(), 48u);
  EXPECT_EQ(first.request_secret.size(), 64u);
  EXPECT_TRUE(first.tls_enabled);
  EXPECT_EQ(first.tls_fingerprint, nodeCertFingerprint());
  EXPECT_EQ(remote("grep -c '\"token\": \"" + first.token + "\"' ~/.tarvik/run/agent.json"), "1");

  auto status = run({"cluster", "agent", "status", "n1"});
  EXPECT_EQ(status.code, 0) << status.err;
  EXPECT_NE(status.out.find("OK"), std::string::npos) << status.out;

  // Again: same credentials, new certificate, the old agent replaced.
  auto again = run(bootstrapArgs());
  ASSERT_EQ(again.code, 0) << again.err;
  const auto second = agentRecord();
  EXPECT_EQ(second.token, first.token);
  EXPECT_EQ(second.request_secret, first.request_secret);
  EXPECT_NE(second.tls_fingerprint, first.tls_fingerprint);
  EXPECT_EQ(second.tls_fingerprint, nodeCertFingerprint());
  EXPECT_EQ(remote("kill -0 " + pid + " 2>/dev/null && echo alive || echo gone"), "gone");

  auto args = bootstrapArgs();
  args.push_back("--rotate-token");
  auto rotated = run(args);
  ASSERT_EQ(rotated.code, 0) << rotated.err;
  const auto third = agentRecord();
  EXPECT_NE(third.token, first.token);
  EXPECT_NE(third.request_secret, first.request_secret);
  EXPECT_NE(third.tls_fingerprint, second.tls_fingerprint);
  EXPECT_EQ(run({"cluster", "ping", "n1", "--agent"}).code, 0);

  // An update is a deployment under another name; only its text form
  // leaves a change record.
  auto update_args = bootstrapArgs();
  update_args[1] = "agent";
  update_args[2] = "update";
  update_args.insert(update_args.begin() + 3, "n1");
  auto updated = run(update_args);
  ASSERT_EQ(updated.code, 0) << updated.err;
  const std::string new_pid = remote("cat ~/.tarvik/run/agent.pid");
  EXPECT_EQ(updated.out, "Agent updated for \"n1\"\nRemote runtime: Linux/x86_64\nPID: " + new_pid +
                             "\nVersion: node=v0.2.0 local=v0.2.0\nAgent ping: OK " + endpoint +
                             " [200]\n");
  update_args.insert(update_args.begin(), "--json");
  auto updated_json = run(update_args);
  ASSERT_EQ(updated_json.code, 0) << updated_json.err;
  EXPECT_NE(updated_json.out.find("\"token\": \"***\""), std::string::npos) << updated_json.out;
  EXPECT_EQ(updated_json.out.find(third.token), std::string::npos);

  // One change record per text-mode deployment.
  auto changes = base::fs::readFile(home_.file("data/history/changes.log"));
  ASSERT_TRUE(changes);
  EXPECT_EQ(std::count(changes->begin(), changes->end(), '\n'), 4) << *changes;
  EXPECT_NE(changes->find("\"action\":\"agent.update\""), std::string::npos) << *changes;

  // A registry rebuilt from scratch takes the credentials over.
  const auto latest = agentRecord();
  testing::TempDir fresh;
  const Env there = {{"TARVIK_CONFIG", fresh.file("clusters.enc")}};
  connectNode(there);
  auto adopted = run({"cluster", "agent", "adopt-auth", "n1"}, there);
  ASSERT_EQ(adopted.code, 0) << adopted.err;
  EXPECT_EQ(adopted.out, "Adopted agent auth for \"n1\"\nAgent ping: OK " + endpoint + " [200]\n");
  auto recovered = cluster::Store::NewStore(fresh.file("clusters.enc")).value().Load().value();
  const auto& a = recovered.clusters.at(0).agent;
  EXPECT_EQ(a.token, latest.token);
  EXPECT_EQ(a.request_secret, latest.request_secret);
  EXPECT_EQ(a.tls_fingerprint, latest.tls_fingerprint);
  EXPECT_EQ(a.port, latest.port);
  EXPECT_EQ(a.version, "v0.2.0");

  // The list sees the node and its agent up, and a closed port down.
  addDownNode();
  auto list = run({"cluster", "list"});
  ASSERT_EQ(list.code, 0) << list.err;
  EXPECT_NE(list.out.find("\nUP     n1 "), std::string::npos) << list.out;
  EXPECT_NE(list.out.find(" up v0.2.0 "), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("\nDOWN   *down "), std::string::npos) << list.out;
}

TEST_F(BootstrapTest, StartScriptLeavesAForeignListenerAndAnUnrelatedPidAlone) {
  // Both belong to the node's user, so the script could signal them.
  const std::string listener = remote(
      "nohup perl -MIO::Socket::INET -e 'my $s = IO::Socket::INET->new(LocalAddr => \"127.0.0.1\", "
      "LocalPort => " + agent_port_ + ", Listen => 5, ReuseAddr => 1) or die; sleep 120' "
      ">/dev/null 2>&1 </dev/null & echo $!");
  const std::string sleeper = remote("nohup sleep 120 >/dev/null 2>&1 </dev/null & echo $!");
  node_pids_ = {listener, sleeper};
  ASSERT_FALSE(listener.empty());
  ASSERT_FALSE(sleeper.empty());
  (void)remote("mkdir -p ~/.tarvik/run && echo " + sleeper + " > ~/.tarvik/run/agent.pid");
  // Give perl time to bind.
  for (int i = 0; i < 50 && remote("ss -lnt | grep -c ':" + agent_port_ + " '") != "1"; ++i)
    usleep(100 * 1000);

  auto r = run(bootstrapArgs());
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(r.err.starts_with("bootstrap cluster: agent deployed but probe failed: ")) << r.err;
  EXPECT_EQ(remote("kill -0 " + listener + " && kill -0 " + sleeper + " && echo alive"), "alive");
  // The record describes the deployment even though the probe failed.
  EXPECT_TRUE(agentRecord().installed);

  auto allowed = bootstrapArgs();
  allowed.push_back("--allow-agent-probe-fail");
  auto tolerated = run(allowed);
  EXPECT_EQ(tolerated.code, 0) << tolerated.err;
  EXPECT_NE(tolerated.out.find("Agent ping: FAILED "), std::string::npos) << tolerated.out;
}

TEST_F(BootstrapTest, WithoutAPrebuiltAgentTheSourceTreeMustBeHere) {
  testing::ProcessOptions o;
  o.env = {{"HOME", home_.path()}, {"TARVIK_CONFIG", config()}};
  o.cwd = home_.path();
  auto r = testing::runProcess({testing::tarvikBinary(), "cluster", "bootstrap", "n1"}, o);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err,
            "bootstrap cluster: cmd/tarvik-agent not found; run bootstrap from project root or "
            "provide --agent-bin\n");
  EXPECT_EQ(remote("ls ~/.tarvik 2>/dev/null | wc -l"), "0");
  EXPECT_FALSE(agentRecord().installed);
}

}  // namespace
}  // namespace tarvik
