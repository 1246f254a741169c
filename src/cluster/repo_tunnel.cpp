#include "cluster/repo_tunnel.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>

#include "base/host_port.h"
#include "base/quote.h"
#include "base/text.h"
#include "base/value_range.h"
#include "cluster/agent_client.h"
#include "cluster/remote.h"
#include "cluster/service.h"

namespace tarvik::cluster {
namespace {

using base::fail;
using base::Result;

constexpr std::string_view kBeginMarker = "# BEGIN TARVIK REPO TUNNEL";
constexpr std::string_view kEndMarker = "# END TARVIK REPO TUNNEL";
constexpr std::string_view kAptFile = "/etc/apt/apt.conf.d/99-tarvik-repo-tunnel";

// Drops every marker block of the file named by the shell word `file`,
// through "<file>.tmp".
std::string dropMarkerBlock(std::string_view file) {
  return fmt::format(
      "awk '/{}/{{skip=1}} !skip{{print}} /{}/{{skip=0}}' {} > {}.tmp\n"
      "mv {}.tmp {}\n",
      kBeginMarker, kEndMarker, file, file, file, file);
}

bool isDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

bool isIPLiteral(const std::string& host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

bool isDNSName(std::string_view host) {
  for (char c : host) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '.';
    if (!ok) return false;
  }
  return !host.empty();
}

bool isDottedQuad(const std::string& ip) {
  unsigned char buf[4];
  return inet_pton(AF_INET, ip.c_str(), buf) == 1;
}

std::string_view managerWord(std::string_view manager, std::string& storage) {
  storage = base::toLower(base::trimSpace(manager));
  if (storage.empty()) storage = "auto";
  return storage;
}

// The guard's pattern: a rule to the gateway's address that looks up `table`.
std::string rulePattern(std::int64_t table) {
  return fmt::format(
      "\"to[[:space:]]+$TARVIK_GATEWAY_IP(/32)?[[:space:]].*lookup[[:space:]]+{}\\b\"", table);
}

Result<std::string> checkedGatewayIP(const RepoTunnelOptions& o) {
  std::string ip(base::trimSpace(o.gateway_ip));
  if (!ip.empty() && !isDottedQuad(ip)) {
    return fail(fmt::format("invalid --gateway-ip {}", base::quote(o.gateway_ip)));
  }
  return ip;
}

std::string resolveGatewayLines() {
  return "if [ -z \"$TARVIK_GATEWAY_IP\" ]; then\n"
         "  TARVIK_GATEWAY_IP=\"$(getent ahostsv4 \"$TARVIK_GATEWAY_HOST\" | awk 'NR==1 {print "
         "$1}')\"\n"
         "fi\n";
}

}  // namespace

Result<RepoTunnelGateway> parseRepoTunnelGateway(std::string_view text) {
  std::string_view s = base::trimSpace(text);
  if (s.empty()) return fail("--gateway is required");
  if (s.starts_with("http://")) s.remove_prefix(7);
  if (s.starts_with("https://")) return fail("--gateway must be an http proxy endpoint, not https");
  const std::string invalid =
      fmt::format("invalid --gateway {}; use host:port or [ipv6]:port", base::quote(text));
  std::string host;
  std::string port_text;
  if (auto hp = base::splitHostPort(s)) {
    host = hp->host;
    port_text = hp->port;
  } else {
    if (std::count(s.begin(), s.end(), ':') > 1) return fail(invalid);
    host = s;
    port_text = "3128";
  }
  while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.erase(0, 1);
  while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.pop_back();
  if (base::trimSpace(host).empty()) return fail("--gateway host is empty");
  // The host goes into the package managers' configuration files as root:
  // only a DNS name or an address literal can stand there.
  if (!isDNSName(host) && !isIPLiteral(host)) return fail(invalid);
  int port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (!isDigits(port_text) || ec != std::errc{} || end != port_text.data() + port_text.size() ||
      !base::kPortRange.holds(port)) {
    return fail(fmt::format("invalid --gateway port {}", base::quote(port_text)));
  }
  std::string shown = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return RepoTunnelGateway{host, port, fmt::format("http://{}:{}", shown, port)};
}

Result<std::string> repoTunnelEnableScript(const RepoTunnelOptions& o) {
  auto gw = parseRepoTunnelGateway(o.gateway);
  if (!gw) return fail(gw.error());
  if (!o.no_rule && o.table < kRouteTableRange.min)
    return fail("--table is required unless --no-rule is used");
  std::string storage;
  std::string_view manager = managerWord(o.manager, storage);
  if (manager != "auto" && manager != "apt" && manager != "dnf" && manager != "yum") {
    return fail(fmt::format("unsupported --manager {}", base::quote(o.manager)));
  }
  auto ip = checkedGatewayIP(o);
  if (!ip) return fail(ip.error());

  std::string rule = "\n";
  if (!o.no_rule) {
    std::string add =
        o.priority > 0
            ? fmt::format("ip rule add priority {} to \"$TARVIK_GATEWAY_IP/32\" table {}",
                          o.priority, o.table)
            : fmt::format("ip rule add to \"$TARVIK_GATEWAY_IP/32\" table {}", o.table);
    rule =
        fmt::format("if ! ip rule show | grep -Eq {}; then\n  {}\nfi\n", rulePattern(o.table), add);
  }

  std::string s = "set -eu\n";
  s += fmt::format("TARVIK_GATEWAY_HOST={}\n", shellQuote(gw->host));
  s += fmt::format("TARVIK_GATEWAY_IP={}\n", shellQuote(*ip));
  s += fmt::format("TARVIK_PROXY_URL={}\n", shellQuote(gw->proxy_url));
  s += fmt::format("TARVIK_MANAGER={}\n", shellQuote(manager));
  s += resolveGatewayLines();
  s += "if [ -z \"$TARVIK_GATEWAY_IP\" ]; then\n"
       "  echo \"cannot resolve repo gateway: $TARVIK_GATEWAY_HOST\" >&2\n"
       "  exit 1\n"
       "fi\n";
  s += rule;
  s += "tarvik_repo_manager=\"$TARVIK_MANAGER\"\n"
       "if [ \"$tarvik_repo_manager\" = \"auto\" ]; then\n"
       "  if command -v apt-get >/dev/null 2>&1; then\n"
       "    tarvik_repo_manager=apt\n"
       "  elif command -v dnf >/dev/null 2>&1; then\n"
       "    tarvik_repo_manager=dnf\n"
       "  elif command -v yum >/dev/null 2>&1; then\n"
       "    tarvik_repo_manager=yum\n"
       "  else\n"
       "    echo \"no supported package manager found\" >&2\n"
       "    exit 1\n"
       "  fi\n"
       "fi\n";
  s += "if [ \"$tarvik_repo_manager\" = \"apt\" ]; then\n"
       "  mkdir -p /etc/apt/apt.conf.d\n";
  s += fmt::format(
      "  printf 'Acquire::http::Proxy \"%s\";\\nAcquire::https::Proxy \"%s\";\\n' "
      "\"$TARVIK_PROXY_URL\" \"$TARVIK_PROXY_URL\" > {}\n",
      kAptFile);
  s += "else\n"
       "  if [ \"$tarvik_repo_manager\" = \"dnf\" ]; then\n"
       "    tarvik_repo_conf=/etc/dnf/dnf.conf\n"
       "  else\n"
       "    tarvik_repo_conf=/etc/yum.conf\n"
       "  fi\n"
       "  [ -f \"$tarvik_repo_conf\" ] || : > \"$tarvik_repo_conf\"\n";
  s += dropMarkerBlock("\"$tarvik_repo_conf\"");
  s += fmt::format(
      "  printf '%s\\n' '{}' \"proxy=$TARVIK_PROXY_URL\" '{}' >> \"$tarvik_repo_conf\"\n",
      kBeginMarker, kEndMarker);
  s += "fi\n";
  s += "echo \"tarvik repo tunnel enabled: proxy=$TARVIK_PROXY_URL "
       "gateway_ip=$TARVIK_GATEWAY_IP manager=$tarvik_repo_manager\"\n";
  return s;
}

Result<std::string> repoTunnelDisableScript(const RepoTunnelOptions& o) {
  std::string rule;
  if (!o.no_rule) {
    auto gw = parseRepoTunnelGateway(o.gateway);
    if (!gw) return fail(gw.error());
    if (o.table < kRouteTableRange.min) return fail("--table is required unless --no-rule is used");
    auto ip = checkedGatewayIP(o);
    if (!ip) return fail(ip.error());
    rule += fmt::format("TARVIK_GATEWAY_HOST={}\n", shellQuote(gw->host));
    rule += fmt::format("TARVIK_GATEWAY_IP={}\n", shellQuote(*ip));
    rule += resolveGatewayLines();
    rule += fmt::format(
        "if [ -n \"$TARVIK_GATEWAY_IP\" ]; then\n"
        "  while ip rule show | grep -Eq {}; do\n"
        "    ip rule del to \"$TARVIK_GATEWAY_IP/32\" table {} 2>/dev/null || break\n"
        "  done\n"
        "fi\n",
        rulePattern(o.table), o.table);
  }
  std::string s = "set -eu\n";
  s += fmt::format("rm -f {}\n", kAptFile);
  s += "for tarvik_repo_conf in /etc/dnf/dnf.conf /etc/yum.conf; do\n"
       "  if [ -f \"$tarvik_repo_conf\" ]; then\n";
  s += dropMarkerBlock("\"$tarvik_repo_conf\"");
  s += "  fi\n"
       "done\n";
  s += rule;
  s += "echo \"tarvik repo tunnel disabled\"\n";
  return s;
}

Result<std::string> repoTunnelInstallScript(const RepoTunnelOptions& o, std::string_view pid_file) {
  std::string_view command = base::trimSpace(o.install);
  if (command.empty()) return fail("install command is required");
  auto enable = repoTunnelEnableScript(o);
  if (!enable) return fail(enable.error());
  auto disable = repoTunnelDisableScript(o);
  if (!disable) return fail(disable.error());
  if (o.keep_enabled) return fmt::format("{}\n{}\n", *enable, command);
  // The clean-up and its traps come first, before the enable step changes
  // anything: a signal during the set-up (the closed channel's PIPE at the
  // enable step's last line) undoes what it had done so far. The clean-up
  // keeps the exit status the shell was leaving with, and runs in a
  // subshell so that its own "set -eu" cannot change it. A signal ends the
  // shell through `exit`, so the clean-up runs then too (a shell killed by a
  // signal runs no EXIT trap); the hang-up of a closed channel comes as PIPE
  // on the next write. The clean-up itself ignores those signals: its output
  // may go to that closed channel.
  // The wrapper notes its pid (its session's, under sshd) where a clean-up
  // from another connection finds it, so that the package command can be
  // ended before the proxy it uses goes.
  std::string note_pid, drop_pid;
  if (!pid_file.empty()) {
    note_pid = fmt::format(
        "tarvik_install_pid_file={}\n"
        "(umask 077; set -C; echo \"$$ $(cut -d ' ' -f 5 /proc/$$/stat 2>/dev/null)\" > "
        "\"$tarvik_install_pid_file\") 2>/dev/null || true\n",
        pid_file);
    drop_pid = "rm -f \"$tarvik_install_pid_file\" 2>/dev/null || true\n";
  }
  return fmt::format(
      "{}cleanup_tarvik_repo_tunnel() {{\ntarvik_rc=$?\ntrap '' HUP INT PIPE TERM\n(\n{}\n) || "
      "true\n{}exit \"$tarvik_rc\"\n}}\n"
      "trap cleanup_tarvik_repo_tunnel EXIT\n{}\n{}\n{}\n",
      note_pid, *disable, drop_pid, kExitOnStopSignals, *enable, command);
}

bool validSquidSrcACL(std::string_view source) {
  if (source.empty()) return false;
  for (char c : source) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '.' || c == '/' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

Result<std::string> RepoTunnelGatewayScript(std::int64_t port,
                                            const std::vector<std::string>& allow) {
  if (port == 0) port = kDefaultSquidPort;
  if (!base::kPortRange.holds(port)) return fail(base::portRangeRefusal());
  std::vector<std::string> sources;
  for (const auto& entry : allow) {
    std::string_view s = base::trimSpace(entry);
    if (!validSquidSrcACL(s)) {
      return fail(
          fmt::format("invalid --allow {}; use an IP or CIDR without spaces", base::quote(entry)));
    }
    sources.emplace_back(s);
  }
  if (sources.empty()) return fail("at least one --allow CIDR/IP is required");

  std::string s = "set -eu\n";
  s += "if command -v dnf >/dev/null 2>&1; then\n"
       "  dnf install -y squid\n"
       "elif command -v yum >/dev/null 2>&1; then\n"
       "  yum install -y squid\n"
       "elif command -v apt-get >/dev/null 2>&1; then\n"
       "  apt-get update\n"
       "  DEBIAN_FRONTEND=noninteractive apt-get install -y squid\n"
       "else\n"
       "  echo \"no supported package manager found for squid install\" >&2\n"
       "  exit 1\n"
       "fi\n";
  // The scratch files (the private block file and the rewritten copy of the
  // configuration) go whatever way the script ends, a signal included.
  s += "conf=/etc/squid/squid.conf\n"
       "tarvik_block=\n"
       "trap 'rm -f \"$tarvik_block\" \"$conf.tmp\"' EXIT\n";
  s += kExitOnStopSignals;
  s += "\ncp -a \"$conf\" \"$conf.tarvik-bak.$(date +%Y%m%d%H%M%S)\"\n";
  s += dropMarkerBlock("\"$conf\"");
  s += "tarvik_block=\"$(mktemp)\"\n"
       "{\n";
  s += fmt::format("  echo '{}'\n", kBeginMarker);
  s += fmt::format(
      "  if ! grep -Eq '^http_port[[:space:]]+([^[:space:]]+:)?{}\\b' \"$conf\"; then\n"
      "    echo 'http_port {}'\n"
      "  fi\n",
      port, port);
  s += fmt::format("  echo {}\n", shellQuote(fmt::format("acl tarvik_repo_tunnel src {}",
                                                         fmt::join(sources, " "))));
  s += "  echo 'http_access allow tarvik_repo_tunnel'\n";
  s += fmt::format("  echo '{}'\n", kEndMarker);
  s += "} > \"$tarvik_block\"\n";
  s += "if grep -q '^http_access deny all' \"$conf\"; then\n"
       "  awk -v block=\"$tarvik_block\" '"
       "!done && /^http_access deny all/ { while ((getline line < block) > 0) print line; done=1 } "
       "{ print } "
       "END { if (!done) while ((getline line < block) > 0) print line }"
       "' \"$conf\" > \"$conf.tmp\"\n"
       "  mv \"$conf.tmp\" \"$conf\"\n"
       "else\n"
       "  cat \"$tarvik_block\" >> \"$conf\"\n"
       "fi\n"
       "rm -f \"$tarvik_block\"\n";
  s += "systemctl enable --now squid\n"
       "systemctl restart squid\n";
  s += fmt::format(
      "if command -v firewall-cmd >/dev/null 2>&1 && systemctl is-active --quiet firewalld; then\n"
      "  firewall-cmd --add-port={}/tcp --permanent\n"
      "  firewall-cmd --reload\n"
      "fi\n",
      port);
  s += fmt::format("echo \"tarvik repo gateway ready on port {}\"\n", port);
  return s;
}

std::string repoTunnelStatusScript() {
  std::string s = "set -eu\n";
  s += "echo \"== ip rules ==\"\n"
       "ip rule show | grep -E 'lookup|table' || true\n"
       "echo\n"
       "echo \"== apt proxy ==\"\n";
  s += fmt::format("if [ -f {0} ]; then\n  cat {0}\nelse\n  echo \"(none)\"\nfi\n", kAptFile);
  s += "echo\n"
       "echo \"== dnf/yum proxy ==\"\n"
       "for tarvik_repo_conf in /etc/dnf/dnf.conf /etc/yum.conf; do\n"
       "  if [ -f \"$tarvik_repo_conf\" ]; then\n"
       "    echo \"-- $tarvik_repo_conf\"\n";
  s += fmt::format("    awk '/{}/{{p=1}} p{{print}} /{}/{{p=0}}' \"$tarvik_repo_conf\"\n",
                   kBeginMarker, kEndMarker);
  s += "  fi\n"
       "done\n";
  return s;
}

}  // namespace tarvik::cluster

// The Service operations: one script on the node each.

namespace tarvik::cluster {

namespace {

// The command that turns the tunnel of `o` off on `node` by hand.
std::string disableCommand(std::string_view node, const RepoTunnelOptions& o) {
  std::string out = fmt::format("tarvik cluster repo-tunnel disable {} --gateway {}", node,
                                base::trimSpace(o.gateway));
  if (!base::trimSpace(o.gateway_ip).empty())
    out += fmt::format(" --gateway-ip {}", base::trimSpace(o.gateway_ip));
  if (o.no_rule) return out + " --no-rule";
  return out + fmt::format(" --table {}", o.table);
}

// An enable or disable cut short (a stop, or the limit) may have changed
// the node, and the script may still be at it there, so what the node has
// cannot be read back for certain: the record stays, and the error says
// so and how to settle both. A disable run again leaves the tunnel off and
// recorded off, whichever way the node was left.
base::Error cutShortChange(const base::Error& cause, std::string_view node,
                           const RepoTunnelOptions& o) {
  base::Error err(fmt::format(
      "{}; the repo tunnel on {} may have been changed and the record was not; settle it with: {}",
      cause.message(), node, disableCommand(node, o)));
  err.alsoIs(cause);
  return err;
}

}  // namespace

base::Result<std::string> Service::RepoTunnelEnable(const base::Context& ctx,
                                                    std::string_view selector,
                                                    const RepoTunnelOptions& o) {
  auto script = repoTunnelEnableScript(o);
  if (!script) return base::fail(script.error());
  auto node = Get(selector);
  if (!node) return base::fail(node.error());
  // Left to finish its edits of the routing rules and the package
  // manager's files whole; the error says how to settle them.
  auto out = RunRemoteShell(ctx, node->id, *script, kReportOutput, RemoteStop::leave);
  if (!out && ctx.done()) return base::fail(cutShortChange(out.error(), node->name, o));
  if (!out) return base::fail(out.error());
  auto gw = parseRepoTunnelGateway(o.gateway);
  (void)updateRepoTunnelState(node->id, true, gw ? gw->proxy_url : "",
                              base::toLower(base::trimSpace(o.manager)));
  return out;
}

base::Result<std::string> Service::RepoTunnelDisable(const base::Context& ctx,
                                                     std::string_view selector,
                                                     const RepoTunnelOptions& o) {
  auto script = repoTunnelDisableScript(o);
  if (!script) return base::fail(script.error());
  auto node = Get(selector);
  if (!node) return base::fail(node.error());
  // Left to finish, as an enable is.
  auto out = RunRemoteShell(ctx, node->id, *script, kReportOutput, RemoteStop::leave);
  if (!out && ctx.done()) return base::fail(cutShortChange(out.error(), node->name, o));
  if (!out) return base::fail(out.error());
  (void)updateRepoTunnelState(node->id, false, "", "");
  return out;
}

namespace {

// How long the node's clean-up may take once an install was abandoned:
// a new connection when needed and the disable script.
constexpr auto kInstallCleanupLimit = std::chrono::seconds(10);

// The line the clean-up prints, with the pid, when the package command
// outlived its wait.
constexpr std::string_view kStillRuns = "tarvik-install-still-runs ";

// Ends the abandoned wrapper of `pid_file`, with its package command (its
// session's whole process group), and waits for it, 5 s at most; then
// `disable`. Says kStillRuns when the wrapper is still there.
std::string stopThenDisableScript(std::string_view pid_file, std::string_view disable) {
  return fmt::format(
      "tarvik_pid_file={}\n"
      "read tarvik_pid tarvik_group < \"$tarvik_pid_file\" 2>/dev/null || true\n"
      "case \"${{tarvik_pid:-}}\" in ''|*[!0-9]*) tarvik_pid= ;; esac\n"
      "case \"${{tarvik_group:-}}\" in ''|*[!0-9]*) tarvik_group= ;; esac\n"
      "if [ -n \"$tarvik_pid\" ]; then\n"
      "  if [ -n \"$tarvik_group\" ] && [ \"$tarvik_group\" != \"$(cut -d ' ' -f 5 "
      "/proc/$$/stat)\" ]; then\n"
      "    kill -s TERM -- \"-$tarvik_group\" 2>/dev/null || true\n"
      "  fi\n"
      "  kill -s TERM \"$tarvik_pid\" 2>/dev/null || true\n"
      "  tarvik_n=0\n"
      "  while kill -0 \"$tarvik_pid\" 2>/dev/null && [ \"$tarvik_n\" -lt 50 ]; do\n"
      "    sleep 0.1; tarvik_n=$((tarvik_n+1))\n"
      "  done\n"
      "fi\n"
      // Not in a subshell tested with ||, where its own set -e would not
      // hold: a step of it that fails fails the clean-up.
      "{}\n"
      "if [ -n \"$tarvik_pid\" ] && kill -0 \"$tarvik_pid\" 2>/dev/null; then\n"
      "  echo \"{}$tarvik_pid\"\n"
      "else\n"
      "  rm -f \"$tarvik_pid_file\" 2>/dev/null || true\n"
      "fi\n",
      pid_file, disable, kStillRuns);
}

// Runs `script` on the node after the install's own context ended, on the
// install's connection while it still stands, else on a new one; its
// output.
base::Result<std::string> cleanUpAbandonedInstall(const Service& service, const Cluster& node,
                                                  net::ssh::Client& client,
                                                  std::string_view script) {
  auto ctx = base::Context::withTimeout(base::Context::background(), kInstallCleanupLimit);
  SSHClient fresh;
  if (!client.alive()) {
    auto dialled = service.dialSSH(ctx, "", "", node);
    if (!dialled) return base::fail(dialled.error());
    fresh = std::move(*dialled);
  }
  // The clean-up itself runs to its end: nothing is left to settle it.
  auto out = runRemoteCommand(ctx, fresh ? *fresh : client, script, kStepOutput,
                              RemoteStop::leave);
  if (fresh) fresh->close();
  return out;
}

}  // namespace

base::Result<std::string> Service::RepoTunnelInstall(const base::Context& ctx,
                                                     std::string_view selector,
                                                     const RepoTunnelOptions& o) {
  auto token = randomHex(8);
  if (!token) return base::fail(token.error());
  const std::string pid_file = "\"$HOME\"/.tarvik-repo-install-" + *token + ".pid";
  auto script = repoTunnelInstallScript(o, pid_file);
  if (!script) return base::fail(script.error());
  auto disable = repoTunnelDisableScript(o);
  if (!disable) return base::fail(disable.error());
  auto node = Get(selector);
  if (!node) return base::fail(node.error());
  auto client = dialSSH(ctx, "", "", *node);
  if (!client) return base::fail(client.error());
  // Its own clean-up, below, ends the package command before the tunnel
  // goes; a group ended from outside would cut that clean-up short. With
  // the tunnel kept there is no clean-up, and the stop ends the command.
  auto out = runRemoteCommand(ctx, **client, *script, kRunOutput,
                              o.keep_enabled ? RemoteStop::end : RemoteStop::leave);
  if (out || !ctx.done() || o.keep_enabled) {
    (*client)->close();
    return out;
  }
  // The wrapper was abandoned on the node, where its own clean-up waits for
  // its next write, or for a quiet command to end: the package command
  // ends first (it would go on without its proxy), then the tunnel goes.
  auto cleaned =
      cleanUpAbandonedInstall(*this, *node, **client, stopThenDisableScript(pid_file, *disable));
  (*client)->close();
  if (cleaned) {
    const auto at = cleaned->find(kStillRuns);
    if (at == std::string::npos) return out;
    const std::string pid(base::trimSpace(cleaned->substr(at + kStillRuns.size())));
    base::Error err(fmt::format(
        "{}; the repo tunnel is off on {}, but the package command still runs there (pid {})",
        out.error().message(), node->name, pid));
    err.alsoIs(out.error());
    return base::fail(std::move(err));
  }
  base::Error err(fmt::format("{}; the repo tunnel may still be on {} ({}); turn it off with: {}",
                              out.error().message(), node->name, cleaned.error().message(),
                              disableCommand(node->name, o)));
  err.alsoIs(out.error());
  return base::fail(std::move(err));
}

base::Result<std::string> Service::RepoTunnelStatus(const base::Context& ctx,
                                                    std::string_view selector) {
  return RunRemoteShell(ctx, selector, repoTunnelStatusScript(), kReportOutput);
}

base::Status Service::updateRepoTunnelState(std::string_view selector, bool enabled,
                                            std::string_view proxy, std::string_view source) {
  auto saved = updateRegistry([&](Registry& reg) -> base::Status {
    auto found = findCluster(selector, reg);
    if (!found) return base::fail(found.error());
    Cluster& c = reg.clusters[found->index];
    c.repo_tunnel = RepoTunnelState{enabled, std::string(proxy), std::string(source)};
    c.updated_at = now();
    return {};
  });
  if (!saved) return base::fail(saved.error());
  return {};
}

}  // namespace tarvik::cluster
