/*
 * Prints the two fixed help screens, the root one and the one for the cluster commands. The text
 * lives in constant arrays with one entry per printed line, and one template writes any of them to
 * a stream. The root screen is a single array with its headings and blank lines inside, while the
 * cluster screen is put together from two arrays with headings written between them. Nothing here
 * is derived from the tables that resolve commands, so a new or renamed command has to be entered
 * by hand.
 */
#include <array>
#include <string_view>

#include "cli/app.h"

namespace tarvik::cli {
namespace {

// Empty entries print as blank lines and are part of the layout. The size is written out by hand:
// with too small a number the array does not compile, with too large a one the rest are empty
// entries that print as extra blank lines at the end.
constexpr std::array<std::string_view, 18> kRootHelp = {
    "Tarvik (Vendrel Monitor) - SSH cluster manager + node agent bootstrap",
    "",
    "Usage:",
    "  tarvik [--config path] [--json] <command>",
    "",
    "Commands:",
    "  cluster    Manage SSH clusters/nodes",
    "  tui        TUI realtime dashboard",
    "  clusters   TUI cluster-overview dashboard",
    "  network    TUI network-focused dashboard",
    "  bot        Bot integrations (Telegram)",
    "  locker     Global CLI/TUI lock controls",
    "  config     Export/import the full registry (clusters + settings)",
    "  explain    Fast command discovery with text filter",
    "",
    "Tip: run `tarvik` without arguments in a real terminal to open TUI directly.",
    "",
    "Run 'tarvik cluster help' for cluster subcommands.",
};

// Descriptions start after a name column of twelve characters: "connect" is padded with five
// spaces, "repo-tunnel" with one. Longer names such as "alert-routing" do not fit and are followed
// by two spaces instead, which keeps the other lines from shifting.
constexpr std::array<std::string_view, 29> kClusterCommands = {
    "  connect     Register SSH node",
    "  list        List nodes",
    "  current     Show active node",
    "  show        Show node details",
    "  use         Set active node",
    "  ping        Check SSH or agent connectivity",
    "  bootstrap   Build and install tarvik-agent over SSH",
    "  agent       Agent operations (status/update/upgrade)",
    "  stats       Interactive realtime monitor (or --once)",
    "  p95         P95 usage for specific interface and period",
    "  alert       Show/set alert thresholds",
    "  alert-routing  Show/set alert delivery routing",
    "  alert-vm    Show/set/check VM state alert rules",
    "  tag         Add/remove/list cluster tags",
    "  kvm-tag     Add/remove/list tags for specific KVM VM",
    "  drift       Detect config/runtime drift",
    "  capacity    Capacity forecast from disk usage history",
    "  slo         Availability SLO report for cluster/VM",
    "  report      Export cluster report (json/csv)",
    "  backup      Archive selected paths and upload to SFTP/S3",
    "  repo-tunnel Configure temporary package repo access through a gateway VM",
    "  runbook     List/show/run step-by-step scenarios",
    "  runbook-trigger  Configure auto-triggered runbook on alerts",
    "  schedule    Manage and run scheduled tasks",
    "  change-history  Show applied change log",
    "  software    Show/scan software plugin support (bird/frr/kvm/lxc/lxd)",
    "  disconnect  Remove node",
    "  set-auth    Change stored password or auth method (aliases: auth, password, passwd)",
    "  openssh     Open interactive SSH shell to node (alias: ssh)",
};

// Long examples are split over several adjacent literals that the compiler joins into one entry,
// so the first three literals are a single printed line. Only a comma ends an entry, and the space
// before a split must stay inside the quotes. If a comma between two examples is lost, they merge
// into one line, the array still compiles, and its last entry becomes an empty line. The single
// quotes inside the --step examples belong to the command: without them a shell would take the "|"
// in "Check agent|cluster agent status" for a pipe.
constexpr std::array<std::string_view, 41> kClusterExamples = {
    "  tarvik cluster connect --name eu-1 --host 10.0.0.10 --port 22 --user root --auth key "
    "--key-path ~/.ssh/id_ed25519 --key-passphrase-file ~/.ssh/id_ed25519.tarvikpassphrase "
    "--store-key-passphrase-file",
    "  tarvik cluster connect --name vm-host-3 --host 198.51.100.30 --user root --type ipfabric "
    "--auth password --store-password --insecure-host-key",
    "  tarvik cluster set-auth eu-1 --auth password --store-password",
    "  tarvik cluster set-auth eu-1 --auth key --key-path ~/.ssh/id_ed25519 --key-passphrase-file "
    "~/Desktop/passphrase.txt --store-key-passphrase",
    "  tarvik cluster set-auth vm-host-3 --type ipfabric",
    "  tarvik cluster bootstrap eu-1",
    "  tarvik cluster agent status",
    "  tarvik cluster agent update eu-1",
    "  tarvik cluster agent update eu-1 --restart-bot=true",
    "  tarvik cluster ping eu-1",
    "  tarvik cluster ping eu-1 --agent",
    "  tarvik cluster stats eu-1",
    "  tarvik cluster p95 eu-1 --iface eth0 --range 30d --graph",
    "  tarvik cluster alert set eu-1 --net-mbps 300 --ram 90 --disk 90",
    "  tarvik cluster alert set eu-1 --net-sustain-enabled=true --net-sustain-mbps 500 "
    "--net-sustain-mins 60 --net-sustain-include net0 --net-sustain-exclude backup",
    "  tarvik cluster alert-routing set eu-1 --critical-immediate=true --warning-batch-mins 5",
    "  tarvik cluster alert-vm set eu-1 --enabled --warn-on-shutoff --min-running 100",
    "  tarvik cluster slo eu-1 --range 30d",
    "  tarvik cluster capacity forecast eu-1 --range 30d",
    "  tarvik cluster tag add eu-1 --tags prod,billing",
    "  tarvik cluster kvm-tag add eu-1 --vm vm123 --tags critical",
    "  tarvik cluster drift eu-1",
    "  tarvik cluster drift baseline set eu-1",
    "  tarvik cluster drift ack eu-1 --kind baseline_software --for 24h",
    "  tarvik cluster report export --format json --out ./cluster-report.json",
    "  tarvik cluster backup target add --name b2 --type s3 --s3-endpoint s3.example.com "
    "--s3-bucket backups --s3-access-key AKIA...",
    "  tarvik cluster backup target add --name b2 --type s3 --s3-endpoint s3.example.com "
    "--s3-bucket backups --s3-access-key AKIA... --s3-secret-key ...",
    "  tarvik cluster backup target test b2",
    "  tarvik cluster backup plan add --name vm-images --cluster eu-1 --target b2 --path "
    "/var/lib/libvirt/images --every 6h",
    "  tarvik cluster backup run vm-images",
    "  tarvik cluster repo-tunnel install eu-1 --gateway 203.0.113.10:3128 --table 1010 -- dnf "
    "install -y curl jq",
    "  tarvik cluster runbook run vm-health-check",
    "  tarvik cluster runbook add --edit",
    "  tarvik cluster runbook-trigger set eu-1 --enabled --runbook-id vm-health-check "
    "--cooldown-mins 30",
    "  tarvik cluster runbook add --id custom-1 --name 'Custom' --step 'Check agent|cluster agent "
    "status' --step 'Drift|cluster drift'",
    "  tarvik cluster schedule add --edit",
    "  tarvik cluster schedule add --name audit --mode brannoc --cmd 'cluster drift eu-1' "
    "--every 30m",
    "  tarvik cluster schedule add --name mk --cluster eu-1 --mode shell --cmd 'mkdir -p "
    "/tmp/test' --every 10m",
    "  tarvik cluster schedule start --interval 30s",
    "  tarvik cluster software scan eu-1",
    "  tarvik cluster openssh eu-1",
};

// N is deduced from the argument, so arrays of different length, here 18, 29 and 41 lines, share
// this one function.
template <std::size_t N>
void writeLines(std::ostream& out, const std::array<std::string_view, N>& lines) {
  // Entries are views of string literals, which live as long as the program, so copying one in the
  // loop copies no text. The line end is a plain character rather than std::endl, which would
  // flush after each line.
  for (auto line : lines) out << line << '\n';
}

}  // namespace

// Sends the root help to the App's own result stream, by way of the overload below.
void App::printRootHelp() { printRootHelp(out); }

// Takes the stream from the caller, so the same text can also go elsewhere, for instance to the
// error stream after a wrong command.
void App::printRootHelp(std::ostream& to) { writeLines(to, kRootHelp); }

// Unlike the root help, this one has no overload for another stream and goes to the App's result
// stream only.
void App::printClusterHelp() {
  out << "tarvik cluster commands:\n\n";
  writeLines(out, kClusterCommands);
  // The leading line break makes the blank line between the two blocks, since the last command
  // line ends with just one.
  out << "\nExamples:\n";
  writeLines(out, kClusterExamples);
}

}  // namespace tarvik::cli
