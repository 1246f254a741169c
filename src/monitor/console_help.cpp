// The console's help text.
#include <array>
#include <string>
#include <string_view>

#include "monitor/console_submit.h"

namespace tarvik::monitor {

namespace {

// Each element is one printed line, and literals with no comma between them join into one element:
// the `cluster connect` line for eu-1 is three literals but a single row. A comma slipped into
// such a group would split the row and raise the count. The size is fixed at 50, so a 51st element
// does not compile, while a missing one leaves an empty view at the end that prints as a blank
// row. The empty strings inside the list are the blank rows between sections. The matching in
// consoleWord does not read this table, so a word changed there needs its line edited here too.
constexpr std::array<std::string_view, 50> kHelpLines = {
    "Brannoc Console commands:",
    "  cluster list",
    "  cluster use <name>",
    "  cluster ping <name> [--agent]",
    "  cluster connect --name eu-1 --host 10.0.0.10 --port 22 --user root --auth key --key-path "
    "~/.ssh/id_ed25519 --key-passphrase-file ~/.ssh/id_ed25519.tarvikpassphrase "
    "--store-key-passphrase-file",
    "  cluster connect --name vm-host --host 1.2.3.4 --user root --type ipfabric --auth password "
    "--password 'pw' --store-password",
    "  cluster bootstrap <name>",
    "  cluster openssh <name>       (alias: cluster ssh) — interactive SSH in this TUI",
    "  cluster set-auth <name> --auth password --password 'tulip-garden' --store-password",
    "  cluster set-auth <name> --auth key --key-path ~/.ssh/id_ed25519 --key-passphrase-file "
    "~/Desktop/passphrase.txt --store-key-passphrase",
    "  cluster set-auth <name> --type ipfabric   (enable SSH-tunneled agent calls)",
    "  cluster repo-tunnel install <name> --gateway <ip:3128> --table <table> -- dnf install -y "
    "curl jq",
    "  cluster usage [name] [--range live|1h|1d|1mo|all] [--du /]   (billing + top procs/folders)",
    "  cluster traffic [name] [--range 1h|1d|1mo|all]   (P95 text summary)",
    "  cluster graph [name] [--range 1d|1mo|all] [--out file.png]   (PNG chart with P95 line)",
    "  docs   (open full docs page)",
    "  console full | console dock | console toggle                  (Command Console layout)",
    "  config export --password 'walnut-orbit-crane' ./backup.enc   (encrypted "
    "passphrase-protected bundle)",
    "  config import ./backup.enc --password 'walnut-orbit-crane' [--replace]",
    "  alerts set <name> --net-mbps 300 --ram 90 --disk 90",
    "  alerts set <name> --net-sustain-enabled=true --net-sustain-mbps 500 --net-sustain-mins 60 "
    "--net-sustain-include net0 --net-sustain-exclude backup",
    "  cluster software scan <name>",
    "  bot telegram show",
    "  bot telegram set --token <token> --allow <telegram_id> --allow <telegram_id>",
    "",
    "Aliases:",
    "  ping <name>            -> cluster ping <name>",
    "  alerts ...             -> cluster alert ...",
    "  connect <name>         -> cluster use <name>",
    "  software ...           -> cluster software ...",
    "",
    "Plugin commands (SSH on selected cluster):",
    "  kvm list | kvm start <domain> | kvm stop <domain> | kvm reboot <domain>",
    "  kvm top | kvm net-top",
    "  lxc list | lxc start <name> | lxc stop <name> | lxc restart <name> | lxc stats <name>",
    "  lxc top | lxc net-top",
    "  lxd list | lxd start <name> | lxd stop <name> | lxd restart <name> | lxd stats <name>",
    "  lxd top | lxd net-top",
    "  bird status | bird protocols | bird routes",
    "  frr status | frr routes | frr bgp | frr ospf",
    "  add --cluster <name> to run on non-active cluster",
    "",
    "Built-ins:",
    "  help, history, clear, overview, clusters, network, settings, docs, quit",
    "  line continuation: end line with \\; press Enter on empty line to run",
    "  edit: alt+left/right (or alt+b/alt+f) moves by word",
    "",
    "Shell escape (secondary):",
    "  !ls -la",
    "  !ssh root@host",
};

}  // namespace

// Builds the text afresh on each call from the constant table, so it depends on no model state.
// consoleWord passes the result to appendConsoleOutput as one string when the line is `help` or
// `?`.
std::string consoleHelpText() {
  std::string out;
  for (std::size_t i = 0; i < kHelpLines.size(); ++i) {
    // The break goes before every row but the first, so 50 rows give 49 breaks and the text does
    // not end in a newline that could show as an extra empty row.
    if (i > 0) out += '\n';
    out += kHelpLines[i];
  }
  return out;
}

}  // namespace tarvik::monitor
