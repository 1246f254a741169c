/*
 * Turns the model into the text of the network view. renderNetworkDashboard takes the model's
 * rows, cuts out the current page, adds history figures to those rows only and lays out status,
 * table and details beside the activity panel. The table and the details must get the same page
 * rows, because both use the model's cursor as an index into that page. Interface names are
 * sanitized for display, while the lock comparison and the history lookup use the raw name.
 */
#include "monitor/view_network.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "base/quote.h"
#include "base/text.h"
#include "cli/stats_text.h"
#include "monitor/clip.h"
#include "monitor/frame.h"
#include "monitor/net_view_cache.h"
#include "monitor/node_text.h"
#include "monitor/update.h"
#include "monitor/views.h"
#include "tui/layout.h"
#include "tui/measure.h"
#include "tui/package_styles.h"

namespace tarvik::monitor {

namespace {

constexpr int kNameColumns = 12;
constexpr int kSparkWidth = 18;
// The section trims its body; a leading reset keeps the blank marker
// column of the first line.
constexpr std::string_view kKeepIndent = "\x1b[0m";

std::string statusBlock(const MonitorModel& m, std::size_t total) {
  const auto bounds = paginationBounds(total, m.page, m.page_size);
  std::string out = fmt::format("search={} | page={}/{} | total_ifaces={} | range={}",
                                base::quote(m.search_term), std::clamp(m.page, 1, bounds.pages),
                                bounds.pages, total, m.history_range.label);
  // A lock name made of blanks counts as no lock.
  if (!base::trimSpace(m.pinned_iface).empty()) {
    out += " | " + tui::packageStyles().accent.render("locked=" + nodeLine(m.pinned_iface));
  }
  out += '\n';
  out += metricTabs(m.metric);
  out += "\nsearch: press `/`, Enter to lock/unlock current iface, Esc to cancel";
  return out;
}

std::string usedCell(std::uint64_t bytes) { return bytes == 0 ? "0B" : cli::humanBytes(bytes); }

std::string table(const MonitorModel& m, const std::vector<NetworkRow>& rows) {
  std::string out = fmt::format("{}{:<2} {:<12} {:>8} {:>8} {:>8} {:>8} {:>8} {:>8} {:<18}\n",
                                kKeepIndent, "", "iface", "rx", "tx", "total", "avg", "peak",
                                "used", "graph");
  if (rows.empty()) {
    out += tui::packageStyles().muted.render("no interfaces matched current filter");
    return out;
  }
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& r = rows[i];
    std::string marker = " ";
    // Only the cursor's row gets a marker: `*` when it is also the locked interface, `>`
    // otherwise. A locked row elsewhere on the page stays unmarked.
    if (static_cast<int>(i) == m.cursor) marker = r.interface == m.pinned_iface ? "*" : ">";
    out +=
        fmt::format("{:<2} {} {:8.2f} {:8.2f} {:8.2f} {:8.2f} {:8.2f} {:>8} {:<18}\n", marker,
                    padRight(tui::truncate(nodeLine(r.interface), kNameColumns), kNameColumns),
                    r.cur_rx_mbps, r.cur_tx_mbps, r.cur_total_mbps, r.avg_total_mbps, r.peak_total,
                    usedCell(r.consumed_bytes), tui::truncate(r.spark, kSparkWidth));
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

double metricCurrent(const NetworkRow& row, GraphMetric metric) {
  switch (metric) {
    case GraphMetric::rx:
      return row.cur_rx_mbps;
    case GraphMetric::tx:
      return row.cur_tx_mbps;
    default:
      return row.cur_total_mbps;
  }
}

}  // namespace

// Unselected labels get spaces where the selected one has brackets, so the line keeps its length
// when the selection moves.
std::string metricTabs(GraphMetric metric) {
  std::string out = "metric: ";
  for (GraphMetric g : {GraphMetric::rx, GraphMetric::tx, GraphMetric::total}) {
    if (g != GraphMetric::rx) out += ' ';
    const std::string_view label = metricLabel(g);
    out += g == metric ? fmt::format("[{}]", label) : fmt::format(" {} ", label);
  }
  return out;
}

std::string networkDetailsBody(const MonitorModel& m, const std::vector<NetworkRow>& rows,
                               int width) {
  // A negative cursor is tested before the cast to size_t, which would turn it into a huge index.
  if (rows.empty() || m.cursor < 0 || static_cast<std::size_t>(m.cursor) >= rows.size()) {
    return tui::packageStyles().muted.render("no interface selected");
  }
  const NetworkRow& row = rows[static_cast<std::size_t>(m.cursor)];
  const std::string name = nodeLine(row.interface);
  const auto it = m.history.find(row.interface);
  if (it == m.history.end() || it->second.empty()) {
    return fmt::format("Interface: {}\nNo history points yet. Wait a few refresh cycles.", name);
  }
  const base::Time now = modelNow(m).utc();
  // The usage windows start 24 and 720 hours before now. The graph is 12 columns narrower than the
  // section but never under 20: width 100 gives 88, width 25 gives 20.
  const DetailFigures figures = m.network_cache.details(
      it->second, m.metric, std::max(width - 12, 20),
      {.day = now.add(-std::chrono::hours(24)), .month = now.add(-std::chrono::hours(24 * 30))});
  const MetricStats& stats = figures.stats;
  // Drops the fraction of a second, so a hold of 90.7 s counts as 90 s.
  const auto hold = std::chrono::duration_cast<std::chrono::seconds>(stats.peak_hold);

  std::string out = "Interface: " + name;
  if (row.interface == m.pinned_iface) out += " " + tui::packageStyles().accent.render("[locked]");
  // The current rate comes from the table row; samples, usage and peak come from the stored
  // history.
  out += fmt::format("\nMetric: {} | Current: {:.2f} Mbps | Samples: {}\n", metricLabel(m.metric),
                     metricCurrent(row, m.metric), stats.samples);
  out += fmt::format("Usage 24h: {} | Usage 30d: {}\n", cli::humanBytes(figures.day_bytes),
                     cli::humanBytes(figures.month_bytes));
  out += fmt::format("Peak: {:.2f} Mbps | Peak hold: {}\n", stats.peak,
                     base::formatDuration(std::chrono::duration_cast<base::Duration>(hold)));
  out += figures.graph;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::string renderNetworkDashboard(const MonitorModel& m, int w) {
  const SplitWidths split = splitWidths(w);
  const auto rows = modelNetworkRows(m);
  // The bounds form a half-open range: start 8 and end 16 would copy the ninth to the sixteenth
  // row.
  const auto bounds = paginationBounds(rows.size(), m.page, m.page_size);
  const std::vector<NetworkRow> page_rows = m.network_cache.enrich(
      std::vector<NetworkRow>(rows.begin() + static_cast<std::ptrdiff_t>(bounds.start),
                              rows.begin() + static_cast<std::ptrdiff_t>(bounds.end)),
      m.history);
  const std::string body = tui::renderSectionsBody(
      split.main, {
                      {"Network View", statusBlock(m, rows.size())},
                      {"Interfaces (paginated)", table(m, page_rows)},
                      {"Interface Details", networkDetailsBody(m, page_rows, split.main)},
                  });
  return panelWithActivity(m, "Network", body, split, w, mainViewportHeight(m, w));
}

}  // namespace tarvik::monitor
