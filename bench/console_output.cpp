// The console's shell escape with a large output: `!seq 1 1000000` (6.9 MB)
// from Enter to the frame that shows its last line, beside
// `seq 1 1000000 | tail -n 800` run through /bin/sh in the same process,
// and the floor of a shell escape (`!true`: the login shell's start), and
// the resident size after each run (the output window keeps 800 lines,
// the escape the newest 1 MiB). Prints the figures; never fails.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "monitor/console_submit.h"
#include "monitor/frame.h"
#include "monitor/model.h"
#include "monitor/shell_escape.h"
#include "monitor/update.h"

using namespace tarvik;

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRuns = 15;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

long statusKiB(const char* field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(field)) return std::atol(line.c_str() + std::strlen(field));
  }
  return 0;
}

// One submit of the line to the frame; false when the frame lacks `last`.
bool oneRun(monitor::MonitorModel& m, const std::string& line, const std::string& last) {
  m.term_partial = line;
  auto cmds = monitor::submitConsoleLine(m);
  tui::Cmd cmd = cmds.get(monitor::kCmdShellEscape);
  if (cmd.empty()) return false;
  tui::Msg msg = cmd.functions().front()(base::Context::background());
  (void)monitor::update(m, msg);
  return monitor::view(m).find(last) != std::string::npos;
}

}  // namespace

int main() {
  monitor::MonitorModel m;
  long long tick = 0;
  // Each run 10 s after the last, past the repeat guard.
  m.now = [&tick] { return base::Time::fromUnix(1'700'000'000 + 10 * tick); };
  m.width = 160;
  m.height = 50;
  m.term_mode = true;
  m.term_full = true;

  std::vector<double> console, peer, floor;
  std::vector<long> rss;
  const long rss_start = statusKiB("VmRSS:");
  bool shown = true;
  for (int i = 0; i < kRuns; ++i) {
    ++tick;
    const auto t0 = Clock::now();
    shown = oneRun(m, "!seq 1 1000000", "1000000") && shown;
    console.push_back(ms(Clock::now() - t0));
    rss.push_back(statusKiB("VmRSS:"));

    // The floor of every shell escape: a login shell that does nothing.
    ++tick;
    const auto tf = Clock::now();
    m.term_partial = "!true";
    auto cmds = monitor::submitConsoleLine(m);
    if (tui::Cmd cmd = cmds.get(monitor::kCmdShellEscape); !cmd.empty())
      (void)monitor::update(m, cmd.functions().front()(base::Context::background()));
    floor.push_back(ms(Clock::now() - tf));

    const auto t1 = Clock::now();
    const int rc = std::system("seq 1 1000000 | tail -n 800 > /dev/null");
    peer.push_back(ms(Clock::now() - t1));
    if (rc != 0) std::printf("console_output: the peer pipeline failed (%d)\n", rc);
  }
  const double c = median(console), p = median(peer);
  std::printf("console_output: !seq 1 1000000 to its last line on the frame: median %.1f ms "
              "(%d runs, last line shown: %s)\n",
              c, kRuns, shown ? "yes" : "NO");
  std::printf("console_output: seq 1 1000000 | tail -n 800: median %.1f ms; ratio %.2fx (goal <= 2x)\n",
              p, c / p);
  const double f = median(floor);
  std::printf("console_output: !true (the login shell's start, /bin/sh -lc): median %.1f ms; "
              "ratio without it %.2fx\n",
              f, (c - f) / p);
  std::printf("console_output: buffer %zu lines; RSS start %ld KiB, after run 1 %ld KiB, after "
              "run %d %ld KiB, after run %d %ld KiB, peak %ld KiB\n",
              m.term_lines.size(), rss_start, rss.front(), kRuns / 2 + 1, rss[kRuns / 2], kRuns,
              rss.back(), statusKiB("VmHWM:"));
  return 0;
}
