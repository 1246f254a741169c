/*
 * Answers the commands that list the registered nodes and show a single one. The table form of the
 * list probes the nodes in parallel, turns each stored record and its probe into a row of text and
 * colour roles, then fits the columns to the terminal and prints any agent version warnings below.
 * The JSON form of the list, and the single-node view, use stored data alone and contact no node.
 * Records, probes and rows are matched by position, and the column table fixes the order in which
 * cells and colours must be given.
 */
#include <fmt/format.h>
#include <unistd.h>

#include <optional>
#include <thread>

#include "base/context.h"
#include "base/json_writer.h"
#include "base/sanitize.h"
#include "base/text.h"
#include "cli/app.h"
#include "cli/command_exec.h"
#include "cli/list_row.h"
#include "cli/node_flags.h"
#include "cli/option_set.h"
#include "cli/output.h"
#include "cli/stats_text.h"
#include "cli/terminal.h"
#include "cluster/software.h"
#include "net/ssh/tcp_dial.h"

namespace tarvik::cli {
namespace {

// Starts out as "nothing answered", so a probe only has to set what it managed to reach. The
// version may be the one on record rather than one the agent has just reported.
struct probeResult {
  bool reachable = false;
  bool sshReachable = false;
  bool agentReachable = false;
  bool versionMismatch = false;
  std::string version;
};

// Makes two checks in turn: a TCP connection to the SSH port, then a ping of the agent if one is
// installed. The ping is tried even when the first check fails. With limits of 2 s and 2.5 s, a
// silent node takes about 4.5 s at worst.
probeResult probeNode(cluster::Service& service, const base::Context& parent,
                      const cluster::Cluster& c, const std::string& local_version) {
  probeResult r;
  // An open port is enough to count as reachable; no login is tried. The descriptor belongs to
  // this function once dialTcp returns it, so it must be closed here or every listing would leak
  // one per node.
  if (auto fd =
          net::ssh::dialTcp(parent, c.host, static_cast<int>(c.port), std::chrono::seconds(2))) {
    ::close(*fd);
    r.reachable = r.sshReachable = true;
  }
  // The recorded version is the starting value, so a node whose agent doesn't answer can still be
  // compared and shown with it.
  r.version = std::string(base::trimSpace(c.agent.version));
  // Leaving here keeps versionMismatch false for a node without an agent, even if an old version
  // is still on record.
  if (!c.agent.installed) return r;
  auto ctx = base::Context::withTimeout(parent, std::chrono::milliseconds(2500));
  auto ping = service.PingAgent(ctx, c.id);
  ctx.cancel();
  // A reply with an error status doesn't count as up: 200 passes, 401 or 500 does not. In that
  // case the version on record stays.
  if (ping && ping->reachable && ping->status_code < 400) {
    r.agentReachable = true;
    if (auto v = base::trimSpace(ping->version); !v.empty()) r.version = std::string(v);
  }
  // Plain text comparison, made only when both sides are known. "1.4.0" against "1.4.1" is a
  // mismatch whichever is newer; versionWarning asks the service about age.
  if (!local_version.empty() && !r.version.empty() && local_version != r.version) r.versionMismatch = true;
  return r;
}

std::string joinTags(const cluster::StringList& tags) {
  std::string out;
  for (const auto& t : tags) {
    if (!out.empty()) out += ',';
    out += t;
  }
  return out;
}

// Expects the summary after buildRow has replaced an empty one with "-"; an empty string passed
// directly would come out as "ok".
std::string softwareRole(const std::string& summary) {
  if (summary == "none") return "warn";
  if (summary == "-") return "crit";
  return "ok";
}

// Turns one record and its probe into display text plus colour roles. No colour codes go into the
// text, because column widths are measured from these strings before cells() colours them.
listRow buildRow(const cluster::Cluster& c, bool active, const probeResult& p, const std::string& local_version) {
  listRow row;
  row.state = p.reachable ? "UP" : "DOWN";
  row.stateColor = p.reachable ? "ok" : "crit";
  // The star is also a signal: printListTable looks for it at the start of the name to pick the
  // accent colour. Change both together.
  row.name = active ? "*" + c.name : c.name;
  row.target = fmt::format("{}@{}:{}", c.user, c.host, c.port);
  row.auth = c.auth_method + (c.insecure_host_key ? "(insecure-host-key)" : "") +
             (c.transport == cluster::kTransportIPFabric ? "(ipfabric)" : "");
  if (!c.agent.installed) {
    row.agentPlain = "none";
    row.agentColor = "warn";
  } else {
    // A mismatch outranks up and down. An agent that doesn't answer but whose recorded version
    // differs from the local one is shown as "mismatch", in the warning colour, not as "down".
    const char* word = p.versionMismatch ? "mismatch" : p.agentReachable ? "up" : "down";
    row.agentPlain = fmt::format("{} {}", word, versionLabel(base::sanitizeNodeText(p.version)));
    if (p.versionMismatch) row.agentPlain += "!=" + versionLabel(local_version);
    row.agentColor = p.versionMismatch ? "warn" : p.agentReachable ? "ok" : "crit";
  }
  row.software = emptyFallback(cluster::softwareSummary(c.software), "-");
  row.softwareColor = softwareRole(row.software);
  row.repoGW = c.repo_tunnel.enabled ? repoTunnelDisplay(c.repo_tunnel.proxy) : "-";
  row.repoGWColor = c.repo_tunnel.enabled ? "ok" : "dim";
  row.tags = emptyFallback(joinTags(c.tags), "-");
  // A record that never had a time (an old or hand-made registry) says so.
  row.updated = c.updated_at.isZero() ? "-" : c.updated_at.local().dateTime();
  row.id = c.id;
  return row;
}

// A column's natural width is held between min and max. The floor is a separate limit, used only
// when the table has to be squeezed into a narrow terminal.
struct Column {
  std::string_view header;
  listRowGetter get;
  int min, max, floor;
};

// The order here is the order on screen, and the text and role lists in printListTable must follow
// it. UPDATED is the one column whose floor, 10, lies below its min, 19; the others can only give
// back what they grew beyond their min. The ID isn't listed, as it goes last with no width limit.
const Column kColumns[] = {
    {"STATE", [](const listRow& r) -> const std::string& { return r.state; }, 5, 6, 5},
    {"NAME", [](const listRow& r) -> const std::string& { return r.name; }, 6, 16, 6},
    {"TARGET", [](const listRow& r) -> const std::string& { return r.target; }, 12, 28, 12},
    {"AUTH", [](const listRow& r) -> const std::string& { return r.auth; }, 3, 22, 3},
    {"AGENT", [](const listRow& r) -> const std::string& { return r.agentPlain; }, 8, 32, 8},
    {"SOFTWARE", [](const listRow& r) -> const std::string& { return r.software; }, 4, 14, 4},
    {"REPO-GW", [](const listRow& r) -> const std::string& { return r.repoGW; }, 7, 22, 7},
    {"TAGS", [](const listRow& r) -> const std::string& { return r.tags; }, 4, 16, 4},
    {"UPDATED", [](const listRow& r) -> const std::string& { return r.updated; }, 19, 19, 10},
};
constexpr std::size_t kFitted = std::size(kColumns);

// Works in two steps: first each column gets its natural width within min and max, then a terminal
// that is too narrow takes characters away. For NAME, a longest entry of 25 gives 16 and one of 3
// gives 6.
std::array<int, kFitted> columnWidths(const std::vector<listRow>& rows) {
  std::array<int, kFitted> widths{};
  for (std::size_t i = 0; i < kFitted; ++i) {
    widths[i] = std::clamp(maxLen(kColumns[i].header, kColumns[i].get, rows), kColumns[i].min, kColumns[i].max);
  }
  // Output sent to a file or pipe has no width to fit, so it keeps the natural widths, as does a
  // terminal whose size can't be read.
  auto size = isTerminal(STDOUT_FILENO) ? terminalSize(STDOUT_FILENO) : std::nullopt;
  if (!size || size->width <= 0) return widths;
  auto total = [&] {
    int sum = 16;
    for (int w : widths) sum += w;
    return sum;
  };
  // Each pass takes one character from every column still above its floor, which spreads the loss
  // instead of emptying one column first. The result can end up a little narrower than the
  // terminal: at a total of 120 on 117 columns, one pass with all eight shrinkable columns gives
  // 112.
  while (size->width < total()) {
    bool shrunk = false;
    for (std::size_t i = 1; i < kFitted; ++i) {  // STATE never shrinks
      if (widths[i] > kColumns[i].floor) {
        --widths[i];
        shrunk = true;
      }
    }
    // Without this exit the loop would never end on a very narrow terminal. With STATE at 5 and
    // the rest at their floors, the widths add up to 59 and the total to 75, so below 75 columns
    // the lines are left too long.
    if (!shrunk) break;
  }
  return widths;
}

// The last text is added as it stands, neither padded nor cut, so the caller must colour it
// beforehand. This keeps IDs whole for copying into other commands.
std::string cells(const std::array<std::string, kFitted>& texts, const std::array<std::string, kFitted>& roles,
                  const std::array<int, kFitted>& widths, const std::string& last) {
  std::string line;
  for (std::size_t i = 0; i < kFitted; ++i) {
    line += colorizeCell(texts[i], widths[i], roles[i]);
    line += "  ";
  }
  return line + last;
}

}  // namespace

std::string repoTunnelDisplay(std::string_view proxy) {
  std::string_view p = base::trimSpace(proxy);
  if (p.starts_with("http://")) p.remove_prefix(7);
  if (p.starts_with("https://")) p.remove_prefix(8);
  if (base::trimSpace(p).empty()) return "enabled";
  return std::string(p);
}

namespace {

// Each entry wraps the masked record under "cluster" and puts the tunnel settings beside it under
// their own key. Keep withSecretsMasked on the record, since this output is often piped elsewhere.
void writeListJson(base::JsonWriter& w, const cluster::ClusterList& list) {
  w.beginObject();
  base::json::writeMember(w, "active_cluster_id", list.active_id);
  w.key("clusters");
  w.beginArray();
  for (const auto& c : list.clusters) {
    w.beginObject();
    w.key("cluster");
    cluster::writeJson(w, withSecretsMasked(c));
    w.key("repo_tunnel");
    cluster::writeJson(w, c.repo_tunnel);
    w.endObject();
  }
  w.endArray();
  w.endObject();
}

// Every node probed at once, each on its own thread.
std::vector<probeResult> probeAll(cluster::Service& service, const base::Context& ctx,
                                  const std::vector<cluster::Cluster>& nodes,
                                  const std::string& local_version) {
  std::vector<probeResult> probes(nodes.size());
  {
    // Joined at the end of this block, before `probes` is handed back.
    std::vector<std::jthread> threads;
    // The vector already has its full size and each thread writes only its own slot, so no lock is
    // needed. Growing it inside this loop would move the slots under running threads. The service
    // is shared by all of them, so what probeNode calls on it must allow concurrent use.
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      threads.emplace_back(
          [&, i] { probes[i] = probeNode(service, ctx, nodes[i], local_version); });
    }
  }
  return probes;
}

// The warning for a node whose agent is outdated or differs from this
// build's; nothing otherwise.
std::optional<std::string> versionWarning(cluster::Service& service, const cluster::Cluster& c,
                                          const probeResult& probe, const std::string& local_version) {
  // Without an installed agent, or any version either recorded or reported, there is nothing to
  // compare.
  if (!c.agent.installed || probe.version.empty()) return std::nullopt;
  auto cmp = service.CompareAgentVersion(probe.version);
  const std::string shown = base::sanitizeNodeText(probe.version);
  // Being outdated is tested first, so a node that is both outdated and different from the local
  // build gets one warning, not two. A version the service can't place falls through to the plain
  // comparison.
  if (cmp.known && !cmp.is_latest) {
    return fmt::format("{}: agent {} is outdated (latest known: {}), some features may not work",
                       base::sanitizeNodeText(c.name), shown, cmp.latest_known);
  }
  if (probe.versionMismatch) {
    return fmt::format("{}: agent {} differs from local {}, some features may not work",
                       base::sanitizeNodeText(c.name), shown, local_version);
  }
  return std::nullopt;
}

// The widths come from all rows at once, so the header and every line share them and the columns
// stay aligned.
void printListTable(std::ostream& out, const std::vector<listRow>& rows) {
  const auto widths = columnWidths(rows);
  std::array<std::string, kFitted> headers, header_roles;
  for (std::size_t i = 0; i < kFitted; ++i) {
    headers[i] = std::string(kColumns[i].header);
    header_roles[i] = "header";
  }
  out << cells(headers, header_roles, widths, colorHeader("ID")) << "\n";
  for (const auto& r : rows) {
    // Both lists are positional: the fourth text, auth, takes the fourth role, "magenta", and the
    // fourth width. A column added to kColumns but not here would compile and print an empty cell
    // at the end, with its neighbours shifted if it was inserted earlier.
    out << cells({r.state, r.name, r.target, r.auth, r.agentPlain, r.software, r.repoGW, r.tags, r.updated},
                 {r.stateColor, r.name.starts_with("*") ? "accent" : "value", "blue", "magenta", r.agentColor,
                  r.softwareColor, r.repoGWColor, "dim", "dim"},
                 widths, colorMuted(r.id))
        << "\n";
  }
}

}  // namespace

int App::runClusterList(cluster::Service& service, const Words& words, bool json) {
  if (auto read = readPlainWords(err, "usage: tarvik cluster list\n", words, 0, 0); !read.words)
    return read.code;
  auto list = service.List();
  if (!list) {
    return printFailure(err, "list clusters", list.error());
  }
  // JSON is answered before any probe starts, so it returns without waiting for nodes and carries
  // no up or down state.
  if (json) {
    base::JsonWriter w({.indent = "  "});
    writeListJson(w, *list);
    return writeJSONTextOrReport(out, err, "list clusters", w) ? 0 : 1;
  }
  if (list->clusters.empty()) {
    out << "No clusters connected yet.\n";
    return 0;
  }
  // Read once and passed on, so the probes, rows and warnings all compare with the same local
  // version.
  const std::string local_version = service.ExpectedAgentVersion();
  const base::Context ctx = ambientContext();
  const auto probes = probeAll(service, ctx, list->clusters, local_version);
  // Probes cut short say nothing about the nodes.
  if (auto stopped = ctx.err()) return printFailure(err, "list clusters", *stopped);
  std::vector<listRow> rows;
  std::vector<std::string> warnings;
  // Slot i of the probes belongs to cluster i, so the list must not be sorted or filtered between
  // probing and this loop.
  for (std::size_t i = 0; i < list->clusters.size(); ++i) {
    const auto& c = list->clusters[i];
    rows.push_back(buildRow(c, c.id == list->active_id, probes[i], local_version));
    if (auto w = versionWarning(service, c, probes[i], local_version)) warnings.push_back(std::move(*w));
  }
  printListTable(out, rows);
  if (!warnings.empty()) {
    out << "\n" << colorWarn("Warnings:") << "\n";
    for (const auto& w : warnings) out << "  " << colorWarn("!") << " " << colorWarn(w) << "\n";
  }
  return 0;
}

// A node word is optional here; without one the service falls back on the active node. Exit code 2
// is for usage errors, 1 for a failed lookup.
int App::runClusterShow(cluster::Service& service, const Words& words, bool json) {
  auto selector = readNodeWord(err, words, "usage: tarvik cluster show [name-or-id]\n",
                               {.refuse_options = true});
  if (!selector) return 2;
  auto got = service.Get(*selector);
  if (!got) {
    // Having no active node is an ordinary state, so it gets a short message instead of the
    // general failure text.
    if (base::is(got.error(), cluster::ErrNoActiveClusterSelected)) {
      err << "no active cluster\n";
    } else {
      printFailure(err, "show cluster", got.error());
    }
    return 1;
  }
  // Everything printed below, JSON and text alike, reads this masked copy. Taking a field from
  // *got instead would bypass the masking.
  const cluster::Cluster c = withSecretsMasked(*got);
  if (json) return writeJSONResult(out, err, "show", c);
  auto line = [&](std::string_view label, const std::string& value) {
    out << colorLabel(label) << " " << value << "\n";
  };
  // Puts the separator only between parts, so three values read "a / b / c" with nothing trailing.
  auto parts = [](std::initializer_list<std::string> ps) {
    std::string joined;
    for (const auto& p : ps) {
      if (!joined.empty()) joined += " / ";
      joined += p;
    }
    return joined;
  };
  auto tf = [](bool b) { return std::string(b ? "true" : "false"); };
  line("Name:       ", colorAccent(c.name));
  line("ID:         ", colorMuted(c.id));
  line("Host:       ", colorBlue(c.host));
  line("Port:       ", colorBlue(std::to_string(c.port)));
  line("User:       ", colorValue(c.user));
  if (c.transport == cluster::kTransportIPFabric) {
    line("Transport:  ", colorWarn("ipfabric (agent tunneled via SSH)"));
  } else {
    line("Transport:  ", colorInfo(emptyFallback(c.transport, "direct")));
  }
  line("Auth:       ", colorMagenta(c.auth_method));
  line("Password:   ", colorDim(printableSecret(c.password)));
  line("Key path:   ", colorInfo(emptyFallback(c.key_path, "(empty)")));
  line("Key phrase: ", colorDim(printableSecret(c.key_passphrase)));
  line("Phrase file:", colorInfo(emptyFallback(c.key_passphrase_file, "(empty)")));
  line("Host key:   ", c.insecure_host_key ? colorWarn("insecure") : colorOK("strict"));
  const auto& a = c.alerts;
  line("Alerts:     ", parts({colorWarn("CPU " + fixed(a.cpu_warn_percent, 1) + "%"),
                              colorWarn("RAM " + fixed(a.ram_warn_percent, 1) + "%"),
                              colorWarn("Swap " + fixed(a.swap_warn_percent, 1) + "%"),
                              colorWarn("Disk " + fixed(a.disk_warn_percent, 1) + "%"),
                              colorWarn("Net " + fixed(a.net_warn_mbps, 1) + " Mbps")}));
  line("VM alerts:  ", parts({colorWarn("enabled=" + tf(c.vm_alerts.enabled)),
                              colorWarn("warn_on_shutoff=" + tf(c.vm_alerts.warn_on_shutoff)),
                              colorWarn("min_running=" + std::to_string(c.vm_alerts.min_running))}));
  line("Routing:    ", parts({colorWarn("critical_immediate=" + tf(c.alert_routing.critical_immediate)),
                              colorWarn("warning_batch=" + std::to_string(c.alert_routing.warning_batch_mins) + "m")}));
  line("RB trigger: ", parts({colorWarn("enabled=" + tf(c.runbook_trigger.enabled)),
                              colorWarn("runbook=" + emptyFallback(c.runbook_trigger.runbook_id, "-")),
                              colorWarn("cooldown=" + std::to_string(c.runbook_trigger.cooldown_mins) + "m")}));
  line("Tags:       ", colorInfo(emptyFallback(joinTags(c.tags), "-")));
  line("Agent:      ", c.agent.installed ? colorOK("installed") : colorWarn("not installed"));
  // Ports, token and paths mean something only with an agent in place, so leftovers in the record
  // of a node without one aren't printed.
  if (c.agent.installed) {
    line("Agent port: ", colorBlue(std::to_string(c.agent.port)));
    line("Agent token:", colorDim(printableSecret(c.agent.token)));
    line("Agent reqsec:", colorDim(printableSecret(c.agent.request_secret)));
    line("Agent TLS:  ", colorValue(c.agent.tls_enabled ? "enabled" : "disabled"));
    if (c.agent.tls_enabled) line("Agent TLS fp:", colorInfo(emptyFallback(c.agent.tls_fingerprint, "-")));
    line("Agent bin:  ", colorInfo(c.agent.remote_binary));
    line("Agent conf: ", colorInfo(c.agent.remote_config));
    line("Agent log:  ", colorInfo(c.agent.remote_log));
  }
  // Follows the same rule as softwareRole in the list: "none" is a warning, "-" (no summary at
  // all) is critical, anything else is fine. Change the two together.
  const std::string software = emptyFallback(cluster::softwareSummary(c.software), "-");
  line("Software:   ", software == "none" ? colorWarn(software) : software == "-" ? colorCrit(software) : colorOK(software));
  if (!c.software.detected_at.isZero()) line("Soft scan:  ", colorDim(c.software.detected_at.rfc3339()));
  // The padding lines up short names: "qemu" gives "Soft qemu  :". A name longer than six
  // characters is kept whole and pushes its value to the right. Names and versions are cleaned
  // before colouring, so the colour codes themselves survive.
  for (const auto& [tool, version] : c.software.versions) {
    line(fmt::format("Soft {:<6}:", base::sanitizeNodeText(tool)), colorInfo(base::sanitizeNodeText(version)));
  }
  // An unset time would otherwise print as a misleading date.
  const auto when = [](const base::Time& t) { return t.isZero() ? std::string("-") : t.rfc3339(); };
  line("Created:    ", colorDim(when(c.created_at)));
  line("Updated:    ", colorDim(when(c.updated_at)));
  return 0;
}

}  // namespace tarvik::cli
