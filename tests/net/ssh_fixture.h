// Tests against a real sshd: one server for the whole test binary (started
// on first use, stopped at exit), and per test a temporary HOME so that the
// user's own ~/.ssh is never read or written, with a Service on a registry
// in the same directory.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>

#include "base/env.h"
#include "cluster/service.h"
#include "support/sshd.h"
#include "support/temp_dir.h"

namespace tarvik::net {

// Descriptors open in this process. Probed one by one: a listing of
// /proc/self/fd read while another thread ends can come back short.
inline int openDescriptors() {
  int n = 0;
  for (int fd = 0; fd < 4096; ++fd) n += ::fcntl(fd, F_GETFD) != -1;
  return n;
}

// Threads of this process: the kernel's count in /proc/self/status (a
// listing of /proc/self/task read while a thread ends can come back short).
inline int threadCount() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  }
  return -1;
}

struct SharedSshd {
  tarvik::testing::TempDir dir;
  // As root, a plain account (login shell /bin/sh, no dotfiles of note) that
  // runs the command tests: an operator's own shell start-up files can take
  // most of a second per command.
  std::unique_ptr<tarvik::testing::TempUser> user;
  std::unique_ptr<tarvik::testing::Sshd> server;
  std::string why;

  // The server with password authentication on; `server` null with `why`
  // when it could not start.
  static SharedSshd& get() {
    static std::unique_ptr<SharedSshd> s = [] {
      auto out = std::make_unique<SharedSshd>();
      out->server = tarvik::testing::Sshd::start(out->dir.path(), {.password = true}, &out->why);
      std::string no_user;
      out->user = tarvik::testing::TempUser::create(&no_user);
      return out;
    }();
    return *s;
  }
};

class SshTest : public ::testing::Test {
 protected:
  SshTest()
      : home_env_("HOME", home_.path()),
        no_key_("TARVIK_MASTER_KEY", std::nullopt),
        service_(cluster::Store::NewStore(home_.file("cfg/clusters.enc")).value()) {}

  void SetUp() override {
    if (!sshd()) GTEST_SKIP() << "sshd could not start: " << SharedSshd::get().why;
  }

  tarvik::testing::Sshd* sshd() const { return SharedSshd::get().server.get(); }

  // The current user on the shared server, by key.
  cluster::Cluster node() const {
    cluster::Cluster c;
    c.id = "clu_test";
    c.name = "local";
    c.host = "127.0.0.1";
    c.port = sshd()->port();
    c.user = base::env::currentUserName();
    c.auth_method = "key";
    c.key_path = sshd()->clientKeyPath();
    return c;
  }

  // The node the command tests run on: the throw-away account by key when
  // there is one, else the current user.
  cluster::Cluster commandNode() const {
    cluster::Cluster c = node();
    if (const auto& u = SharedSshd::get().user) c.user = u->name();
    return c;
  }

  std::string knownHosts() const { return home_.file(".ssh/known_hosts"); }
  std::string hostLine() const {
    return "[127.0.0.1]:" + std::to_string(sshd()->port()) + " " + sshd()->hostKey() + "\n";
  }

  tarvik::testing::TempDir home_;
  tarvik::testing::ScopedEnv home_env_;
  tarvik::testing::ScopedEnv no_key_;
  cluster::Service service_;
};

}  // namespace tarvik::net
