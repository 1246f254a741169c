// `cluster bootstrap` and `cluster agent adopt-auth` end to end: our agent
// deployed over a real sshd to a throw-away account (as root) or to the
// current user, started, probed over pinned TLS, and stopped by its pid.
#include <elf.h>
#include <glob.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <thread>

#include "base/encoding.h"
#include "base/env.h"
#include "base/fs.h"
#include "base/text.h"
#include "cluster/agent_deploy.h"
#include "cluster/remote.h"
#include "cluster/service.h"
#include "crypto/crypto.h"
#include "sshd_e2e_fixture.h"
#include "support/agent_fixture.h"
#include "support/freezing_relay.h"
#include "support/ports.h"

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
  std::string remote(const std::string& command, const std::string& node = "n1") {
    auto r = run({"cluster", "exec", node, "--", command});
    return std::string(base::trimSpace(r.out));
  }
  std::vector<std::string> bootstrapArgs() {
    return {"cluster", "bootstrap", "n1", "--listen", "127.0.0.1:" + agent_port_, "--agent-bin",
            testing::agentBinary()};
  }
  static std::vector<std::string> updateArgs(const std::string& node) {
    return {"cluster", "agent", "update", node, "--agent-bin", testing::agentBinary()};
  }
  cluster::AgentInstall agentRecord() { return store().Load().value().clusters.at(0).agent; }
  // A deployment run in this process on the test's registry, where the
  // options the command line does not set can be set.
  base::Result<cluster::Service::BootstrapOutcome> deployHere(
      const cluster::BootstrapOptions& o, const base::Context& ctx = base::Context::background()) {
    testing::ScopedEnv home("HOME", home_.path()), no_key("TARVIK_MASTER_KEY", std::nullopt);
    cluster::Service service(store());
    return service.BootstrapAgent(ctx, o);
  }
  // Node `name` is reached on `port` from now on.
  void reachOn(const std::string& name, int port) {
    cluster::Registry reg = store().Load().value();
    for (auto& n : reg.clusters) {
      if (n.name == name) n.port = port;
    }
    ASSERT_TRUE(store().Save(reg));
  }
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
  EXPECT_EQ(
      remote("cd ~/.tarvik && stat -c '%a %n' bin/tarvik-agent run/agent-cert.pem "
             "run/agent-key.pem run/agent.json && ls bin"),
      "700 bin/tarvik-agent\n600 run/agent-cert.pem\n600 run/agent-key.pem\n600 run/agent.json\n"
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
  // An agent that ended but was not reaped yet is gone too.
  EXPECT_EQ(remote("s=$(sed -n 's/^.*) \\(.\\).*$/\\1/p' /proc/" + pid +
                   "/stat 2>/dev/null); [ -n \"$s\" ] && [ \"$s\" != Z ] && echo alive || echo gone"),
            "gone");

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

// A node whose login files set umask 000 still gets an agent nobody else
// on the node can read or replace: ~/.tarvik and everything in it keep no
// group or other bits, what an earlier install left open is closed, and
// the agent runs with umask 077.
TEST_F(BootstrapTest, UnderAnOpenUmaskEverythingOfTheAgentsStaysPrivate) {
  std::string why, home;
  auto account = connectStubNode("n2", "tarvik-none", "#!/bin/sh\n", &why, &home);
  if (!account) GTEST_SKIP() << why;
  std::ofstream(home + "/.profile") << "umask 000\n";
  ASSERT_EQ(remote("umask", "n2"), "0000");
  // Left open by an earlier install under that umask.
  (void)remote(
      "mkdir -p ~/.tarvik/log ~/.tarvik/run && : >~/.tarvik/log/agent.log && "
      ": >~/.tarvik/run/deploy.result && chmod 777 ~/.tarvik ~/.tarvik/log",
      "n2");
  ASSERT_EQ(remote("stat -c %a ~/.tarvik ~/.tarvik/log/agent.log", "n2"), "777\n666");
  auto args = updateArgs("n2");
  args.erase(args.begin() + 1, args.begin() + 3);
  args.insert(args.begin() + 1, "bootstrap");
  args.insert(args.end(), {"--listen", "127.0.0.1:" + agent_port_});
  auto r = run(args);
  ASSERT_EQ(r.code, 0) << r.err << r.out;
  EXPECT_EQ(remote("find ~/.tarvik -perm /077 -printf '%m %P\\n'", "n2"), "");
  EXPECT_EQ(remote("find ~/.tarvik -type d -printf '%m %P\\n' | sort", "n2"),
            "700 \n700 bin\n700 log\n700 run");
  EXPECT_EQ(remote("cd ~/.tarvik && stat -c '%a %n' bin/tarvik-agent log/agent.log "
                   "run/deploy.result run/agent.pid",
                   "n2"),
            "700 bin/tarvik-agent\n600 log/agent.log\n600 run/deploy.result\n600 run/agent.pid");
  EXPECT_EQ(
      remote("sed -n 's/^Umask:[[:space:]]*//p' /proc/$(cat ~/.tarvik/run/agent.pid)/status", "n2"),
      "0077");
}

// The node's word that its agent speaks plain HTTP is not taken: the pin
// and TLS stay as recorded, and the operator is told to redeploy.
TEST_F(BootstrapTest, AdoptingAnAgentConfigWithoutTlsIsRefused) {
  ASSERT_EQ(run(bootstrapArgs()).code, 0);
  const auto before = agentRecord();
  const std::string config = remote("echo $HOME") + "/.tarvik/run/agent.json";
  (void)remote("sed -i 's/\"tls_enabled\": true/\"tls_enabled\": false/' ~/.tarvik/run/agent.json");
  ASSERT_EQ(remote("grep -c '\"tls_enabled\": false' ~/.tarvik/run/agent.json"), "1");
  auto r = run({"cluster", "agent", "adopt-auth", "n1"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "agent adopt-auth: the agent config " + config +
                       " on n1 says TLS is off; adopting it would drop the pinned certificate and "
                       "send the agent's token unencrypted, so it is not adopted: redeploy the "
                       "agent with tarvik cluster bootstrap n1\n");
  const auto after = agentRecord();
  EXPECT_TRUE(after.tls_enabled);
  EXPECT_EQ(after.tls_fingerprint, before.tls_fingerprint);
  EXPECT_EQ(after.token, before.token);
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

  // The new agent cannot bind, says so, and its error is the command's;
  // that is no failed probe, which the option would tolerate.
  auto allowed = bootstrapArgs();
  allowed.push_back("--allow-agent-probe-fail");
  for (const auto& args : {bootstrapArgs(), allowed}) {
    auto r = run(args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "bootstrap cluster: start remote agent: listen 127.0.0.1:" + agent_port_ +
                         ": address already in use; choose another address with --listen "
                         "<host:port>\n");
    EXPECT_EQ(remote("kill -0 " + listener + " && kill -0 " + sleeper + " && echo alive"), "alive");
    // Nothing was installed, so nothing is recorded.
    EXPECT_FALSE(agentRecord().installed);
    EXPECT_EQ(remote("ls ~/.tarvik/bin; ls ~/.tarvik/run"), "agent.pid\ndeploy.result");
  }
}

TEST_F(BootstrapTest, AnUpdateOntoABusyPortReportsTheAgentsErrorAndKeepsTheOldAgent) {
  ASSERT_EQ(run(bootstrapArgs()).code, 0);
  const auto before = agentRecord();
  const std::string first_pid = remote("cat ~/.tarvik/run/agent.pid");
  // Another server holds the new port: a listener of this test process.
  const int busy = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_TRUE(testing::bindFreePort(busy));
  ASSERT_EQ(::listen(busy, 4), 0);
  const std::string busy_port = std::to_string(testing::boundPort(busy));

  auto args = updateArgs("n1");
  args.insert(args.end(), {"--listen", "127.0.0.1:" + busy_port});
  auto r = run(args);
  ::close(busy);
  EXPECT_EQ(r.code, 1);
  const std::string pid = remote("cat ~/.tarvik/run/agent.pid");
  EXPECT_NE(pid, first_pid);
  EXPECT_EQ(r.err, "agent update: start remote agent: listen 127.0.0.1:" + busy_port +
                       ": address already in use; choose another address with --listen "
                       "<host:port>; the previous agent runs again (pid " + pid +
                       ")\n");
  EXPECT_EQ(remote("cat /proc/" + pid + "/comm"), "tarvik-agent");
  const auto after = agentRecord();
  EXPECT_EQ(after.listen_address, before.listen_address);
  EXPECT_EQ(after.port, before.port);
  EXPECT_EQ(after.tls_fingerprint, before.tls_fingerprint);
  EXPECT_EQ(after.tls_fingerprint, nodeCertFingerprint());
  EXPECT_EQ(remote("grep -c '\"listen_addr\": \"127.0.0.1:" + agent_port_ + "\"' ~/.tarvik/run/agent.json"),
            "1");
  auto ping = run({"cluster", "ping", "n1", "--agent"});
  EXPECT_EQ(ping.code, 0) << ping.err;
}

TEST_F(BootstrapTest, AnUpdateKeepsTheRecordedAddressUnlessGivenAnother) {
  ASSERT_EQ(run(bootstrapArgs()).code, 0);
  auto kept = run(updateArgs("n1"));
  ASSERT_EQ(kept.code, 0) << kept.err;
  EXPECT_EQ(agentRecord().listen_address, "127.0.0.1:" + agent_port_);
  EXPECT_EQ(agentRecord().port, std::stoi(agent_port_));
  EXPECT_EQ(remote("grep -c '\"listen_addr\": \"127.0.0.1:" + agent_port_ + "\"' ~/.tarvik/run/agent.json"),
            "1");
  EXPECT_EQ(run({"cluster", "ping", "n1", "--agent"}).code, 0);

  const std::string moved = std::to_string(testing::freePort());
  auto args = updateArgs("n1");
  args.insert(args.end(), {"--listen", "127.0.0.1:" + moved});
  auto r = run(args);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(agentRecord().listen_address, "127.0.0.1:" + moved);
  EXPECT_EQ(agentRecord().port, std::stoi(moved));
  EXPECT_EQ(run({"cluster", "ping", "n1", "--agent"}).code, 0);
}

// How many paths match the glob pattern.
std::size_t matches(const std::string& pattern) {
  glob_t g{};
  const int rc = ::glob(pattern.c_str(), 0, nullptr, &g);
  const std::size_t n = rc == 0 ? g.gl_pathc : 0;
  ::globfree(&g);
  return n;
}

// Waits, within 20 s, until `ready` holds.
bool pollUntil(const std::function<bool()>& ready) {
  for (int i = 0; i < 2000; ++i) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// The start step asks `ss` for agents on the port once it has stopped the
// old agent; this one marks that moment and takes a second over it.
constexpr const char* kSlowSs =
    "#!/bin/sh\ntouch \"$HOME/ss-called\"\nsleep 1\n"
    "for d in /usr/sbin /usr/bin /sbin /bin; do [ -x \"$d/ss\" ] && exec \"$d/ss\" \"$@\"; done\n";

// An update stopped while it uploads (nothing changed yet) or while its
// start step runs (the step finishes; the tool says it waits for it and
// records the new certificate; stopped again, it leaves at once and names
// adopt-auth; killed, it records nothing), then run again at once, leaves
// one agent that answers, from a whole binary.
TEST_F(BootstrapTest, AnUpdateInterruptedAtEachStepAndRunAgainLeavesOneAnsweringAgent) {
  std::string why, home;
  auto account = connectStubNode("n2", "ss", kSlowSs, &why, &home);
  if (!account) GTEST_SKIP() << why;
  const std::string pid_file = home + "/.tarvik/run/agent.pid";
  std::vector<pid_t> agents;
  struct StopAgents {
    std::vector<pid_t>& pids;
    const std::string& pid_file;
    ~StopAgents() {
      pids.push_back(std::atoi(testing::readAll(pid_file).c_str()));
      for (pid_t pid : pids) {
        if (pid > 1) ::kill(pid, SIGKILL);
      }
    }
  } stop{agents, pid_file};
  auto bootstrap = updateArgs("n2");
  bootstrap.erase(bootstrap.begin() + 1, bootstrap.begin() + 3);
  bootstrap.insert(bootstrap.begin() + 1, "bootstrap");
  bootstrap.insert(bootstrap.end(), {"--listen", "127.0.0.1:" + agent_port_});
  auto first = run(bootstrap);
  ASSERT_EQ(first.code, 0) << first.err;

  const std::string staged = home + "/.tarvik/bin/tarvik-agent.*.new";
  const std::string in_start = home + "/ss-called";
  struct Case {
    const char* name;
    std::string marker;  // interrupted once this exists
    int signal;
    std::string err_start, err_end;  // both empty: the process was killed
    int again = 0;                   // sent a moment after `signal`
  };
  const std::string waits = " waiting up to 30s for n2 to finish starting the agent (a second "
                            "interrupt leaves it unrecorded)\n";
  const Case cases[] = {
      {"upload", staged, SIGTERM, "agent update: upload agent ",
       ": terminated; nothing was installed on n2; run the deployment again\n"},
      {"start", in_start, SIGTERM,
       "terminated;" + waits + "agent update: terminated; the new agent (pid ",
       " runs on n2 and is recorded\n"},
      {"start, interrupted twice", in_start, SIGINT,
       "interrupted;" + waits + "agent update: interrupted; the agent on n2 may have been replaced "
                                "and is not recorded; pin the one that runs with tarvik cluster "
                                "agent adopt-auth n2\n",
       "", SIGINT},
      {"start, the tool killed", in_start, SIGKILL, "", ""},
  };
  auto exists = [](const std::string& pattern) { return matches(pattern) > 0; };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(in_start.c_str());
    std::promise<pid_t> started;
    auto finished = std::async(std::launch::async, [&] {
      return run(updateArgs("n2"), {}, "", [&](pid_t pid) { started.set_value(pid); });
    });
    const pid_t tool = started.get_future().get();
    const bool ready = pollUntil([&] { return exists(c.marker); });
    ::kill(tool, c.signal);
    if (c.again != 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      ::kill(tool, c.again);
    }
    auto r = finished.get();
    ASSERT_TRUE(ready) << r.err;
    if (!c.err_start.empty()) {
      EXPECT_EQ(r.code, 1);
      EXPECT_TRUE(r.err.starts_with(c.err_start)) << r.err;
      EXPECT_TRUE(r.err.ends_with(c.err_end)) << r.err;
    }
    if (c.marker == in_start && c.signal == SIGTERM) {
      // The record follows the agent the step started.
      auto ping = run({"cluster", "ping", "n2", "--agent"});
      EXPECT_EQ(ping.code, 0) << ping.err;
    }

    auto again = run(updateArgs("n2"));
    ASSERT_EQ(again.code, 0) << again.err;
    // A start step of the interrupted run still going would stop this
    // agent within seconds.
    std::this_thread::sleep_for(std::chrono::seconds(5));
    auto ping = run({"cluster", "ping", "n2", "--agent"});
    EXPECT_EQ(ping.code, 0) << ping.err;
    std::istringstream running(
        remote("ps -u \"$(id -u)\" -o pid=,comm= | awk '$2 == \"tarvik-agent\" {print $1}'", "n2"));
    std::vector<pid_t> pids;
    for (pid_t pid; running >> pid;) pids.push_back(pid);
    agents.insert(agents.end(), pids.begin(), pids.end());
    EXPECT_EQ(pids.size(), 1u);
    EXPECT_TRUE(testing::readAll(home + "/.tarvik/bin/tarvik-agent") ==
                testing::readAll(testing::agentBinary()))
        << "the installed binary is whole";
    EXPECT_EQ(remote("ls -a ~/.tarvik/bin ~/.tarvik/run | grep -c '[.]new$\\|[.]old$' || true", "n2"), "0");
  }
}

// The record of node `name`.
cluster::Cluster nodeNamed(const cluster::Store& store, const std::string& name) {
  const cluster::Registry reg = store.Load().value();
  for (const auto& c : reg.clusters) {
    if (c.name == name) return c;
  }
  return {};
}

// A start step whose link freezes once the node has the start word (the
// node's `ss` marks the step and takes a second over it), while the node
// answers new connections: the step's result is read over a new one and
// the record follows the agent that runs, whether the command was stopped
// or not. When no new connection gets through either, or a second stop
// ends the wait, the deployment names adopt-auth.
TEST_F(BootstrapTest, AStartStepWhoseLinkFreezesIsSettledOverANewConnection) {
  std::string why, home;
  auto account = connectStubNode("n2", "ss", kSlowSs, &why, &home);
  if (!account) GTEST_SKIP() << why;
  const std::string pid_file = home + "/.tarvik/run/agent.pid";
  struct StopAgent {
    std::string pid_file;
    ~StopAgent() {
      if (pid_t pid = std::atoi(testing::readAll(pid_file).c_str()); pid > 1) ::kill(pid, SIGKILL);
    }
  } stop{pid_file};
  const std::string in_start = home + "/ss-called";
  const std::string unrecorded =
      "the agent on n2 may have been replaced and is not recorded (the start step's connection "
      "stopped answering and a new connection did not tell its result: ";
  const std::string adopt = "; pin the one that runs with tarvik cluster agent adopt-auth n2";
  struct Case {
    const char* name;
    bool interrupt, twice, refuse_new;
    std::string err_start, err_end;  // both empty: the deployment succeeds
  };
  const Case cases[] = {
      {"interrupted", true, false, false, "interrupted; the new agent (pid ",
       ") runs on n2 and is recorded"},
      {"not interrupted", false, false, false, "", ""},
      {"interrupted, no new connection", true, false, true, "interrupted; " + unrecorded, adopt},
      {"not interrupted, no new connection", false, false, true,
       "start remote agent: " + unrecorded, adopt},
      {"interrupted twice", true, true, false,
       "interrupted; the agent on n2 may have been replaced and is not recorded" + adopt, adopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(in_start.c_str());
    testing::FreezingRelay relay(shared().sshd->port());
    reachOn("n2", relay.port());
    const std::string pin_before = nodeNamed(store(), "n2").agent.tls_fingerprint;
    auto stopped = base::Context::withCancel(base::Context::background());
    auto again = base::Context::withCancel(base::Context::background());
    const cluster::BootstrapOptions o{
        .target = "n2",
        .listen = "127.0.0.1:" + agent_port_,
        .agent_binary = testing::agentBinary(),
        .node_limit = std::chrono::seconds(40),
        .notice =
            [&](std::string_view) {
              if (c.twice) again.cancel(base::Error("interrupted"));
            },
        .hold_second_stop = [&] { return std::make_shared<const base::Context>(again); },
    };
    auto finished = std::async(std::launch::async, [&] { return deployHere(o, stopped); });
    const bool in_step = pollUntil([&] { return matches(in_start) > 0; });
    relay.freeze(c.refuse_new);
    if (c.interrupt) stopped.cancel(base::Error("interrupted"));
    auto r = finished.get();
    ASSERT_TRUE(in_step);
    const cluster::Cluster n = nodeNamed(store(), "n2");
    if (c.err_start.empty()) {
      ASSERT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().message().starts_with(c.err_start)) << r.error().message();
      EXPECT_TRUE(r.error().message().ends_with(c.err_end)) << r.error().message();
    }
    testing::ProcessOptions cert;
    cert.stdin_text = testing::readAll(home + "/.tarvik/run/agent-cert.pem");
    auto der = testing::runProcess({"/usr/bin/openssl", "x509", "-outform", "DER"}, cert);
    const std::string running = base::hexEncode(crypto::asText(crypto::sha256(der.out)));
    if (c.err_start.empty() || !c.err_end.ends_with(adopt)) {
      EXPECT_EQ(n.agent.tls_fingerprint, running) << "the pin follows the agent that runs";
    } else {
      EXPECT_EQ(n.agent.tls_fingerprint, pin_before) << "nothing is recorded";
    }
  }
}

// The profile of the account at `home` marks the binary's upload (the file
// "upload") and holds its shell a second before it runs its command.
void holdTheBinarysUpload(const std::string& home) {
  std::ofstream(home + "/.profile", std::ios::app)
      << "tarvik_cmd=$(tr '\\0' ' ' </proc/$$/cmdline 2>/dev/null)\n"
         "case \"$tarvik_cmd\" in *'umask 077'*)\n"
         "  case \"$tarvik_cmd\" in *\"/tarvik-agent.\"*)\n"
         "    touch \"$HOME/upload\"; sleep 1 ;;\n"
         "  esac ;;\n"
         "esac\n";
}

// An upload whose link freezes (held on the node, so the freeze comes
// before it is done) is cut
// short by the node's limit, and says that the node stopped answering.
TEST_F(BootstrapTest, AFrozenUploadSaysTheNodeStoppedAnswering) {
  std::string why, home;
  auto account = connectStubNode("n2", "tarvik-none", "#!/bin/sh\n", &why, &home);
  if (!account) GTEST_SKIP() << why;
  holdTheBinarysUpload(home);
  testing::FreezingRelay relay(shared().sshd->port());
  reachOn("n2", relay.port());
  auto finished = std::async(std::launch::async, [&] {
    return deployHere({.target = "n2",
                       .listen = "127.0.0.1:" + agent_port_,
                       .agent_binary = testing::agentBinary(),
                       .node_limit = std::chrono::seconds(6)});
  });
  const bool uploading = pollUntil([&] { return matches(home + "/upload") > 0; });
  relay.freeze();
  auto r = finished.get();
  ASSERT_TRUE(uploading);
  ASSERT_FALSE(r);
  // Cut short while it sends, or while it waits for the node's word.
  const std::string said = r.error().message();
  EXPECT_TRUE(said.starts_with("upload agent binary: ")) << said;
  EXPECT_TRUE(said.ends_with("context deadline exceeded; the node stopped answering; nothing was "
                             "installed on n2; run the deployment again"))
      << said;
}

// A tool suspended while it uploads (the whole process stopped, as by
// Ctrl-Z, for longer than the node's limit, then continued) tells the
// limit that ran out meanwhile as its own suspension, not as the node's.
TEST_F(BootstrapTest, ALimitThatRanOutWhileTheToolWasSuspendedIsToldAsTheTools) {
  std::string why, home;
  auto account = connectStubNode("n2", "tarvik-none", "#!/bin/sh\n", &why, &home);
  if (!account) GTEST_SKIP() << why;
  holdTheBinarysUpload(home);
  auto finished = std::async(std::launch::async, [&] {
    return deployHere({.target = "n2",
                       .listen = "127.0.0.1:" + agent_port_,
                       .agent_binary = testing::agentBinary(),
                       .node_limit = std::chrono::seconds(3)});
  });
  const bool uploading = pollUntil([&] { return matches(home + "/upload") > 0; });
  // Continued from outside once the limit has long run out.
  const std::string resume =
      "(sleep 5; kill -CONT " + std::to_string(::getpid()) + ") </dev/null >/dev/null 2>&1 &";
  ASSERT_EQ(std::system(resume.c_str()), 0);
  ::kill(::getpid(), SIGSTOP);
  auto r = finished.get();
  ASSERT_TRUE(uploading);
  ASSERT_FALSE(r);
  const std::string said = r.error().message();
  EXPECT_TRUE(said.starts_with("upload agent ")) << said;
  EXPECT_NE(said.find(": the tool was suspended for "), std::string::npos) << said;
  EXPECT_TRUE(said.ends_with(", past its limit for the node (3s); nothing was installed on n2; run "
                             "the deployment again"))
      << said;
}

// Uploads whose shell starts late, after the tool was interrupted and the
// deployment script let go of the lock: the profile holds each upload's
// shell a second before it runs its command, once it has marked it.
TEST_F(BootstrapTest, AnInterruptAsEachUploadStartsLeavesNothingStaged) {
  std::string why, home;
  auto account = connectStubNode("n2", "tarvik-none", "#!/bin/sh\n", &why, &home);
  if (!account) GTEST_SKIP() << why;
  std::ofstream(home + "/.profile", std::ios::app)
      << "tarvik_cmd=$(tr '\\0' ' ' </proc/$$/cmdline 2>/dev/null)\n"
         "case \"$tarvik_cmd\" in *'umask 077'*)\n"
         "  for f in tarvik-agent agent-cert agent-key agent.json; do\n"
         "    case \"$tarvik_cmd\" in *\"/$f.\"*) touch \"$HOME/upload-$f\"; sleep 1 ;; esac\n"
         "  done ;;\n"
         "esac\n";
  auto args = updateArgs("n2");
  args.erase(args.begin() + 1, args.begin() + 3);
  args.insert(args.begin() + 1, "bootstrap");
  args.insert(args.end(), {"--listen", "127.0.0.1:" + agent_port_});
  for (const char* upload : {"tarvik-agent", "agent-cert", "agent-key", "agent.json"}) {
    SCOPED_TRACE(upload);
    const std::string marker = home + "/upload-" + upload;
    ::unlink(marker.c_str());
    std::promise<pid_t> started;
    auto finished = std::async(std::launch::async, [&] {
      return run(args, {}, "", [&](pid_t pid) { started.set_value(pid); });
    });
    const pid_t tool = started.get_future().get();
    const bool ready = pollUntil([&] { return ::access(marker.c_str(), F_OK) == 0; });
    ::kill(tool, SIGINT);
    auto r = finished.get();
    ASSERT_TRUE(ready) << r.err;
    EXPECT_EQ(r.code, 1) << r.out;
    // The held upload's shell runs its command after the tool has gone:
    // whatever it staged goes with it, however late it runs.
    EXPECT_TRUE(pollUntil([&] {
      return matches(home + "/.tarvik/*/*.new") == 0 && matches(home + "/.tarvik/run/*.staging") == 0;
    })) << r.err;
    EXPECT_FALSE(agentRecord().installed);
  }
}

// Whenever an upload fails, the node's own words say why.
TEST_F(BootstrapTest, AFailedUploadSaysWhatTheNodeSaid) {
  struct Case {
    const char* name;
    std::string setup;  // on the node, before each run
    std::string want;   // in the error
  };
  const Case cases[] = {
      {"~/.tarvik read-only, empty", "mkdir -p ~/.tarvik && chmod 0555 ~/.tarvik",
       "Permission denied"},
      {"bin read-only", "mkdir -p ~/.tarvik/bin ~/.tarvik/run ~/.tarvik/log && chmod 0555 ~/.tarvik/bin",
       "upload agent binary: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (int i = 0; i < 10; ++i) {
      (void)remote("chmod -R u+w ~/.tarvik 2>/dev/null; rm -rf ~/.tarvik; " + c.setup);
      auto r = run(bootstrapArgs());
      EXPECT_EQ(r.code, 1);
      EXPECT_NE(r.err.find(c.want), std::string::npos) << r.err;
      EXPECT_NE(r.err.find("Permission denied"), std::string::npos) << r.err;
    }
  }
  (void)remote("chmod -R u+w ~/.tarvik");
  EXPECT_FALSE(agentRecord().installed);
}

// A node without flock locks with a directory. One its holder left behind
// without a pid, or naming a live process that runs no deployment, is
// taken over; one held by a running deployment is named when given up on.
TEST_F(BootstrapTest, WithoutFlockAStaleLockDirectoryIsTakenOver) {
  std::string why, home;
  auto account = connectStubNode("n2", "tarvik-none", "#!/bin/sh\n", &why, &home);
  if (!account) GTEST_SKIP() << why;
  // Every program of /usr/bin but flock.
  const std::string bin = home + "/noflock";
  ::mkdir(bin.c_str(), 0755);
  for (const auto& e : std::filesystem::directory_iterator("/usr/bin")) {
    if (e.path().filename() == "flock") continue;
    std::error_code ec;
    std::filesystem::create_symlink(e.path(), bin / e.path().filename(), ec);
  }
  std::ofstream(home + "/.profile") << "PATH=\"$HOME/noflock:/usr/sbin\"\nexport PATH\n";
  ASSERT_EQ(remote("command -v flock || echo none", "n2"), "none");
  auto args = updateArgs("n2");
  args.erase(args.begin() + 1, args.begin() + 3);
  args.insert(args.begin() + 1, "bootstrap");
  args.insert(args.end(), {"--listen", "127.0.0.1:" + agent_port_});

  const std::string unrelated = remote("nohup sleep 300 >/dev/null 2>&1 </dev/null & echo $!", "n2");
  std::vector<pid_t> started{std::atoi(unrelated.c_str())};
  struct KillAll {
    std::vector<pid_t>& pids;
    ~KillAll() {
      for (pid_t pid : pids)
        if (pid > 1) ::kill(pid, SIGKILL);
    }
  } kill_all{started};
  struct Case {
    const char* name;
    std::string pid_file;  // what deploy.lock.d/pid holds; "-": no such file
  };
  const Case cases[] = {
      {"no pid file", "-"},
      {"a live process that runs no deployment", unrelated},
  };
  const std::string lock_dir = home + "/.tarvik/deploy.lock.d";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)remote("mkdir -p ~/.tarvik/deploy.lock.d" +
                     (c.pid_file == "-" ? "" : " && echo " + c.pid_file + " >~/.tarvik/deploy.lock.d/pid"),
                 "n2");
    auto r = run(args);
    EXPECT_EQ(r.code, 0) << r.err;
    started.push_back(std::atoi(remote("cat ~/.tarvik/run/agent.pid", "n2").c_str()));
    EXPECT_EQ(::access(lock_dir.c_str(), F_OK), -1) << "the lock is let go";
  }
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

// The agent built here is the workstation's time, not the node's: a build
// that outlasts the node's limit still deploys (that limit is counted
// again once the agent is built), and one that outlasts its own limit
// fails, naming the build and --agent-bin, with nothing done on the node.
// Either way the build's directory goes. The stand-in build ends only when
// told to: here once the node's first limit, begun before the build, has
// surely passed; past its own limit, never.
TEST_F(BootstrapTest, ALocalBuildHasItsOwnLimitAndTheNodesStartsAfterIt) {
  testing::TempDir tree, tmp;
  const std::string started = tree.file("started"), go = tree.file("go");
  tree.write("cmd/tarvik-agent/build.sh", ": > '" + started + "'\nwhile [ ! -e '" + go +
                                              "' ]; do sleep 0.05; done\ncp '" +
                                              testing::agentBinary() + "' \"$1\"\n");
  testing::ScopedEnv tmpdir("TMPDIR", tmp.path());
  struct BackTo {
    std::filesystem::path dir;
    ~BackTo() { std::filesystem::current_path(dir); }
  } back{std::filesystem::current_path()};
  std::filesystem::current_path(tree.path());
  const auto node_limit = std::chrono::seconds(6);
  struct Case {
    const char* name;
    std::chrono::seconds build_limit;
    std::string err;  // empty: deployed
  };
  const Case cases[] = {
      {"past its own limit", std::chrono::seconds(1),
       "build agent: no result in 1s (context deadline exceeded); build it beforehand and pass "
       "--agent-bin <path>"},
      {"past the node's limit", cluster::kAgentBuildLimit, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(started.c_str());
    ::unlink(go.c_str());
    std::atomic<bool> over{false};
    std::thread opener;
    if (c.err.empty()) {
      opener = std::thread([&] {
        while (::access(started.c_str(), F_OK) != 0 && !over)
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // The node's limit began before the build did.
        std::this_thread::sleep_until(std::chrono::steady_clock::now() + node_limit);
        std::ofstream{go};
      });
    }
    auto r = deployHere({.target = "n1",
                         .listen = "127.0.0.1:" + agent_port_,
                         .node_limit = node_limit,
                         .build_limit = c.build_limit});
    over = true;
    if (opener.joinable()) opener.join();
    EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
    if (!c.err.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.err);
      EXPECT_EQ(remote("ls -A ~/.tarvik 2>/dev/null | wc -l"), "0");
      EXPECT_FALSE(agentRecord().installed);
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(r->result.agent_ping.reachable) << r->result.agent_ping.error;
    EXPECT_EQ(r->result.pid, remote("cat ~/.tarvik/run/agent.pid"));
    EXPECT_TRUE(agentRecord().installed);
  }
}

// The node's limit ending while the start step runs, with no signal sent:
// the tool says it waits for the step and that a stop would take two
// interrupts, then records the agent the step started. The node's `ss`,
// which the step asks, answers only once that has been said.
TEST_F(BootstrapTest, TheNodesLimitInTheStartStepIsNamedAndTheAgentRecorded) {
  std::string why, home;
  auto account = connectStubNode("n2", "ss",
                                 "#!/bin/sh\ni=0\nwhile [ ! -e \"$HOME/go\" ] && [ $i -lt 600 ]; "
                                 "do sleep 0.05; i=$((i+1)); done\n"
                                 "for d in /usr/sbin /usr/bin /sbin /bin; do [ -x \"$d/ss\" ] && "
                                 "exec \"$d/ss\" \"$@\"; done\n",
                                 &why, &home);
  if (!account) GTEST_SKIP() << why;
  struct StopAgent {
    std::string pid_file;
    ~StopAgent() {
      if (pid_t pid = std::atoi(testing::readAll(pid_file).c_str()); pid > 1) ::kill(pid, SIGKILL);
    }
  } stop{home + "/.tarvik/run/agent.pid"};
  std::vector<std::string> notices;
  auto r = deployHere({.target = "n2",
                       .listen = "127.0.0.1:" + agent_port_,
                       .agent_binary = testing::agentBinary(),
                       .node_limit = std::chrono::seconds(6),
                       .notice = [&](std::string_view note) {
                         notices.emplace_back(note);
                         std::ofstream(home + "/go");
                       }});
  ASSERT_FALSE(r);
  EXPECT_EQ(notices, std::vector<std::string>{
                         "context deadline exceeded; waiting up to 30s for n2 to finish starting "
                         "the agent (a second interrupt leaves it unrecorded)"});
  const std::string pid = testing::readAll(home + "/.tarvik/run/agent.pid");
  EXPECT_EQ(r.error().message(), "context deadline exceeded; the new agent (pid " +
                                     std::string(base::trimSpace(pid)) +
                                     ") runs on n2 and is recorded");
  auto ping = run({"cluster", "ping", "n2", "--agent"});
  EXPECT_EQ(ping.code, 0) << ping.err;
}

// A node whose login shell leaves a job in the background holding the
// channel's output: a command's channel ends only once that job does. Here
// the job of the first command (the runtime check) ends when told, late in
// the node's limit, and no later one ever ends. With a prebuilt agent the
// deployment (what `cluster agent update --agent-bin` runs) has one limit,
// from the dial on, so it ends within it and says so, instead of starting
// the limit again after the check.
TEST_F(BootstrapTest, ANodeThatHoldsItsChannelsEndsTheDeploymentWithinItsOneLimit) {
  std::string why, home;
  auto account = connectStubNode("n2", "true", "#!/bin/sh\n", &why, &home);
  if (!account) GTEST_SKIP() << why;
  struct StopJobs {
    std::string pid_file;
    ~StopJobs() {
      std::istringstream pids(testing::readAll(pid_file));
      for (pid_t pid = 0; pids >> pid;)
        if (pid > 1) ::kill(pid, SIGKILL);
    }
  } stop{home + "/held.pids"};
  // The n-th login's job waits for the file go.<n>.
  std::ofstream(home + "/.profile", std::ios::app)
      << "tarvik_n=$(( $(cat \"$HOME/logins\" 2>/dev/null || echo 0) + 1 ))\n"
         "echo \"$tarvik_n\" > \"$HOME/logins\"\n"
         "( while [ ! -e \"$HOME/go.$tarvik_n\" ]; do sleep 0.05; done ) &\n"
         "echo $! >> \"$HOME/held.pids\"\n";
  const auto limit = std::chrono::seconds(12);
  const auto began = std::chrono::steady_clock::now();
  std::atomic<bool> over{false};
  std::thread releaser([&] {
    while (::access((home + "/logins").c_str(), F_OK) != 0 && !over)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_until(began + limit - std::chrono::seconds(2));
    std::ofstream{home + "/go.1"};
  });
  auto r = deployHere({.target = "n2",
                       .listen = "127.0.0.1:" + agent_port_,
                       .agent_binary = testing::agentBinary(),
                       .node_limit = limit});
  const auto took = std::chrono::steady_clock::now() - began;
  over = true;
  releaser.join();
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), ::testing::HasSubstr("context deadline exceeded"));
  // The step in flight at the limit may wait for the node's word on its
  // command. Counted again after the check, the limit would end 10 s + 12 s
  // after the start, past this bound.
  EXPECT_LT(took, limit + cluster::kStopWordWait + std::chrono::seconds(3))
      << r.error().message();
  EXPECT_FALSE(store().Load().value().clusters.at(1).agent.installed);
}

// Whether `image` is an x86-64 ELF executable that needs no program
// interpreter and no shared library: no PT_INTERP, no PT_DYNAMIC.
bool staticElf(const std::string& image) {
  Elf64_Ehdr eh;
  if (image.size() < sizeof eh) return false;
  std::memcpy(&eh, image.data(), sizeof eh);
  if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64 ||
      eh.e_machine != EM_X86_64 || eh.e_phentsize != sizeof(Elf64_Phdr))
    return false;
  for (unsigned i = 0; i < eh.e_phnum; ++i) {
    Elf64_Phdr ph;
    const std::size_t at = eh.e_phoff + i * sizeof ph;
    if (at + sizeof ph > image.size()) return false;
    std::memcpy(&ph, image.data() + at, sizeof ph);
    if (ph.p_type == PT_INTERP || ph.p_type == PT_DYNAMIC) return false;
  }
  return true;
}

// Without a prebuilt agent the deployment takes the static one this tree's
// build makes (build.sh asks the build directory for it).
TEST_F(BootstrapTest, WithoutAPrebuiltAgentDeploysTheStaticBuild) {
  const std::string build = TARVIK_BINARY_DIR;
  if (::access((build + "/cmd/tarvik/tarvik-agent").c_str(), X_OK) != 0)
    GTEST_SKIP() << "this build makes no static agent (a sanitized build cannot link one)";
  auto r = run({"cluster", "bootstrap", "n1", "--listen", "127.0.0.1:" + agent_port_},
               {{"TARVIK_BUILD_DIR", build}}, TARVIK_SOURCE_DIR);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("\nAgent ping: OK https://127.0.0.1:" + agent_port_), std::string::npos)
      << r.out;
  const std::string deployed = testing::readAll(remote("echo $HOME") + "/.tarvik/bin/tarvik-agent");
  EXPECT_TRUE(staticElf(deployed)) << "the deployed agent is one static executable";
  EXPECT_FALSE(staticElf(testing::readAll(testing::agentBinary()))) << "the check tells them apart";
}

// build.sh stopped by a signal to its process group (as a closing terminal
// or the tool stops it) while configuring or building: it ends at once,
// by that signal, says so, and leaves the temporary directory as it was,
// the compiler's own temporary files included. A second stop that comes
// while it cleans up (a closing terminal's second hang-up; here the rm it
// runs sends it to the group) is ignored.
TEST(AgentBuildScriptTest, AStopToItsGroupEndsItAndLeavesNothingBehind) {
  testing::TempDir tmp, bin, build, out;
  const std::string started = bin.file("started");
  // A cmake that leaves a temporary file as a compiler does, notes it runs
  // and then waits to be stopped.
  bin.write("cmake", "#!/bin/sh\n: > \"${TMPDIR:-/tmp}/ccTest.s\"\n: > '" + started +
                         "'\nexec sleep 30\n");
  // An rm that sends the second stop, if any, to its group before it works.
  bin.write("rm", "#!/bin/sh\nif [ -n \"${SECOND:-}\" ]; then kill -s \"$SECOND\" 0; fi\n"
                  "exec /bin/rm \"$@\"\n");
  ::chmod(bin.file("cmake").c_str(), 0755);
  ::chmod(bin.file("rm").c_str(), 0755);
  struct Case {
    const char* step;
    int signal;
    const char* name;
    const char* second;  // sent while it cleans up; empty: none
  };
  const Case cases[] = {
      {"configure", SIGHUP, "HUP", ""},    {"configure", SIGINT, "INT", ""},
      {"configure", SIGQUIT, "QUIT", ""},  {"configure", SIGTERM, "TERM", ""},
      {"build", SIGHUP, "HUP", ""},        {"build", SIGINT, "INT", ""},
      {"build", SIGQUIT, "QUIT", ""},      {"build", SIGTERM, "TERM", ""},
      {"build", SIGHUP, "HUP", "HUP"},     {"build", SIGQUIT, "QUIT", "HUP"},
      {"configure", SIGINT, "INT", "QUIT"}, {"build", SIGTERM, "TERM", "INT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.step) + " " + c.name + " " + c.second);
    ::unlink(started.c_str());
    const std::string cache = build.file("CMakeCache.txt");
    if (std::string(c.step) == "build") {
      build.write("CMakeCache.txt", "");
    } else {
      ::unlink(cache.c_str());
    }
    testing::ProcessOptions o;
    o.env = {{"TMPDIR", tmp.path()},
             {"TARVIK_BUILD_DIR", build.path()},
             {"SECOND", c.second},
             {"PATH", bin.path() + ":" + base::env::get("PATH")}};
    std::promise<pid_t> leader;
    o.started = [&](pid_t pid) { leader.set_value(pid); };
    // setsid makes the script's shell the leader of a group of its own
    // (the pid runProcess reports), as the tool starts it.
    auto finished = std::async(std::launch::async, [&] {
      return testing::runProcess(
          {"/usr/bin/setsid", "/bin/sh",
           std::string(TARVIK_SOURCE_DIR) + "/cmd/tarvik-agent/build.sh", out.file("tarvik-agent")},
          o);
    });
    const pid_t group = leader.get_future().get();
    bool busy = false;
    for (int i = 0; i < 10000 && !busy; ++i) {
      busy = ::access(started.c_str(), F_OK) == 0;
      if (!busy) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ::kill(-group, c.signal);
    auto r = finished.get();
    ASSERT_TRUE(busy) << r.err;
    EXPECT_EQ(r.code, 128 + c.signal) << r.err;
    EXPECT_EQ(r.err, std::string("build.sh: stopped by SIG") + c.name + "; nothing was built\n");
    EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
    EXPECT_TRUE(std::filesystem::is_empty(out.path()));
  }
}

}  // namespace
}  // namespace tarvik
