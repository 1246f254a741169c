// Whole-process cost of switching a node's package tunnel on and off:
// `tarvik cluster repo-tunnel enable` then `disable` against the OpenSSH
// client running the same two scripts (from the same builders, wrapped in
// the same login shell), alternating in one run on a local sshd. The
// sessions live in a mount namespace of their own with apt's configuration
// directory on a scratch tmpfs and stub `ip` and `getent` over
// /usr/local/bin, so nothing on this machine changes. Prints medians and
// the ratio (goal: at most 1.1 times the OpenSSH client's time); never
// fails a test run.
#include "cluster/repo_tunnel.h"

#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench_util.h"
#include "cluster/remote.h"
#include "support/repo_tunnel_node.h"
#include "support/sshd.h"
#include "support/temp_dir.h"

using namespace tarvik;
using bench::Clock;
using bench::median;
using bench::ms;

namespace {

constexpr int kRounds = 50;
constexpr const char* kGateway = "gw.example";
constexpr const char* kTable = "1010";

}  // namespace

int main() {
  if (::geteuid() != 0) {
    std::printf("repo_tunnel: needs root for a mount namespace and a throw-away user\n");
    return 0;
  }
  std::string why;
  auto user = testing::TempUser::create(&why);
  if (!user) {
    std::printf("repo_tunnel: no throw-away user: %s\n", why.c_str());
    return 0;
  }
  testing::TempDir server, stubs;
  testing::writeRepoTunnelStubs(stubs);
  auto sshd = testing::Sshd::start(server.path(),
                                   {.launcher = testing::repoTunnelLauncher(stubs.path())}, &why);
  if (!sshd) {
    std::printf("repo_tunnel: sshd in a mount namespace did not start: %s\n", why.c_str());
    return 0;
  }

  const bench::TarvikHome s;
  auto added = s.run({"cluster", "connect", "--name", "bench", "--host", "127.0.0.1", "--port",
                      std::to_string(sshd->port()), "--user", user->name(), "--key-path",
                      sshd->clientKeyPath()});
  if (added.code != 0) {
    std::printf("repo_tunnel: registering the node failed: %s", added.err.c_str());
    return 0;
  }
  cluster::RepoTunnelOptions o;
  o.gateway = kGateway;
  o.table = std::stoll(kTable);
  o.manager = "auto";
  auto on_script = cluster::repoTunnelEnableScript(o);
  auto off_script = cluster::repoTunnelDisableScript(o);
  if (!on_script || !off_script) {
    std::printf("repo_tunnel: the builders refused the options\n");
    return 0;
  }
  const std::string on_command = cluster::loginShellCommand(*on_script);
  const std::string off_command = cluster::loginShellCommand(*off_script);
  const std::vector<std::string> enable = {"cluster",   "repo-tunnel", "enable",  "bench",
                                           "--gateway", kGateway,      "--table", kTable};
  const std::vector<std::string> disable = {"cluster",   "repo-tunnel", "disable", "bench",
                                            "--gateway", kGateway,      "--table", kTable};
  // Warm-up: first fork of sshd, page cache.
  s.run(enable);
  s.run(disable);
  bench::opensshOnce(*sshd, user->name(), on_command);
  bench::opensshOnce(*sshd, user->name(), off_command);

  std::vector<double> ours_on, ours_off, ssh_on, ssh_off, ours, openssh;
  for (int i = 0; i < kRounds; ++i) {
    auto t0 = Clock::now();
    auto on = s.run(enable);
    auto t1 = Clock::now();
    auto off = s.run(disable);
    auto t2 = Clock::now();
    if (on.code != 0 || off.code != 0) {
      std::printf("repo_tunnel: tarvik failed: %s%s", on.err.c_str(), off.err.c_str());
      return 0;
    }
    if (!bench::opensshOnce(*sshd, user->name(), on_command)) {
      std::printf("repo_tunnel: the OpenSSH client failed on the enable script\n");
      return 0;
    }
    auto t3 = Clock::now();
    if (!bench::opensshOnce(*sshd, user->name(), off_command)) {
      std::printf("repo_tunnel: the OpenSSH client failed on the disable script\n");
      return 0;
    }
    auto t4 = Clock::now();
    ours_on.push_back(ms(t1 - t0));
    ours_off.push_back(ms(t2 - t1));
    ours.push_back(ms(t2 - t0));
    ssh_on.push_back(ms(t3 - t2));
    ssh_off.push_back(ms(t4 - t3));
    openssh.push_back(ms(t4 - t2));
  }
  const double a = median(ours), b = median(openssh);
  std::printf("repo_tunnel (user %s, %d rounds): whole process, enable then disable\n",
              user->name().c_str(), kRounds);
  std::printf("  tarvik cluster repo-tunnel enable   median %7.2f ms\n", median(ours_on));
  std::printf("  tarvik cluster repo-tunnel disable  median %7.2f ms\n", median(ours_off));
  std::printf("  ssh ... sh -lc '<enable script>'    median %7.2f ms\n", median(ssh_on));
  std::printf("  ssh ... sh -lc '<disable script>'   median %7.2f ms\n", median(ssh_off));
  std::printf("  enable + disable: tarvik median %7.2f ms, ssh median %7.2f ms\n", a, b);
  std::printf("  ratio tarvik/ssh %.2f (goal <= 1.1)\n", b > 0 ? a / b : 0.0);
  return 0;
}
