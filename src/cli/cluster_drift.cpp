// cluster drift: the report, acknowledgements and the baseline.
#include <fmt/format.h>

#include <chrono>

#include "base/context.h"
#include "base/quote.h"
#include "base/sanitize.h"
#include "base/text.h"
#include "cli/app.h"
#include "cli/command_exec.h"
#include "cli/command_words.h"
#include "cli/node_flags.h"
#include "cli/option_set.h"
#include "cli/output.h"

namespace tarvik::cli {
namespace {

using namespace std::chrono_literals;

// Limits the DetectDrift call alone; the node lookup after it, and the ack and baseline
// subcommands, run without this deadline.
constexpr auto kDetectTimeout = 20s;

// Text made of blanks counts as missing: "  " gives "-", while " 1.4 " comes back trimmed as
// "1.4".
std::string orDash(std::string_view text) {
  std::string_view t = base::trimSpace(text);
  return t.empty() ? "-" : std::string(t);
}

}  // namespace

// Only the first word decides the route, after trimming and lowercasing, so "ACK" acts as "ack".
// Any other word is read as a node selector for the report, which means a node called "ack" or
// "baseline" can't be picked by that name here. A report exits with 0 when no issue is left and 1
// when some are; usage errors exit with 2.
int App::runClusterDrift(cluster::Service& service, const Words& words, bool json) {
  const std::string sub = words.empty() ? "" : base::toLower(base::trimSpace(words.front()));
  // The gate is asked before any ack option is parsed, so a refused ack reaches neither the parser
  // nor the service.
  if (sub == "ack" && refusedOn(leafCommand("cluster drift", sub))) return 2;
  if (sub == "ack") return runClusterDriftAck(service, Words(words.begin() + 1, words.end()));
  if (sub == "baseline") {
    return runClusterDriftBaseline(service, Words(words.begin() + 1, words.end()), json);
  }
  auto node_word =
      readNodeWord(err, words, "usage: tarvik cluster drift [ack|baseline] [name-or-id]\n");
  if (!node_word) return 2;
  const std::string& selector = *node_word;
  auto ctx = base::Context::withTimeout(ambientContext(), kDetectTimeout);
  auto report = service.DetectDrift(ctx, selector);
  if (!report) {
    return printFailure(err, "cluster drift", report.error());
  }
  // Acknowledged issues are dropped before the exit code is worked out, so text, JSON and status
  // agree: with two issues and one acked, one is printed and the code is 1. If the lookup fails,
  // the report keeps every issue rather than failing.
  if (auto node = service.Get(selector)) {
    const base::Time now = service.now();
    std::erase_if(report->issues, [&](const cluster::DriftIssue& issue) {
      return cluster::IsDriftIssueAcked(*node, issue.kind, now);
    });
  }
  const int code = report->issues.empty() ? 0 : 1;
  if (json) return writeJSONResult(out, err, "cluster drift", *report, code);
  out << fmt::format("Drift report for {} ({})\n", base::sanitizeNodeText(report->cluster),
                     report->generated_at.rfc3339());
  if (report->issues.empty()) {
    out << "No drift detected\n";
    return 0;
  }
  for (const auto& issue : report->issues) {
    out << fmt::format("[{}] {}: {}\n", base::toUpper(issue.level), issue.kind,
                       base::sanitizeNodeText(issue.message));
  }
  return 1;
}

// The node may stand before the options or after them. When it comes first, takesWords(0) leaves
// no room for a second one; otherwise a single word is accepted and becomes the selector.
int App::runClusterDriftAck(cluster::Service& service, const Words& words) {
  auto [front, rest] = splitLeadingSelector(words);
  OptionSet set("cluster drift ack", err);
  auto& kind = set.text("kind", "", "Issue kind to ack (e.g. agent_version)");
  auto& for_ = set.duration("for", std::chrono::hours(24), "Ack duration (e.g. 24h)");
  set.takesWords(front.empty() ? 1 : 0);
  if (!set.parse(rest).ok()) return 2;
  std::string selector = front;
  if (selector.empty() && !set.args().empty()) selector = set.args().front();
  if (base::trimSpace(kind).empty()) {
    err << "drift ack: --kind is required\n";
    return 2;
  }
  // Uses the service's clock, the same one runClusterDrift compares acks with. With the default of
  // 24h, an ack made at 09:00 runs until 09:00 the next day.
  const base::Time until = service.now().add(for_);
  auto node = service.AckDriftIssue(selector, kind, until);
  if (!node) {
    return printFailure(err, "drift ack", node.error());
  }
  out << "Acked " << base::sanitizeNodeText(kind) << " until " << until.rfc3339() << "\n";
  return 0;
}

int App::runClusterDriftBaseline(cluster::Service& service, const Words& words, bool json) {
  if (auto code = familyUsage(out, err, words,
                              "usage: tarvik cluster drift baseline <set|show> [cluster]\n"))
    return *code;
  // front() needs at least one word, so the familyUsage check above must stay ahead of this line.
  const auto gated = gatedWord("cluster drift baseline", words.front());
  if (!gated) return 2;
  const std::string& sub = *gated;
  if (sub != "set" && sub != "show") {
    err << "unknown drift baseline subcommand " << base::quote(words.front()) << "\n";
    return 2;
  }
  auto node_word = readNodeWord(err, Words(words.begin() + 1, words.end()),
                                "usage: tarvik cluster drift baseline " + sub + " [cluster]\n");
  if (!node_word) return 2;
  const std::string& selector = *node_word;
  if (sub == "set") {
    auto node = service.SetDriftBaseline(selector);
    if (!node) {
      return printFailure(err, "drift baseline set", node.error());
    }
    if (json) return writeJSONResult(out, err, "drift baseline set", node->drift);
    out << "Baseline set for " << base::sanitizeNodeText(node->name) << "\n";
    return 0;
  }
  auto control = service.GetDriftControl(selector);
  if (!control) {
    return printFailure(err, "drift baseline show", control.error());
  }
  const cluster::DriftBaseline& b = control->baseline;
  if (json) return writeJSONResult(out, err, "drift baseline show", b);
  out << fmt::format("enabled={} set_at={} agent={} software={}\n", b.enabled,
                     b.set_at.isZero() ? std::string("-") : b.set_at.rfc3339(),
                     base::sanitizeNodeText(orDash(b.agent_version)),
                     base::sanitizeNodeText(orDash(b.software)));
  return 0;
}

}  // namespace tarvik::cli
