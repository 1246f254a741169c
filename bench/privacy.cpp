// Privacy masking of one whole styled frame of 200x60 full of host names,
// addresses, MAC addresses, tokens and rates (goal: at most 1 ms a frame),
// and the same frame drawn by View with masking on. Prints the figures;
// never fails a test run.
#include "monitor/privacy.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <string>

#include "monitor/frame.h"
#include "monitor/model.h"
#include "tui/measure.h"
#include "tui/package_styles.h"

using namespace tarvik;

namespace {

// Each line a few styled cells: a host name, an IPv4 and an IPv6 address, a
// MAC address, a token, a rate and a time, cut and padded to 200 columns.
std::string styledFrame() {
  const auto& st = tui::packageStyles();
  std::string frame;
  for (int i = 0; i < 60; ++i) {
    std::string line = fmt::format(
        "{} {} {} {} {} {} {} {}", st.title.render(fmt::format("node-{:02}.eu.example.net", i)),
        st.ok.render(fmt::format("10.{}.{}.{}", i, i * 3 % 250, i * 7 % 250)),
        st.muted.render(fmt::format("fe80::{:x}:1 2001:db8::{:x}", i, i * 11)),
        fmt::format("52:54:00:{:02x}:{:02x}:{:02x}", i, i * 5 % 256, i * 9 % 256),
        st.warn.render(fmt::format("token={:032x}", 0x9e3779b97f4a7c15ULL * (i + 1))),
        st.accent.render(fmt::format("{}.{:02} Mbit/s", i * 13, i)),
        st.dim.render(fmt::format("12:{:02}:{:02}", i, 59 - i)), "ops@example.com");
    line = tui::truncateVisible(line, 200);
    line.append(static_cast<std::size_t>(200 - tui::visibleLen(line)), ' ');
    if (i > 0) frame += '\n';
    frame += st.frame.render(line);
  }
  return frame;
}

void BM_PrivacyFrame(benchmark::State& state) {
  const std::string frame = styledFrame();
  for (auto _ : state) benchmark::DoNotOptimize(monitor::applyPrivacyMultiline(frame));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
}
BENCHMARK(BM_PrivacyFrame)->Unit(benchmark::kMicrosecond);

// The overview without a sample, drawn whole and masked.
void BM_MaskedOverviewFrame(benchmark::State& state) {
  monitor::MonitorModel m;
  m.has_cluster = true;
  m.cluster = {
      .id = "clu_bench", .name = "bench", .host = "db-1.eu.example.net", .port = 22, .user = "ops"};
  m.width = 200;
  m.height = 60;
  m.privacy_mode = true;
  for (auto _ : state) benchmark::DoNotOptimize(monitor::view(m));
}
BENCHMARK(BM_MaskedOverviewFrame)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
