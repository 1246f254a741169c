// Whole-process cost of one remote command: `tarvik cluster exec <node> --
// true` against `ssh -o BatchMode=yes ... true`, both on the same local
// sshd, alternating in one run. Prints medians and the ratio (goal: ours
// at most half the OpenSSH client's time); never fails a test run.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "base/env.h"
#include "support/process.h"
#include "bench_util.h"
#include "support/sshd.h"
#include "support/temp_dir.h"

using namespace tarvik;
using bench::Clock;
using bench::median;
using bench::ms;
using bench::opensshOnce;

namespace {

constexpr int kRounds = 20;

}  // namespace

int main() {
  auto server = bench::BenchServer::start("exec");
  if (!server) return 0;
  const testing::Sshd* sshd = server->sshd.get();
  const std::string& user = server->user;

  const bench::TarvikHome s;
  auto added = s.run({"cluster", "connect", "--name", "bench", "--host", "127.0.0.1", "--port",
                      std::to_string(sshd->port()), "--user", user, "--key-path",
                      sshd->clientKeyPath()});
  if (added.code != 0) {
    std::printf("exec: registering the node failed: %s", added.err.c_str());
    return 0;
  }
  const std::vector<std::string> exec = {"cluster", "exec", "bench", "--", "true"};
  s.run(exec);  // warm-up: first fork of sshd, page cache
  opensshOnce(*sshd, user);
  // Stock ssh, and ssh held to the key exchange we use.
  const std::vector<std::string> curve = {"-o", "KexAlgorithms=curve25519-sha256"};
  std::vector<double> ours, openssh, openssh_curve;
  for (int i = 0; i < kRounds; ++i) {
    auto t0 = Clock::now();
    auto r = s.run(exec);
    auto t1 = Clock::now();
    if (r.code != 0) {
      std::printf("exec: tarvik failed: %s", r.err.c_str());
      return 0;
    }
    if (!opensshOnce(*sshd, user)) {
      std::printf("exec: the OpenSSH client failed\n");
      return 0;
    }
    auto t2 = Clock::now();
    if (!opensshOnce(*sshd, user, "true", curve)) {
      std::printf("exec: the OpenSSH client failed with curve25519-sha256\n");
      return 0;
    }
    auto t3 = Clock::now();
    ours.push_back(ms(t1 - t0));
    openssh.push_back(ms(t2 - t1));
    openssh_curve.push_back(ms(t3 - t2));
  }
  // Where the time goes: the process without any SSH (start-up and the
  // registry), and the OpenSSH client doing the remote work tarvik does
  // (every command runs through a login shell, "sh -lc").
  std::vector<double> local, login;
  for (int i = 0; i < kRounds; ++i) {
    auto t0 = Clock::now();
    s.run({"cluster", "current"});
    auto t1 = Clock::now();
    opensshOnce(*sshd, user, "sh -lc true");
    local.push_back(ms(t1 - t0));
    login.push_back(ms(Clock::now() - t1));
  }
  double a = median(ours), b = median(openssh), c = median(openssh_curve);
  std::printf("exec (user %s, %d rounds): whole process, connect + `true`\n", user.c_str(),
              kRounds);
  std::printf("  tarvik cluster exec  median %7.2f ms\n", a);
  std::printf("  ssh -o BatchMode=yes median %7.2f ms\n", b);
  std::printf("  ssh ... -o KexAlgorithms=curve25519-sha256 median %7.2f ms\n", c);
  std::printf("  ratio tarvik/ssh %.2f (goal <= 0.25)\n", b > 0 ? a / b : 0.0);
  std::printf("  ratio tarvik/ssh-curve25519 %.2f (goal <= 0.40)\n", c > 0 ? a / c : 0.0);
  std::printf("  for reference: tarvik cluster current (no SSH) median %7.2f ms,\n", median(local));
  std::printf("                 ssh ... 'sh -lc true' median %7.2f ms\n", median(login));
  return 0;
}
