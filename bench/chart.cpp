// Render time of the network chart: 86,400 points (a day of one-second
// samples) at 1280 × 640, beside gnuplot's pngcairo terminal drawing the
// same data with the same three lines and fill. Prints the figures; never
// fails a test run.
#include "history/chart.h"

#include <cmath>
#include <cstdio>
#include <fstream>
#include <vector>

#include "bench_util.h"
#include "support/process.h"
#include "support/temp_dir.h"

using namespace tarvik;
using bench::Clock;
using bench::median;
using bench::ms;

namespace {

constexpr int kPoints = 86'400;
constexpr int kRuns = 5;

std::vector<history::NodeSamplePoint> series() {
  std::vector<history::NodeSamplePoint> out;
  out.reserve(kPoints);
  base::Time start = base::Time::fromCivil(2025, 3, 2, 0, 0, 0);
  for (int i = 0; i < kPoints; ++i) {
    // A slow wave between 100 and 700 with a one-sample spike of 900 every 997 points, so the
    // chart has narrow peaks to draw as well as smooth stretches. At i = 0 rx is 400 + 0 + 900 =
    // 1300 and tx is 250.
    double rx = 400 + 300 * std::sin(i / 4000.0) + (i % 997 == 0 ? 900 : 0);
    double tx = 150 + 100 * std::cos(i / 1500.0);
    // The second value is the larger of the two rates, not their sum: 1300 for the first point.
    out.push_back({start.add(std::chrono::seconds(i)), std::max(rx, tx), rx, tx, "eth0"});
  }
  return out;
}

}  // namespace

int main() {
  // Built once outside the clock, so only rendering is timed and gnuplot later gets the very same
  // points.
  const auto points = series();
  std::vector<double> ours;
  std::size_t bytes = 0;
  for (int i = 0; i < kRuns; ++i) {
    auto t0 = Clock::now();
    auto png = history::RenderNodeNetworkPNG(points, "edge-1: eth0", "P95", 1280, 640, 95);
    ours.push_back(ms(Clock::now() - t0));
    if (!png) {
      std::printf("chart: render failed: %s\n", png.error().message().c_str());
      return 0;
    }
    bytes = png->size();
  }

  testing::TempDir dir;
  {
    // Columns are time, total, rx and tx, which the script picks as 1:2, 1:3 and 1:4; reordering
    // them here would swap the curves. The enclosing block closes both files before gnuplot
    // starts, otherwise buffered text could be missing from them.
    std::ofstream data(dir.file("data.txt"));
    for (const auto& p : points) {
      data << p.timestamp.unix() << ' ' << p.total_mbps << ' ' << p.rx_mbps << ' ' << p.tx_mbps
           << '\n';
    }
    std::ofstream script(dir.file("plot.gp"));
    script << "set terminal pngcairo size 1280,640\n"
           << "set output '" << dir.file("gnuplot.png") << "'\n"
           << "set xdata time\nset timefmt '%s'\nset format x '%H:%M:%S\\n%d %b'\n"
           << "set title 'edge-1: eth0'\nset ylabel 'Mbps'\nunset key\nset grid\n"
           << "plot '" << dir.file("data.txt")
           << "' using 1:2 with filledcurves x1 lc rgb '#322d7dd2', "
           << "'' using 1:2 with lines lw 2 lc rgb '#2d7dd2', "
           << "'' using 1:3 with lines lw 1.5 lc rgb '#3cb371', "
           << "'' using 1:4 with lines lw 1.5 lc rgb '#ffa500'\n";
  }
  std::vector<double> theirs;
  for (int i = 0; i < kRuns; ++i) {
    auto t0 = Clock::now();
    auto r = testing::runProcess({"/usr/bin/gnuplot", dir.file("plot.gp")});
    theirs.push_back(ms(Clock::now() - t0));
    if (r.code != 0) {
      std::printf("chart: gnuplot not usable (exit %d): %s\n", r.code, r.err.c_str());
      // Dropping the times already taken makes the empty vector the sign of failure. The check
      // further down then returns after our own figure, before a median or ratio is formed from
      // nothing.
      theirs.clear();
      break;
    }
  }
  std::printf("chart (%d points, 1280x640; median of %d runs)\n", kPoints, kRuns);
  std::printf("  RenderNodeNetworkPNG  %8.1f ms  (%zu bytes)\n", median(ours), bytes);
  if (theirs.empty()) return 0;
  std::printf("  gnuplot pngcairo      %8.1f ms  (whole process, data read from a file)\n",
              median(theirs));
  // Compares medians, so one slow run has little effect: 50 ms against 400 ms gives 0.125, and
  // exactly 0.25 still counts as met.
  double ratio = median(ours) / median(theirs);
  std::printf("  ratio %.3f (goal <= 0.25): %s\n", ratio, ratio <= 0.25 ? "met" : "NOT met");
  return 0;
}
