// Whole-process cost of output that flows through `tarvik cluster exec` to
// a pipe, beside `ssh ... 'sh -lc ...'` on the same local sshd: 100 MB and
// 1 GB of NULs into `wc -c` (wall time and peak resident set), `yes | head
// -n 3` (wall time: the command must end once `head` has its lines), and
// `cat /dev/zero` for 10 s (peak resident set: it must not grow with the
// output), the last two also to a pseudo-terminal, and how long a line
// written late (as `tail -f` does) takes to reach a terminal. Peaks are the
// pipeline's largest process, the client's. Prints
// the figures; never fails a test run.
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bench_util.h"
#include "support/process.h"
#include "support/sshd.h"

using namespace tarvik;
using bench::Clock;
using bench::ms;

namespace {

struct Figures {
  double wall_ms = 0;
  double peak_mib = 0;
  std::string out;
  int code = 0;
};

Figures timed(const std::string& pipeline,
              const std::map<std::string, std::optional<std::string>>& env) {
  testing::ProcessOptions options;
  options.env = env;
  auto t0 = Clock::now();
  auto r = testing::runProcess({"/bin/sh", "-c", pipeline}, options);
  auto t1 = Clock::now();
  return {ms(t1 - t0), static_cast<double>(r.max_rss_kb) / 1024.0, r.out, r.code};
}

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

}  // namespace

int main() {
  auto server = bench::BenchServer::start("exec_stream");
  if (!server) return 0;
  const testing::Sshd& sshd = *server->sshd;
  const bench::TarvikHome s;
  if (!server->addNode(s, "exec_stream")) return 0;
  const std::string ours = testing::tarvikBinary() + " cluster exec bench -- ";
  const std::string ssh =
      "ssh -o BatchMode=yes -o StrictHostKeyChecking=no -o "
      "UserKnownHostsFile=/dev/null -o LogLevel=ERROR -i " +
      sshd.clientKeyPath() + " -p " + std::to_string(sshd.port()) + " " + server->user +
      "@127.0.0.1 ";
  struct Case {
    std::string name, remote, local;
  };
  const Case cases[] = {
      {"100 MB to wc -c", "'head -c 100000000 /dev/zero'", " | wc -c"},
      {"1 GB to wc -c", "'head -c 1000000000 /dev/zero'", " | wc -c"},
      {"yes | head -n 3", "yes", " | head -n 3 | wc -l"},
      {"cat /dev/zero 10 s", "'cat /dev/zero'", " | wc -c"},
      {"the same, terminal", "'cat /dev/zero'", ""},
      {"yes | head, terminal", "'yes | head -n 3'", ""},
  };
  std::printf("exec_stream (user %s): output to a pipe, tarvik beside ssh\n", server->user.c_str());
  for (const auto& c : cases) {
    const bool for_10s = c.name.starts_with("cat") || c.name.starts_with("the same");
    // ssh runs its command through the remote shell as tarvik does (sh -lc).
    const std::string prefix = for_10s ? "timeout -s INT 10 " : "";
    std::string a_line = prefix + ours + c.remote + c.local;
    std::string b_line = prefix + ssh + "sh -lc \"" + c.remote + "\"" + c.local;
    if (c.local.empty()) {
      // On a pseudo-terminal (script(1)), where the output flows cleaned;
      // what the terminal got is counted.
      auto onPty = [](const std::string& line) {
        return "script -qfec \"" + line + "\" /dev/null | wc -c";
      };
      a_line = onPty(prefix + ours + c.remote);
      b_line = onPty(prefix + ssh + c.remote);
    }
    const Figures a = timed(a_line, s.env.env);
    const Figures b = timed(b_line, {});
    std::printf("  %-20s tarvik %9.1f ms %7.1f MiB (%s)   ssh %9.1f ms %7.1f MiB (%s)\n",
                c.name.c_str(), a.wall_ms, a.peak_mib, trimmed(a.out).c_str(), b.wall_ms,
                b.peak_mib, trimmed(b.out).c_str());
  }
  // A line that comes late, as from `tail -f`: the node (this machine, so
  // one clock) stamps it as it writes it, and a reader of the terminal
  // stamps it as it arrives there; the gap is the delay on the way.
  const std::string late = "'sleep 1; date +%s%N; sleep 2'";
  auto arrival = [](const std::string& line) {
    return "script -qfec \"" + line +
           "\" /dev/null | while IFS= read -r l; do l=$(printf %s \"$l\" | tr -d '\\r'); "
           "case $l in *[!0-9]*|'') ;; *) echo $(( ($(date +%s%N) - l) / 1000 )); break ;; "
           "esac; done";
  };
  const Figures a = timed(arrival(ours + late), s.env.env);
  const Figures b = timed(arrival(ssh + late), {});
  std::printf("  %-20s tarvik %9s us on the way             ssh %9s us on the way\n",
              "late line, terminal", trimmed(a.out).c_str(), trimmed(b.out).c_str());
  return 0;
}
