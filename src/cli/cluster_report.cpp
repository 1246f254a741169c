// cluster report export: the node inventory as a JSON or CSV file.
#include <chrono>

#include "base/fs.h"
#include "base/path.h"
#include "base/quote.h"
#include "base/text.h"
#include "cli/app.h"
#include "cli/command_exec.h"
#include "cli/command_words.h"
#include "cli/node_flags.h"
#include "cli/option_set.h"
#include "cli/output.h"
#include "cli/report_export.h"

namespace tarvik::cli {
namespace {

using namespace std::chrono_literals;

constexpr auto kProbeLimit = 1800ms;
constexpr const char* kReportUsage =
    "usage: tarvik cluster report export --out ./report.json [--format json|csv]\n";

}  // namespace

int App::runClusterReport(cluster::Service& service, const Words& words, bool json) {
  if (auto code = familyUsage(out, err, words, kReportUsage)) return *code;
  const auto gated = gatedWord("cluster report", words.front());
  if (!gated) return 2;
  if (*gated != "export") {
    err << "unknown report subcommand " << base::quote(words.front()) << "\n";
    return 2;
  }
  OptionSet set("cluster report export", err);
  auto& format = set.text("format", "json", "Output format: json|csv");
  auto& out_path = set.localPath("out", "", "Output file path");
  auto& probe = set.toggle("probe", false, "Probe agent reachability for each cluster");
  if (!set.parse(Words(words.begin() + 1, words.end())).ok()) return 2;
  if (base::trimSpace(out_path).empty()) {
    err << "cluster report export: --out is required\n";
    return 2;
  }
  auto fail = [&](const base::Error& e) { return printFailure(err, "cluster report export", e); };
  auto list = service.List();
  if (!list) return fail(list.error());
  std::vector<ReportRow> rows = buildReportRows(*list);
  if (probe) {
    const base::Context ctx = ambientContext();
    probeReportRows(service, ctx, list->clusters, kProbeLimit, rows);
    // Probes cut short say nothing about the nodes: no report is written.
    if (auto stopped = ctx.err()) return fail(*stopped);
  }
  if (auto st = base::fs::mkdirAll(base::path::dir(out_path), 0700); !st) return fail(st.error());

  // A file is replaced whole, so a reader never sees half a report; a
  // device or a pipe named by --out takes the report as it is written.
  const std::string kind = base::toLower(base::trimSpace(format));
  if (kind == "csv") {
    if (auto st = base::fs::writeNamedFile(out_path, encodeReportCSV(rows), 0666); !st) {
      return fail(st.error());
    }
  } else if (kind == "json") {
    auto text = encodeReportJSON(rows, service.now());
    if (!text) return fail(text.error());
    if (auto st = base::fs::writeNamedFile(out_path, *text, 0600); !st) return fail(st.error());
  } else {
    err << "cluster report export: invalid --format " << base::quote(format) << "\n";
    return 2;
  }
  (void)service.AppendChange("report.export", out_path, format);
  if (!json) out << "Report exported: " << out_path << "\n";
  return 0;
}

}  // namespace tarvik::cli
