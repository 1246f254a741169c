// `cluster usage`, `cluster traffic` and `cluster graph`: one usage snapshot
// of a node printed whole, as its traffic figures, or as a PNG chart.
#include "cli/cluster_usage.h"

#include <fmt/format.h>

#include <chrono>

#include "base/context.h"
#include "base/fs.h"
#include "base/json_writer.h"
#include "base/quote.h"
#include "base/sanitize.h"
#include "base/text.h"
#include "cli/app.h"
#include "cli/command_exec.h"
#include "cli/node_flags.h"
#include "cli/option_set.h"
#include "cli/output.h"
#include "cli/stats_text.h"
#include "cli/table_writer.h"

namespace tarvik::cli {
namespace {

using namespace std::chrono_literals;

// Deadlines handed to collect: the longer one for `usage`, which can also cover processes and the
// folder scan, the shorter one for the two commands that ask for history alone.
constexpr auto kUsageLimit = 45s;
constexpr auto kTrafficLimit = 30s;
constexpr std::size_t kCommandWidth = 40;
// Leaves room for the three dots: 37 + 3 makes the 40 of kCommandWidth. Change the two constants
// together.
constexpr std::size_t kCommandCut = 37;

// Drops colour sequences that arrive in the node's text. Call it inside the color helpers, as in
// colorAccent(clean(x)); the other way round would strip the tool's own colours too.
std::string clean(std::string_view text) {
  return base::sanitizeNodeText(text, {.keep_sgr = false});
}

// The options of one of the three commands, the range read and the node
// selector taken; `code` is set when the command ends here.
struct Invocation {
  // While this is set, range and selector may still hold their defaults, so each caller tests it
  // before it uses them.
  std::optional<int> code;
  history::RangeShortcut range;
  std::string selector;
};

// Read as every command that takes one node reads its words: the options
// stand before or after the node, and words that fit nowhere are a usage
// error. Help ends the command with 0.
Invocation readRange(std::ostream& err, OptionSet& set, const std::string& range_text,
                     const Words& words, std::string_view usage, std::string_view invalid_format) {
  Invocation inv;
  // This parse must run before range_text is looked at. range_text refers to the option's storage
  // inside the set, which holds only the default until the words have been read.
  auto read = readNodeWordOrHelp(err, set, words, usage);
  if (!read.node) {
    // A missing node stands for both a help request and a bad line; read.help tells them apart,
    // giving 0 for help and 2 for the error.
    inv.code = read.help ? 0 : 2;
    return inv;
  }
  auto range = history::ParseRangeShortcut(range_text);
  if (!range) {
    // The format comes from the caller at run time, so the compiler can't check it. It may hold
    // one {} for the quoted range; a second would make fmt throw, as only one argument is passed.
    err << fmt::format(fmt::runtime(invalid_format), base::quote(range_text)) << "\n";
    inv.code = 2;
    return inv;
  }
  inv.range = *range;
  inv.selector = std::move(*read.node);
  return inv;
}

// `parts` names what the command shows: the agent is asked for nothing
// else (a folder scan reads the node's whole disk).
base::Result<cluster::UsageSnapshot> collect(cluster::Service& service, const Invocation& inv,
                                             std::string_view path, base::Duration limit,
                                             cluster::UsageParts parts) {
  // The deadline is added to the thread's ambient context, so a caller that has installed its own
  // with AmbientContextScope can still end the request sooner.
  auto ctx = base::Context::withTimeout(ambientContext(), limit);
  return service.CollectUsageSnapshot(ctx, inv.selector, inv.range, path, parts);
}

// traffic and graph show the history's figures only.
constexpr cluster::UsageParts kHistoryOnly{.processes_and_folders = false, .history = true};

void printNodeLine(std::ostream& out, const cluster::UsageSnapshot& s,
                   const history::RangeShortcut& range) {
  out << colorLabel("Cluster:") << " " << colorAccent(s.ClusterName) << " "
      << colorMuted("(" + range.Label() + ")") << "\n";
}

// The traffic summary: keys in sorted order.
struct TrafficOutput {
  // A reference, not a copy: the snapshot has to outlive this object. The one user builds it as a
  // temporary inside the output call, while snap is still in scope.
  const cluster::UsageSnapshot& s;
  std::string label;
};

void writeJson(base::JsonWriter& w, const TrafficOutput& v) {
  using base::json::writeMember;
  w.beginObject();
  writeMember(w, "avg_mbps", v.s.AvgTotalMbps);
  writeMember(w, "cluster", v.s.ClusterName);
  writeMember(w, "history_error", v.s.HistoryError);
  writeMember(w, "max_mbps", v.s.MaxTotalMbps);
  writeMember(w, "p95_mbps", v.s.P95TotalMbps);
  writeMember(w, "range", v.label);
  writeMember(w, "samples", static_cast<std::int64_t>(v.s.NodeSeries.size()));
  writeMember(w, "top_iface", v.s.TopIfaceName);
  writeMember(w, "top_iface_mbps", v.s.TopIfaceMbps);
  w.endObject();
}

struct GraphOutput {
  std::string path;
  std::size_t bytes;
  double p95;
  std::size_t samples;
};

// Keys are written by hand in sorted order, as in the traffic form; a new member must be placed to
// match. "p95_mbps" precedes "path" because '9' sorts before 'a'.
void writeJson(base::JsonWriter& w, const GraphOutput& v) {
  using base::json::writeMember;
  w.beginObject();
  writeMember(w, "bytes", static_cast<std::int64_t>(v.bytes));
  writeMember(w, "p95_mbps", v.p95);
  writeMember(w, "path", v.path);
  writeMember(w, "samples", static_cast<std::int64_t>(v.samples));
  w.endObject();
}

}  // namespace

std::string cutCommand(std::string_view command) {
  // Lengths are bytes, not characters. A command of exactly 40 bytes is returned whole; one of 41
  // becomes at most 37 bytes plus the dots.
  if (command.size() <= kCommandWidth) return std::string(command);
  std::size_t cut = kCommandCut;
  // Never split a character: back off over UTF-8 continuation bytes.
  while (cut > 0 && (static_cast<unsigned char>(command[cut]) & 0xC0) == 0x80) --cut;
  return std::string(command.substr(0, cut)) + "...";
}

void printProcessTable(std::ostream& out, const std::vector<agentapi::ProcessStat>& processes) {
  if (processes.empty()) {
    out << "  (no data)\n";
    return;
  }
  TableWriter table;
  table.row({"  " + colorHeader("PID"), colorHeader("USER"), colorHeader("CPU%"),
             colorHeader("RSS"), colorHeader("CMD")});
  for (const auto& p : processes) {
    // Both figures must be zero for a row to be skipped; an idle process that holds memory is
    // still listed. The "(no data)" line depends on the list itself being empty, not on how many
    // rows survive this test.
    if (p.cpu_percent == 0 && p.rss_bytes == 0) continue;
    // The command is cleaned before it is cut, so the 40-byte limit applies to the text that is
    // shown and the cut can't leave half of an escape sequence for the cleaner. Colour goes on
    // last and is not counted.
    table.row({"  " + colorInfo(std::to_string(p.pid)), colorMuted(clean(p.user)),
               colorValue(fixed(p.cpu_percent, 1)), colorValue(humanBytesUint(p.rss_bytes)),
               colorAccent(cutCommand(clean(p.command)))});
  }
  table.flush(out);
}

void printFolderTable(std::ostream& out, const std::vector<agentapi::DirStat>& entries) {
  if (entries.empty()) {
    out << "  (no data)\n";
    return;
  }
  TableWriter table;
  table.row({"  " + colorHeader("SIZE"), colorHeader("FILES"), colorHeader("PATH")});
  for (const auto& e : entries) {
    table.row({"  " + colorValue(humanBytesUint(e.bytes)), colorInfo(std::to_string(e.files)),
               colorAccent(clean(e.path))});
  }
  table.flush(out);
}

void printUsageSnapshot(std::ostream& out, const history::RangeShortcut& range,
                        const cluster::UsageSnapshot& s) {
  printNodeLine(out, s, range);
  const auto& host = s.Live.host;
  // The label is padded to the eight characters of "Cluster:" in the line above, which keeps the
  // two values in one column.
  out << colorLabel("Host:   ") << " " << colorAccent(clean(host.hostname)) << " "
      << colorMuted(clean(host.os) + "/" + clean(host.arch)) << "\n";
  out << fmt::format("{} {}  {} {}  {} {}\n", colorLabel("CPU:"),
                     colorValue(fixed(s.Live.cpu.usage_percent, 1) + "%"), colorLabel("RAM:"),
                     colorValue(fixed(s.Live.memory.used_percent, 1) + "%"), colorLabel("Procs:"),
                     colorInfo(std::to_string(s.Top.total_procs)));
  out << "\n" << colorHeader("━━ Network ━━") << "\n";
  // A history error is a warning beside the figures, not a replacement for them: the P95, max and
  // avg line is still printed.
  if (!s.HistoryError.empty()) out << colorWarn("history:") << " " << clean(s.HistoryError) << "\n";
  out << fmt::format("  {} {}  {} {}  {} {}  ({} samples)\n", colorLabel("P95:"),
                     colorOK(formatMbpsHuman(s.P95TotalMbps)), colorLabel("max:"),
                     colorValue(formatMbpsHuman(s.MaxTotalMbps)), colorLabel("avg:"),
                     colorInfo(formatMbpsHuman(s.AvgTotalMbps)), s.NodeSeries.size());
  if (!s.TopIfaceName.empty()) {
    out << fmt::format("  {} {} {} {}\n", colorLabel("uplink:"), colorAccent(clean(s.TopIfaceName)),
                       colorMuted("avg max(Rx,Tx)"), colorValue(formatMbpsHuman(s.TopIfaceMbps)));
  }
  // One error covers both process tables, since both lists come from s.Top.
  if (!s.TopError.empty()) {
    out << "\n" << colorWarn("top:") << " " << clean(s.TopError) << "\n";
  } else {
    out << "\n" << colorHeader("━━ Top processes (by CPU) ━━") << "\n";
    printProcessTable(out, s.Top.top_by_cpu);
    out << "\n" << colorHeader("━━ Top processes (by RAM) ━━") << "\n";
    printProcessTable(out, s.Top.top_by_memory);
  }
  if (!s.DUError.empty()) {
    out << "\n" << colorWarn("du:") << " " << clean(s.DUError) << "\n";
    // The folder part is the last one, so it can simply return. Anything printed after it would be
    // lost whenever the folder scan fails.
    return;
  }
  out << "\n" << colorHeader("━━ Top folders ━━") << " " << colorMuted(clean(s.DU.root)) << "\n";
  printFolderTable(out, s.DU.entries);
  // Entries of a truncated scan are still shown above; the note tells the reader that the sizes
  // may be incomplete.
  if (s.DU.truncated) out << "  " << colorWarn("(scan truncated by timeout)") << "\n";
}

int App::runClusterUsage(cluster::Service& service, const Words& words, bool json) {
  OptionSet set("cluster usage", err);
  auto& range = set.text("range", "live", "Time window: live|1h|1d|1mo|all");
  auto& du = set.text("du", "/", "Root directory for top-folder scan");
  auto inv = readRange(err, set, range, words,
                       "usage: tarvik cluster usage [name-or-id] [--range live|1h|1d|1mo|all] "
                       "[--du /]\n",
                       "usage: invalid --range {} (expected live|1h|1d|1mo|all)");
  if (inv.code) return *inv.code;
  // No part selection is given, so the defaults of UsageParts apply, where traffic and graph pass
  // kHistoryOnly. du is the option's storage and was filled when readRange parsed the words.
  auto snap = collect(service, inv, du, kUsageLimit, {});
  if (!snap) {
    return printFailure(err, "cluster usage", snap.error());
  }
  if (json) {
    // A snapshot that can't be written as JSON ends the command with 1, so a script doesn't take
    // missing output for success.
    if (!writeJSONOrReport(out, err, "cluster usage", *snap)) return 1;
  } else {
    printUsageSnapshot(out, inv.range, *snap);
  }
  return 0;
}

int App::runClusterTraffic(cluster::Service& service, const Words& words, bool json) {
  OptionSet set("cluster traffic", err);
  auto& range = set.text("range", "1h", "Time window: 1h|1d|1mo|all");
  auto inv = readRange(err, set, range, words,
                       "usage: tarvik cluster traffic [name-or-id] [--range 1h|1d|1mo|all]\n",
                       "traffic: invalid --range {}");
  if (inv.code) return *inv.code;
  // The folder path is empty because kHistoryOnly switches the folder scan off.
  auto snap = collect(service, inv, "", kTrafficLimit, kHistoryOnly);
  if (!snap) {
    return printFailure(err, "cluster traffic", snap.error());
  }
  const auto& s = *snap;
  if (json) return writeJSONResult(out, err, "cluster traffic", TrafficOutput{s, inv.range.Label()});
  printNodeLine(out, s, inv.range);
  if (!s.HistoryError.empty()) out << colorWarn("History:") << " " << clean(s.HistoryError) << "\n";
  // Labels are padded to the seven characters of "Uplink:", so that the values of the three lines
  // start in the same column.
  out << fmt::format("{} {} {} {} samples\n", colorLabel("P95:   "),
                     colorOK(formatMbpsHuman(s.P95TotalMbps)), colorMuted("over"),
                     s.NodeSeries.size());
  out << fmt::format("{} {} {} {}\n", colorLabel("Max:   "),
                     colorValue(formatMbpsHuman(s.MaxTotalMbps)), colorMuted("avg:"),
                     colorInfo(formatMbpsHuman(s.AvgTotalMbps)));
  if (!s.TopIfaceName.empty()) {
    out << fmt::format("{} {} {} {}\n", colorLabel("Uplink:"), colorAccent(clean(s.TopIfaceName)),
                       colorMuted("avg max(Rx,Tx):"), colorValue(formatMbpsHuman(s.TopIfaceMbps)));
  }
  return 0;
}

int App::runClusterGraph(cluster::Service& service, const Words& words, bool json) {
  OptionSet set("cluster graph", err);
  auto& range = set.text("range", "1d", "Time window: 1h|1d|1mo|all");
  // Registered as a local path, not plain text, so that an option set parsed under a chat line can
  // refuse it.
  auto& out_path = set.localPath("out", "", "Output PNG path (default: ./<cluster>-<range>.png)");
  auto inv = readRange(err, set, range, words,
                       "usage: tarvik cluster graph [name-or-id] [--range 1h|1d|1mo|all] "
                       "[--out file.png]\n",
                       "graph: invalid --range {}");
  if (inv.code) return *inv.code;
  auto snap = collect(service, inv, "", kTrafficLimit, kHistoryOnly);
  if (!snap) {
    return printFailure(err, "cluster graph", snap.error());
  }
  // The chart is rendered in memory before a path is chosen or opened, so a failed render leaves
  // an existing file as it was.
  auto png = cluster::RenderUsageChartPNG("", *snap);
  if (!png) {
    return printFailure(err, "cluster graph: render", png.error());
  }
  // A blank --out is the same as none: after trimming it is empty and the default name is used.
  std::string path(base::trimSpace(out_path));
  // The operator's --out is written through whatever it names; a name of
  // the tool's choosing is its own file, replaced whole.
  const bool named = !path.empty();
  if (!named)
    path = defaultOutputPath(defaultFileName({snap->ClusterName}, inv.range.word + ".png"));
  if (auto st = named ? base::fs::writeNamedFile(path, *png) : base::fs::replaceFile(path, *png);
      !st) {
    return printFailure(err, "cluster graph: write", st.error());
  }
  if (json) return writeJSONResult(out, err, "cluster graph", GraphOutput{path, png->size(), snap->P95TotalMbps, snap->NodeSeries.size()});
  out << colorLabel("Saved:") << " " << colorAccent(path) << "\n";
  out << colorLabel("P95:  ") << " " << colorOK(formatMbpsHuman(snap->P95TotalMbps)) << " "
      << colorMuted("over") << " " << fmt::format("{} samples", snap->NodeSeries.size()) << "\n";
  return 0;
}

}  // namespace tarvik::cli
