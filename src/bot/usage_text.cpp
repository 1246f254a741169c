/*
 * Lays out a usage snapshot or a p95 report as chat text. Text from the node goes through clean()
 * first, and the figures through the cli formatters. From there two paths part: the two format
 * functions return plain text that the caller must still escape, while chatName and the captions
 * return finished HTML that must not be escaped again, or "&lt;" would show up as "&amp;lt;".
 * Nothing here sends or collects anything, and the functions share no state beyond the limits
 * below.
 */
#include "bot/usage_text.h"

#include <fmt/format.h>

#include <algorithm>
#include <span>

#include "base/sanitize.h"
#include "base/text.h"
#include "bot/chat_text.h"
#include "bot/telegram_api.h"
#include "cli/stats_text.h"

namespace tarvik::bot {
namespace {

constexpr std::size_t kUserBytes = 8;
constexpr std::size_t kCommandBytes = 28;
// 25 bytes and the three of "..." make 28, so a shortened command is never longer than one that is
// left whole.
constexpr std::size_t kCommandCut = 25;
constexpr std::size_t kTopProcesses = 5;
constexpr std::size_t kTopFolders = 8;
// Two names of 200 characters (at most 400 UTF-16 units each, as the
// service counts) leave room for a caption's fixed text under 1,024.
constexpr std::size_t kNameChars = 200;

std::string clean(std::string_view text) {
  return base::sanitizeNodeText(text, {.keep_sgr = false});
}

std::string mbps(double value) { return cli::formatMbpsHuman(value); }

// Go's "%-8s": padded with spaces to 8 characters.
std::string padRight(std::string text, std::size_t width) {
  // Counts characters, not bytes, so that columns line up: a name of four two-byte letters fills
  // the 8-byte cut yet still gets four spaces.
  const std::size_t n = base::runeCount(text);
  if (n < width) text.append(width - n, ' ');
  return text;
}

// The number is padded to five places before the sign, so 7.5 gives "  7.5%" and 100 gives
// "100.0%", both six wide.
std::string percent(double value) { return fmt::format("{:>5}%", cli::fixed(value, 1)); }

}  // namespace

std::string formatTrafficForBot(const history::RangeShortcut& range,
                                const cluster::UsageSnapshot& s) {
  std::string out = fmt::format("range:   {}\nsamples: {}\nP95:     {}\nmax:     {}\navg:     {}\n",
                                range.Label(), s.NodeSeries.size(), mbps(s.P95TotalMbps),
                                mbps(s.MaxTotalMbps), mbps(s.AvgTotalMbps));
  if (!s.TopIfaceName.empty()) {
    out += fmt::format("uplink:  {} (avg {})\n", clean(s.TopIfaceName), mbps(s.TopIfaceMbps));
  }
  // A history error does not replace the figures above; they are printed as the snapshot holds
  // them, with the note after them.
  if (!s.HistoryError.empty()) out += fmt::format("note:    {}\n", clean(s.HistoryError));
  return out;
}

void writeBotProcLine(std::string& out, const std::vector<agentapi::ProcessStat>& processes,
                      std::size_t limit) {
  if (processes.empty()) {
    out += "(no data)\n";
    return;
  }
  // The min is required, as span::first with a count above the size is undefined. Rows are taken
  // in the order given: the caller passes a list already ranked by CPU or memory.
  for (const auto& p : std::span(processes).first(std::min(limit, processes.size()))) {
    std::string command = clean(p.command);
    // The length is measured after cleaning, so bytes the sanitizer drops do not count. A command
    // of 28 bytes stays whole; one of 29 is cut.
    if (command.size() > kCommandBytes) command = cutOnRune(command, kCommandCut) + "...";
    out += fmt::format("{:>5} {} {} {:>8}  {}\n", p.pid,
                       padRight(cutOnRune(clean(p.user), kUserBytes), kUserBytes),
                       percent(p.cpu_percent), cli::humanBytesUint(p.rss_bytes), command);
  }
}

std::string formatUsageForBot(const history::RangeShortcut& range,
                              const cluster::UsageSnapshot& s) {
  const auto& host = s.Live.host;
  std::string out = fmt::format("Cluster: {} ({})\n", clean(s.ClusterName), range.Label());
  out += fmt::format("Host:    {} {}/{}\n", clean(host.hostname), clean(host.os), clean(host.arch));
  out += fmt::format("CPU:  {}   RAM: {}   Procs: {}\n", percent(s.Live.cpu.usage_percent),
                     percent(s.Live.memory.used_percent), s.Top.total_procs);
  out += "\n── Network ──\n";
  if (!s.HistoryError.empty()) out += fmt::format("history: {}\n", clean(s.HistoryError));
  out += fmt::format("P95 {} · max {} · avg {}  ({} samples)\n", mbps(s.P95TotalMbps),
                     mbps(s.MaxTotalMbps), mbps(s.AvgTotalMbps), s.NodeSeries.size());
  if (!s.TopIfaceName.empty()) {
    out += fmt::format("uplink: {} (avg max(Rx,Tx): {})\n", clean(s.TopIfaceName),
                       mbps(s.TopIfaceMbps));
  }
  out += "\n── Top by CPU ──\n";
  writeBotProcLine(out, s.Top.top_by_cpu, kTopProcesses);
  out += "── Top by RAM ──\n";
  writeBotProcLine(out, s.Top.top_by_memory, kTopProcesses);
  // The folder section comes last so that a failed scan can end the text here with everything
  // before it intact.
  if (!s.DUError.empty()) return out;
  out += fmt::format("\n── Top folders ({}) ──\n", clean(s.DU.root));
  const auto& entries = s.DU.entries;
  // Takes the leading entries as they stand; nothing here sorts by size, so the list must arrive
  // with the largest first.
  for (const auto& e : std::span(entries).first(std::min(kTopFolders, entries.size()))) {
    out += fmt::format("{:>10}  {}\n", cli::humanBytesUint(e.bytes), clean(e.path));
  }
  return out;
}

// The order of steps matters: sanitize, cut, then escape. Cutting after the escape could split an
// entity such as "&amp;" and break the message's HTML, and would count its five characters where
// the reader sees one.
std::string chatName(std::string_view name) {
  std::string text = clean(name);
  if (base::runeCount(text) > kNameChars) {
    std::size_t at = 0;
    // Steps over 199 characters, since n + 1 < 200 ends the loop at n = 199; the "…" added below
    // makes 200. The text is known to hold more than 200, so the offset stays inside it.
    for (std::size_t n = 0; n + 1 < kNameChars; ++n) {
      std::size_t size = 0;
      (void)base::decodeRune(std::string_view(text).substr(at), size);
      at += size;
    }
    text = text.substr(0, at) + "…";
  }
  return htmlEscapeTelegram(text);
}

std::string graphCaptionHTML(const history::RangeShortcut& range, const cluster::UsageSnapshot& s) {
  return fmt::format("📈 <b>{}</b>  <i>{}</i>\nP95: {} · max: {} · avg: {} · {} samples",
                     chatName(s.ClusterName), htmlEscapeTelegram(range.Label()),
                     mbps(s.P95TotalMbps), mbps(s.MaxTotalMbps), mbps(s.AvgTotalMbps),
                     s.NodeSeries.size());
}

// Holds two names, the case kNameChars is sized for: twice 400 units is 800, which leaves 224 of
// the 1,024 for the label, the figures and the fixed words. Another name added here would use that
// up.
std::string p95CaptionHTML(const cluster::InterfaceP95Report& r) {
  return fmt::format(
      "📈 <b>P95 {}</b>  <i>{}</i>\niface: {}\nP95: {} · max: {} · avg: {} · {} samples",
      chatName(r.ClusterName), htmlEscapeTelegram(r.Range.Label()), chatName(r.Interface),
      mbps(r.P95Mbps), mbps(r.MaxMbps), mbps(r.AvgMbps), r.Samples);
}

std::string graphFileName(std::string_view node, const history::RangeShortcut& range) {
  return cli::defaultFileName({node}, range.word + ".png");
}

// Both names come from the report, not from the request, whose node is empty when the active node
// is meant.
std::string p95FileName(const cluster::InterfaceP95Report& r) {
  return cli::defaultFileName({r.ClusterName, r.Interface}, r.Range.word + ".png");
}

}  // namespace tarvik::bot
