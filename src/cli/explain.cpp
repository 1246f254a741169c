// explain: the command synopses, all or those holding a filter text.
#include <array>
#include <string_view>

#include "base/quote.h"
#include "base/text.h"
#include "cli/app.h"
#include "cli/option_set.h"

namespace tarvik::cli {
namespace {

// The filter must occur in a line as one run of characters: "alert" finds the alert and alert-vm
// lines, while "tag prod" finds nothing because other words stand between the two. Keep the array
// size equal to the number of lines, since a larger one would add empty entries that print as
// blank lines.
constexpr std::array<std::string_view, 20> kSynopses = {
    "cluster list",
    "cluster show [name]",
    "cluster usage [name] --range live|1h|1d|1mo|all",
    "cluster traffic [name] --range 1h|1d|1mo|all",
    "cluster graph [name] --range 1d|1mo|all",
    "cluster p95 [name] --iface eth0 --range 30d --graph",
    "cluster tag add|rm [name] --tags prod,billing | ls [name]",
    "cluster kvm-tag add|rm [name] --vm vm123 --tags critical | ls [name] [--vm vm123]",
    "cluster alert show|set [name]",
    "cluster alert-vm show|set|check [name]",
    "cluster drift [name]",
    "cluster report export --format json|csv --out ./report.json",
    "cluster backup target add|ls|rm",
    "cluster backup plan add|ls|rm",
    "cluster backup run <plan>",
    "cluster runbook list|show|run <id>",
    "cluster schedule add|ls|rm|run-due",
    "cluster change-history --tail 100",
    "cluster agent status",
    "cluster agent update [name] --restart-bot=true",
};

// Refusals whose way out is not in the command that met them: the phrase
// the error holds, and what to do.
struct ErrorAdvice {
  // Must be lower case: the filter is lower-cased before the comparison and the phrase is not.
  std::string_view phrase;
  std::string_view advice;
};

constexpr std::array<ErrorAdvice, 2> kErrorAdvice = {{
    {"key mismatch",
     "knownhosts: key mismatch: the node showed another SSH host key than known_hosts lists for "
     "it (the error names the host, the file and the line). If its key was changed on purpose "
     "(the node was reinstalled), remove the old one with ssh-keygen -f <file> -R '<host>' and "
     "connect again; otherwise do not connect."},
    {"fingerprint mismatch",
     "agent TLS: fingerprint mismatch: the node's agent showed another TLS certificate than the "
     "one pinned for it. If the agent was redeployed, pin its new certificate with tarvik cluster "
     "agent adopt-auth <node>; otherwise do not trust the address."},
}};

// A pasted error holds the phrase; a search may be a part of it.
bool adviceFits(std::string_view phrase, std::string_view filter) {
  // The empty test comes first because an empty string is found in every phrase, and a plain
  // "explain" would then print all the advice. "mismatch" fits both phrases, and a pasted line
  // holding "knownhosts: key mismatch" fits only the first.
  return !filter.empty() && (filter.find(phrase) != std::string_view::npos ||
                             phrase.find(filter) != std::string_view::npos);
}

}  // namespace

int App::runExplain(const Words& words) {
  OptionSet set("explain", err);
  auto& find = set.text("find", "", "Fast filter text");
  set.takesWords(OptionSet::kAnyWords);  // the filter words
  if (!set.parse(words).ok()) return 2;
  std::string filter = base::toLower(base::trimSpace(find));
  // --find wins over the plain words, which count only when it is blank. They are joined with
  // single spaces, so "explain Backup plan" filters by "backup plan" and prints just the "cluster
  // backup plan" line.
  if (filter.empty() && !set.args().empty()) {
    std::string joined;
    for (const auto& w : set.args()) {
      if (!joined.empty()) joined += ' ';
      joined += w;
    }
    filter = base::toLower(base::trimSpace(joined));
  }
  bool any = false;
  for (std::string_view line : kSynopses) {
    if (!filter.empty() && base::toLower(line).find(filter) == std::string::npos) continue;
    out << line << "\n";
    any = true;
  }
  for (const auto& a : kErrorAdvice) {
    if (!adviceFits(a.phrase, filter)) continue;
    out << a.advice << "\n";
    any = true;
  }
  // An empty filter matches every synopsis, so only a real filter can reach the message and exit
  // code 1 below.
  if (any) return 0;
  out << "No explain matches for " << base::quote(filter) << "\n";
  return 1;
}

}  // namespace tarvik::cli
