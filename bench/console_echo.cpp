// Key echo in the console under tmux: a typed character until it shows in
// capture-pane, beside typing into bash in another tmux session with the
// same polling (goal: at most 1.5x bash's latency). Prints the figures;
// never fails.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/temp_dir.h"
#include "support/tmux.h"

using namespace tarvik;

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kKeys = 40;

std::size_t xs(const std::string& screen) { return std::count(screen.begin(), screen.end(), 'x'); }

// Median milliseconds from send-keys to the screen showing one more "x".
double echoLatency(testing::TmuxSession& s) {
  std::vector<double> times;
  for (int i = 0; i < kKeys; ++i) {
    const std::size_t before = xs(s.screen());
    const auto t0 = Clock::now();
    s.keys({"x"});
    if (!s.waitScreen([&](const std::string& sc) { return xs(sc) > before; },
                      std::chrono::seconds(5))) {
      return -1;
    }
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

}  // namespace

int main() {
  if (!testing::haveTmux()) {
    std::printf("console_echo: tmux is not installed\n");
    return 0;
  }
  testing::TempDir home;
  testing::TmuxSession tarvik(
      120, 40, {testing::tarvikBinary(), "tui"},
      {{"HOME", home.path()}, {"TARVIK_CONFIG", home.file("data/clusters.enc")}, {"NO_COLOR", "1"}});
  if (!tarvik.waitText("Session Header")) {
    std::printf("console_echo: the dashboard did not start\n");
    return 0;
  }
  tarvik.keys({"t"});
  tarvik.waitText("state: ACTIVE");
  const double ours = echoLatency(tarvik);

  testing::TmuxSession bash(120, 40, {"bash", "--norc", "--noprofile"}, {{"PS1", "$ "}});
  bash.waitText("$");
  const double theirs = echoLatency(bash);
  std::printf("console_echo: key to capture-pane, median of %d keys: console %.2f ms, bash %.2f ms, "
              "ratio %.2fx (goal <= 1.5x)\n",
              kKeys, ours, theirs, theirs > 0 ? ours / theirs : 0.0);
  return 0;
}
