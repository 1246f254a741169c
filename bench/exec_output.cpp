// Whole-process cost of a large remote output: `tarvik cluster exec <node>
// -- head -c 100000000 /dev/zero` to a pipe against `ssh ... 'sh -lc ...'`
// (tarvik runs every command through a login shell), both on the same local
// sshd, alternating. Prints the median wall time and the peak resident set
// of each client; never fails a test run.
#include <cstdio>
#include <string>
#include <vector>

#include "bench_util.h"
#include "support/process.h"
#include "support/sshd.h"

using namespace tarvik;
using bench::Clock;
using bench::median;
using bench::ms;

namespace {

constexpr int kRounds = 5;
constexpr std::size_t kBytes = 100000000;
const std::string kCommand = "head -c " + std::to_string(kBytes) + " /dev/zero";

std::vector<std::string> opensshArgv(const testing::Sshd& sshd, const std::string& user) {
  return {"/usr/bin/ssh", "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=no",
          "-o", "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR",
          "-i", sshd.clientKeyPath(), "-p", std::to_string(sshd.port()),
          user + "@127.0.0.1", "sh -lc '" + kCommand + "'"};
}

}  // namespace

int main() {
  auto server = bench::BenchServer::start("exec_output");
  if (!server) return 0;
  const testing::Sshd& sshd = *server->sshd;
  const bench::TarvikHome s;
  if (!server->addNode(s, "exec_output")) return 0;
  const std::vector<std::string> exec = {testing::tarvikBinary(), "cluster", "exec", "bench", "--",
                                         kCommand};
  const std::vector<std::string> ssh = opensshArgv(sshd, server->user);
  std::vector<double> ours_ms, ssh_ms, ours_rss, ssh_rss;
  for (int i = 0; i < kRounds; ++i) {
    // Each output is let go before the next child is forked: a child's peak
    // counts what it shared with this process before its exec.
    auto t0 = Clock::now();
    auto r = testing::runProcess(exec, s.env);
    auto t1 = Clock::now();
    const std::size_t ours_size = r.out.size();
    std::string().swap(r.out);
    auto t2 = Clock::now();
    auto o = testing::runProcess(ssh);
    auto t3 = Clock::now();
    const std::size_t ssh_size = o.out.size();
    std::string().swap(o.out);
    if (r.code != 0 || ours_size != kBytes) {
      std::printf("exec_output: tarvik failed (%d, %zu bytes): %s", r.code, ours_size,
                  r.err.c_str());
      return 0;
    }
    if (o.code != 0 || ssh_size != kBytes) {
      std::printf("exec_output: the OpenSSH client failed (%d): %s", o.code, o.err.c_str());
      return 0;
    }
    ours_ms.push_back(ms(t1 - t0));
    ssh_ms.push_back(ms(t3 - t2));
    ours_rss.push_back(static_cast<double>(r.max_rss_kb) / 1024.0);
    ssh_rss.push_back(static_cast<double>(o.max_rss_kb) / 1024.0);
  }
  const double a = median(ours_ms), b = median(ssh_ms);
  std::printf("exec_output (user %s, %d rounds): %zu bytes of output to a pipe\n",
              server->user.c_str(), kRounds, kBytes);
  std::printf("  tarvik cluster exec  wall median %8.1f ms  peak RSS median %7.1f MiB\n", a,
              median(ours_rss));
  std::printf("  ssh ... 'sh -lc'     wall median %8.1f ms  peak RSS median %7.1f MiB\n", b,
              median(ssh_rss));
  std::printf("  wall ratio tarvik/ssh %.2f\n", b > 0 ? a / b : 0.0);
  return 0;
}
