// A throw-away account on the shared test sshd whose login shell finds
// stand-ins for virsh, qemu-img and lxc (tests/net/testdata/plugin_stubs)
// first in PATH, through its ~/.profile. Created once per test binary (it
// needs root); the stubs pretend to be a KVM and LXC host with a domain and
// an instance whose names hold a single quote.
#pragma once

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>

#include "cluster/normalize.h"
#include "net/ssh_fixture.h"
#include "support/sshd.h"
#include "support/temp_dir.h"

namespace tarvik::net {

class PluginStubUser {
 public:
  // The account, or null with the reason in why().
  static PluginStubUser& get() {
    static PluginStubUser u;
    return u;
  }
  const tarvik::testing::TempUser* user() const { return user_.get(); }
  const std::string& why() const { return why_; }

  // A node record for the account on the shared server, by key.
  cluster::Cluster node(int port, const std::string& key_path) const {
    cluster::Cluster c;
    c.id = "clu_stubbed";
    c.name = "stubbed";
    c.host = "127.0.0.1";
    c.port = port;
    c.user = user_->name();
    c.auth_method = "key";
    c.key_path = key_path;
    return c;
  }

  // Makes `lxc --version` print escapes and controls around its version,
  // or plain text again.
  void escapedVersion(bool on) const {
    const std::string marker = home_ + "/.escaped_version";
    if (on) {
      std::ofstream(marker) << "1\n";
    } else {
      ::unlink(marker.c_str());
    }
  }

  // Full domain lists so far, and whether the next ones fail.
  int listRuns() const {
    std::ifstream in(home_ + "/.virsh_list_runs");
    int n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }
  void failLists(bool on) const {
    const std::string marker = home_ + "/.virsh_list_fails";
    if (on) {
      std::ofstream(marker) << "1\n";
    } else {
      ::unlink(marker.c_str());
    }
  }

  // Restarts the stand-in interface counters.
  void resetCounters() const { ::unlink((home_ + "/.virsh_count").c_str()); }

 private:
  PluginStubUser() {
    user_ = tarvik::testing::TempUser::create(&why_);
    if (!user_) return;
    home_ = ::getpwnam(user_->name().c_str())->pw_dir;
    ::mkdir((home_ + "/stubs").c_str(), 0755);
    for (const char* tool : {"virsh", "lxc", "qemu-img"}) {
      const std::string to = home_ + "/stubs/" + tool;
      std::ofstream(to) << tarvik::testing::readAll(std::string(TARVIK_SOURCE_DIR) +
                                                    "/tests/net/testdata/plugin_stubs/" + tool);
      ::chmod(to.c_str(), 0755);
    }
    std::ofstream(home_ + "/.profile") << "PATH=\"$HOME/stubs:$PATH\"\nexport PATH\n";
    std::ofstream(home_ + "/vm.img") << std::string(1536, '\0');
    ::chmod((home_ + "/.profile").c_str(), 0644);
    ::chmod((home_ + "/vm.img").c_str(), 0644);
  }

  std::unique_ptr<tarvik::testing::TempUser> user_;
  std::string home_;
  std::string why_;
};

// An SshTest whose registry holds the stub account's node "stubbed"
// (clu_stubbed), active, with the server's host key known; skipped without
// the account.
class StubbedNodeTest : public SshTest {
 protected:
  void SetUp() override {
    SshTest::SetUp();
    if (IsSkipped()) return;
    if (!PluginStubUser::get().user()) GTEST_SKIP() << PluginStubUser::get().why();
    home_.write(".ssh/known_hosts", hostLine());
    cluster::Registry reg = cluster::newRegistry();
    reg.clusters.push_back(PluginStubUser::get().node(sshd()->port(), sshd()->clientKeyPath()));
    reg.active_cluster_id = "clu_stubbed";
    ASSERT_TRUE(service_.store()->Replace(reg));
  }
};

}  // namespace tarvik::net
