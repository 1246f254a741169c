// End-to-end tests against a real sshd: one server per test process
// (started on first use, stopped by its pid at exit) and, as root, a plain
// throw-away account with /bin/sh, so that no start-up file of the
// operator's own shell changes what the tests see.
#pragma once

#include <pwd.h>
#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <string>

#include "base/env.h"
#include "e2e_fixture.h"
#include "support/sshd.h"

namespace tarvik {

class SshdE2ETest : public E2ETest {
 protected:
  struct Shared {
    testing::TempDir dir;
    std::string why;
    std::unique_ptr<testing::Sshd> sshd;
    std::unique_ptr<testing::TempUser> user;
  };
  static Shared& shared() {
    static std::unique_ptr<Shared> s = [] {
      auto out = std::make_unique<Shared>();
      out->sshd = testing::Sshd::start(out->dir.path(), {}, &out->why);
      std::string no_user;
      out->user = testing::TempUser::create(&no_user);
      return out;
    }();
    return *s;
  }

  // Skips the test when the server could not start; else registers the
  // node n1 for the node's user by key.
  void SetUp() override {
    if (!shared().sshd) GTEST_SKIP() << "sshd could not start: " << shared().why;
    connectNode();
  }
  void connectNode(const Env& env = {}) {
    auto r = run({"cluster", "connect", "--name", "n1", "--host", "127.0.0.1", "--port", port(),
                  "--user", user(), "--key-path", shared().sshd->clientKeyPath()},
                 env);
    ASSERT_EQ(r.code, 0) << r.err;
  }
  // A node that answers nothing (port 1), registered without a probe.
  void addDownNode() {
    ASSERT_EQ(run({"cluster", "connect", "--name", "down", "--host", "127.0.0.1", "--port", "1",
                   "--user", "ops", "--key-path", shared().sshd->clientKeyPath(), "--skip-check"})
                  .code,
              0);
  }
  // A throw-away account whose login shell finds this `virsh` script first
  // in PATH, registered as the node `name` by key; null with the reason
  // when no account can be made. `home` gets the account's home.
  std::unique_ptr<testing::TempUser> connectVirshNode(const std::string& name, const std::string& virsh,
                                                      std::string* why, std::string* home = nullptr) {
    return connectStubNode(name, "virsh", virsh, why, home);
  }
  // The same with the script as the program `program`.
  std::unique_ptr<testing::TempUser> connectStubNode(const std::string& name,
                                                     const std::string& program,
                                                     const std::string& script, std::string* why,
                                                     std::string* home = nullptr) {
    auto account = testing::TempUser::create(why);
    if (!account) return nullptr;
    const std::string dir = ::getpwnam(account->name().c_str())->pw_dir;
    const std::string stub = dir + "/stubs/" + program;
    ::mkdir((dir + "/stubs").c_str(), 0755);
    std::ofstream(stub) << script;
    ::chmod(stub.c_str(), 0755);
    std::ofstream(dir + "/.profile") << "PATH=\"$HOME/stubs:$PATH\"\nexport PATH\n";
    ::chmod((dir + "/.profile").c_str(), 0644);
    auto r = run({"cluster", "connect", "--name", name, "--host", "127.0.0.1", "--port", port(), "--user",
                  account->name(), "--key-path", shared().sshd->clientKeyPath()});
    EXPECT_EQ(r.code, 0) << r.err;
    if (home) *home = dir;
    return account;
  }
  static std::string port() { return std::to_string(shared().sshd->port()); }
  static std::string user() {
    return shared().user ? shared().user->name() : base::env::currentUserName();
  }
  // Adds the SFTP backup target "offsite": this sshd, as `sftp_user` with
  // the test's client key, storing under `base`.
  void addOffsiteTarget(const std::string& sftp_user, const std::string& base) {
    auto r = run({"cluster", "backup", "target", "add", "--name", "offsite", "--type", "sftp",
                  "--sftp-host", "127.0.0.1", "--sftp-port", port(), "--sftp-user", sftp_user,
                  "--sftp-key", shared().sshd->clientKeyPath(), "--sftp-base", base});
    ASSERT_EQ(r.code, 0) << r.err;
  }
};

}  // namespace tarvik
