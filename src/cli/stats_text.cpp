/*
 * Turns numbers and agent-sent text into strings for a terminal and into file names. Values are
 * formatted first and coloured last, so a percentage threshold is tested on the number itself.
 * printStatsSnapshot writes its labelled lines straight to the stream, then gathers the disk rows
 * in a TableWriter, which prints them when flushed.
 */
#include "cli/stats_text.h"

#include <fmt/format.h>

#include <cmath>

#include "base/sanitize.h"
#include "base/text.h"
#include "cli/output.h"
#include "cli/table_writer.h"

namespace tarvik::cli {

std::string fixed(double value, int decimals) {
  // fmt would write nan and inf, so the non-finite values are handled before it.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  return fmt::format("{:.{}f}", value, decimals);
}

std::string percentCell(double value) {
  std::string text = fixed(value, 1) + "%";
  // The colour goes by the unrounded value: 89.96 prints as 90.0% but still gets the warn colour.
  if (value >= 90) return colorCrit(text);
  if (value >= 70) return colorWarn(text);
  return colorOK(text);
}

std::string humanBytes(std::uint64_t n) {
  if (n < 1024) return fmt::format("{} B", n);
  std::uint64_t quotient = n / 1024;
  int steps = 0;
  double unit = 1024;
  // The whole-number quotient picks the unit, so rounding never moves it up: 1048575 gives
  // quotient 1023 and prints as 1024.00 KiB. The largest 64-bit count takes five steps, which is
  // E, the last letter.
  while (quotient >= 1024) {
    quotient /= 1024;
    unit *= 1024;
    ++steps;
  }
  return fmt::format("{:.2f} {}iB", static_cast<double>(n) / unit, "KMGTPE"[steps]);
}

std::string humanBytesUint(std::uint64_t n) { return humanBytes(n); }

std::string formatMbpsHuman(double mbps) {
  if (mbps >= 1000) return fmt::format("{:.2f} Gbps", mbps / 1000);
  if (mbps >= 1) return fmt::format("{:.1f} Mbps", mbps);
  // Written as a negated test so that NaN, which fails both comparisons above, lands here as well.
  if (!(mbps > 0)) return "0 Mbps";
  return fmt::format("{:.0f} Kbps", mbps * 1000);
}

std::string sanitizeFilename(std::string_view name) {
  name = base::trimSpace(name);
  if (name.empty()) return "cluster";
  std::string out;
  while (!name.empty()) {
    std::size_t size = 0;
    char32_t r = base::decodeRune(name, size);
    name.remove_prefix(size);
    bool keep = (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') || (r >= '0' && r <= '9') ||
                r == '_' || r == '-';
    out += keep ? static_cast<char>(r) : '_';
    // Each character, however many bytes it had, adds one byte to out, so its size counts
    // characters too.
    if (out.size() == kFileNamePartChars) break;
  }
  // out has at least one character here, since a blank name returned early.
  if (out.front() == '-') out.front() = '_';
  return out;
}

std::string defaultFileName(std::initializer_list<std::string_view> names,
                            std::string_view tail) {
  std::string out;
  for (std::string_view name : names) {
    out += sanitizeFilename(name);
    out += '-';
  }
  out += tail;
  return out;
}

namespace {

// Text the agent sent, cleaned before our colours go around it.
std::string clean(std::string_view text) { return base::sanitizeNodeText(text); }

std::string healthCell(std::string_view health) {
  // Blank health reads as ok; the words are compared in lower case, and any word not listed gets
  // the ok colour.
  std::string text = clean(base::trimSpace(health).empty() ? "ok" : health);
  const std::string lower = base::toLower(text);
  if (lower == "fail" || lower == "failed" || lower == "critical") return colorCrit(text);
  if (lower == "warn" || lower == "warning" || lower == "degraded") return colorWarn(text);
  return colorOK(text);
}

std::string warningsCell(const std::vector<std::string>& warnings) {
  if (warnings.empty()) return colorDim("-");
  std::string joined;
  for (const auto& w : warnings) {
    if (!joined.empty()) joined += "; ";
    joined += w;
  }
  return colorWarn(clean(joined));
}

}  // namespace

void printStatsSnapshot(std::ostream& out, const agentapi::StatsResponse& s) {
  out << colorLabel("Time:") << " " << colorDim(s.timestamp.rfc3339()) << "\n";
  out << colorLabel("Host:") << " " << colorAccent(clean(s.host.hostname)) << " "
      << colorMuted(clean("(" + s.host.os + "/" + s.host.arch + ")")) << "\n";
  out << colorLabel("CPU: ") << " " << percentCell(s.cpu.usage_percent) << " " << colorMuted("| load") << " "
      << colorInfo(fixed(s.cpu.load_1, 2) + " " + fixed(s.cpu.load_5, 2) + " " + fixed(s.cpu.load_15, 2)) << "\n";
  out << colorLabel("RAM: ") << " " << percentCell(s.memory.used_percent) << " " << colorMuted("|") << " "
      << colorValue(humanBytes(s.memory.used_bytes)) << " " << colorMuted("/") << " "
      << colorBlue(humanBytes(s.memory.total_bytes)) << "\n";
  if (s.memory.swap_total_bytes != 0) {
    out << colorLabel("Swap:") << " " << percentCell(s.memory.swap_used_percent) << " " << colorMuted("|") << " "
        << colorValue(humanBytes(s.memory.swap_used_bytes)) << " " << colorMuted("/") << " "
        << colorBlue(humanBytes(s.memory.swap_total_bytes)) << "\n";
  }
  // row() keeps the colour sequences already in the cells; columns are sized at flush(), once
  // every disk is in.
  TableWriter table;
  table.row({colorHeader("DISK"), colorHeader("USE"), colorHeader("HEALTH"), colorHeader("WARNINGS")});
  for (const auto& d : s.disk) {
    table.row({colorInfo(clean(d.mount_point)), percentCell(d.used_percent), healthCell(d.health), warningsCell(d.warnings)});
  }
  table.flush(out);
}

}  // namespace tarvik::cli
