// cluster repo-tunnel: gateway-script, gateway-setup, enable, install,
// disable and status.
#include <fmt/format.h>

#include <chrono>
#include <optional>

#include "base/context.h"
#include "base/json_writer.h"
#include "base/quote.h"
#include "base/sanitize.h"
#include "base/text.h"
#include "cli/app.h"
#include "cli/command_exec.h"
#include "cli/content_out.h"
#include "cli/command_words.h"
#include "cli/node_flags.h"
#include "cli/option_set.h"
#include "cli/output.h"
#include "cluster/repo_tunnel.h"
#include "cluster/service.h"

namespace tarvik::cli {
namespace {

using std::chrono::seconds;

// Each limit covers one whole node call. limit() turns it into a deadline that starts when the
// context is built, so option parsing does not use it up.
constexpr auto kGatewaySetupLimit = seconds(180);
constexpr auto kEnableLimit = seconds(20);
constexpr auto kInstallLimit = seconds(600);
constexpr auto kDisableLimit = seconds(20);
constexpr auto kStatusLimit = seconds(15);

// readNodeWord gets this text to show when the node word is wrong. Install reads its words itself
// and prints its own usage text.
constexpr std::string_view kEnableUsage =
    "usage: tarvik cluster repo-tunnel enable <node> --gateway <ip:port> --table <table>\n";
constexpr std::string_view kDisableUsage =
    "usage: tarvik cluster repo-tunnel disable <node> --gateway <ip:port> --table <table>\n";
constexpr std::string_view kInstallUsage =
    "usage: tarvik cluster repo-tunnel install <node> --gateway <ip:port> --table <table> -- "
    "<command>\n";
constexpr std::string_view kStatusUsage = "usage: tarvik cluster repo-tunnel status <node>\n";
constexpr std::string_view kGatewaySetupUsage =
    "usage: tarvik cluster repo-tunnel gateway-setup <gateway-node> --allow <node-ip/cidr>\n";

// Gives the --json form an object with one "output" member instead of a bare string.
struct RemoteOutput {
  std::string output;
};

void writeJson(base::JsonWriter& w, const RemoteOutput& value) {
  w.beginObject();
  base::json::writeMember(w, "output", value.output);
  w.endObject();
}

// The node-side options of enable, install and disable.
struct TunnelFlags {
  // These point at the values held by the OptionSet, so they hold what the user typed only after
  // the set is parsed, and the set must outlive them.
  std::string* gateway = nullptr;
  std::string* gateway_ip = nullptr;
  std::int64_t* table = nullptr;
  // This pointer, manager and keep_enabled may stay null: disable defines neither priority nor
  // manager, and only install defines keep-enabled.
  std::int64_t* priority = nullptr;
  std::string* manager = nullptr;
  bool* no_rule = nullptr;
  bool* keep_enabled = nullptr;

  // Copies the option values out, so call it after the parse. Gateway, gateway IP, table and
  // no_rule are read without a null check because defineTunnelFlags sets them for every command.
  cluster::RepoTunnelOptions options() const {
    cluster::RepoTunnelOptions o;
    o.gateway = *gateway;
    o.gateway_ip = *gateway_ip;
    o.table = *table;
    // A null pointer means the command has no such option, and the field keeps the default of
    // RepoTunnelOptions.
    if (priority != nullptr) o.priority = *priority;
    if (manager != nullptr) o.manager = *manager;
    o.no_rule = *no_rule;
    if (keep_enabled != nullptr) o.keep_enabled = *keep_enabled;
    return o;
  }
};

// The canonical word is enable, disable or install. It decides both which options exist and how
// their help reads, so an alias such as "off" must be mapped before this call.
TunnelFlags defineTunnelFlags(OptionSet& set, std::string_view canonical) {
  const bool disable = canonical == "disable";
  TunnelFlags f;
  f.gateway = &set.text("gateway", "",
                        disable ? "Repo gateway proxy endpoint host[:port]"
                                : "Repo gateway proxy endpoint host[:port] (default port 3128)");
  f.gateway_ip =
      &set.text("gateway-ip", "", "Resolved gateway IP for ip rule; skips DNS on node");
  f.table = &set.integer("table", 0,
                         disable ? "Routing table used for gateway egress"
                                 : "Routing table used for gateway egress (required)");
  // A table given is one ip rule takes; one not given is the script's to name.
  set.within("table", cluster::kRouteTableRange);
  // Disable does without these two, so options() leaves both fields at their defaults there.
  if (!disable) {
    f.priority = &set.integer("priority", 0, "Optional ip rule priority");
    set.within("priority", cluster::kRulePriorityRange);
    f.manager = &set.text("manager", "auto", "Package manager: auto|apt|dnf|yum");
  }
  f.no_rule = &set.toggle("no-rule", false,
                          disable ? "Only remove package proxy; do not delete ip rule"
                                  : "Only configure package proxy; do not add ip rule");
  // For enable and disable the pointer stays null and options() does not touch keep_enabled.
  if (canonical == "install") {
    f.keep_enabled =
        &set.toggle("keep-enabled", false, "Keep repo tunnel enabled after command finishes");
  }
  return f;
}

// The common end of the commands that reach a node: it turns the service's answer into output and
// an exit code. The prefix names the command in errors, so "status" is reported as "repo-tunnel
// status".
int printRemote(App& app, std::string_view prefix, const base::Result<std::string>& out,
                bool json) {
  if (!out) {
    return printFailure(app.err, fmt::format("repo-tunnel {}", prefix), out.error());
  }
  // A failed JSON write is reported like a failed node call, so a script does not take cut-off
  // output for success.
  if (json) {
    if (auto st = writeJSON(app.out, RemoteOutput{*out}); !st) {
      return printFailure(app.err, fmt::format("repo-tunnel {}", prefix), st.error());
    }
    return 0;
  }
  // The node's text as it stands to a file or a pipe, cleaned for a person.
  writeContent(app, *out);
  return 0;
}

// Time counts from this call, so build the context right at the service call. It derives from the
// ambient context, so a stop of the whole command reaches the node call too.
base::Context limit(std::chrono::seconds d) {
  return base::Context::withTimeout(ambientContext(), d);
}

}  // namespace

void App::printRepoTunnelHelp() {
  out << "tarvik cluster repo-tunnel commands:\n"
         "\n"
         "  gateway-script   Print a squid setup script for a gateway VM\n"
         "  gateway-setup    Install/configure squid on a managed gateway VM\n"
         "  enable           Add ip rule and package proxy config on an ipfabric node\n"
         "  install          Enable tunnel, run package command, then disable it\n"
         "  disable          Remove package proxy config and matching ip rule\n"
         "  status           Show repo tunnel config and ip rules\n"
         "\n"
         "Examples:\n"
         "  tarvik cluster repo-tunnel gateway-script --allow 198.51.100.20/32 --port 3128\n"
         "  tarvik cluster repo-tunnel gateway-setup repo-vm --allow 198.51.100.20/32 --port 3128\n"
         "  tarvik cluster repo-tunnel enable edge-node-1 --gateway 203.0.113.10:3128 --table 1010 "
         "--manager dnf\n"
         "  tarvik cluster repo-tunnel install edge-node-1 --gateway 203.0.113.10:3128 --table 1010 "
         "-- dnf install -y curl jq\n"
         "  tarvik cluster repo-tunnel disable edge-node-1 --gateway 203.0.113.10:3128 --table 1010\n"
         "\n"
         "Notes:\n"
         "  --table is intentionally required because ipfabric routing tables differ between "
         "nodes.\n"
         "  Use --gateway-ip if the node cannot resolve the gateway hostname before proxy is "
         "enabled.\n";
}

// Picks the subcommand and returns its exit code: 0 for help, 2 for a refused or unknown word or
// bad options, otherwise what the command gives.
int App::runClusterRepoTunnel(cluster::Service& service, const Words& words, bool json) {
  if (words.empty()) {
    printRepoTunnelHelp();
    return 0;
  }
  // Case and outer spaces do not matter: " Enable " is read as "enable".
  const std::string first = base::toLower(base::trimSpace(words.front()));
  const Words rest(words.begin() + 1, words.end());
  // Help is answered before gatedWord, so it does not depend on what the gate allows.
  if (first == "-h" || first == "help" || first == "--help") {
    printRepoTunnelHelp();
    return 0;
  }
  // The word used from here on is the one gatedWord returns, not the one typed; without one the
  // command ends with 2.
  const auto gated = gatedWord("cluster repo-tunnel", first);
  if (!gated) return 2;
  const std::string& word = *gated;
  // Both words build the same script from the same options. One prints it, the other runs it on a
  // node.
  if (word == "gateway-script" || word == "gateway-setup") {
    OptionSet set("cluster repo-tunnel " + word, err);
    auto& port = set.integer("port", cluster::kDefaultSquidPort, "Squid listen port");
    auto& allow = set.repeated("allow", "Allowed node source CIDR/IP (repeatable)");
    // Stays empty for gateway-script, which returns before the node is used.
    std::string node;
    // gateway-script has no node word, so its options are parsed directly. For gateway-setup
    // readNodeWord does the parse along with picking the node.
    if (word == "gateway-script") {
      if (!set.parse(rest).ok()) return 2;
    } else {
      auto chosen = readNodeWord(err, set, rest, kGatewaySetupUsage, {.required = true});
      if (!chosen) return 2;
      node = *chosen;
    }
    // Built before any node is contacted, so a port or allow list that yields no script ends the
    // command with the gateway untouched.
    auto script = cluster::RepoTunnelGatewayScript(port, allow);
    if (!script) {
      return printFailure(err, fmt::format("repo-tunnel {}", word), script.error());
    }
    // The bare script goes to out, so it can be redirected to a file and run by hand.
    if (word == "gateway-script") {
      out << *script << "\n";
      return 0;
    }
    return printRemote(*this, word, service.RunRemoteShell(limit(kGatewaySetupLimit), node, *script),
                       json);
  }
  // "on" and "off" are second names. Errors and the option set use the canonical word, so a failed
  // "off" reads "repo-tunnel disable".
  if (word == "enable" || word == "on" || word == "disable" || word == "off") {
    const bool enable = word == "enable" || word == "on";
    const std::string canonical = enable ? "enable" : "disable";
    OptionSet set("cluster repo-tunnel " + canonical, err);
    TunnelFlags flags = defineTunnelFlags(set, canonical);
    auto node =
        readNodeWord(err, set, rest, enable ? kEnableUsage : kDisableUsage, {.required = true});
    if (!node) return 2;
    // options() is safe to call here because readNodeWord has already parsed the set.
    auto result = enable ? service.RepoTunnelEnable(limit(kEnableLimit), *node, flags.options())
                         : service.RepoTunnelDisable(limit(kDisableLimit), *node, flags.options());
    return printRemote(*this, canonical, result, json);
  }
  if (word == "install" || word == "run") {
    OptionSet set("cluster repo-tunnel install", err);
    TunnelFlags flags = defineTunnelFlags(set, "install");
    // The node may stand before the options, as in "edge-node-1 --gateway ...", so it is split off
    // before the parse.
    auto [selector, words_left] = splitLeadingSelector(rest);
    set.takesWords(OptionSet::kAnyWords);  // the command to install with
    auto parsed = set.parse(words_left);
    if (!parsed.ok()) return 2;
    Words command = parsed.args();
    // With no leading node, the first plain word is the node: "--table 1010 edge-node-1 dnf
    // install jq" leaves the node edge-node-1 and the command "dnf install jq".
    if (selector.empty() && !command.empty()) {
      selector = std::string(base::trimSpace(command.front()));
      command.erase(command.begin());
    }
    // As with cluster exec, one "--" before the command words is dropped.
    if (!command.empty() && command.front() == "--") command.erase(command.begin());
    cluster::RepoTunnelOptions o = flags.options();
    // The words are joined by single spaces with no quoting added: "dnf", "install", "jq" become
    // "dnf install jq".
    o.install = fmt::format("{}", fmt::join(command, " "));
    // Checked by hand because the set accepts any number of words. A node without a command stops
    // here, before the tunnel is touched.
    if (selector.empty() || base::trimSpace(o.install).empty()) {
      err << kInstallUsage;
      return 2;
    }
    // One deadline spans the whole install call, not just the package command.
    return printRemote(*this, "install", service.RepoTunnelInstall(limit(kInstallLimit), selector, o),
                       json);
  }
  if (word == "status") {
    OptionSet set("cluster repo-tunnel status", err);
    auto node = readNodeWord(err, set, rest, kStatusUsage, {.required = true});
    if (!node) return 2;
    return printRemote(*this, "status", service.RepoTunnelStatus(limit(kStatusLimit), *node), json);
  }
  // Quotes the word as typed, not the lowercased one, so the user recognises it.
  err << "unknown repo-tunnel command " << base::quote(words.front()) << "\n\n";
  printRepoTunnelHelp();
  return 2;
}

}  // namespace tarvik::cli
