// A deployment's hold on a real node (sshd) when its tool goes quiet: the
// script gives the lock up, and drops what it staged, once the tool has
// been silent past the tool's own limit, so that the next deployment gets
// the lock.
#include "cluster/node_deployment.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <thread>

#include "cluster/remote.h"
#include "ssh_fixture.h"
#include "support/counting_proxy.h"
#include "support/deadline.h"

namespace tarvik::net {
namespace {

using namespace std::chrono_literals;

using testing::within;

// Files a deployment stages or marks, under the node's ~/.tarvik.
std::vector<std::string> staged(const std::string& home) {
  std::vector<std::string> out;
  for (const char* dir : {"/.tarvik/bin", "/.tarvik/run"}) {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(home + dir, ec)) {
      const std::string name = e.path().filename();
      if (name.ends_with(".new") || name.ends_with(".staging")) out.push_back(name);
    }
  }
  return out;
}

class NodeDeploymentTest : public SshTest {
 protected:
  void SetUp() override {
    SshTest::SetUp();
    if (IsSkipped()) return;
    home_dir_ = ::getpwnam(commandNode().user.c_str())->pw_dir;
    paths_ = cluster::agentPaths(home_dir_);
  }
  // A lock holder on the node may still be ending after its session closed,
  // and take a moment to drop its files: the removal is tried until the
  // directory is gone.
  void TearDown() override {
    if (home_dir_.empty()) return;
    const auto until = std::chrono::steady_clock::now() + 10s;
    std::error_code failed;
    while (std::filesystem::remove_all(home_dir_ + "/.tarvik", failed), failed &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_FALSE(failed) << failed.message();
  }
  cluster::Cluster through(int port) const {
    cluster::Cluster c = commandNode();
    c.port = port;
    c.insecure_host_key = true;
    return c;
  }

  std::string home_dir_;
  cluster::AgentPaths paths_;
};

TEST_F(NodeDeploymentTest, ALinkThatGoesSilentAfterAnUploadLetsTheLockGo) {
  // Passes the client's bytes until told to stop; closes nothing.
  auto silent = std::make_shared<std::atomic<bool>>(false);
  tarvik::testing::CountingProxy relay(sshd()->port(), [silent]() -> tarvik::testing::ClientFilter {
    return [silent](const char* data, std::size_t n) {
      return silent->load() ? std::string() : std::string(data, n);
    };
  });
  auto quiet = service_.dialSSH(within(10s), "", "", through(relay.port()));
  ASSERT_TRUE(quiet) << quiet.error().message();
  const cluster::DeployLimits limits{.hold = 3s, .start = 2s};
  auto first = cluster::NodeDeployment::lock(within(10s), **quiet, paths_, 1, limits);
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_TRUE(
      first->upload(within(10s), cluster::bytesSource("partial"), paths_.binary, 0755));
  ASSERT_EQ(staged(home_dir_).size(), 2u) << "the staged binary and the staging mark";
  silent->store(true);

  // The script gives up within the hold and drops what it staged...
  bool dropped = false;
  for (int i = 0; i < 200 && !dropped; ++i) {
    std::this_thread::sleep_for(100ms);
    dropped = staged(home_dir_).empty();
  }
  EXPECT_TRUE(dropped) << staged(home_dir_).front();
  // ...and another workstation gets the lock at once.
  auto direct = service_.dialSSH(within(10s), "", "", through(sshd()->port()));
  ASSERT_TRUE(direct) << direct.error().message();
  auto second = cluster::NodeDeployment::lock(within(10s), **direct, paths_, 1,
                                              {.lock_wait = 5s, .hold = 3s, .start = 2s});
  EXPECT_TRUE(second) << second.error().message();
  second = base::fail("released");
  first = base::fail("released");
  (*direct)->close();
  (*quiet)->close();
}

// One that gives up on a lock a running deployment holds names the lock,
// its holder and how to clear it.
TEST_F(NodeDeploymentTest, AWaitThatRunsOutNamesTheLockAndItsHolder) {
  auto client = service_.dialSSH(within(10s), "", "", through(sshd()->port()));
  ASSERT_TRUE(client) << client.error().message();
  auto first = cluster::NodeDeployment::lock(within(10s), **client, paths_, 1);
  ASSERT_TRUE(first) << first.error().message();
  auto second =
      cluster::NodeDeployment::lock(within(10s), **client, paths_, 1, {.lock_wait = 1s});
  ASSERT_FALSE(second);
  const std::string said = second.error().message();
  EXPECT_TRUE(said.starts_with("another deployment to this node is still running (waited 1s for "
                               "its lock): " + paths_.lock))
      << said;
  EXPECT_NE(said.find(" is held by process "), std::string::npos) << said;
  EXPECT_NE(said.find("; if no deployment is running, "), std::string::npos) << said;
  first = base::fail("released");
  (*client)->close();
}

// The processes on this machine (the node) whose command line has `text`.
int processesWith(const std::string& text) {
  int n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    std::ifstream in(e.path() / "cmdline");
    const std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (line.find(text) != std::string::npos) ++n;
  }
  return n;
}

// One whose wait for another deployment's lock is cut short says that it
// waited for the lock, and its script on the node ends at once (it would
// wait out its own 29 s otherwise).
TEST_F(NodeDeploymentTest, AWaitForTheLockCutShortNamesItAndEndsItsScript) {
  auto client = service_.dialSSH(within(10s), "", "", through(sshd()->port()));
  ASSERT_TRUE(client) << client.error().message();
  auto first = cluster::NodeDeployment::lock(within(10s), **client, paths_, 1);
  ASSERT_TRUE(first) << first.error().message();
  const std::string waiter = "tarvik_lock_wait=29";
  auto second =
      cluster::NodeDeployment::lock(within(5s), **client, paths_, 1, {.lock_wait = 29s});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(),
            "waiting for the node's deployment lock: context deadline exceeded");
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    gone = processesWith(waiter) == 0;
    if (!gone) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(gone) << processesWith(waiter) << " processes of the waiting script still run";
  first = base::fail("released");
  (*client)->close();
}

}  // namespace
}  // namespace tarvik::net
