// The package-repository tunnel: shell scripts that point a node's package
// manager at an HTTP proxy on a gateway (with a policy-routing rule for the
// gateway's address), undo it, wrap one package command in it, set squid up
// on the gateway, and show what is configured. The builders touch nothing;
// the Service operations run them on a node.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/value_range.h"

namespace tarvik::cluster {

struct RepoTunnelOptions {
  std::string gateway;     // host, host:port or [v6]:port, "http://" allowed; port 3128
  std::string gateway_ip;  // IPv4 for the rule; empty: resolved on the node
  std::int64_t table = 0;  // routing table; required unless no_rule
  std::int64_t priority = 0;  // 0 or less: none given
  std::string manager;     // auto|apt|dnf|yum, any case; empty means auto
  std::string install;     // the package command of the install operation
  bool keep_enabled = false;
  bool no_rule = false;
};

struct RepoTunnelGateway {
  std::string host;  // without brackets
  int port = 0;
  std::string proxy_url;
};

inline constexpr int kDefaultSquidPort = 3128;

// What ip rule takes: a table other than 0 (unspecified) and a 32-bit
// preference, where 0 stands for none given.
inline constexpr base::ValueRange kRouteTableRange{1, 4294967295};
inline constexpr base::ValueRange kRulePriorityRange{0, 4294967295};

[[nodiscard]] base::Result<RepoTunnelGateway> parseRepoTunnelGateway(std::string_view text);
[[nodiscard]] base::Result<std::string> repoTunnelEnableScript(const RepoTunnelOptions& o);
[[nodiscard]] base::Result<std::string> repoTunnelDisableScript(const RepoTunnelOptions& o);
// The enable script, the package command and, unless keep_enabled, the
// disable script on the shell's exit or on HUP, INT, PIPE and TERM, set up
// before the enable step changes anything; the wrapper exits with the
// package command's status whatever the clean-up does. With `pid_file` (a
// shell word), the wrapper notes its pid there while it runs.
[[nodiscard]] base::Result<std::string> repoTunnelInstallScript(const RepoTunnelOptions& o,
                                                                std::string_view pid_file = {});
// A squid access-list source: non-empty, letters, digits and "-./:_" only.
[[nodiscard]] bool validSquidSrcACL(std::string_view source);
[[nodiscard]] base::Result<std::string> RepoTunnelGatewayScript(
    std::int64_t port, const std::vector<std::string>& allow);
[[nodiscard]] std::string repoTunnelStatusScript();

}  // namespace tarvik::cluster
