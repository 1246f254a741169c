/*
 * Collects a usage snapshot on request and draws it. Opening the view, a range key and the refresh
 * key all pass through collect to fetchUsageCmd, which numbers the collection and returns a
 * command holding its own node id and range. The command's message goes to onUsageResult, which
 * stores the outcome in m.usage only if its number is still the newest and its node the active
 * one. renderUsageDashboard draws from that state, so a snapshot stays on screen while the next
 * one loads or after it fails.
 */
#include "monitor/view_usage.h"

#include <fmt/format.h>

#include <cmath>

#include "base/context.h"
#include "cli/stats_text.h"
#include "cluster/service.h"
#include "history/range.h"
#include "monitor/clip.h"
#include "monitor/node_text.h"
#include "tui/measure.h"
#include "tui/package_styles.h"

namespace tarvik::monitor {

namespace {

constexpr std::string_view kUsagePath = "/";
constexpr int kSeriesWidth = 40;
constexpr std::size_t kTopRows = 6;
constexpr std::size_t kFolderRows = 8;
constexpr int kUserColumns = 10;
constexpr int kCPUCommandColumns = 36;
constexpr int kRAMCommandColumns = 44;

struct RangeKey {
  std::string_view key;
  std::string_view range;
  std::string_view status;
};
constexpr RangeKey kRangeKeys[] = {
    {"1", "live", "usage: live"},     {"2", "1h", "usage: last 1h"},
    {"3", "1d", "usage: last 24h"},   {"4", "1mo", "usage: last 30d"},
    {"5", "all", "usage: all time"},
};

std::string rangeLabel(const MonitorModel& m) {
  return history::RangeShortcut{m.usage.range}.Label();
}

// Callers set the range first, since fetchUsageCmd copies it. The status given here stands until
// onUsageResult replaces it.
Cmds collect(MonitorModel& m, std::string_view status) {
  setStatus(m, status);
  return fetchUsageCmd(m);
}

std::string cell(std::string_view text, int columns) {
  return padRight(tui::truncate(nodeLine(text), columns), columns);
}

void networkLines(std::vector<std::string>& out, const cluster::UsageSnapshot& s) {
  const auto& st = tui::packageStyles();
  out.emplace_back();
  out.push_back(st.title.render("── Network (uplink, max(Rx,Tx)) ──"));
  // A history error is only a warning; the figures below are still printed.
  if (!s.HistoryError.empty()) out.push_back(st.warn.render("history: " + nodeLine(s.HistoryError)));
  out.push_back(fmt::format("  {} {}   {} {}   {} {}   ({} samples)", st.muted.render("P95:"),
                            st.ok.render(cli::formatMbpsHuman(s.P95TotalMbps)),
                            st.muted.render("max:"),
                            st.strong.render(cli::formatMbpsHuman(s.MaxTotalMbps)),
                            st.muted.render("avg:"),
                            st.strong.render(cli::formatMbpsHuman(s.AvgTotalMbps)),
                            s.NodeSeries.size()));
  if (!s.TopIfaceName.empty()) {
    out.push_back(fmt::format("  {} {} (avg {})", st.muted.render("uplink:"),
                              st.accent.render(nodeLine(s.TopIfaceName)),
                              cli::formatMbpsHuman(s.TopIfaceMbps)));
  }
  // A single point would be its own maximum and say nothing about the course, so the line needs
  // two.
  if (s.NodeSeries.size() > 1) {
    out.push_back("  " + st.muted.render("series:") + " " +
                  renderNodeSparkline(s.NodeSeries, kSeriesWidth));
  }
}

// One TopError stands for both lists: it is printed once under the CPU title, and the RAM title
// then stays without rows.
void processLines(std::vector<std::string>& out, const cluster::UsageSnapshot& s) {
  const auto& st = tui::packageStyles();
  out.push_back(st.title.render("── Top processes (by CPU) ──"));
  if (!s.TopError.empty()) {
    out.push_back(st.warn.render("top: " + nodeLine(s.TopError)));
  } else {
    for (std::size_t i = 0; i < s.Top.top_by_cpu.size() && i < kTopRows; ++i) {
      const auto& p = s.Top.top_by_cpu[i];
      out.push_back(
          fmt::format("  {:5d} {} {}% {} {}", p.pid, cell(p.user, kUserColumns),
                      st.strong.render(fmt::format("{:5.1f}", p.cpu_percent)),
                      padLeft(cli::humanBytesUint(p.rss_bytes), 8),
                      st.accent.render(tui::truncate(nodeLine(p.command), kCPUCommandColumns))));
    }
  }
  out.push_back(st.title.render("── Top processes (by RAM) ──"));
  if (!s.TopError.empty()) return;
  for (std::size_t i = 0; i < s.Top.top_by_memory.size() && i < kTopRows; ++i) {
    const auto& p = s.Top.top_by_memory[i];
    out.push_back(
        fmt::format("  {:5d} {} {} {}", p.pid, cell(p.user, kUserColumns),
                    st.strong.render(padLeft(cli::humanBytesUint(p.rss_bytes), 8)),
                    st.accent.render(tui::truncate(nodeLine(p.command), kRAMCommandColumns))));
  }
}

void folderLines(std::vector<std::string>& out, const cluster::UsageSnapshot& s) {
  const auto& st = tui::packageStyles();
  out.push_back(st.title.render("── Top folders ──"));
  if (!s.DUError.empty()) {
    out.push_back(st.warn.render("du: " + nodeLine(s.DUError)));
    return;
  }
  for (std::size_t i = 0; i < s.DU.entries.size() && i < kFolderRows; ++i) {
    const auto& e = s.DU.entries[i];
    out.push_back(fmt::format("  {}  {}", st.strong.render(padLeft(cli::humanBytesUint(e.bytes), 10)),
                              st.accent.render(nodeLine(e.path))));
  }
  // This tells of a scan that ended early, not of the row limit: 20 folders from a complete scan
  // show 8 and no notice.
  if (s.DU.truncated) out.push_back(st.warn.render("  (scan truncated by timeout)"));
}

}  // namespace

Cmds openUsageView(MonitorModel& m) {
  m.view = View::usage;
  if (m.usage.range.empty()) m.usage.range = "live";
  return collect(m, "usage: loading");
}

Cmds handleUsageKey(MonitorModel& m, const tui::Key& key) {
  const std::string k = key.name();
  for (const auto& r : kRangeKeys) {
    if (k == r.key) {
      // Must come before collect, because the command copies the range when it is built. The key
      // of the current range collects again too.
      m.usage.range = std::string(r.range);
      return collect(m, r.status);
    }
  }
  if (k == "R" || k == "r") return collect(m, "usage: refreshing");
  // Leaving does not cancel a running collection. onUsageResult does not look at the view, so the
  // snapshot and its status still arrive.
  if (k == "o" || k == "esc") {
    m.view = View::overview;
  } else if (k == "n") {
    m.view = View::network;
  }
  return {};
}

Cmds fetchUsageCmd(MonitorModel& m) {
  m.usage.loading = true;
  // Outdates every earlier collection at once: when the number goes from 4 to 5, a result numbered
  // 4 is dropped.
  const std::uint64_t seq = ++m.usage.seq;
  if (m.svc == nullptr) return {};
  cluster::Service* svc = m.svc;
  // Id and range are captured by value, so a node switch or range key during the run does not
  // alter this collection, and the id sent back tells whose figures they are.
  return {std::string(kCmdFetchUsage),
          tui::Cmd([svc, seq, id = m.cluster.id, range = m.usage.range,
                    hold = commandToken(m)](
                       const base::Context& ctx) -> tui::Msg {
            MonitorUsageMsg msg{.seq = seq, .cluster_id = id};
            auto limited = base::Context::withTimeout(ctx, kUsageTimeout);
            auto snap = svc->CollectUsageSnapshot(limited, id, history::RangeShortcut{range},
                                                  kUsagePath);
            if (snap) {
              msg.snap = std::make_shared<const cluster::UsageSnapshot>(std::move(*snap));
            } else {
              msg.err = snap.error();
            }
            return msg;
          })};
}

// The order of the checks matters. An outdated result returns before `loading` is touched: with 7
// and 8 under way, the end of 7 leaves the notice on for 8. The newest result clears it before the
// node check, or a node switch during the run would leave it set.
Cmds onUsageResult(MonitorModel& m, const MonitorUsageMsg& msg) {
  if (msg.seq != m.usage.seq) return {};  // a later collection was asked for
  m.usage.loading = false;
  // The node changed while it ran: its figures are not this node's.
  if (!m.has_cluster || msg.cluster_id != m.cluster.id) return {};
  // On success this also clears the error of an earlier failure. A failure returns before `snap`
  // is replaced, so the last good figures remain.
  m.usage.err = msg.err;
  if (msg.err) {
    setStatus(m, "usage error: " + nodeLine(msg.err->message()));
    return {};
  }
  if (msg.snap) m.usage.snap = msg.snap;
  setStatus(m, "usage: " + rangeLabel(m));
  return {};
}

// The scale comes from all points but only every step-th is drawn, so a skipped peak can leave no
// full block. The step rounds down: 100 points at width 40 give step 2 and 50 glyphs, 30 points
// give step 1 and 30 glyphs.
std::string renderNodeSparkline(const std::vector<history::NodeSamplePoint>& series, int width) {
  static constexpr std::string_view kRamp[] = {" ", "▁", "▂", "▃", "▄", "▅", "▆", "▇", "█"};
  if (series.empty() || width <= 0) return {};
  double max = 0;
  for (const auto& p : series) {
    if (p.total_mbps > max) max = p.total_mbps;
  }
  std::string out;
  // Covers an infinite maximum too, which cannot serve as a scale. NaN never enters `max`, since
  // comparing with it is false.
  if (!(max > 0) || !std::isfinite(max)) {
    for (int i = 0; i < width; ++i) out += "·";
    return out;
  }
  const std::size_t step = std::max<std::size_t>(1, series.size() / static_cast<std::size_t>(width));
  for (std::size_t i = 0; i < series.size(); i += step) {
    // Maps a rate to index 0 to 8, rounding down: with a maximum of 200, a rate of 50 gives 2 and
    // `▂`, while 24 gives 0.96 and a blank. Negative rates are clamped and NaN becomes 0 before
    // either could be used as an index.
    const double ratio = series[i].total_mbps / max * 8;
    const int idx = std::isfinite(ratio) ? static_cast<int>(std::clamp(ratio, 0.0, 8.0)) : 0;
    out += kRamp[idx];
  }
  return out;
}

std::string renderUsageDashboard(const MonitorModel& m, int) {
  const auto& st = tui::packageStyles();
  std::vector<std::string> lines{
      st.title.render("━━ Usage / billing ━━"),
      st.muted.render("range: 1=live  2=1h  3=1d  4=1mo  5=all   r refresh   o back"),
      ""};
  const std::string err = m.usage.err ? nodeLine(m.usage.err->message()) : std::string();
  // Without a snapshot one line stands for the whole body, and loading wins over the error of the
  // collection before it.
  if (!m.usage.snap) {
    if (m.usage.loading) {
      lines.push_back(st.muted.render("loading usage snapshot…"));
    } else if (m.usage.err) {
      lines.push_back(st.critical.render("error: " + err));
    } else {
      lines.push_back(st.muted.render("press u to load usage"));
    }
  } else {
    const cluster::UsageSnapshot& s = *m.usage.snap;
    if (m.usage.loading) lines.push_back(st.muted.render("(refreshing…)"));
    if (m.usage.err) lines.push_back(st.critical.render("error: " + err));
    lines.push_back(fmt::format(
        "{} {}  {} {}  {} {}  {} {}", st.muted.render("cluster:"),
        st.accent.render(nodeLine(s.ClusterName)), st.muted.render("range:"),
        st.strong.render(rangeLabel(m)), st.muted.render("cpu:"),
        st.strong.render(fmt::format("{:.1f}%", s.Live.cpu.usage_percent)),
        st.muted.render("procs:"), s.Top.total_procs));
    lines.push_back(fmt::format("{} {}  {} {}", st.muted.render("ram:"),
                                st.strong.render(fmt::format("{:.1f}%", s.Live.memory.used_percent)),
                                st.muted.render("host:"),
                                st.accent.render(nodeLine(s.Live.host.hostname))));
    networkLines(lines, s);
    processLines(lines, s);
    folderLines(lines, s);
  }
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

}  // namespace tarvik::monitor
