#include "cli/channel_gate.h"

#include "base/text.h"
#include "cli/chat_line.h"
#include "cli/command_words.h"

namespace tarvik::cli {
namespace {

using K = CommandKind;

constexpr std::string_view kInteractive =
    "interactive screens are already open in TUI; use UI hotkeys";

// One entry per command the dispatchers resolve, in their canonical words,
// and one per option that changes what its command does. A command added
// to a dispatcher without an entry here is refused from the chat.
constexpr CommandGrant kGrants[] = {
    {"help", "", K::reads},
    {"-h", "", K::reads},
    {"--help", "", K::reads},
    {"explain", "", K::reads},
    // Screens and loops that never return, or need the terminal itself.
    {"tui", "", K::terminal, kInteractive},
    {"shell", "", K::terminal, kInteractive},
    {"network", "", K::terminal, kInteractive},
    {"clusters", "", K::terminal, kInteractive},

    {"config", "", K::family},
    // Both move every secret at once through a file of this machine, and an
    // import replaces the registry, the lock and the allow-list.
    {"config export", "", K::local},
    {"config import", "", K::local},

    {"locker", "", K::family},
    {"locker status", "", K::reads},
    {"locker lock", "", K::closes_lock},
    {"locker set", "", K::bot_or_lock},
    {"locker unlock", "", K::bot_or_lock},
    {"locker disable", "", K::bot_or_lock},
    // The lock's own record of who opened it and when.
    {"locker logs", "", K::bot_or_lock},

    {"bot", "", K::family},
    {"bot telegram", "", K::family},
    {"bot telegram show", "", K::reads},
    {"bot telegram logs", "", K::reads},
    {"bot telegram logs", kStopsStaleBotWorker, K::worker},
    {"bot telegram show", "--show-token", K::bot_or_lock},
    {"bot telegram set", "", K::bot_or_lock},
    {"bot telegram disable", "", K::bot_or_lock},
    {"bot telegram restart", "", K::worker},
    // The bot's own worker: the chat, and a line that answers as it does,
    // hear that they may not start it.
    {"bot telegram run", "", K::terminal, "run `bot telegram run` in a standalone terminal session",
     "", true},

    {"cluster", "", K::family},
    {"cluster list", "", K::reads},
    {"cluster show", "", K::reads},
    {"cluster current", "", K::reads},
    {"cluster ping", "", K::reads},
    {"cluster connect", "", K::own_record},
    {"cluster connect", "--force", K::redirects},
    {"cluster connect", kMakesNodeActive, K::redirects},
    {"cluster use", "", K::redirects},
    {"cluster set-auth", "", K::redirects},
    {"cluster disconnect", "", K::redirects},
    {"cluster openssh", "", K::terminal,
     "run `cluster openssh` directly from the console — it requires an interactive terminal"},
    {"cluster exec", "", K::node_work},
    // A deployment takes the agent already built; a build runs this
    // machine's compiler.
    {"cluster bootstrap", "", K::node_work},
    {"cluster bootstrap", "--build-agent", K::local},
    {"cluster agent", "", K::family},
    {"cluster agent status", "", K::reads},
    {"cluster agent versions", "", K::reads},
    {"cluster agent update", "", K::node_work},
    {"cluster agent update", "--build-agent", K::local},
    {"cluster agent update", kRestartsBot, K::worker},
    {"cluster agent adopt-auth", "", K::node_work},
    {"cluster stats", "", K::reads},
    {"cluster stats", "--once=false", K::terminal,
     "use UI overview/network for realtime stats; use `cluster stats --once` for snapshot"},
    {"cluster p95", "", K::reads},
    {"cluster slo", "", K::reads},
    {"cluster capacity", "", K::reads},
    {"cluster change-history", "", K::reads},
    {"cluster usage", "", K::reads},
    {"cluster traffic", "", K::reads},
    {"cluster graph", "", K::reads},
    {"cluster report", "", K::family},
    // The report is a file of this machine, which the chat names none of;
    // the chat's replies are text and pictures.
    {"cluster report export", "", K::local, "", "", false,
     "the report is written to a file of this machine; export it from the terminal"},

    {"cluster alert", "", K::family},
    {"cluster alert show", "", K::reads},
    {"cluster alert set", "", K::alert_setting},
    {"cluster alert-vm", "", K::family},
    {"cluster alert-vm show", "", K::reads},
    {"cluster alert-vm check", "", K::reads},
    {"cluster alert-vm set", "", K::alert_setting},
    {"cluster alert-routing", "", K::family},
    {"cluster alert-routing show", "", K::reads},
    {"cluster alert-routing set", "", K::alert_setting},
    {"cluster drift", "", K::reads},
    {"cluster drift ack", "", K::alert_setting},
    {"cluster drift baseline", "", K::family},
    {"cluster drift baseline show", "", K::reads},
    {"cluster drift baseline set", "", K::alert_setting},

    {"cluster tag", "", K::family},
    {"cluster tag ls", "", K::reads},
    {"cluster tag add", "", K::label},
    {"cluster tag rm", "", K::label},
    {"cluster kvm-tag", "", K::family},
    {"cluster kvm-tag ls", "", K::reads},
    {"cluster kvm-tag add", "", K::label},
    {"cluster kvm-tag rm", "", K::label},

    {"cluster software", "", K::family},
    {"cluster software show", "", K::reads},
    {"cluster software scan", "", K::node_work},
    {"cluster repo-tunnel", "", K::family},
    {"cluster repo-tunnel status", "", K::reads},
    {"cluster repo-tunnel gateway-script", "", K::reads},
    {"cluster repo-tunnel gateway-setup", "", K::node_work},
    {"cluster repo-tunnel enable", "", K::node_work},
    {"cluster repo-tunnel disable", "", K::node_work},
    {"cluster repo-tunnel install", "", K::node_work},

    {"cluster backup", "", K::family},
    {"cluster backup run", "", K::node_work},
    {"cluster backup target", "", K::family},
    {"cluster backup target ls", "", K::reads},
    {"cluster backup target test", "", K::reads},
    {"cluster backup target add", "", K::own_record},
    {"cluster backup target rm", "", K::record},
    {"cluster backup plan", "", K::family},
    {"cluster backup plan ls", "", K::reads},
    {"cluster backup plan add", "", K::own_record},
    {"cluster backup plan add", kStartsScheduler, K::worker},
    {"cluster backup plan rm", "", K::record},
    {"cluster backup plan run", "", K::node_work},

    {"cluster runbook", "", K::family},
    {"cluster runbook ls", "", K::reads},
    {"cluster runbook show", "", K::reads},
    {"cluster runbook add", "", K::own_record},
    {"cluster runbook add", "--edit", K::local},
    {"cluster runbook rm", "", K::record},
    // A runbook is the console's and the chat's to run, as typed; inside
    // stored work it would nest one run in another.
    {"cluster runbook run", "", K::runs_stored, "",
     "run `cluster runbook run` in a standalone terminal session"},
    {"cluster runbook-trigger", "", K::family},
    {"cluster runbook-trigger show", "", K::reads},
    {"cluster runbook-trigger set", "", K::record},

    {"cluster schedule", "", K::family},
    {"cluster schedule ls", "", K::reads},
    {"cluster schedule status", "", K::reads},
    {"cluster schedule logs", "", K::reads},
    {"cluster schedule add", "", K::own_record},
    {"cluster schedule add", "--edit", K::local},
    {"cluster schedule rm", "", K::record},
    {"cluster schedule start", "", K::worker},
    {"cluster schedule stop", "", K::worker},
    {"cluster schedule worker", "", K::worker,
     "run `cluster schedule worker` in a standalone terminal session"},
    // Inside a line it would run stored work again from within itself.
    {"cluster schedule run-due", "", K::runs_stored,
     "run `cluster schedule run-due` in a standalone terminal session"},

    // The plugin words run the plugin's program on the node they name.
    {"bird", "", K::node_work},
    {"frr", "", K::node_work},
    {"kvm", "", K::node_work},
    {"lxc", "", K::node_work},
    {"lxd", "", K::node_work},
};

// The options each option set declares neutral (channel_gate.h), by the
// set's name, without their dashes. An option given to the chat that is
// neither here nor an entry above, nor a local path, is refused there.
struct NeutralOptions {
  std::string_view option_set;
  std::string_view names;  // separated by spaces
};
constexpr NeutralOptions kNeutralOptions[] = {
    {"tarvik", "json"},
    {"explain", "find"},
    {"tui", "iface interval"},
    {"network", "iface interval"},
    {"clusters", "iface interval"},
    {"config export", "password"},
    {"config import", "password replace"},
    {"locker set", "current-password password"},
    {"locker unlock", "password"},
    {"locker disable", "password"},
    {"locker logs", "tail"},
    {"bot telegram set", "allow allow-ids enable token"},
    {"bot telegram restart", "poll"},
    {"bot telegram logs", "tail"},
    {"bot telegram run", "poll"},
    {"cluster connect",
     "allow-unreachable auth host insecure-host-key key-passphrase name password port skip-check "
     "store-key-passphrase store-key-passphrase-file store-password type user"},
    {"cluster set-auth",
     "auth clear-key-passphrase clear-key-path clear-password insecure-host-key key-passphrase "
     "password store-key-passphrase store-key-passphrase-file store-password type"},
    {"cluster ping", "agent key-passphrase password"},
    {"cluster bootstrap", "allow-agent-probe-fail key-passphrase listen password port rotate-token"},
    {"cluster agent status", "timeout"},
    {"cluster agent update",
     "allow-agent-probe-fail key-passphrase listen password port rotate-token"},
    // --once=false is an entry of its own, asked by the command.
    {"cluster stats", "cpu-warn disk-warn iface interval net-warn-mbps once ram-warn swap-warn"},
    {"cluster p95", "graph iface range"},
    {"cluster slo", "range vm"},
    {"cluster capacity forecast", "range"},
    {"cluster change-history", "tail"},
    {"cluster usage", "du range"},
    {"cluster traffic", "range"},
    {"cluster graph", "range"},
    {"cluster report export", "format probe"},
    {"cluster alert set",
     "cpu disk net-mbps net-sustain-cooldown-mins net-sustain-enabled net-sustain-exclude "
     "net-sustain-iface net-sustain-include net-sustain-mbps net-sustain-mins ram swap"},
    {"cluster alert-vm set", "enabled min-running warn-on-shutoff"},
    {"cluster alert-routing set", "critical-immediate warning-batch-mins"},
    {"cluster drift ack", "for kind"},
    {"cluster tag add", "tags"},
    {"cluster tag rm", "tags"},
    {"cluster kvm-tag ls", "vm"},
    {"cluster kvm-tag add", "tags vm"},
    {"cluster kvm-tag rm", "tags vm"},
    {"cluster software scan", "key-passphrase password"},
    {"cluster repo-tunnel gateway-script", "allow port"},
    {"cluster repo-tunnel gateway-setup", "allow port"},
    {"cluster repo-tunnel enable", "gateway gateway-ip manager no-rule priority table"},
    {"cluster repo-tunnel disable", "gateway gateway-ip no-rule table"},
    {"cluster repo-tunnel install", "gateway gateway-ip keep-enabled manager no-rule priority table"},
    {"cluster backup target add",
     "enabled name s3-access-key s3-bucket s3-endpoint s3-path-style s3-prefix s3-region "
     "s3-secret-key s3-ssl sftp-base sftp-host sftp-password sftp-port sftp-user type"},
    {"cluster backup plan add", "cluster enabled every name path retain-days schedule target"},
    {"cluster runbook add", "desc id name step"},
    {"cluster runbook-trigger set", "cooldown-mins enabled on-vm-shutoff runbook-id"},
    {"cluster schedule add", "backoff cluster cmd enabled every jitter-sec mode name retry-max"},
    {"cluster schedule logs", "tail"},
    {"cluster schedule start", "interval"},
    {"cluster schedule worker", "interval"},
};

// The set's name with its last word read as its family's word.
std::string canonicalSetName(std::string_view name) {
  const auto space = name.rfind(' ');
  if (space == std::string_view::npos) return std::string(name);
  return leafCommand(name.substr(0, space), name.substr(space + 1));
}

// The chat is a stranger to this machine: it reads, works on the nodes,
// makes and changes its own records and the alert settings its help
// teaches, and engages the lock; nothing else.
bool chatMay(CommandKind kind, bool foreign_record) {
  switch (kind) {
    case K::family:
    case K::reads:
    case K::node_work:
    case K::own_record:
    case K::alert_setting:
    case K::label:
    case K::closes_lock:
    case K::runs_stored:
      return true;
    case K::record:
      return !foreign_record;
    case K::redirects:
    case K::worker:
    case K::bot_or_lock:
    case K::local:
    case K::terminal:
      return false;
  }
  return false;
}

bool chatLine(const GateLine& line) {
  return line.channel == Channel::chat || ChatLineScope::active();
}

}  // namespace

std::span<const CommandGrant> commandGrants() { return kGrants; }

const CommandGrant* findGrant(std::string_view command, std::string_view option) {
  for (const CommandGrant& grant : kGrants) {
    if (grant.command == command && grant.option == option) return &grant;
  }
  return nullptr;
}

std::string notAvailableFromChat(std::string_view command) {
  return "`" + std::string(command) + "` is not available from the chat";
}

bool neutralOption(std::string_view option_set, std::string_view option) {
  if (!option.starts_with("--")) return false;
  option.remove_prefix(2);
  const std::string set = canonicalSetName(option_set);
  for (const NeutralOptions& entry : kNeutralOptions) {
    if (entry.option_set != set) continue;
    for (std::string_view names = entry.names; !names.empty();) {
      const auto space = names.find(' ');
      if (names.substr(0, space) == option) return true;
      names = space == std::string_view::npos ? std::string_view{} : names.substr(space + 1);
    }
  }
  return false;
}

namespace {

// Whether the set is named for a word its family lacks ("cluster kvm-tag
// frob"): it belongs to no command, as its dispatcher answers that the
// word is unknown once it has read the options.
bool namedForUnknownWord(std::string_view option_set) {
  const auto space = option_set.rfind(' ');
  if (space == std::string_view::npos) return false;
  const std::string_view family = option_set.substr(0, space);
  for (const CommandFamily& f : commandFamilies()) {
    if (f.command == family) return !familyWord(family, option_set.substr(space + 1));
  }
  return false;
}

}  // namespace

std::optional<std::string> channelRefusal(const GateLine& line, const GateCommand& command) {
  const bool in_process = line.in_process || line.channel != Channel::terminal;
  const bool stored = line.stored_work || line.channel == Channel::task;
  const bool chat = chatLine(line);
  const CommandGrant* grant = findGrant(command.command, command.option);
  static constexpr CommandGrant kLocalPath{"", "", K::local};
  if (grant == nullptr && command.local_path) grant = &kLocalPath;
  const std::string entry = command.option.empty()
                                ? std::string(command.command)
                                : std::string(command.command) + " " + std::string(command.option);
  if (grant == nullptr) {
    // An option without an entry keeps its command's grant only when it is
    // declared neutral; anything else is refused until someone decides.
    if (!chat) return std::nullopt;
    if (!command.option.empty() && neutralOption(command.command, command.option))
      return std::nullopt;
    // An option of a set named for an unknown word: the word's own answer
    // follows.
    if (!command.option.empty() && namedForUnknownWord(command.command)) return std::nullopt;
    return notAvailableFromChat(entry);
  }
  const bool chat_may = chatMay(grant->kind, command.foreign_record);
  if (grant->chat_words_first && !chat_may && (chat || line.block_bot_run))
    return chatRefusal(entry);
  if (!grant->in_process.empty() && in_process) return std::string(grant->in_process);
  if (!grant->in_stored.empty() && stored) return std::string(grant->in_stored);
  if (!chat || chat_may) return std::nullopt;
  if (grant->chat_reason.empty()) return chatRefusal(entry);
  return chatRefusal(entry) + ": " + std::string(grant->chat_reason);
}

std::optional<std::string> optionRefusal(const GateLine& line, std::string_view option_set,
                                         std::string_view option, bool local_path) {
  if (!local_path && findGrant(canonicalSetName(option_set), option) != nullptr)
    return std::nullopt;
  return channelRefusal(line, {.command = option_set, .option = option, .local_path = local_path});
}

bool madeOnChannel(const GateLine& line, std::string_view origin) {
  if (!chatLine(line)) return true;
  return base::equalFold(base::trimSpace(origin), "chat");
}

}  // namespace tarvik::cli
