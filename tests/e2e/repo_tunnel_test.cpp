// cluster repo-tunnel against a real sshd whose sessions live in a mount
// namespace of their own: apt's configuration directory is a scratch tmpfs
// there and stub `ip` and `getent` shadow the real ones through
// /usr/local/bin, so nothing on this machine is changed.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "e2e_fixture.h"
#include "support/repo_tunnel_node.h"
#include "support/sshd.h"

namespace tarvik {
namespace {

using testing::readAll;

class RepoTunnelE2ETest : public E2ETest {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace and a throw-away user";
    std::string why;
    user_ = testing::TempUser::create(&why);
    if (!user_) GTEST_SKIP() << why;
    state_ = testing::writeRepoTunnelStubs(stubs_);
    sshd_ = testing::Sshd::start(server_.path(),
                                 {.launcher = testing::repoTunnelLauncher(stubs_.path())}, &why);
    if (!sshd_) GTEST_SKIP() << "sshd in a mount namespace could not start: " << why;
    auto r = run({"cluster", "connect", "--name", "n1", "--host", "127.0.0.1", "--port",
                  std::to_string(sshd_->port()), "--user", user_->name(), "--key-path",
                  sshd_->clientKeyPath()});
    ASSERT_EQ(r.code, 0) << r.err;
  }

  testing::TempDir server_;
  testing::TempDir stubs_;
  std::string state_;
  std::unique_ptr<testing::TempUser> user_;
  std::unique_ptr<testing::Sshd> sshd_;
};

TEST_F(RepoTunnelE2ETest, EnableRecordsTheStateAndDisableClearsIt) {
  auto r = run({"cluster", "repo-tunnel", "enable", "n1", "--gateway", "gw.example", "--table",
                "1010"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "tarvik repo tunnel enabled: proxy=http://gw.example:3128 gateway_ip=203.0.113.10 "
            "manager=apt\n");
  EXPECT_EQ(readAll(state_ + "/rules"), "0: from all to 203.0.113.10/32 lookup 1010\n");
  auto show = run({"--json", "cluster", "show", "n1"});
  EXPECT_NE(show.out.find("\"repo_tunnel\": {\n    \"enabled\": true,\n    \"proxy\": "
                          "\"http://gw.example:3128\",\n    \"source\": \"auto\""),
            std::string::npos)
      << show.out;
  auto list = run({"cluster", "list"});
  EXPECT_NE(list.out.find("gw.example:3128"), std::string::npos) << list.out;

  auto status = run({"--json", "cluster", "repo-tunnel", "status", "n1"});
  ASSERT_EQ(status.code, 0) << status.err;
  EXPECT_TRUE(status.out.starts_with("{\n  \"output\": \"== ip rules ==\\n0: from all to "
                                     "203.0.113.10/32 lookup 1010\\n\\n== apt proxy ==\\n"
                                     "Acquire::http::Proxy"))
      << status.out;

  r = run({"cluster", "repo-tunnel", "off", "n1", "--gateway", "gw.example", "--table", "1010"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "tarvik repo tunnel disabled\n");
  EXPECT_EQ(readAll(state_ + "/rules"), "");
  show = run({"--json", "cluster", "show", "n1"});
  EXPECT_NE(show.out.find("\"repo_tunnel\": {\n    \"enabled\": false\n  }"), std::string::npos)
      << show.out;
}

TEST_F(RepoTunnelE2ETest, InstallRunsTheCommandInsideTheTunnelAndFailuresKeepTheirPrefix) {
  auto r = run({"cluster", "repo-tunnel", "install", "n1", "--gateway", "gw", "--table", "9", "--",
                "cat", "/etc/apt/apt.conf.d/99-tarvik-repo-tunnel"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("Acquire::http::Proxy \"http://gw:3128\";\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("tarvik repo tunnel disabled\n"), std::string::npos) << r.out;
  EXPECT_EQ(readAll(state_ + "/rules"), "");

  r = run({"cluster", "repo-tunnel", "install", "n1", "--gateway", "gw", "--table", "9", "--", "false"});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(r.err.starts_with("repo-tunnel install: ")) << r.err;
  EXPECT_NE(r.err.find("tarvik repo tunnel disabled"), std::string::npos) << r.err;
}

// To a file or a pipe the command's output is the node's bytes, as exec's.
TEST_F(RepoTunnelE2ETest, InstallOutputToAPipeIsTheNodesBytes) {
  auto r = run({"cluster", "repo-tunnel", "install", "n1", "--gateway", "gw", "--table", "9", "--",
                "printf", "'B\\0\\377\\033[31mX\\r\\n'"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find(std::string("B\0\377\033[31mX\r\n", 9)), std::string::npos) << r.out;
}

// Waits, within 20 s, until `ready` holds.
bool waitUntil(const std::function<bool()>& ready) {
  for (int i = 0; i < 2000; ++i) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST_F(RepoTunnelE2ETest, AnInterruptedInstallCleansUpOnTheNode) {
  // The command marks that it runs (the tunnel is then up), then writes
  // until its channel is gone, as a package manager does.
  const std::string running = state_ + "/running";
  std::promise<pid_t> started;
  auto finished = std::async(std::launch::async, [&] {
    return run({"cluster", "repo-tunnel", "install", "n1", "--gateway", "gw.example", "--table",
                "1010", "--", "touch " + running + "; while :; do echo tick; sleep 0.2; done"},
               {}, "", [&](pid_t pid) { started.set_value(pid); });
  });
  const pid_t pid = started.get_future().get();
  const bool up = waitUntil([&] { return ::access(running.c_str(), F_OK) == 0; });
  ::kill(pid, SIGINT);
  auto r = finished.get();
  ASSERT_TRUE(up) << r.err;
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "repo-tunnel install: interrupted\n");
  EXPECT_TRUE(waitUntil([&] { return readAll(state_ + "/rules").empty(); }))
      << readAll(state_ + "/rules");
  auto status = run({"cluster", "repo-tunnel", "status", "n1"});
  ASSERT_EQ(status.code, 0) << status.err;
  EXPECT_NE(status.out.find("== apt proxy ==\n(none)\n"), std::string::npos) << status.out;
}

// An interrupt leaves the node as it was within 5 s whatever the wrapper
// is doing: resolving the gateway (a slow `getent`, so the wrapper has not
// seen the closed channel yet) or running a command that writes nothing.
// When the clean-up fails, the error says so and how to finish it by hand.
TEST_F(RepoTunnelE2ETest, AnInterruptRestoresTheNodeWithinSeconds) {
  // The quiet command notes its own pid and the wrapper's, so that both
  // can be ended afterwards.
  const std::string quiet_pids = state_ + "/quiet";
  const std::string quiet = "sh -c 'echo $$ $PPID > " + quiet_pids + "; exec sleep 25'";
  const std::string resolving = state_ + "/resolving";
  auto exists = [](const std::string& path) { return ::access(path.c_str(), F_OK) == 0; };
  struct Case {
    std::string name;
    int getent_seconds;
    std::string command;
    std::string interrupt_once;  // this file exists
    bool cleanup_fails;
  };
  const Case cases[] = {
      {"a quiet command", 0, quiet, quiet_pids, false},
      {"a quiet command whose clean-up fails", 0, quiet, quiet_pids, true},
      {"the set-up", 2, "echo installing; sleep 1", resolving, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::writeRepoTunnelStubs(stubs_, c.getent_seconds);
    ::unlink(resolving.c_str());
    ::unlink(quiet_pids.c_str());
    // A failing `rm` makes the disable script stop before the rule goes.
    const std::string rm_stub = stubs_.file("rm");
    if (c.cleanup_fails) {
      stubs_.write("rm", "#!/bin/sh\necho \"rm: refused\" >&2\nexit 1\n");
      ::chmod(rm_stub.c_str(), 0755);
    }
    std::promise<pid_t> started;
    auto finished = std::async(std::launch::async, [&] {
      return run({"cluster", "repo-tunnel", "install", "n1", "--gateway", "gw.example", "--table",
                  "1010", "--", c.command},
                 {}, "", [&](pid_t pid) { started.set_value(pid); });
    });
    const pid_t pid = started.get_future().get();
    const bool ready = waitUntil([&] { return exists(c.interrupt_once); });
    // Well inside the slow resolution of the set-up; the quiet command
    // starts once the tunnel is up.
    if (c.getent_seconds > 0) std::this_thread::sleep_for(std::chrono::seconds(1));
    const std::string rules_before = readAll(state_ + "/rules");
    const auto interrupted = std::chrono::steady_clock::now();
    ::kill(pid, SIGINT);
    auto r = finished.get();
    ASSERT_TRUE(ready) << r.err;
    if (c.getent_seconds == 0) {
      EXPECT_NE(rules_before, "") << "the tunnel was up";
    }
    EXPECT_EQ(r.code, 1);
    if (c.cleanup_fails) {
      EXPECT_TRUE(
          r.err.starts_with("repo-tunnel install: interrupted; the repo tunnel may still "
                            "be on n1 ("))
          << r.err;
      EXPECT_TRUE(
          r.err.ends_with("rm: refused); turn it off with: tarvik cluster repo-tunnel "
                          "disable n1 --gateway gw.example --table 1010\n"))
          << r.err;
      ::unlink(rm_stub.c_str());
    } else {
      EXPECT_EQ(r.err, "repo-tunnel install: interrupted\n");
      std::this_thread::sleep_until(interrupted + std::chrono::seconds(5));
      EXPECT_EQ(readAll(state_ + "/rules"), "");
      auto status = run({"cluster", "repo-tunnel", "status", "n1"});
      ASSERT_EQ(status.code, 0) << status.err;
      EXPECT_NE(status.out.find("== apt proxy ==\n(none)\n"), std::string::npos) << status.out;
    }
    if (exists(quiet_pids)) {
      // The quiet command ends, and with it the wrapper, after its own
      // clean-up: the node is quiet again for the next case.
      pid_t command = 0, wrapper = 0;
      std::istringstream(readAll(quiet_pids)) >> command >> wrapper;
      ASSERT_GT(command, 0);
      ASSERT_GT(wrapper, 0);
      // The package command was ended before its proxy went, and its
      // wrapper waited for it: it is gone by the time the tool returns.
      EXPECT_NE(::kill(command, 0), 0) << "the package command still runs";
      ::kill(command, SIGTERM);
      EXPECT_TRUE(waitUntil([&] { return ::kill(wrapper, 0) != 0; }));
      EXPECT_EQ(readAll(state_ + "/rules"), "");
    }
  }
}

// An enable or disable stopped while its script runs on the node (here
// while it resolves the gateway, after which the abandoned script goes on
// there): the record stays as it was, and the error names the node, says
// it may have been changed and gives the command that settles it.
TEST_F(RepoTunnelE2ETest, AnInterruptedEnableOrDisableNamesTheNodeAndTheWayToSettleIt) {
  const std::string resolving = state_ + "/resolving";
  struct Case {
    const char* command;
    int signal;
    const char* says;
  };
  const Case cases[] = {
      {"enable", SIGINT, "interrupted"},
      {"enable", SIGQUIT, "quit"},
      {"disable", SIGTERM, "terminated"},
      {"disable", SIGHUP, "hang-up"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.says);
    testing::writeRepoTunnelStubs(stubs_, 0);
    if (std::string(c.command) == "disable") {
      auto on = run(
          {"cluster", "repo-tunnel", "enable", "n1", "--gateway", "gw.example", "--table", "1010"});
      ASSERT_EQ(on.code, 0) << on.err;
    }
    const std::string recorded = run({"--json", "cluster", "show", "n1"}).out;
    testing::writeRepoTunnelStubs(stubs_, 1);
    ::unlink(resolving.c_str());
    std::promise<pid_t> started;
    auto finished = std::async(std::launch::async, [&] {
      return run(
          {"cluster", "repo-tunnel", c.command, "n1", "--gateway", "gw.example", "--table", "1010"},
          {}, "", [&](pid_t pid) { started.set_value(pid); });
    });
    const pid_t pid = started.get_future().get();
    const bool ready = waitUntil([&] { return ::access(resolving.c_str(), F_OK) == 0; });
    ::kill(pid, c.signal);
    auto r = finished.get();
    ASSERT_TRUE(ready) << r.err;
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, std::string("repo-tunnel ") + c.command + ": " + c.says +
                         "; the repo tunnel on n1 may have been changed and the record was not; "
                         "settle it with: tarvik cluster repo-tunnel disable n1 --gateway "
                         "gw.example --table 1010\n");
    EXPECT_EQ(run({"--json", "cluster", "show", "n1"}).out, recorded);
    // The abandoned script ends on the node; the settling command settles.
    testing::writeRepoTunnelStubs(stubs_, 0);
    auto settled = run(
        {"cluster", "repo-tunnel", "disable", "n1", "--gateway", "gw.example", "--table", "1010"});
    EXPECT_EQ(settled.code, 0) << settled.err;
  }
}

class RepoTunnelCommandTest : public E2ETest {};

TEST_F(RepoTunnelCommandTest, UsageHelpAndBuilderErrors) {
  seed({"n1"});
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out_prefix;
    std::string err;
  };
  const Case cases[] = {
      {{"cluster", "repo-tunnel"}, 0, "tarvik cluster repo-tunnel commands:\n\n", ""},
      {{"cluster", "repo", "bogus"}, 2, "tarvik cluster repo-tunnel commands:\n",
       "unknown repo-tunnel command \"bogus\"\n\n"},
      {{"cluster", "repo-tunnel", "enable", "n1", "--table", "1", "n1"}, 2, "",
       "usage: tarvik cluster repo-tunnel enable <node> --gateway <ip:port> --table <table>\n"},
      {{"cluster", "repo-tunnel", "enable", "--gateway", "gw", "--table", "1"}, 2, "",
       "usage: tarvik cluster repo-tunnel enable <node> --gateway <ip:port> --table <table>\n"},
      {{"cluster", "repo-tunnel", "enable", "n1", "--gateway", "gw"}, 1, "",
       "repo-tunnel enable: --table is required unless --no-rule is used\n"},
      {{"cluster", "repo-tunnel", "enable", "n1", "--gateway", "gw'$(id)", "--table", "1"}, 1, "",
       "repo-tunnel enable: invalid --gateway \"gw'$(id)\"; use host:port or [ipv6]:port\n"},
      {{"cluster", "repo-tunnel", "install", "n1", "--gateway", "gw", "--table", "1"}, 2, "",
       "usage: tarvik cluster repo-tunnel install <node> --gateway <ip:port> --table <table> -- "
       "<command>\n"},
      {{"cluster", "repo-tunnel", "status"}, 2, "", "usage: tarvik cluster repo-tunnel status <node>\n"},
      {{"cluster", "repo-tunnel", "gateway-setup", "--allow", "10.0.0.1"}, 2, "",
       "usage: tarvik cluster repo-tunnel gateway-setup <gateway-node> --allow <node-ip/cidr>\n"},
      {{"--json", "cluster", "repo-tunnel", "gateway-script"}, 1, "",
       "repo-tunnel gateway-script: at least one --allow CIDR/IP is required\n"},
      {{"--json", "cluster", "repo-tunnel", "gateway-script", "--allow", "10.0.0.0/8"}, 0,
       "set -eu\n", ""},
  };
  for (const auto& c : cases) {
    auto r = run(c.args);
    std::string what = fmt::format("{}", fmt::join(c.args, " "));
    EXPECT_EQ(r.code, c.code) << what << "\n" << r.err;
    EXPECT_TRUE(r.out.starts_with(c.out_prefix)) << what << "\n" << r.out;
    EXPECT_EQ(r.err, c.err) << what;
  }
  auto script = run({"cluster", "repo-tunnel", "gateway-script", "--allow", "10.0.0.0/8"});
  EXPECT_TRUE(script.out.ends_with("echo \"tarvik repo gateway ready on port 3128\"\n\n"));
}

}  // namespace
}  // namespace tarvik
