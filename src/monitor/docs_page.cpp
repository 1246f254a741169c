/*
 * Holds the text of the reference page as a constant array of string views and hands it out
 * through one accessor as a read-only span. Nothing is styled here: the docs view picks lines by
 * index and turns their leading markers into styles. One array element is one page line however
 * long, and neighbouring literals with no comma between them join into one element, so a long
 * command split over several source lines still scrolls as one. The element count is part of the
 * array's type: more lines than it states do not compile, and fewer leave empty views at the end,
 * shown as blank lines.
 */
#include "monitor/docs_page.h"

#include <array>

namespace tarvik::monitor {
namespace {

// A small subset of Markdown: "# ", "## " and "### " headings, code lines
// between two backticks (every one a command line of this build), "- "
// bullets, plain lines and one empty line before each section. Bullets and
// plain lines stay within the narrowest panel, so the page's last lines
// never wrap out of view.
constexpr std::array<std::string_view, 190> kDocsPage = {
    "# Tarvik (Vendrel Monitor) Docs",
    "Fullscreen command reference with command variants and examples.",
    "",
    "## Navigation",
    "- Open it with `d` in the monitor or `docs` in the console.",
    "- Scroll: up/down or j/k, PgUp/PgDn or space, Home/End or g/G.",
    "- `tab` cycles overview, clusters, network, settings and docs.",
    "- Jumps: `o` overview, `c` clusters, `n` network (`N` on the overview, where `n` cycles the "
    "interface), `s` settings.",
    "",
    "## Root Commands",
    "`tarvik cluster help`",
    "`tarvik tui --interval 2s --iface eth0`",
    "`tarvik clusters`",
    "`tarvik network --iface vm2151_net0`",
    "`tarvik bot telegram show`",
    "`tarvik locker status`",
    "`tarvik config export --out ./tarvik-registry.bundle`",
    "`tarvik config import --in ./tarvik-registry.bundle --replace`",
    "`tarvik explain --find backup`",
    "",
    "## 🧭 Cluster Command Map",
    "`tarvik cluster connect|add --name <name> --host <ip> [--port 22] --user "
    "<login> [--type direct|ipfabric] [--auth key|password] [--key-path <path>] "
    "[--password <password> --store-password] [--insecure-host-key] [--skip-check]`",
    "`tarvik cluster list|ls`",
    "`tarvik cluster show|get [name-or-id]`",
    "`tarvik cluster current`",
    "`tarvik cluster use <name-or-id>`",
    "`tarvik cluster disconnect|rm|remove <name-or-id>`",
    "`tarvik cluster set-auth|auth|password|passwd <name-or-id> [--auth "
    "key|password] [--password <password>] [--key-path <path>] [--type direct|ipfabric]`",
    "`tarvik cluster openssh|ssh [name-or-id]`",
    "`tarvik cluster ping|check [name-or-id] [--agent]`",
    "`tarvik cluster bootstrap [name-or-id] [--agent-bin <path>] [--listen "
    "0.0.0.0:19090] [--rotate-token]`",
    "`tarvik cluster agent status|update|upgrade|versions [name-or-id]`",
    "`tarvik cluster stats [name-or-id] [--once] [--interval 2s] [--iface <iface>]`",
    "`tarvik cluster usage [name-or-id] [--range live|1h|1d|1mo|all] [--du /]`",
    "`tarvik cluster traffic [name-or-id] [--range 1h|1d|1mo|all]`",
    "`tarvik cluster graph [name-or-id] [--range 1h|1d|1mo|all] [--out <png>]`",
    "`tarvik cluster p95 [name-or-id] --iface <iface> [--range 1h|1d|30d|1mo|all] "
    "[--graph] [--out <png>]`",
    "",
    "## 🔐 Connect Cluster Variants",
    "### SSH key auth",
    "`tarvik cluster connect --name eu-1 --host 192.0.2.10 --user root --auth key "
    "--key-path ~/.ssh/id_ed25519`",
    "`tarvik cluster connect --name eu-2 --host 192.0.2.20 --port 2222 --user ops "
    "--auth key --key-path ~/.ssh/id_ed25519 --key-passphrase-file "
    "~/.ssh/id_ed25519.pass --store-key-passphrase-file`",
    "### Password auth (store password)",
    "`tarvik cluster connect --name lab-1 --host 198.51.100.5 --user root --auth "
    "password --password 'tulip-garden' --store-password`",
    "### ipfabric transport + password auth",
    "`tarvik cluster connect --name vm-host --host 198.51.100.30 --user root --type "
    "ipfabric --auth password --password 'tulip-garden' --store-password`",
    "### Insecure host key mode",
    "`tarvik cluster connect --name lab-1 --host 198.51.100.5 --user root --auth key "
    "--key-path ~/.ssh/id_ed25519 --insecure-host-key --force`",
    "### Set active cluster",
    "`tarvik cluster use eu-1`",
    "`tarvik cluster current`",
    "### Connectivity checks",
    "`tarvik cluster ping eu-1`",
    "`tarvik cluster ping eu-1 --agent`",
    "",
    "## Auth Update Variants",
    "### Switch to password auth",
    "`tarvik cluster set-auth eu-1 --auth password --password 'tulip-garden' "
    "--store-password`",
    "### Switch to key auth",
    "`tarvik cluster set-auth eu-1 --auth key --key-path ~/.ssh/id_ed25519 "
    "--clear-password`",
    "### Change transport mode",
    "`tarvik cluster set-auth vm-host --type ipfabric`",
    "",
    "## Agent Operations",
    "`tarvik cluster bootstrap eu-1`",
    "`tarvik cluster agent status`",
    "`tarvik cluster agent update eu-1`",
    "`tarvik cluster agent update eu-1 --restart-bot=false`",
    "`tarvik cluster agent versions`",
    "",
    "## 🧩 Software Detection",
    "`tarvik cluster software show eu-1`",
    "`tarvik cluster software scan eu-1`",
    "",
    "## 📈 Metrics and Network",
    "### Snapshot stats",
    "`tarvik cluster stats eu-1 --once`",
    "`tarvik cluster stats eu-1 --interval 5s --iface vm2151_net0`",
    "`tarvik cluster usage eu-1 --range live --du /var/lib`",
    "`tarvik cluster traffic eu-1 --range 1mo`",
    "`tarvik cluster p95 eu-1 --iface vm2151_net0 --range 30d`",
    "`tarvik cluster p95 eu-1 --iface vm2151_net0 --range 30d --graph --out "
    "./eu-1-p95.png`",
    "`tarvik cluster graph eu-1 --range 1d --out ./eu-1-1d.png`",
    "",
    "## 🚨 Alert Rules",
    "### Show / set base thresholds",
    "`tarvik cluster alert show eu-1`",
    "`tarvik cluster alert set eu-1 --cpu 90 --ram 90 --swap 50 --disk 90 --net-mbps 300`",
    "### Sustained network rule variants",
    "`tarvik cluster alert set eu-1 --net-sustain-enabled=true --net-sustain-mbps "
    "500 --net-sustain-mins 60`",
    "`tarvik cluster alert set eu-1 --net-sustain-iface vm2151_net0 "
    "--net-sustain-cooldown-mins 30`",
    "`tarvik cluster alert set eu-1 --net-sustain-include net0 --net-sustain-exclude "
    "backup`",
    "",
    "## Alert Routing",
    "`tarvik cluster alert-routing show eu-1`",
    "`tarvik cluster alert-routing set eu-1 --critical-immediate=true "
    "--warning-batch-mins 5`",
    "",
    "## VM Alerts",
    "`tarvik cluster alert-vm show vm-host`",
    "`tarvik cluster alert-vm set vm-host --enabled --warn-on-shutoff --min-running 10`",
    "`tarvik cluster alert-vm check vm-host`",
    "",
    "## 🏷️ Tags",
    "### Cluster tags",
    "`tarvik cluster tag add eu-1 --tags prod,billing`",
    "`tarvik cluster tag rm eu-1 --tags billing`",
    "`tarvik cluster tag ls eu-1`",
    "### VM tags",
    "`tarvik cluster kvm-tag add vm-host --vm vm2151 --tags critical`",
    "`tarvik cluster kvm-tag rm vm-host --vm vm2151 --tags critical`",
    "`tarvik cluster kvm-tag ls vm-host`",
    "",
    "## 💾 Backups",
    "### Target management",
    "`tarvik cluster backup target ls`",
    "### Add SFTP target",
    "`tarvik cluster backup target add --name nas --type sftp --sftp-host 192.0.2.50 "
    "--sftp-port 22 --sftp-user backup --sftp-key ~/.ssh/id_ed25519 --sftp-base "
    "/srv/backups`",
    "### Add S3 target",
    "`tarvik cluster backup target add --name b2 --type s3 --s3-endpoint "
    "s3.example.com --s3-region eu-central-1 --s3-bucket backups --s3-prefix tarvik "
    "--s3-access-key AKIA... --s3-secret-key ... --s3-ssl`",
    "### Test / remove target",
    "`tarvik cluster backup target test b2`",
    "`tarvik cluster backup target rm nas`",
    "### Create backup plan",
    "`tarvik cluster backup plan add --name vm-images --cluster eu-1 --target b2 "
    "--path /var/lib/libvirt/images --every 6h --retain-days 14`",
    "### Plan list / remove / run",
    "`tarvik cluster backup plan ls`",
    "`tarvik cluster backup run vm-images`",
    "`tarvik cluster backup plan rm vm-images`",
    "",
    "## Drift and Baseline",
    "`tarvik cluster drift eu-1`",
    "`tarvik cluster drift baseline set eu-1`",
    "`tarvik cluster drift baseline show eu-1`",
    "`tarvik cluster drift ack eu-1 --kind baseline_software --for 24h`",
    "",
    "## 📚 Runbooks",
    "`tarvik cluster runbook list`",
    "`tarvik cluster runbook show vm-health-check`",
    "`tarvik cluster runbook run vm-health-check`",
    "### Add runbook variants",
    "`tarvik cluster runbook add --id custom-1 --name 'Custom' --step 'Check "
    "agent|cluster agent status' --step 'Drift|cluster drift'`",
    "`tarvik cluster runbook rm custom-1`",
    "`tarvik cluster runbook add --edit`",
    "`tarvik cluster runbook add --from ./runbook.json`",
    "",
    "## Runbook Triggers",
    "`tarvik cluster runbook-trigger show eu-1`",
    "`tarvik cluster runbook-trigger set eu-1 --enabled --runbook-id vm-health-check "
    "--cooldown-mins 30`",
    "",
    "## ⏱️ Scheduler",
    "`tarvik cluster schedule ls`",
    "`tarvik cluster schedule add --name audit --mode brannoc --cmd 'cluster drift "
    "eu-1' --every 30m`",
    "`tarvik cluster schedule add --name mk --cluster eu-1 --mode shell --cmd 'mkdir "
    "-p /tmp/test' --every 10m`",
    "`tarvik cluster schedule add --edit`",
    "`tarvik cluster schedule add --from ./task.json`",
    "`tarvik cluster schedule rm audit`",
    "`tarvik cluster schedule run-due`",
    "`tarvik cluster schedule start --interval 30s`",
    "`tarvik cluster schedule stop`",
    "`tarvik cluster schedule status`",
    "`tarvik cluster schedule logs --tail 100`",
    "`tarvik cluster schedule worker`",
    "",
    "## 📦 Reports, SLO, Capacity, Changes",
    "`tarvik cluster report export --format json --out ./cluster-report.json`",
    "`tarvik cluster report export --format csv --out ./cluster-report.csv`",
    "`tarvik cluster slo eu-1 --range 30d`",
    "`tarvik cluster capacity forecast eu-1 --range 30d`",
    "`tarvik cluster change-history --tail 50`",
    "",
    "## Telegram Bot",
    "`tarvik bot telegram show`",
    "`tarvik bot telegram set --token 123456:ABC-sample-token --allow-ids "
    "11111111,22222222 --enable`",
    "`tarvik bot telegram run`",
    "",
    "## Config Export and Import",
    "`tarvik config export --out ./tarvik-registry.bundle`",
    "`tarvik config import --in ./tarvik-registry.bundle`",
    "",
    "## TUI Console Built-ins",
    "`tarvik console: `help`, `history`, `clear`, `overview`, `clusters`, `network`, "
    "`settings`, `docs`, `quit``",
    "`tarvik console: `console full`, `console dock`, `console toggle``",
    "",
    "## Backup Connection Model",
    "- The archive is built on the node over SSH as a `tar` stream.",
    "- The upload to SFTP or S3 runs on the machine running tarvik.",
    "",
    "## Note",
    "This page focuses on command variants and examples.",
    "Run `tarvik cluster help` for short help.",
};

}  // namespace

// The span points straight at the constant array, so nothing is copied and both the span and the
// views in it stay valid for the whole run. Its size is the declared element count, 190, and the
// docs view takes its scroll limit and its position text from that size. Adding a page line
// therefore means raising the number to 191 as well. A comma lost between two commands still
// compiles: the two join into one line, and an empty element appears at the end to fill the count.
std::span<const std::string_view> docsRawLines() { return kDocsPage; }

}  // namespace tarvik::monitor
