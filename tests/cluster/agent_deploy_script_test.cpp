// The deployment script run by a local shell against stand-in agents:
// shell scripts named tarvik-agent (so their command name is tarvik-agent)
// that log their arguments and then say they listen, fail as the agent
// does, or wait.
#include "cluster/agent_deploy_script.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>

#include "base/fs.h"
#include "base/process.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace tarvik::cluster {
namespace {

using testing::readAll;

constexpr std::string_view kId = "d1";

// Waits, within 20 s, until `ready` holds.
bool waitUntil(const std::function<bool()>& ready) {
  for (int i = 0; i < 2000; ++i) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// A stand-in that logs "<tag> started <args>", says it listens and stays.
std::string goodAgent(const std::string& tag) {
  return "#!/bin/sh\necho \"" + tag +
         " started $*\"\necho 'tarvik-agent test listening on 127.0.0.1:1 (https)' >&2\n"
         "while :; do sleep 1; done\n";
}
// One that writes `line` and exits 1, as the agent does when it cannot bind.
std::string failingAgent(const std::string& line) {
  return "#!/bin/sh\necho '" + line + "' >&2\nexit 1\n";
}

class DeployScriptTest : public ::testing::Test {
 protected:
  void SetUp() override { paths_ = agentPaths(home_.path()); }
  void TearDown() override {
    for (pid_t pid : agents_) ::kill(pid, SIGKILL);
  }

  // The four staged files, the binary as given, the others naming `tag`.
  void stage(const std::string& tag, const std::string& binary) {
    home_.write(".tarvik/bin/tarvik-agent.d1.new", binary);
    home_.write(".tarvik/run/agent-cert.pem.d1.new", "cert " + tag);
    home_.write(".tarvik/run/agent-key.pem.d1.new", "key " + tag);
    home_.write(".tarvik/run/agent.json.d1.new", "config " + tag);
  }
  // The installed files' contents but the binary's, each naming its tag.
  std::string installed() const {
    return readAll(paths_.cert) + "|" + readAll(paths_.key) + "|" + readAll(paths_.config);
  }
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    for (const auto& dir : {paths_.bin_dir, paths_.run_dir}) {
      if (!std::filesystem::exists(dir)) continue;
      for (const auto& e : std::filesystem::directory_iterator(dir)) {
        const std::string name = e.path().filename();
        if (name.ends_with(".new") || name.ends_with(".old") || name.ends_with(".tmp") ||
            name.ends_with(".staging"))
          out.push_back(name);
      }
    }
    return out;
  }
  // Runs the script with `input`; `started` gets the shell's pid.
  testing::ProcessResult run(const std::string& input, std::int64_t port = 1,
                             std::function<void(pid_t)> started = {}) {
    testing::ProcessOptions o;
    o.stdin_text = input;
    o.started = std::move(started);
    return testing::runProcess({"/bin/sh", "-c", agentDeployScript(paths_, port, kId)}, o);
  }
  // The result of a run, whose agent is stopped at the end of the test.
  DeployStepResult result(const testing::ProcessResult& r) {
    auto parsed = parseDeployStepResult(r.out, kId);
    EXPECT_TRUE(parsed) << r.out << r.err;
    if (!parsed) return {};
    if (!parsed->pid.empty()) agents_.push_back(static_cast<pid_t>(std::stol(parsed->pid)));
    return *parsed;
  }
  // A deployment of a good stand-in tagged `tag`; its pid.
  pid_t deploy(const std::string& tag) {
    stage(tag, goodAgent(tag));
    auto r = run("start\n");
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    auto step = result(r);
    EXPECT_EQ(step.end, DeployStepResult::End::started) << r.out;
    return step.pid.empty() ? 0 : static_cast<pid_t>(std::stol(step.pid));
  }
  pid_t recordedPid() const {
    auto text = readAll(paths_.pid_file);
    return text.empty() ? 0 : static_cast<pid_t>(std::stol(text));
  }
  // A process of ours that is not the agent.
  pid_t bystander() {
    pid_t pid = ::fork();
    if (pid == 0) {
      ::execlp("sleep", "sleep", "60", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    agents_.push_back(pid);
    return pid;
  }
  static bool alive(pid_t pid) { return base::process::running(pid); }

  testing::TempDir home_;
  AgentPaths paths_;
  std::vector<pid_t> agents_;
};

TEST_F(DeployScriptTest, ReplacesTheRunningAgentAndStartsTheStagedOne) {
  const pid_t first = deploy("one");
  EXPECT_EQ(recordedPid(), first);
  EXPECT_EQ(readAll(paths_.result), std::string(kId) + " started " + std::to_string(first) + "\n");
  EXPECT_EQ(std::filesystem::status(paths_.binary).permissions() & std::filesystem::perms::all,
            std::filesystem::perms(0700));
  EXPECT_EQ(installed(), "cert one|key one|config one");
  EXPECT_EQ(readAll(paths_.log), "one started --config " + paths_.config +
                                     "\ntarvik-agent test listening on 127.0.0.1:1 (https)\n");
  EXPECT_EQ(leftovers(), std::vector<std::string>{});

  const pid_t second = deploy("two");
  EXPECT_NE(first, second);
  EXPECT_TRUE(alive(second));
  EXPECT_EQ(installed(), "cert two|key two|config two");
  EXPECT_EQ(readAll(paths_.binary), goodAgent("two"));
  // The old agent was stopped before the new one started.
  EXPECT_FALSE(alive(first));
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

// Whatever ends a start step without the new agent listening, the node
// ends as it was: the previous files, and the previous agent running
// again if one ran.
TEST_F(DeployScriptTest, ANewAgentThatDoesNotListenLeavesThePreviousOneRunning) {
  using End = DeployStepResult::End;
  const std::string held = home_.file("held");
  struct Case {
    const char* name;
    bool before;         // an agent ran before
    std::string binary;  // the staged stand-in
    bool signal;         // the script is terminated once the stand-in runs
    End end;
    std::string reason;
    int code;
  };
  const Case cases[] = {
      {"cannot bind, over a running agent", true,
       failingAgent("tarvik-agent: listen 127.0.0.1:1: address already in use"), false,
       End::restarted, "listen 127.0.0.1:1: address already in use", 0},
      {"cannot bind, first deployment", false,
       failingAgent("tarvik-agent: listen 127.0.0.1:1: address already in use"), false,
       End::reverted, "listen 127.0.0.1:1: address already in use", 0},
      {"exits without a word", true, "#!/bin/sh\nexit 3\n", false, End::restarted,
       "the agent exited at start", 0},
      {"the script is terminated while the agent starts", true,
       "#!/bin/sh\necho $$ >" + held + "\nwhile :; do sleep 0.1; done\n", true, End::restarted,
       "the start step was stopped by a signal", 143},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(home_.file(".tarvik"));
    std::filesystem::remove(held);
    const pid_t old = c.before ? deploy("old") : 0;
    const std::string files_before = installed();
    stage("new", c.binary);
    std::future<void> terminated;
    auto r = run("start\n", 1, [&](pid_t shell) {
      if (!c.signal) return;
      terminated = std::async(std::launch::async, [&, shell] {
        EXPECT_TRUE(waitUntil([&] { return !readAll(held).empty(); }));
        ::kill(shell, SIGTERM);
      });
    });
    if (terminated.valid()) terminated.get();
    EXPECT_EQ(r.code, c.code) << r.out << r.err;
    auto step = result(r);
    EXPECT_EQ(step.end, c.end) << r.out;
    EXPECT_EQ(step.reason, c.reason) << r.out;
    EXPECT_EQ(installed(), files_before);
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
    if (!readAll(held).empty()) {
      EXPECT_TRUE(waitUntil([&] { return !alive(std::stoi(readAll(held))); }));
    }
    if (!c.before) {
      EXPECT_FALSE(std::filesystem::exists(paths_.binary));
      EXPECT_FALSE(std::filesystem::exists(paths_.pid_file));
      continue;
    }
    EXPECT_EQ(readAll(paths_.binary), goodAgent("old"));
    EXPECT_FALSE(alive(old));
    // The previous agent runs again, from the previous files.
    ASSERT_FALSE(step.pid.empty());
    EXPECT_EQ(recordedPid(), std::stoi(step.pid));
    EXPECT_TRUE(alive(recordedPid()));
    EXPECT_NE(readAll(paths_.log).find("old started --config"), std::string::npos)
        << readAll(paths_.log);
  }
}

TEST_F(DeployScriptTest, WithoutTheStartWordOnlyTheStagedFilesGo) {
  const pid_t agent = deploy("one");
  stage("two", goodAgent("two"));
  for (const char* input : {"", "stop\n"}) {
    SCOPED_TRACE(input);
    auto r = run(input);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "locked\n");
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
    EXPECT_EQ(installed(), "cert one|key one|config one");
    EXPECT_TRUE(alive(agent));
    EXPECT_EQ(recordedPid(), agent);
  }
}

TEST_F(DeployScriptTest, NothingStagedIsAFailureThatChangesNothing) {
  auto r = run("start\n");
  EXPECT_EQ(r.code, 0) << r.err;
  auto step = result(r);
  EXPECT_EQ(step.end, DeployStepResult::End::reverted);
  EXPECT_NE(step.reason.find("tarvik-agent.d1.new"), std::string::npos) << step.reason;
  EXPECT_FALSE(std::filesystem::exists(paths_.pid_file));
  EXPECT_FALSE(std::filesystem::exists(paths_.binary));
}

TEST_F(DeployScriptTest, LeavesEveryOtherProcessAlone) {
  const pid_t other = bystander();
  for (std::string held : {std::to_string(other), std::string("-1"), std::string("1"),
                           std::string("0"), std::string("12x"), std::string("")}) {
    home_.write(".tarvik/run/agent.pid", held + "\n");
    deploy("any");
    EXPECT_TRUE(alive(other)) << "pid file held " << held;
  }

  // A foreign listener on the agent port: this test process itself.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  stage("any", goodAgent("any"));
  (void)result(run("start\n", ntohs(addr.sin_port)));
  // Still here, and still listening.
  sockaddr_in again{};
  len = sizeof again;
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&again), &len), 0);
  ::close(fd);
  EXPECT_TRUE(alive(other));
}

// The lock is held from the "locked" line until the script ends, and the
// node's own flock tool sees it.
TEST_F(DeployScriptTest, HoldsTheNodeLockWhileItWaitsForTheStartWord) {
  if (::access("/usr/bin/flock", X_OK) != 0) GTEST_SKIP() << "no flock on this machine";
  const std::string fifo = home_.file("input");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  stage("one", goodAgent("one"));
  auto held = std::async(std::launch::async, [&] {
    return testing::runProcess(
        {"/bin/sh", "-c", "exec <" + fifo + "\n" + agentDeployScript(paths_, 1, kId)});
  });
  const int input = ::open(fifo.c_str(), O_WRONLY);
  ASSERT_GE(input, 0);
  auto lockFree = [&] {
    return testing::runProcess({"/usr/bin/flock", "-n", paths_.lock, "true"}).code == 0;
  };
  EXPECT_TRUE(waitUntil([&] { return !lockFree(); }));
  ::close(input);
  auto r = held.get();
  // The test's own probe holds the lock for an instant, so the script may
  // have found it taken once and said so before it took it.
  EXPECT_THAT(r.out,
              ::testing::AnyOf(::testing::Eq("locked\n"), ::testing::Eq("waiting\nlocked\n")));
  EXPECT_TRUE(lockFree());
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

// Without flock the lock is a directory. One left without a pid, or naming
// a live process that runs no deployment, is taken over; one a running
// deployment holds is named, with how to clear it, when the wait runs out.
// A script whose tool goes quiet past the hold gives the lock up.
TEST_F(DeployScriptTest, WithoutFlockStaleLocksAreTakenOverAndHeldOnesNamed) {
  // Every program of /usr/bin but flock.
  testing::TempDir bin;
  for (const auto& e : std::filesystem::directory_iterator("/usr/bin")) {
    if (e.path().filename() == "flock") continue;
    std::error_code ec;
    std::filesystem::create_symlink(e.path(), bin.file(e.path().filename()), ec);
  }
  auto script = [&](const DeployLimits& limits, const std::string& input) {
    testing::ProcessOptions o;
    o.env = {{"PATH", bin.path()}};
    o.stdin_text = input;
    return testing::runProcess(
        {"/bin/sh", "-c", agentDeployScript(paths_, 1, kId, limits)}, o);
  };
  const std::string lock_dir = paths_.lock + ".d";
  const pid_t other = bystander();
  struct Case {
    const char* name;
    std::string pid;  // in the lock directory's pid file; "-": none
    std::string said;
  };
  const Case cases[] = {
      {"no pid file", "-", "taking over " + lock_dir + ": it never recorded its holder\n"},
      {"a live process that runs no deployment", std::to_string(other),
       "taking over " + lock_dir + ": its holder " + std::to_string(other) +
           " runs no deployment\n"},
      {"a holder that is gone", "999999999", "taking over " + lock_dir + ": its holder 999999999 is gone\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::create_directories(lock_dir);
    if (c.pid != "-") home_.write(".tarvik/deploy.lock.d/pid", c.pid + "\n");
    // A line that comes while the script waits is kept for after the lock
    // (an end of input then would end it: the tool has gone).
    auto r = script({.lock_wait = std::chrono::seconds(20)}, "no start\n");
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "waiting\n" + c.said + "locked\n");
    EXPECT_FALSE(std::filesystem::exists(lock_dir));
    EXPECT_TRUE(alive(other));
  }

  // A holder that waits for its start word, and whose tool then goes quiet.
  const std::string fifo = home_.file("input");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  stage("one", goodAgent("one"));
  auto held = std::async(std::launch::async, [&] {
    testing::ProcessOptions o;
    o.env = {{"PATH", bin.path()}};
    return testing::runProcess(
        {"/bin/sh", "-c",
         "exec <" + fifo + "\n" +
             agentDeployScript(paths_, 1, kId, {.hold = std::chrono::seconds(4)})},
        o);
  });
  const int input = ::open(fifo.c_str(), O_WRONLY);
  ASSERT_GE(input, 0);
  ASSERT_TRUE(waitUntil([&] { return !readAll(lock_dir + "/pid").empty(); }));
  auto busy = script({.lock_wait = std::chrono::seconds(1)}, "no start\n");
  EXPECT_EQ(busy.code, 75);
  const std::string holder = readAll(lock_dir + "/pid");
  const std::string pid = holder.substr(0, holder.find(' '));
  EXPECT_TRUE(busy.out.starts_with("waiting\nbusy " + lock_dir + " is held by process " + pid +
                                   " (deployment d1), for at most "))
      << busy.out;
  EXPECT_TRUE(busy.out.ends_with("s more; if no deployment is running, remove " + lock_dir + "\n"))
      << busy.out;
  // Nothing more comes from the tool, and its end never shows: the holder
  // gives up once the hold has passed, and drops what was staged.
  auto r = held.get();
  ::close(input);
  EXPECT_EQ(r.out, "locked\n");
  EXPECT_EQ(r.code, 143);
  EXPECT_FALSE(std::filesystem::exists(lock_dir));
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

TEST(DeployStepResultTest, ReadsTheLineOfItsOwnDeployment) {
  using End = DeployStepResult::End;
  struct Case {
    std::string output;
    bool ok;
    End end;
    std::string pid, reason;
  };
  const Case cases[] = {
      {"locked\nd1 started 42\n", true, End::started, "42", ""},
      {"motd\nlocked\nd1 restarted 7 listen 127.0.0.1:9: address already in use\n", true,
       End::restarted, "7", "listen 127.0.0.1:9: address already in use"},
      {"d1 reverted mv: cannot stat 'x'", true, End::reverted, "", "mv: cannot stat 'x'"},
      {"d1 failed a; the previous agent did not start again: b\n", true, End::failed, "",
       "a; the previous agent did not start again: b"},
      // Another deployment's line, an unknown end, or nothing.
      {"d0 started 42\n", false, End::failed, "", ""},
      {"d1 exploded 42\n", false, End::failed, "", ""},
      {"locked\n", false, End::failed, "", ""},
      {"", false, End::failed, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    auto r = parseDeployStepResult(c.output, "d1");
    ASSERT_EQ(r.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(r.error().message(), "no result from the start step");
      continue;
    }
    EXPECT_EQ(r->end, c.end);
    EXPECT_EQ(r->pid, c.pid);
    EXPECT_EQ(r->reason, c.reason);
  }
}

}  // namespace
}  // namespace tarvik::cluster
