// The docs view's whole frame at 200x60, the page styled anew for every
// frame (goal: at most 1 ms a frame), at the top and at the end of the page,
// and with privacy masking on. Prints the figures; never fails a test run.
#include <benchmark/benchmark.h>

#include "monitor/frame.h"
#include "monitor/model.h"

using namespace tarvik;

namespace {

monitor::MonitorModel docsModel(int scroll, bool privacy) {
  monitor::MonitorModel m;
  m.has_cluster = true;
  m.cluster = {.id = "clu_bench", .name = "bench", .host = "10.0.0.1", .port = 22, .user = "ops"};
  m.view = monitor::View::docs;
  m.docs_scroll = scroll;
  m.privacy_mode = privacy;
  m.width = 200;
  m.height = 60;
  return m;
}

void BM_DocsFrame(benchmark::State& state) {
  const auto m = docsModel(static_cast<int>(state.range(0)), false);
  for (auto _ : state) benchmark::DoNotOptimize(monitor::view(m));
}
BENCHMARK(BM_DocsFrame)->Arg(0)->Arg(190)->Unit(benchmark::kMicrosecond);

void BM_DocsFrameMasked(benchmark::State& state) {
  const auto m = docsModel(0, true);
  for (auto _ : state) benchmark::DoNotOptimize(monitor::view(m));
}
BENCHMARK(BM_DocsFrameMasked)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
