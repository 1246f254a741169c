/*
 * Dispatches the `cluster` family from one table that ties each accepted spelling to a canonical
 * command and a handler. The published word list and the dispatcher both read that table, so an
 * entry added there reaches both. A line passes through lookup, the channel gate and the opening
 * of the service before its handler runs, and a step that refuses or fails ends it with its own
 * exit code.
 */
#include <span>
#include <string_view>
#include <vector>

#include "base/quote.h"
#include "cli/app.h"
#include "cli/command_words.h"

namespace tarvik::cli {
namespace {

// The typed spelling is matched against word, while the gate is asked about canonical. Aliases
// share canonical and handler, so `rm` is refused wherever `disconnect` is.
struct ClusterWord {
  std::string_view word;
  std::string_view canonical;
  App::ClusterHandler handler;
};

// Matching is exact and case-sensitive, and the first hit wins, so a spelling entered twice would
// leave the later entry unreachable.
constexpr ClusterWord kClusterWords[] = {
    {"connect", "connect", &App::runClusterConnect},
    {"add", "connect", &App::runClusterConnect},
    {"list", "list", &App::runClusterList},
    {"ls", "list", &App::runClusterList},
    {"show", "show", &App::runClusterShow},
    {"get", "show", &App::runClusterShow},
    {"current", "current", &App::runClusterCurrent},
    {"use", "use", &App::runClusterUse},
    {"disconnect", "disconnect", &App::runClusterDisconnect},
    {"rm", "disconnect", &App::runClusterDisconnect},
    {"remove", "disconnect", &App::runClusterDisconnect},
    {"set-auth", "set-auth", &App::runClusterSetAuth},
    {"auth", "set-auth", &App::runClusterSetAuth},
    {"password", "set-auth", &App::runClusterSetAuth},
    {"passwd", "set-auth", &App::runClusterSetAuth},
    {"openssh", "openssh", &App::runClusterOpenSSH},
    {"ssh", "openssh", &App::runClusterOpenSSH},
    {"exec", "exec", &App::runClusterExec},
    {"run", "exec", &App::runClusterExec},
    {"ping", "ping", &App::runClusterPing},
    {"check", "ping", &App::runClusterPing},
    {"bootstrap", "bootstrap", &App::runClusterBootstrap},
    {"agent", "agent", &App::runClusterAgent},
    {"stats", "stats", &App::runClusterStats},
    {"alert", "alert", &App::runClusterAlert},
    {"alerts", "alert", &App::runClusterAlert},
    {"software", "software", &App::runClusterSoftware},
    {"plugins", "software", &App::runClusterSoftware},
    {"repo-tunnel", "repo-tunnel", &App::runClusterRepoTunnel},
    {"repo", "repo-tunnel", &App::runClusterRepoTunnel},
    {"repo-tunneling", "repo-tunnel", &App::runClusterRepoTunnel},
    {"tag", "tag", &App::runClusterTag},
    {"tags", "tag", &App::runClusterTag},
    {"kvm-tag", "kvm-tag", &App::runClusterKVMTag},
    {"vm-tag", "kvm-tag", &App::runClusterKVMTag},
    {"alert-vm", "alert-vm", &App::runClusterVMAlert},
    {"vm-alert", "alert-vm", &App::runClusterVMAlert},
    {"alert-routing", "alert-routing", &App::runClusterAlertRouting},
    {"routing", "alert-routing", &App::runClusterAlertRouting},
    {"runbook-trigger", "runbook-trigger", &App::runClusterRunbookTrigger},
    {"p95", "p95", &App::runClusterP95},
    {"slo", "slo", &App::runClusterSLO},
    {"availability", "slo", &App::runClusterSLO},
    {"capacity", "capacity", &App::runClusterCapacity},
    {"drift", "drift", &App::runClusterDrift},
    {"change-history", "change-history", &App::runClusterChangeHistory},
    {"changes", "change-history", &App::runClusterChangeHistory},
    {"report", "report", &App::runClusterReport},
    {"backup", "backup", &App::runClusterBackup},
    {"runbook", "runbook", &App::runClusterRunbook},
    {"schedule", "schedule", &App::runClusterSchedule},
    {"scheduler", "schedule", &App::runClusterSchedule},
    {"usage", "usage", &App::runClusterUsage},
    {"traffic", "traffic", &App::runClusterTraffic},
    {"graph", "graph", &App::runClusterGraph},
};

}  // namespace

std::span<const SubWord> clusterCommandWords() {
  // Built once, on the first call, and not changed afterwards, which keeps the returned span valid
  // for later callers.
  static const std::vector<SubWord> words = [] {
    std::vector<SubWord> all;
    for (const auto& entry : kClusterWords) all.push_back({entry.word, entry.canonical});
    return all;
  }();
  return words;
}

int App::runCluster(const Words& words, const std::string& config, bool json) {
  if (words.empty()) {
    printClusterHelp();
    return 0;
  }
  const std::string& word = words.front();
  const ClusterWord* found = nullptr;
  for (const auto& entry : kClusterWords) {
    if (entry.word == word) found = &entry;
    if (found) break;
  }
  // Asked before openService, so a refused line opens no service. For `cluster passwd` the gate is
  // asked about "cluster set-auth", and a refusal returns 2.
  if (found && refusedOn("cluster " + std::string(found->canonical))) return 2;
  // Help words and unknown words come through here too, so when the store cannot be opened they
  // return 1 instead of 0 or 2.
  auto service = openService(*this, config);
  if (!service) return 1;
  if (word == "help" || word == "-h" || word == "--help") {
    printClusterHelp();
    return 0;
  }
  if (found) {
    const Words rest(words.begin() + 1, words.end());
    // The service is freed when this function returns, so a handler must not keep the reference
    // beyond its call.
    return (this->*found->handler)(*service, rest, json);
  }
  err << "unknown cluster command " << base::quote(word) << "\n\n";
  printClusterHelp();
  return 2;
}

}  // namespace tarvik::cli
