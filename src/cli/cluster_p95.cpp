// `cluster p95`: the 95th percentile, mean and maximum rate of one
// interface of a node from its network history, with a text report file,
// a change record and, on request, a PNG graph.
#include <fmt/format.h>

#include "base/fs.h"
#include "base/json_writer.h"
#include "base/quote.h"
#include "base/sanitize.h"
#include "base/text.h"
#include "cli/app.h"
#include "cli/option_set.h"
#include "cli/output.h"
#include "cli/stats_text.h"

namespace tarvik::cli {
namespace {

std::string clean(std::string_view text) {
  return base::sanitizeNodeText(text, {.keep_sgr = false});
}

// Why a report holds no samples: an interface the history does not know,
// or no history in the range yet, and what gathers it.
std::string noSamplesLine(const cluster::InterfaceP95Report& r) {
  if (!r.KnownInterfaces.empty()) {
    std::vector<std::string> names;
    for (const auto& n : r.KnownInterfaces) names.push_back(clean(n));
    return fmt::format("No interface {} in the history of {} for this range; it holds: {}",
                       base::quote(r.Interface), clean(r.ClusterName), fmt::join(names, ", "));
  }
  return fmt::format("No history of {} for this range yet: {}", clean(r.ClusterName),
                     kHistoryRecorders);
}

struct P95Output {
  const cluster::InterfaceP95Report& r;
  std::string graph;
};

void writeJson(base::JsonWriter& w, const P95Output& v) {
  using base::json::writeMember;
  w.beginObject();
  writeMember(w, "avg_mbps", v.r.AvgMbps);
  writeMember(w, "cluster", v.r.ClusterName);
  if (!v.graph.empty()) {
    writeMember(w, "graph", v.graph);
  }
  writeMember(w, "interface", v.r.Interface);
  writeMember(w, "max_mbps", v.r.MaxMbps);
  writeMember(w, "p95_mbps", v.r.P95Mbps);
  writeMember(w, "range", v.r.Range.word);
  writeMember(w, "samples", static_cast<std::int64_t>(v.r.Samples));
  w.endObject();
}

std::string reportText(const cluster::InterfaceP95Report& r, base::Time now) {
  return fmt::format(
      "cluster={}\niface={}\nrange={}\ngenerated_at={}\np95_mbps={:.3f}\navg_mbps={:.3f}\nmax_mbps="
      "{:.3f}\n"
      "samples={}\n",
      clean(r.ClusterName), clean(r.Interface), r.Range.word, now.rfc3339(), r.P95Mbps, r.AvgMbps,
      r.MaxMbps, r.Samples);
}

}  // namespace

int App::runClusterP95(cluster::Service& service, const Words& words, bool json) {
  auto [selector, rest] = splitLeadingSelector(words);
  OptionSet set("cluster p95", err);
  auto& iface_opt = set.text("iface", "", "Interface name (required)");
  auto& range_text = set.text("range", "30d", "Time window: 1h|1d|30d|1mo|all");
  auto& graph = set.toggle("graph", false, "Generate graph PNG");
  auto& out_path = set.localPath("out", "", "Output PNG path for --graph");
  set.takesWords(OptionSet::kAnyWords);  // fitted below
  if (!set.parse(rest).ok()) return 2;
  // Left-over words: the node when none came first, else the interface;
  // a second one is the interface while none is named.
  std::string iface(base::trimSpace(iface_opt));
  const auto& left = set.args();
  if (const std::size_t room = (selector.empty() ? 1 : 0) + (iface.empty() ? 1 : 0);
      left.size() > room) {
    (void)set.refuseWord(left[room]);
    return 2;
  }
  if (!left.empty()) {
    if (selector.empty()) {
      selector = std::string(base::trimSpace(left[0]));
    } else if (iface.empty()) {
      iface = std::string(base::trimSpace(left[0]));
    }
  }
  if (left.size() >= 2 && iface.empty()) iface = std::string(base::trimSpace(left[1]));
  if (iface.empty()) {
    err << "cluster p95: --iface is required\n";
    return 2;
  }
  auto range = history::ParseRangeShortcut(range_text);
  if (!range) {
    err << "cluster p95: invalid --range " << base::quote(range_text) << "\n";
    return 2;
  }
  auto report = service.CollectInterfaceP95(selector, iface, *range);
  if (!report) {
    return printFailure(err, "cluster p95", report.error());
  }
  const auto& r = *report;
  std::string graph_path;
  if (graph) {
    auto png = service.RenderInterfaceP95GraphPNG(r);
    if (!png) {
      return printFailure(err, "cluster p95: render graph", png.error());
    }
    std::string path(base::trimSpace(out_path));
    // The operator's --out is written through whatever it names; a name of
    // the tool's choosing is its own file, replaced whole.
    const bool named = !path.empty();
    if (!named) {
      path =
          defaultOutputPath(defaultFileName({r.ClusterName, r.Interface}, r.Range.word + ".png"));
    }
    if (auto st = named ? base::fs::writeNamedFile(path, *png) : base::fs::replaceFile(path, *png);
        !st) {
      return printFailure(err, "cluster p95: write graph", st.error());
    }
    graph_path = std::move(path);
  }
  if (json) return writeJSONResult(out, err, "cluster p95", P95Output{r, graph_path});
  if (!graph_path.empty()) out << "Saved: " << graph_path << "\n";
  const base::Time now = service.now();
  const std::string report_file = defaultOutputPath(defaultFileName(
      {r.ClusterName, r.Interface},
      // The range is in the name, as the graph's is: a 1h and a 1d run of
      // one day are two reports.
      fmt::format("{}-{:04}{:02}{:02}.txt", r.Range.word, now.year(), now.month(), now.day())));
  if (auto st = base::fs::replaceFile(report_file, reportText(r, now), 0600); !st) {
    return printFailure(err, "cluster p95: write report", st.error());
  }
  out << "Saved: " << report_file << "\n";
  out << "Cluster: " << clean(r.ClusterName) << "\n";
  out << "Iface:   " << clean(r.Interface) << "\n";
  out << "Range:   " << r.Range.Label() << "\n";
  out << "P95:     " << formatMbpsHuman(r.P95Mbps) << " over " << r.Samples << " samples\n";
  out << "Max:     " << formatMbpsHuman(r.MaxMbps) << "\n";
  out << "Avg:     " << formatMbpsHuman(r.AvgMbps) << "\n";
  if (r.Samples == 0) out << noSamplesLine(r) << "\n";
  (void)service.AppendChange(
      "p95", r.ClusterName,
      fmt::format("iface={} range={} p95={:.2f}", r.Interface, r.Range.word, r.P95Mbps));
  return 0;
}

}  // namespace tarvik::cli
