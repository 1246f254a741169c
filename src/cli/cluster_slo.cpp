// cluster slo (availability) and cluster capacity forecast.
#include <fmt/format.h>

#include <chrono>
#include <cmath>

#include "base/json_writer.h"
#include "base/quote.h"
#include "base/sanitize.h"
#include "base/text.h"
#include "base/time.h"
#include "cli/app.h"
#include "cli/node_flags.h"
#include "cli/option_set.h"
#include "cli/output.h"
#include "cli/since_range.h"
#include "cli/table_writer.h"

namespace tarvik::cli {
namespace {

using std::chrono::hours;

// Caps the rows of the per-VM text table only; JSON output carries the full list. With 13 VMs the
// table shows ten rows and then "... +3 VM(s)".
constexpr std::size_t kVMRowsShown = 10;

// Puts the range label beside the report for JSON. The SLO command stores its label in the report
// itself, while the forecast keeps it outside.
struct CapacityOutput {
  std::string range;
  cluster::CapacityForecastReport report;
};

void writeJson(base::JsonWriter& w, const CapacityOutput& v) {
  w.beginObject();
  base::json::writeMember(w, "range", v.range);
  w.key("report");
  cluster::writeJson(w, v.report);
  w.endObject();
}

// An infinite value of either sign prints as "inf"; 12.34 prints as "12.3".
std::string daysText(double days) {
  return std::isinf(days) ? std::string("inf") : fmt::format("{:.1f}", days);
}

// The selector before the options, else the first word left after them.
std::string selectorOf(const std::string& front, const Words& left) {
  // A leading selector wins. With neither form given, the empty string goes on to the service as
  // the selector.
  if (!front.empty() || left.empty()) return front;
  return left.front();
}

}  // namespace

// Turns a range word into a start time and the label to print. Case and outer blanks don't matter,
// and aliases share one label, so " Week " gives a start 168 hours before now and the label "7d".
// An empty text means 30 days, and a month is a fixed 30 days, not a calendar month.
base::Result<SinceRange> parseSinceRange(std::string_view text, base::Time now) {
  const std::string word = base::toLower(base::trimSpace(text));
  if (word == "1d" || word == "day" || word == "24h") return SinceRange{now.add(-hours(24)), "1d"};
  if (word == "7d" || word == "week") return SinceRange{now.add(-hours(7 * 24)), "7d"};
  if (word.empty() || word == "30d" || word == "1mo" || word == "month") {
    return SinceRange{now.add(-hours(30 * 24)), "30d"};
  }
  // The start is a default Time, not one counted back from now.
  if (word == "all") return SinceRange{base::Time{}, "all"};
  // Tried after the named words, so those keep their fixed labels. Here the label is the trimmed,
  // lower-cased word itself.
  if (auto d = base::parseDuration(word)) return SinceRange{now.add(-*d), word};
  // Quotes the text as typed, not the lower-cased word.
  return base::fail(fmt::format("invalid range {} (use 1d|7d|30d|all)", base::quote(text)));
}

int App::runClusterSLO(cluster::Service& service, const Words& words, bool json) {
  auto [front, rest] = splitLeadingSelector(words);
  OptionSet set("cluster slo", err);
  auto& range_flag = set.text("range", "30d", "Time window: 1d|7d|30d|all");
  auto& vm = set.text("vm", "", "Optional VM name filter");
  // One word may follow the options only if no selector stood before them, so a line can't name
  // two clusters.
  set.takesWords(front.empty() ? 1 : 0);
  if (!set.parse(rest).ok()) return 2;
  const std::string selector = selectorOf(front, set.args());
  // range_flag refers to storage in set that parse fills, so it has to be read after parsing. A
  // bad range returns 2 before the service is asked for a report.
  auto range = parseSinceRange(range_flag, service.now());
  if (!range) {
    err << "cluster slo: " << range.error().message() << "\n";
    return 2;
  }
  auto report = service.AvailabilityReport(selector, range->start, vm);
  if (!report) {
    return printFailure(err, "cluster slo", report.error());
  }
  // Set before the output splits, so JSON and text both show the normalized label.
  report->range = range->label;
  if (json) return writeJSONResult(out, err, "cluster slo", *report);
  out << "Cluster: " << base::sanitizeNodeText(report->cluster) << "\n";
  out << "Range:   " << report->range << "\n";
  out << fmt::format("Uptime:  {:.2f}% ({}/{} samples up)\n", report->availability,
                     report->up_samples, report->samples);
  // No samples is no measure, not an outage.
  if (report->samples == 0) out << "No samples in this range yet: " << kHistoryRecorders << "\n";
  // A blank filter counts as no filter and falls through to the table. A real one prints a single
  // line from the first entry, because the service was already given the same name, and no table
  // follows.
  if (!base::trimSpace(vm).empty()) {
    if (report->vms.empty()) {
      out << "VM " << base::sanitizeNodeText(vm) << ": no samples\n";
    } else {
      const auto& v = report->vms.front();
      out << fmt::format("VM {} uptime: {:.2f}% ({}/{} running)\n",
                         base::sanitizeNodeText(v.name), v.availability, v.running, v.samples);
    }
    return 0;
  }
  if (report->vms.empty()) return 0;
  TableWriter table(TableWriter::Measure::kAsWritten);
  table.row({"VM", "UPTIME", "RUNNING/SAMPLES"});
  // Rows keep the report's order, so the cut drops whatever the report lists last.
  for (std::size_t i = 0; i < report->vms.size() && i < kVMRowsShown; ++i) {
    const auto& v = report->vms[i];
    table.row({base::sanitizeNodeText(v.name), fmt::format("{:.2f}%", v.availability),
               fmt::format("{}/{}", v.running, v.samples)});
  }
  table.flush(out);
  // The size check also keeps the unsigned subtraction from wrapping.
  if (report->vms.size() > kVMRowsShown) {
    out << fmt::format("... +{} VM(s)\n", report->vms.size() - kVMRowsShown);
  }
  return 0;
}

int App::runClusterCapacity(cluster::Service& service, const Words& words, bool json) {
  constexpr std::string_view kUsage =
      "usage: tarvik cluster capacity forecast [cluster] [--range 7d|30d|all]\n";
  Words args = words;
  // With no words at all, the forecast runs with its defaults. Otherwise the first word must be
  // "forecast", in any case, or the usage text is printed and 2 returned.
  if (!args.empty()) {
    if (auto code = familyUsage(out, err, args, kUsage)) return *code;
    if (!base::equalFold(base::trimSpace(args.front()), "forecast")) {
      err << kUsage;
      return 2;
    }
    // Drops the keyword, or splitLeadingSelector would meet "forecast" where the cluster name
    // belongs.
    args.erase(args.begin());
  }
  auto [front, rest] = splitLeadingSelector(args);
  OptionSet set("cluster capacity forecast", err);
  auto& range_flag = set.text("range", "30d", "Time window: 7d|30d|all");
  set.takesWords(front.empty() ? 1 : 0);
  if (!set.parse(rest).ok()) return 2;
  const std::string selector = selectorOf(front, set.args());
  auto range = parseSinceRange(range_flag, service.now());
  if (!range) {
    err << "cluster capacity: " << range.error().message() << "\n";
    return 2;
  }
  auto report = service.CapacityForecast(selector, range->start);
  if (!report) {
    return printFailure(err, "cluster capacity", report.error());
  }
  if (json) return writeJSONResult(out, err, "cluster capacity", CapacityOutput{range->label, *report});
  out << "Cluster: " << base::sanitizeNodeText(report->cluster) << "\n";
  out << "Range:   " << range->label << "\n";
  out << "Samples: " << report->samples << "\n";
  // Having no items is still a success. The hint about recorders is added only below two samples;
  // with two or more, the first line stands alone.
  if (report->items.empty()) {
    out << "No capacity trend data yet\n";
    if (report->samples < 2) out << "Too few samples: " << kHistoryRecorders << "\n";
    return 0;
  }
  constexpr double kTrendDay = 86400;
  // This is only a note, and the table still follows. The cast drops fractions, so a span of
  // 5400.9 seconds is shown as 5400 seconds.
  if (report->span_seconds < kTrendDay) {
    out << fmt::format("Note: the trend rests on {} samples over {}; a forecast needs a day or more "
                       "of history: {}\n",
                       report->samples, base::formatDuration(std::chrono::seconds(
                                            static_cast<std::int64_t>(report->span_seconds))),
                       kHistoryRecorders);
  }
  TableWriter table(TableWriter::Measure::kAsWritten);
  table.row({"MOUNT", "USED", "DAYS_TO_90%", "DAYS_TO_95%", "SLOPE"});
  for (const auto& item : report->items) {
    // The slope arrives in bytes per second and is scaled to a day: 1000 bytes/s * 86400 / 1024 /
    // 1024 gives 82.40 MiB/day.
    table.row({base::sanitizeNodeText(item.mount), fmt::format("{:.1f}%", item.used_pct),
               daysText(item.days_to_90), daysText(item.days_to_95),
               fmt::format("{:.2f} MiB/day", item.slope_bytes_sec * 86400 / 1024 / 1024)});
  }
  table.flush(out);
  return 0;
}

}  // namespace tarvik::cli
