// `cluster bootstrap` and the `cluster agent` family: deploying the node
// agent, checking that each agent answers with the version this build
// expects, re-deploying it, adopting the credentials of a running agent and
// printing the version catalogue.
#include <fmt/format.h>

#include <chrono>
#include <optional>

#include "base/context.h"
#include "base/fs.h"
#include "base/json_writer.h"
#include "base/path.h"
#include "base/process.h"
#include "base/quote.h"
#include "base/sanitize.h"
#include "base/text.h"
#include "base/value_range.h"
#include "cli/agent_status.h"
#include "cli/app.h"
#include "cli/bot_daemon.h"
#include "cli/channel_gate.h"
#include "cli/command_exec.h"
#include "cli/command_words.h"
#include "cli/node_flags.h"
#include "cli/option_set.h"
#include "cli/output.h"
#include "cli/stop_signals.h"
#include "cli/table_writer.h"

namespace tarvik::cli {
namespace {

using namespace std::chrono_literals;

// A deployment uploads a binary and restarts the agent (cluster::kDeployLimit,
// with a local build apart); adoption only reads two files and pings.
constexpr auto kAdoptLimit = 20s;
// `cluster agent update` has no --poll option, so a bot it restarts gets this value.
constexpr auto kBotPoll = 2s;
// The default of --timeout, spent per node and not per command: a list of 8 nodes that never
// answer takes about 8 x 1.5 s = 12 s, since they are pinged one after another.
constexpr auto kStatusTimeout = 1500ms;

constexpr std::string_view kBootstrapUsage = "usage: tarvik cluster bootstrap [name-or-id]\n";
constexpr std::string_view kStatusUsage = "usage: tarvik cluster agent status [name-or-id]\n";
constexpr std::string_view kUpdateUsage = "usage: tarvik cluster agent update [name-or-id]\n";
constexpr std::string_view kAdoptUsage = "usage: tarvik cluster agent adopt-auth [name-or-id]\n";
constexpr std::string_view kAgentUsage =
    "usage: tarvik cluster agent <status|update|versions> [name-or-id]\n";

// The options bootstrap and update share; their storage lives in the set.
struct DeployFlags {
  // These refer to storage inside the OptionSet, so the set must outlive this struct, and the
  // values are the user's only once readNodeWord has taken the words through the set.
  std::string& password;
  std::string& passphrase;
  std::string& passphrase_file;
  std::string& listen;
  std::int64_t& port;
  std::string& agent_bin;
  bool& rotate_token;
  bool& allow_probe_fail;
};

// --port: a TCP port, or 0 for the --listen port.
constexpr base::ValueRange kReachPortOption{0, base::kPortRange.max};

// Registers the shared options on the caller's set. `update` changes only the default of --listen
// and some help texts; the range of --port is attached by each caller, which must do so before
// runDeploy reads the words.
DeployFlags defineDeployFlags(OptionSet& set, bool update) {
  return DeployFlags{
      .password = set.secret(base::SecretOption::kPassword, "", "Password override for SSH auth"),
      .passphrase = set.secret(base::SecretOption::kKeyPassphrase, "",
                               "Key passphrase override for SSH auth"),
      .passphrase_file = set.localPath("key-passphrase-file", "",
                                       "File containing key passphrase override for SSH auth"),
      // An update keeps where the agent listens unless told otherwise.
      .listen = update ? set.text("listen", "",
                                  "Agent listen address on remote node (default: the recorded one)")
                       : set.text("listen", "0.0.0.0:19090", "Agent listen address on remote node"),
      .port = set.integer("port", 0,
                          "Port this machine reaches the agent on, if not the --listen port"),
      .agent_bin = set.localPath("agent-bin", "", "Local path to prebuilt tarvik-agent binary"),
      .rotate_token = set.toggle(
          "rotate-token", false,
          update ? "Rotate API token during update" : "Rotate API token while bootstrapping"),
      .allow_probe_fail =
          set.toggle("allow-agent-probe-fail", false,
                     update ? "Do not fail command if post-update probe fails"
                            : "Do not fail command if post-install agent probe fails"),
  };
}

// The passphrase comes as an argument of its own because it may have been read from a file, in
// which case the flag alone would miss it. The notice and stop hooks are not set here; runDeploy
// adds them.
cluster::BootstrapOptions deployOptions(const DeployFlags& f, std::string target,
                                        std::string passphrase) {
  return cluster::BootstrapOptions{.target = std::move(target),
                                   .password = f.password,
                                   .key_passphrase = std::move(passphrase),
                                   .listen = f.listen,
                                   .port = f.port,
                                   .agent_binary = f.agent_bin,
                                   .rotate_token = f.rotate_token,
                                   .allow_probe_fail = f.allow_probe_fail};
}

// The JSON forms of a deployment and an adoption.
struct DeployOutput {
  // Both members are borrowed from the outcome in the caller, so the value is meant to live no
  // longer than the write call it is built for.
  const cluster::Cluster& node;
  const cluster::BootstrapResult& result;
};

void writeJson(base::JsonWriter& w, const DeployOutput& value) {
  w.beginObject();
  w.key("cluster");
  // The node goes through withSecretsMasked before it is written, here and in the adoption's form;
  // any further output that prints a whole node needs the same call.
  cluster::writeJson(w, withSecretsMasked(value.node));
  w.key("result");
  cluster::writeJson(w, value.result);
  w.endObject();
}

struct AdoptOutput {
  const cluster::Cluster& node;
  const cluster::AgentPingResult& ping;
};

void writeJson(base::JsonWriter& w, const AdoptOutput& value) {
  w.beginObject();
  w.key("cluster");
  cluster::writeJson(w, withSecretsMasked(value.node));
  w.key("ping");
  cluster::writeJson(w, value.ping);
  w.endObject();
}

struct VersionsOutput {
  const std::vector<cluster::AgentVersionInfo>& items;
};

void writeJson(base::JsonWriter& w, const VersionsOutput& value) {
  w.beginObject();
  w.key("items");
  base::json::writeJson(w, value.items);
  w.endObject();
}

struct StatusListOutput {
  // The list form names the expected version once at the top and keeps `items` an array even with
  // no nodes. A status asked for one node prints its row bare, without this wrapper.
  const std::string& expected;
  const std::vector<AgentStatusRow>& rows;
};

void writeJson(base::JsonWriter& w, const StatusListOutput& value) {
  w.beginObject();
  base::json::writeMember(w, "expected_version", value.expected);
  w.key("items");
  w.beginArray();
  for (const auto& row : value.rows) writeJson(w, row);
  w.endArray();
  w.endObject();
}

// OK needs both a reachable agent and a status below 400, the same test that sets `online` in
// buildAgentStatusRow: 204 is OK, while an agent that answers 401 is reported as FAILED with its
// error text.
std::string pingLine(const cluster::AgentPingResult& ping) {
  if (ping.reachable && ping.status_code < 400) {
    return fmt::format("Agent ping: OK {} [{}]\n", ping.endpoint, ping.status_code);
  }
  const bool blank = base::trimSpace(ping.error).empty();
  return fmt::format("Agent ping: FAILED {}\n",
                     blank ? "unknown error" : base::sanitizeNodeText(ping.error));
}

// Runs BootstrapAgent for the words, printing `what: <error>` on failure.
// Returns the outcome, or the exit code.
struct DeployRun {
  // Empty whenever the run ended early, and then `code` is the exit code to return; callers must
  // test this before they take the node and the result out of it.
  std::optional<cluster::Service::BootstrapOutcome> outcome;
  int code = 0;
};

// The agent the build puts beside this tool, when there is one.
std::optional<std::string> builtAgentBesideTool() {
  // For a tool at /opt/t/tarvik this looks for /opt/t/tarvik-agent. Nothing is returned when that
  // file is missing, or when the path of the running executable cannot be found.
  auto self = base::process::currentExecutable();
  if (!self) return std::nullopt;
  std::string path = base::path::join({base::path::dir(*self), "tarvik-agent"});
  if (!base::fs::exists(path)) return std::nullopt;
  return path;
}

// Shared by bootstrap and update: reads the node word, settles which agent binary to use, reads
// the passphrase, then deploys. What fails before the service is called ends with code 2, and a
// failed deployment with the code printFailure picks. `what` labels the messages, while `command`
// is the canonical name the gate's table knows.
DeployRun runDeploy(App& app, cluster::Service& service, OptionSet& set, const DeployFlags& flags,
                    const Words& words, std::string_view usage, std::string_view what,
                    std::string_view command) {
  // Has to come first: `flags` refers to the set's storage, which holds just the defaults until
  // the words are read.
  auto selector = readNodeWord(app.err, set, words, usage);
  if (!selector) return {.outcome = std::nullopt, .code = 2};
  cluster::BootstrapOptions options;
  // A channel that runs no program of this machine deploys the agent that
  // is already built, never one built here for the node.
  std::string agent_bin = flags.agent_bin;
  // Asked only when no --agent-bin was given, and a value of spaces counts as none.
  // "--build-agent" is the name of an entry in the grant table, of kind `local`, which the chat is
  // refused. Where a build is allowed, agent_bin stays blank and the service is left to provide
  // the binary.
  if (base::trimSpace(agent_bin).empty() && !app.mayRun(command, "--build-agent")) {
    auto built = builtAgentBesideTool();
    if (!built) {
      app.err << what << ": no agent is built beside this tool, and this channel builds none; "
              << "deploy from the terminal: tarvik " << command
              << (selector->empty() ? "" : " " + base::sanitizeNodeText(*selector)) << "\n";
      return {.outcome = std::nullopt, .code = 2};
    }
    agent_bin = *built;
  }
  // Read before the service is called, so a passphrase file that cannot be read stops the command
  // while the node is still untouched.
  auto secret = readSecretValueFileFlag("key passphrase", flags.passphrase, flags.passphrase_file);
  if (!secret) {
    printFailure(app.err, what, secret.error());
    return {.outcome = std::nullopt, .code = 2};
  }
  // The service bounds the node's steps and the local build apart; this
  // bounds the whole, the build included.
  auto ctx = base::Context::withTimeout(ambientContext(),
                                        cluster::kAgentBuildLimit + 2 * cluster::kDeployLimit);
  options = deployOptions(flags, *selector, *secret);
  // deployOptions copied the flag as typed; this puts the binary settled above in its place, which
  // differs when the agent beside the tool was chosen.
  options.agent_binary = agent_bin;
  // Notes go to the error stream so that with JSON output the result is the only thing on the
  // output stream. They are sanitized because they may carry text from the node.
  options.notice = [&app](std::string_view note) {
    app.err << base::sanitizeNodeText(note) << "\n";
  };
  // The hook is set only when the app handles stop signals. It passes on whatever holdSecondStop
  // returns, so the service decides when the hold is taken.
  if (app.stop_signals) {
    options.hold_second_stop = [stop = app.stop_signals] { return stop->holdSecondStop(); };
  }
  auto outcome = service.BootstrapAgent(ctx, options);
  ctx.cancel();
  if (!outcome) {
    return {.outcome = std::nullopt, .code = printFailure(app.err, what, outcome.error())};
  }
  return {.outcome = std::move(*outcome), .code = 0};
}

// Runs after an update that has already succeeded, so it returns nothing and no outcome here
// changes the exit code. With the bot disabled, or its settings unreadable, it ends without a
// message. The gate is asked before the worker check, so a line of the chat hears that its channel
// may not restart the bot, even when it runs inside the worker.
void restartBotIfEnabled(App& app, cluster::Service& service) {
  auto telegram = service.GetTelegram();
  if (!telegram || !telegram->enabled) return;
  // A channel that starts and stops no worker (the chat, and stored work
  // the chat made, wherever it runs) leaves the operator's worker as it is.
  if (!app.mayRun("cluster agent update", kRestartsBot)) {
    app.err << "agent update: bot not restarted: this channel starts and stops no worker of this "
               "machine; restart it with tarvik bot telegram restart\n";
    return;
  }
  // Inside the worker (a chat command, a runbook step) a restart would end
  // the very process that runs the command.
  if (inBotWorkerProcess()) {
    app.err
        << "agent update: warning: telegram bot daemon not restarted from inside the bot worker\n";
    return;
  }
  auto started = restartTelegramBotDaemon(&service, service.ConfigPath(), kBotPoll);
  if (!started) {
    app.err << "agent update: warning: failed to restart telegram bot daemon: "
            << started.error().message() << "\n";
    return;
  }
  if (started->pid == 0) return;  // disabled meanwhile: nothing to restart
  app.out << fmt::format("Telegram bot daemon restarted (pid {})\n", started->pid);
}

// Deploys through runDeploy as bootstrap does, with an empty --listen standing for the recorded
// address and with the bot restart as an extra step after the report.
int runAgentUpdate(App& app, cluster::Service& service, const Words& words, bool json) {
  OptionSet set("cluster agent update", app.err);
  const auto flags = defineDeployFlags(set, /*update=*/true);
  set.within("port", kReachPortOption);
  // On by default, so a plain update from the chat meets the gate as well. The option has its own
  // entry in the grant table, so optionRefusal lets it pass and restartBotIfEnabled asks later,
  // when the value is known; a refusal there costs the restart and not the update.
  auto& restart_bot = set.toggle("restart-bot", true,
                                 "Restart local telegram bot daemon after update (if enabled)");
  auto run = runDeploy(app, service, set, flags, words, kUpdateUsage, "agent update",
                       "cluster agent update");
  if (!run.outcome) return run.code;
  // These names are references into `run`, and DeployOutput borrows them again, so `run` has to
  // stay alive until the output is written.
  const auto& [node, result] = *run.outcome;
  if (json) return writeJSONResult(app.out, app.err, "agent update", DeployOutput{node, result});
  app.out << fmt::format("Agent updated for {}\n", base::quote(node.name));
  app.out << fmt::format("Remote runtime: {}/{}\n", result.remote_os, result.remote_arch);
  app.out << fmt::format("PID: {}\n", result.pid);
  // `node` is the version in the outcome's node record and `local` the one this build expects.
  // They are printed side by side without being compared; `cluster agent status` does the
  // comparing.
  app.out << fmt::format("Version: node={} local={}\n",
                         emptyFallback(base::sanitizeNodeText(node.agent.version), "unknown"),
                         service.ExpectedAgentVersion());
  // With --allow-agent-probe-fail a deployment may succeed although its probe did not, so this
  // line can read FAILED while the command still returns 0.
  app.out << pingLine(result.agent_ping);
  if (restart_bot) restartBotIfEnabled(app, service);
  // The change log is a convenience record; the update itself succeeded.
  (void)service.AppendChange("agent.update", node.name, "version=" + node.agent.version);
  return 0;
}

int runAgentAdoptAuth(App& app, cluster::Service& service, const Words& words, bool json) {
  // The set declares no options of its own; it is here because readNodeWord reads the words
  // through one, and its name is what option refusals are judged by.
  OptionSet set("cluster agent adopt-auth", app.err);
  auto selector = readNodeWord(app.err, set, words, kAdoptUsage);
  if (!selector) return 2;
  auto ctx = base::Context::withTimeout(ambientContext(), kAdoptLimit);
  // A blank selector is passed on unchanged for the service to resolve, unlike in `status`, where
  // it means every node.
  auto outcome = service.AdoptAgentAuth(ctx, *selector);
  ctx.cancel();
  if (!outcome) {
    return printFailure(app.err, "agent adopt-auth", outcome.error());
  }
  if (json) {
    return writeJSONResult(app.out, app.err, "agent adopt-auth",
                           AdoptOutput{outcome->cluster, outcome->ping});
  }
  app.out << fmt::format("Adopted agent auth for {}\n", base::quote(outcome->cluster.name));
  // The ping is for information: once the service has returned an outcome, a FAILED line here
  // leaves the exit code at 0.
  app.out << pingLine(outcome->ping);
  return 0;
}

int runAgentVersions(App& app, cluster::Service& service, bool json) {
  const auto versions = service.AgentVersions();
  // Comes before the empty check, so a script that asks for JSON gets an object with `items` even
  // for an empty catalogue, and not the sentence below.
  if (json) return writeJSONResult(app.out, app.err, "agent versions", VersionsOutput{versions});
  if (versions.empty()) {
    app.out << "(no known versions)\n";
    return 0;
  }
  for (const auto& v : versions) {
    app.out << v.version;
    // A version without a release date is printed alone, which avoids an empty pair of brackets
    // after it.
    if (!base::trimSpace(v.released_at).empty()) app.out << fmt::format("  ({})", v.released_at);
    app.out << "\n";
    for (const auto& feature : v.features) app.out << "  - " << feature << "\n";
  }
  return 0;
}

// Has two forms: a named node gives one row, and a blank selector pings every recorded node. Both
// build their rows with buildAgentStatusRow, so a node is judged by the same rules either way.
int runAgentStatus(App& app, cluster::Service& service, const Words& words, bool json) {
  OptionSet set("cluster agent status", app.err);
  auto& timeout = set.duration("timeout", kStatusTimeout, "Per-node ping timeout");
  auto selector = readNodeWord(app.err, set, words, kStatusUsage);
  if (!selector) return 2;
  const std::string expected = service.ExpectedAgentVersion();
  if (!base::trimSpace(*selector).empty()) {
    auto node = service.Get(*selector);
    if (!node) {
      return printFailure(app.err, "agent status", node.error());
    }
    auto [row, problem] = buildAgentStatusRow(service, expected, timeout, *node);
    if (json) return writeJSONResult(app.out, app.err, "agent status", row);
    // For a single node in trouble the one-line reason on the error stream replaces the table, and
    // the output stream stays empty.
    if (problem) {
      app.err << statusErrorText(row) << "\n";
      return 1;
    }
    printAgentStatusTable(app.out, {row});
    return 0;
  }
  auto list = service.List();
  if (!list) {
    return printFailure(app.err, "agent status", list.error());
  }
  std::vector<AgentStatusRow> rows;
  bool any_problem = false;
  // Each node gets a fresh timeout, so a slow one takes no time from the next. A node in trouble
  // does not end the loop: its row is kept and the rest are still asked.
  for (const auto& node : list->clusters) {
    auto [row, problem] = buildAgentStatusRow(service, expected, timeout, node);
    rows.push_back(std::move(row));
    any_problem = any_problem || problem;
  }
  if (json) {
    // A failed write returns 1, the same code as a node in trouble, so a script cannot tell the
    // two apart by the code alone.
    if (!writeJSONOrReport(app.out, app.err, "agent status", StatusListOutput{expected, rows}))
      return 1;
  } else {
    printAgentStatusTable(app.out, rows);
  }
  // One bad row is enough for 1, and a node without an installed agent counts as one: with three
  // nodes OK and one NOT_INSTALLED the table is complete and the code is 1. No nodes at all gives
  // 0.
  return any_problem ? 1 : 0;
}

// Returns a copy, so the result stays valid when the argument was a temporary, such as the text
// sanitizeNodeText returns.
std::string trimmed(std::string_view text) { return std::string(base::trimSpace(text)); }

std::string dashWhenBlank(std::string_view text) {
  std::string t = trimmed(text);
  return t.empty() ? "-" : t;
}

// Matches the exact words buildAgentStatusRow assigns. OFFLINE and NOT_INSTALLED fall through to
// "crit", and so will any status added later unless it is listed here.
std::string statusRole(std::string_view status) {
  if (status == "OK") return "ok";
  if (status == "MISMATCH" || status == "UNKNOWN_VERSION") return "warn";
  return "crit";
}

// Cells are styled without fitting: the table writer aligns them by their
// visible width.
std::string styled(std::string_view text, std::string_view role) {
  if (role == "ok") return colorOK(text);
  if (role == "warn") return colorWarn(text);
  if (role == "crit") return colorCrit(text);
  if (role == "info") return colorInfo(text);
  if (role == "blue") return colorBlue(text);
  if (role == "accent") return colorAccent(text);
  if (role == "header") return colorHeader(text);
  // The "dim" role arrives here by falling through, and so does a misspelt role, which therefore
  // shows as dim text and raises no error.
  return colorDim(text);
}

}  // namespace

// Keys are written in alphabetical order, and a new one should keep it. `endpoint` and
// `http_status` appear only when the ping returned a result, so a reader must accept OFFLINE rows
// both with and without them; `error` is written even when empty.
void writeJson(base::JsonWriter& w, const AgentStatusRow& row) {
  w.beginObject();
  base::json::writeMember(w, "cluster", row.cluster);
  if (row.pinged) {
    base::json::writeMember(w, "endpoint", row.endpoint);
  }
  base::json::writeMember(w, "error", row.error);
  base::json::writeMember(w, "expected_version", row.expected_version);
  if (row.pinged) {
    base::json::writeMember(w, "http_status", row.http_status);
  }
  base::json::writeMember(w, "id", row.id);
  base::json::writeMember(w, "installed", row.installed);
  base::json::writeMember(w, "node_version", row.node_version);
  base::json::writeMember(w, "online", row.online);
  base::json::writeMember(w, "status", row.status);
  w.endObject();
}

// The second value tells whether the node needs attention, and is false for OK alone. The tests
// run from the least known to the most: not installed, no ping result, not online, no version,
// version differs; the first that applies names the status.
std::pair<AgentStatusRow, bool> buildAgentStatusRow(cluster::Service& service,
                                                    const std::string& expected,
                                                    base::Duration timeout,
                                                    const cluster::Cluster& node) {
  // Starts from what is recorded, with the status of a node that has no agent; everything below
  // assumes an installed one and overwrites the status before it returns.
  AgentStatusRow row{.cluster = node.name,
                     .id = node.id,
                     .installed = node.agent.installed,
                     .expected_version = expected,
                     .node_version = trimmed(node.agent.version),
                     .status = "NOT_INSTALLED"};
  if (!node.agent.installed) return {std::move(row), true};
  auto ctx = base::Context::withTimeout(ambientContext(), timeout);
  auto ping = service.PingAgent(ctx, node.id);
  ctx.cancel();
  // No ping result at all, so `pinged` stays false and the row carries no endpoint or HTTP status.
  // An agent that could be asked but did not answer well is handled further down, also as OFFLINE.
  if (!ping) {
    row.status = "OFFLINE";
    row.error = ping.error().message();
    return {std::move(row), true};
  }
  row.pinged = true;
  // An answer alone is not enough: a reachable agent that returns 503 has `online` false and ends
  // as OFFLINE, with 503 kept in the row.
  row.online = ping->reachable && ping->status_code < 400;
  // What the agent reports takes the place of the recorded version, even on a row that turns out
  // OFFLINE. A blank report leaves the recorded one, and the comparison below then uses that.
  if (auto reported = base::trimSpace(ping->version); !reported.empty()) {
    row.node_version = std::string(reported);
  }
  row.endpoint = ping->endpoint;
  row.http_status = ping->status_code;
  if (!row.online) {
    row.status = "OFFLINE";
    if (!base::trimSpace(ping->error).empty()) row.error = ping->error;
    return {std::move(row), true};
  }
  // Tested before the comparison, so an agent with neither a reported nor a recorded version is a
  // problem even when this build expects none in particular.
  if (row.node_version.empty()) {
    row.status = "UNKNOWN_VERSION";
    return {std::move(row), true};
  }
  // Exact bytes: an agent built from other sources may differ only in case.
  if (base::trimSpace(expected).empty() || row.node_version == expected) {
    // Also reached when `expected` is blank: there is nothing to compare with, so any known
    // version passes.
    row.status = "OK";
    return {std::move(row), false};
  }
  // The error doubles as the table's DETAIL cell: an agent at 1.3.0 under a tool that expects
  // 1.4.0 gives "node=1.3.0 local=1.4.0".
  row.status = "MISMATCH";
  row.error = fmt::format("node={} local={}", row.node_version, expected);
  return {std::move(row), true};
}

std::string statusErrorText(const AgentStatusRow& row) {
  std::string detail = trimmed(base::sanitizeNodeText(row.error));
  // Rows such as NOT_INSTALLED and UNKNOWN_VERSION carry no error text, so the status stands in
  // for it, as in "web1: NOT_INSTALLED".
  if (detail.empty()) detail = trimmed(row.status);
  return fmt::format("{}: {}", trimmed(base::sanitizeNodeText(row.cluster)), detail);
}

void printAgentStatusTable(std::ostream& out, const std::vector<AgentStatusRow>& rows) {
  TableWriter table;
  std::vector<std::string> header;
  // The cells of each row below follow this order by position, so a column added here needs its
  // cell at the same place there.
  for (const char* h : {"CLUSTER", "STATUS", "ONLINE", "NODE_VERSION", "LOCAL_VERSION", "DETAIL"}) {
    header.push_back(styled(h, "header"));
  }
  table.row(header);
  for (const auto& row : rows) {
    const std::string status = trimmed(row.status);
    const std::string online = row.online ? "true" : "false";
    // The version and the error may carry what the agent sent.
    const std::string detail = dashWhenBlank(base::sanitizeNodeText(row.error));
    // An OK row, or one whose detail is only the dash, is dimmed so that the rows with something
    // to read stand out.
    const bool detail_warns = detail != "-" && status != "OK";
    table.row({styled(trimmed(row.cluster), "accent"), styled(status, statusRole(status)),
               styled(online, row.online ? "ok" : "crit"),
               styled(dashWhenBlank(base::sanitizeNodeText(row.node_version)), "info"),
               styled(dashWhenBlank(row.expected_version), "blue"),
               styled(detail, detail_warns ? "warn" : "dim")});
  }
  // The stream is handed over only here, so nothing of the table appears before every row has been
  // added.
  table.flush(out);
}

// Follows the path of runAgentUpdate without the bot restart. A first deployment has no recorded
// address to fall back on, so --listen has a real default here.
int App::runClusterBootstrap(cluster::Service& service, const Words& words, bool json) {
  OptionSet set("cluster bootstrap", err);
  const auto flags = defineDeployFlags(set, /*update=*/false);
  set.within("port", kReachPortOption);
  auto run = runDeploy(*this, service, set, flags, words, kBootstrapUsage, "bootstrap cluster",
                       "cluster bootstrap");
  if (!run.outcome) return run.code;
  const auto& [node, result] = *run.outcome;
  if (json) return writeJSONResult(out, err, "bootstrap", DeployOutput{node, result});
  out << fmt::format("Bootstrap complete for {}\n", base::quote(node.name));
  out << fmt::format("Remote runtime: {}/{}\n", result.remote_os, result.remote_arch);
  out << fmt::format("Remote PID: {}\n", result.pid);
  out << pingLine(result.agent_ping);
  // The change log is a convenience record; the deployment itself succeeded.
  (void)service.AppendChange("agent.bootstrap", node.name, "version=" + node.agent.version);
  return 0;
}

int App::runClusterAgent(cluster::Service& service, const Words& words, bool json) {
  // Must stay ahead of the next lines, which take the first word without checking that there is
  // one; a line with no words has to be answered here.
  if (auto code = familyUsage(out, err, words, kAgentUsage)) return *code;
  const Words rest(words.begin() + 1, words.end());
  // Asks the gate about the subcommand before any handler runs. An empty result ends the command
  // with 2, and otherwise the returned word, not the typed one, is what the branches compare.
  const auto gated = gatedWord("cluster agent", words.front());
  if (!gated) return 2;
  const std::string& sub = *gated;
  if (sub == "status") return runAgentStatus(*this, service, rest, json);
  // All three words lead to one handler, which names its option set and its gate questions
  // "cluster agent update", so an alias gets the same answers as the main word.
  if (sub == "update" || sub == "upgrade" || sub == "reinstall") {
    return runAgentUpdate(*this, service, rest, json);
  }
  if (sub == "versions" || sub == "version-list") {
    // The catalogue concerns no particular node, so zero words are accepted after the subcommand,
    // and a line that has one returns read.code.
    auto read = readPlainWords(err, "usage: tarvik cluster agent versions\n", rest, 0, 0);
    return read.words ? runAgentVersions(*this, service, json) : read.code;
  }
  if (sub == "adopt-auth" || sub == "sync-auth" || sub == "repair-auth") {
    return runAgentAdoptAuth(*this, service, rest, json);
  }
  // Quotes the word as it was typed and not the form the gate returned, so the user recognises
  // their own input.
  err << "unknown agent subcommand " << base::quote(words.front()) << "\n" << kAgentUsage;
  return 2;
}

}  // namespace tarvik::cli
