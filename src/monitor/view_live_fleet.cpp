// Drawing the live fleet view: title, legend, subtitle, header, the shown
// page's rows and the fleet averages. Cells taken from nodes are sanitized
// and cut and padded by display columns, so wide characters keep the
// columns aligned.
#include <fmt/format.h>

#include <algorithm>

#include "cli/stats_text.h"
#include "monitor/clip.h"
#include "monitor/live_fleet.h"
#include "monitor/node_text.h"
#include "tui/measure.h"
#include "tui/package_styles.h"

namespace tarvik::monitor {

namespace {

constexpr std::string_view kTitle = "━━ Live cluster fleet ━━";
constexpr std::string_view kLegend =
    "sort: 1=cpu 2=ram 3=net 4=p95 5=disk   enter pin   r refresh   ↑/↓ select   pgup/pgdn page  "
    " o back";

// The index is zero-based while the legend's keys start at 1, so RAM is 1 here and key 2 there.
// Unknown values fall to CPU, as in liveSortLabel, so order and label agree.
double sortKey(const LiveClusterStat& r, int sort) {
  switch (sort) {
    case 1:
      return r.mem_percent;
    case 2:
      return r.net_mbps;
    case 3:
      return r.p95_mbps;
    case 4:
      return r.disk_use_pct;
    default:
      return r.cpu_percent;
  }
}

// Builds one row; `position` is the 1-based place in the whole sorted list, not on the page. Node
// text passes through nodeLine before it is cut and padded, so the padding is measured on the text
// shown. For an unreachable node the error takes the place of all figures.
std::string rowLine(const LiveClusterStat& r, std::size_t position, bool pinned) {
  const auto& styles = tui::packageStyles();
  std::string head =
      fmt::format("  {:<3} {} {} ", position, padRight(tui::truncate(nodeLine(r.name), 16), 16),
                  pinned ? "⚑  " : "   ");
  if (!r.reachable) {
    return head + styles.critical.render("unreachable: " + tui::truncate(nodeLine(r.err), 60));
  }
  std::string ram = fmt::format("{:>7}/{:<6}", cli::humanBytesUint(r.mem_used),
                                cli::humanBytesUint(r.mem_total));
  // An idle uplink's P95 is 0 and still read from its history; only a node
  // without samples has none.
  const bool has_history = r.has_history || r.p95_mbps > 0;
  std::string p95 = has_history ? fmt::format("{:>12}", cli::formatMbpsHuman(r.p95_mbps))
                                : styles.muted.render(padLeft("— (no hist)", 12));
  std::string uplink = r.uplink.empty() ? "-" : cutRight(nodeLine(r.uplink), 10);
  // Coloured cells are formatted to their width before they are styled: fmt would count the escape
  // sequences as text and pad too little.
  return head +
         fmt::format(
             "{} {} {:>14} {:>12} {} {} {}",
             colorByThreshold(fmt::format("{:6.1f}", r.cpu_percent), r.cpu_percent, 50, 80),
             colorByThreshold(fmt::format("{:6.1f}", r.mem_percent), r.mem_percent, 50, 80), ram,
             cli::formatMbpsHuman(r.net_mbps), p95,
             colorByThreshold(fmt::format("{:6.1f}", r.disk_use_pct), r.disk_use_pct, 70, 90),
             padRight(uplink, 10));
}

// Averages cover reachable nodes only, while the last figure compares them with all rows: CPU 20
// and 40 plus one unreachable node give 30.0% and 2/3. With no reachable node the result is empty,
// which avoids a division by zero and makes renderLiveDashboard leave the footer out.
std::string footerLine(const std::vector<LiveClusterStat>& rows) {
  double cpu = 0, ram = 0, net = 0, p95 = 0;
  std::size_t reachable = 0;
  for (const auto& r : rows) {
    if (!r.reachable) continue;
    ++reachable;
    cpu += r.cpu_percent;
    ram += r.mem_percent;
    net += r.net_mbps;
    p95 += r.p95_mbps;
  }
  if (reachable == 0) return "";
  const double n = static_cast<double>(reachable);
  return fmt::format("fleet avg: cpu {:.1f}% · ram {:.1f}% · net {} · p95 {} · reachable {}/{}",
                     cpu / n, ram / n, cli::formatMbpsHuman(net / n),
                     cli::formatMbpsHuman(p95 / n), reachable, rows.size());
}

}  // namespace

// Sorts a copy, so `live.entries` keeps its order. Pinned nodes come first whatever their figures
// (pinned at 10% CPU precedes unpinned at 90%), then the larger key; the stable sort leaves ties
// in entry order. renderLiveDashboard reads `live.cursor` as an index into this order.
std::vector<LiveClusterStat> sortedLiveEntries(const LiveFleetState& live) {
  std::vector<LiveClusterStat> rows = live.entries;
  std::ranges::stable_sort(rows, [&](const LiveClusterStat& a, const LiveClusterStat& b) {
    const bool pa = live.pinned.contains(a.cluster_id);
    const bool pb = live.pinned.contains(b.cluster_id);
    if (pa != pb) return pa;
    return sortKey(a, live.sort) > sortKey(b, live.sort);
  });
  return rows;
}

std::string_view liveSortLabel(int sort) {
  static constexpr std::string_view kLabels[] = {"cpu", "ram", "net", "p95", "disk"};
  return sort >= 0 && sort < 5 ? kLabels[sort] : kLabels[0];
}

// Rounds up, so one row more than a full page gives 2. Zero rows give 1, which keeps the upper
// bound of the page clamp in renderLiveDashboard from going below 0.
int livePageCount(std::size_t rows) {
  return std::max(1, static_cast<int>((rows + kLiveRowsPerPage - 1) / kLiveRowsPerPage));
}

// Both limits are inclusive and the critical one is tested first. The unrounded value decides, not
// the text: with limits 50 and 80, 79.96 prints as 80.0 and is still a warning.
std::string colorByThreshold(std::string_view text, double value, double warn, double crit) {
  const auto& styles = tui::packageStyles();
  if (value >= crit) return styles.critical.render(text);
  if (value >= warn) return styles.warn.render(text);
  return styles.ok.render(text);
}

namespace {

// The view's lines, each cut to the content's width: the table is wider than
// a narrow terminal, and a line past the width would widen the whole frame.
std::string joinCut(const std::vector<std::string>& lines, int w) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += w > 0 ? tui::truncateVisible(lines[i], w) : lines[i];
  }
  return out;
}

}  // namespace

std::string renderLiveDashboard(const MonitorModel& m, int w) {
  const auto& styles = tui::packageStyles();
  const auto& live = m.live;
  std::vector<std::string> lines = {styles.title.render(kTitle), styles.muted.render(kLegend), ""};
  // Loading and error show only while there are no entries, loading first; otherwise the table
  // stays up in both cases.
  if (live.entries.empty()) {
    if (live.loading) {
      lines.push_back(styles.muted.render("collecting stats from every cluster…"));
    } else if (!live.error.empty()) {
      lines.push_back(styles.critical.render("error: " + nodeLine(live.error)));
    } else {
      lines.push_back(styles.muted.render("no clusters with installed agents"));
    }
    return joinCut(lines, w);
  }
  const auto rows = sortedLiveEntries(live);
  const int pages = livePageCount(rows.size());
  // The model is const here, so a page left over from a longer list is clamped for this drawing
  // only.
  const int page = std::clamp(live.page, 0, pages - 1);
  lines.push_back(styles.muted.render(
      fmt::format("sorted by {} · page {}/{} · {} clusters · refresh every {} · enter=pin",
                  liveSortLabel(live.sort), page + 1, pages, rows.size(),
                  base::formatDuration(kLiveRefreshEvery))));
  lines.emplace_back();
  // The widths repeat those of rowLine; change both together or the columns drift apart.
  lines.push_back(styles.accent.bold(true).render(
      fmt::format("  {:<3} {:<16} {:<3} {:>6} {:>6} {:>14} {:>12} {:>12} {:>6} {:<10}", "#", "NAME",
                  "PIN", "CPU%", "RAM%", "RAM", "NET", "P95", "DISK%", "UPLINK")));
  const std::size_t from = static_cast<std::size_t>(page) * kLiveRowsPerPage;
  const std::size_t to = std::min(rows.size(), from + kLiveRowsPerPage);
  for (std::size_t i = from; i < to; ++i) {
    // Number and cursor both count across pages, so a cursor on another page marks no row here.
    std::string line = rowLine(rows[i], i + 1, live.pinned.contains(rows[i].cluster_id));
    if (static_cast<int>(i) == live.cursor) line = styles.selected_row.render(line);
    lines.push_back(std::move(line));
  }
  if (std::string footer = footerLine(rows); !footer.empty()) {
    lines.emplace_back();
    lines.push_back(styles.muted.render(footer));
  }
  return joinCut(lines, w);
}

}  // namespace tarvik::monitor
