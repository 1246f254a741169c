// The grant table holds only if every dispatcher asks it: each command and
// option the chat may not run, typed in the chat and run by the chat's own
// in-process runner, is answered with the gate's refusal and changes no
// file of the registry's directory, nor starts a process there.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/process.h"
#include "cli/app.h"
#include "cli/channel_gate.h"
#include "cli/command_exec.h"
#include "cluster/normalize.h"
#include "cluster/store.h"
#include "support/node_record.h"
#include "support/temp_dir.h"

namespace tarvik::cli {
namespace {

using tarvik::testing::ScopedEnv;
using tarvik::testing::TempDir;

const GateLine kChatGateLine{.channel = Channel::chat, .in_process = true, .block_bot_run = true};

// What a line would need past the entry's own words to do its work; an
// entry not named here is typed as its words alone (a leaf refused by its
// dispatcher is refused before its parse).
const std::map<std::string, std::string, std::less<>> kChatLineArgs = {
    {"bot telegram set", "--enable=false --token 907:XQZ --allow 5"},
    {"locker set", "--password Pw-123456"},
    {"locker unlock", "--password Pw-123456"},
    {"locker disable", "--password Pw-123456"},
    {"cluster connect --force", "--name n1 --host 127.0.0.1 --skip-check"},
    {"cluster use", "n1"},
    {"cluster set-auth", "n1 --auth password --password x"},
    {"cluster disconnect", "n1"},
    {"cluster openssh", "n1"},
    {"cluster stats --once=false", "n1"},
    {"cluster runbook add --edit", "--id x"},
    {"cluster schedule add --edit", "--name x"},
    {"cluster schedule worker", "--interval 5s"},
    // The records below are the operator's (made from the console).
    {"cluster schedule rm", "op"},
    {"cluster runbook rm", "oprb"},
    {"cluster runbook-trigger set", "n1 --enabled=false"},
    {"cluster backup target rm", "t1"},
    {"cluster backup plan rm", "p1"},
};

// Entries that are no word a line types: a deployment without --agent-bin
// would build the agent with this machine's compiler, and the chat's
// deploys only an agent built beside the tool (none is, beside the tests).
struct ImpliedOption {
  std::string_view entry;
  std::string_view line;
  std::string_view reply;
};
constexpr ImpliedOption kImpliedOptions[] = {
    {"cluster bootstrap --build-agent", "cluster bootstrap n1",
     "bootstrap cluster: no agent is built beside this tool, and this channel builds none; "
     "deploy from the terminal: tarvik cluster bootstrap n1"},
    {"cluster agent update --build-agent", "cluster agent update n1",
     "agent update: no agent is built beside this tool, and this channel builds none; "
     "deploy from the terminal: tarvik cluster agent update n1"},
};

// Every option that names a file of this machine, on each command that
// defines one, as a chat member would type it; "@" is the registry's
// directory, so a file written there would show.
struct LocalPathLine {
  std::string_view command;
  std::string_view option;
  std::string_view line;
  // What the chat hears; "" for "running `<command> <option>` from bot
  // channel is blocked".
  std::string_view reply = {};
};
constexpr std::string_view kReportRefusal =
    "running `cluster report export` from bot channel is blocked: the report is written to a file "
    "of this machine; export it from the terminal";
constexpr LocalPathLine kLocalPathLines[] = {
    {"cluster connect", "--key-path",
     "cluster connect --name n2 --host 127.0.0.1 --key-path /etc/hostname"},
    {"cluster connect", "--key-passphrase-file",
     "cluster connect --name n2 --host 127.0.0.1 --key-passphrase-file /etc/hostname"},
    // A command the chat may not run is refused before its options are read.
    {"cluster set-auth", "--key-path", "cluster set-auth n1 --key-path /etc/hostname",
     "running `cluster set-auth` from bot channel is blocked"},
    {"cluster set-auth", "--key-passphrase-file",
     "cluster set-auth n1 --key-passphrase-file /etc/hostname",
     "running `cluster set-auth` from bot channel is blocked"},
    {"cluster bootstrap", "--key-passphrase-file",
     "cluster bootstrap n1 --key-passphrase-file /etc/hostname"},
    {"cluster bootstrap", "--agent-bin", "cluster bootstrap n1 --agent-bin /bin/true"},
    {"cluster agent update", "--agent-bin", "cluster agent update n1 --agent-bin /bin/true"},
    {"cluster agent update", "--key-passphrase-file",
     "cluster agent update n1 --key-passphrase-file /etc/hostname"},
    {"cluster ping", "--key-passphrase-file",
     "cluster ping n1 --key-passphrase-file /etc/hostname"},
    {"cluster software scan", "--key-passphrase-file",
     "cluster software scan n1 --key-passphrase-file /etc/hostname"},
    {"cluster p95", "--out", "cluster p95 n1 --graph --out @/p95.png"},
    {"cluster graph", "--out", "cluster graph n1 --out @/graph.png"},
    {"cluster report export", "--out", "cluster report export --out @/report.json", kReportRefusal},
    {"cluster runbook add", "--from", "cluster runbook add --from /etc/hostname"},
    {"cluster schedule add", "--from", "cluster schedule add --from /etc/hostname"},
    {"cluster backup target add", "--sftp-key",
     "cluster backup target add --name t2 --type sftp --sftp-host 127.0.0.1 --sftp-user u "
     "--sftp-base /b --sftp-password pw --sftp-key /etc/hostname"},
    {"config export", "--out", "config export --out @/bundle.enc --password Pw-123456",
     "running `config export` from bot channel is blocked"},
    {"config import", "--in", "config import --in /etc/hostname --password Pw-123456",
     "running `config import` from bot channel is blocked"},
};

// Every file and directory under `root` with its bytes: the registry, its
// lock, stored work, the workers' pid, lock and log files.
std::map<std::string, std::string> dirSnapshot(const std::string& root) {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    const std::string path = entry.path().string();
    files[path] = entry.is_directory() ? "(directory)" : tarvik::testing::readAll(path);
  }
  return files;
}

// The paths made, removed or changed between two views of dirSnapshot.
std::vector<std::string> pathsChangedBetween(const std::map<std::string, std::string>& before,
                                             const std::map<std::string, std::string>& after) {
  std::vector<std::string> changed;
  for (const auto& [path, bytes] : before) {
    if (auto it = after.find(path); it == after.end() || it->second != bytes)
      changed.push_back(path);
  }
  for (const auto& [path, bytes] : after) {
    if (!before.contains(path)) changed.push_back(path);
  }
  return changed;
}

// The processes whose words name a file under `root`: a worker started
// for this registry names it.
std::vector<pid_t> processesNamingDir(const std::string& root) {
  std::vector<pid_t> found;
  for (const auto& p : base::process::list()) {
    for (const auto& word : p.argv) {
      if (word.find(root) != std::string::npos) found.push_back(p.pid);
    }
  }
  return found;
}

class ChannelGateDispatchTest : public ::testing::Test {
 protected:
  ChannelGateDispatchTest()
      : no_key_("TARVIK_MASTER_KEY", std::nullopt), config_(tmp_.file("data/clusters.enc")) {}

  void SetUp() override {
    auto store = cluster::Store::NewStore(config_);
    ASSERT_TRUE(store);
    cluster::Registry reg = cluster::newRegistry();
    reg.clusters.push_back(tarvik::testing::loopbackNode("clu_1", "n1"));
    reg.active_cluster_id = "clu_1";
    reg.telegram.enabled = true;
    reg.telegram.token = "907:XQZ";
    reg.telegram.allowed_user_ids = {5};
    ASSERT_TRUE(store->Replace(reg));
    for (const char* line : {
             "cluster schedule add --name op --mode brannoc --cmd 'cluster list'",
             "cluster runbook add --id oprb --name oprb --step 'L|cluster list'",
             "cluster runbook-trigger set n1 --enabled=true --runbook-id oprb",
             "cluster backup target add --name t1 --type sftp --sftp-host 127.0.0.1 --sftp-user u "
             "--sftp-base /b --sftp-password pw",
             "cluster backup plan add --name p1 --cluster n1 --target t1 --path /etc "
             "--schedule=false",
         }) {
      const CommandOutput made = console(line);
      ASSERT_EQ(made.code, 0) << line << ": " << made.text;
    }
    // A read leaves behind what any line leaves (the registry's lock).
    ASSERT_EQ(chat("cluster list").code, 0);
  }

  CommandOutput console(std::string_view line) {
    return runBrannocScopedCommand(nullptr, config_, line, {.channel = Channel::console});
  }
  // As the bot's worker runs a line of the chat.
  CommandOutput chat(std::string_view line) {
    return runBrannocScopedCommand(nullptr, config_, line,
                                   {.forceStatsOnce = true,
                                    .blockBotRun = true,
                                    .stripEscapes = true,
                                    .channel = Channel::chat});
  }

  // The line is answered with `refusal` and leaves everything as it was.
  void expectRefusedUnchanged(const std::string& line, const std::string& refusal) {
    const auto before = dirSnapshot(tmp_.path());
    ASSERT_TRUE(before.contains(config_));
    const CommandOutput got = chat(line);
    EXPECT_EQ(got.text, refusal) << line;
    EXPECT_EQ(got.code, 2) << line;
    EXPECT_EQ(pathsChangedBetween(before, dirSnapshot(tmp_.path())), std::vector<std::string>{})
        << line;
    EXPECT_EQ(processesNamingDir(tmp_.path()), std::vector<pid_t>{}) << line;
  }

  TempDir tmp_;
  ScopedEnv no_key_;
  std::string config_;
};

// Every entry the chat may not run and the words it hears, written out: a
// grant moved to a kind the chat may run (or one that it may not) fails
// here, whatever the gate computes.
struct ChatRefusal {
  std::string_view entry;
  std::string_view reply;
};
constexpr ChatRefusal kChatRefusals[] = {
    {"tui", "interactive screens are already open in TUI; use UI hotkeys"},
    {"shell", "interactive screens are already open in TUI; use UI hotkeys"},
    {"network", "interactive screens are already open in TUI; use UI hotkeys"},
    {"clusters", "interactive screens are already open in TUI; use UI hotkeys"},
    {"config export", "running `config export` from bot channel is blocked"},
    {"config import", "running `config import` from bot channel is blocked"},
    {"locker set", "running `locker set` from bot channel is blocked"},
    {"locker unlock", "running `locker unlock` from bot channel is blocked"},
    {"locker disable", "running `locker disable` from bot channel is blocked"},
    {"locker logs", "running `locker logs` from bot channel is blocked"},
    {"bot telegram show --show-token",
     "running `bot telegram show --show-token` from bot channel is blocked"},
    {"bot telegram set", "running `bot telegram set` from bot channel is blocked"},
    {"bot telegram disable", "running `bot telegram disable` from bot channel is blocked"},
    {"bot telegram restart", "running `bot telegram restart` from bot channel is blocked"},
    {"bot telegram run", "running `bot telegram run` from bot channel is blocked"},
    {"cluster connect --force", "running `cluster connect --force` from bot channel is blocked"},
    {"cluster use", "running `cluster use` from bot channel is blocked"},
    {"cluster set-auth", "running `cluster set-auth` from bot channel is blocked"},
    {"cluster disconnect", "running `cluster disconnect` from bot channel is blocked"},
    {"cluster openssh",
     "run `cluster openssh` directly from the console — it requires an interactive terminal"},
    {"cluster bootstrap --build-agent",
     "bootstrap cluster: no agent is built beside this tool, and this channel builds none; "
     "deploy from the terminal: tarvik cluster bootstrap n1"},
    {"cluster agent update --build-agent",
     "agent update: no agent is built beside this tool, and this channel builds none; "
     "deploy from the terminal: tarvik cluster agent update n1"},
    {"cluster stats --once=false",
     "use UI overview/network for realtime stats; use `cluster stats --once` for snapshot"},
    {"cluster report export", kReportRefusal},
    {"cluster backup target rm", "running `cluster backup target rm` from bot channel is blocked"},
    {"cluster backup plan rm", "running `cluster backup plan rm` from bot channel is blocked"},
    {"cluster runbook add --edit",
     "running `cluster runbook add --edit` from bot channel is blocked"},
    {"cluster runbook rm", "running `cluster runbook rm` from bot channel is blocked"},
    {"cluster runbook-trigger set",
     "running `cluster runbook-trigger set` from bot channel is blocked"},
    {"cluster schedule add --edit",
     "running `cluster schedule add --edit` from bot channel is blocked"},
    {"cluster schedule rm", "running `cluster schedule rm` from bot channel is blocked"},
    {"cluster schedule start", "running `cluster schedule start` from bot channel is blocked"},
    {"cluster schedule stop", "running `cluster schedule stop` from bot channel is blocked"},
    {"cluster schedule worker", "run `cluster schedule worker` in a standalone terminal session"},
    {"cluster schedule run-due", "run `cluster schedule run-due` in a standalone terminal session"},
};

TEST_F(ChannelGateDispatchTest, EveryEntryTheChatMayNotRunIsRefusedByItsDispatcher) {
  ASSERT_FALSE(std::filesystem::exists(
      std::filesystem::path(base::process::currentExecutable().value()).parent_path() /
      "tarvik-agent"));
  std::vector<std::string> rewritten;
  for (const ChatRefusal& c : kChatRefusals) {
    const std::string entry(c.entry);
    if (const auto* implied = std::ranges::find(kImpliedOptions, entry, &ImpliedOption::entry);
        implied != std::end(kImpliedOptions)) {
      expectRefusedUnchanged(std::string(implied->line), std::string(c.reply));
      continue;
    }
    // A word the runner reads as another command ("clusters" is the
    // console's short word for `cluster list`) never reaches this entry
    // from a line.
    const Words words = parseShellArgs(entry).value();
    if (normalizeBrannocConsoleArgs(words) != words) {
      rewritten.push_back(entry);
      continue;
    }
    std::string line = entry;
    if (auto args = kChatLineArgs.find(entry); args != kChatLineArgs.end()) {
      line += " " + args->second;
    }
    expectRefusedUnchanged(line, std::string(c.reply));
  }
  EXPECT_EQ(rewritten, std::vector<std::string>{"clusters"});
  // Every other entry is the chat's to run, or a side effect its command
  // asks about (ChannelGateTest pins those): one added that the chat may
  // not run is written above first.
  std::vector<std::string> unlisted;
  for (const CommandGrant& grant : commandGrants()) {
    if (grant.option.starts_with("(") || grant.option == kRestartsBot) continue;
    std::string entry(grant.command);
    if (!grant.option.empty()) entry += " " + std::string(grant.option);
    if (std::ranges::find(kChatRefusals, entry, &ChatRefusal::entry) != std::end(kChatRefusals))
      continue;
    if (channelRefusal(kChatGateLine, {.command = grant.command,
                                       .option = grant.option,
                                       .foreign_record = grant.kind == CommandKind::record}))
      unlisted.push_back(entry);
  }
  EXPECT_EQ(unlisted, std::vector<std::string>{});
}

TEST_F(ChannelGateDispatchTest, EveryLocalPathOptionIsRefusedFromTheChat) {
  for (const auto& c : kLocalPathLines) {
    const std::string refusal =
        c.reply.empty() ? "running `" + std::string(c.command) + " " + std::string(c.option) +
                              "` from bot channel is blocked"
                        : std::string(c.reply);
    std::string line(c.line);
    if (auto at = line.find('@'); at != std::string::npos) line.replace(at, 1, tmp_.path());
    expectRefusedUnchanged(line, refusal);
  }
}

// Each option set a command's usage shows ("Usage of <set>:") and the
// options it lists, as the terminal's own command line prints them.
std::map<std::string, std::vector<std::string>> optionSetsOf(const std::string& config,
                                                             const std::string& command) {
  std::ostringstream out, err;
  App app(out, err);
  Words words = {"--config", config};
  const Words typed = parseShellArgs(command).value();
  words.insert(words.end(), typed.begin(), typed.end());
  words.push_back("--help");
  (void)app.Run(words);
  std::map<std::string, std::vector<std::string>> sets;
  std::istringstream lines(out.str() + err.str());
  std::string set;
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("Usage of ") && line.ends_with(":")) {
      set = line.substr(9, line.size() - 10);
      sets[set];
    } else if (!set.empty() && line.starts_with("  -")) {
      sets[set].push_back(line.substr(3, line.find(' ', 3) - 3));
    }
  }
  return sets;
}

// Every option of every option set is either declared neutral or has an
// entry of its own (or names a local file, kLocalPathLines): an option
// added later fails here until someone decides what it does to the grant.
TEST_F(ChannelGateDispatchTest, EveryOptionIsNeutralOrHasAnEntry) {
  std::vector<std::string> commands;
  for (const CommandGrant& grant : commandGrants()) {
    if (grant.option.empty() && grant.kind != CommandKind::family)
      commands.emplace_back(grant.command);
  }
  // Commands whose options follow a word of their own.
  commands.emplace_back("cluster capacity forecast");
  std::size_t options = 0;
  std::vector<std::string> undecided;
  std::vector<std::string> sets_seen;
  for (const auto& command : commands) {
    SCOPED_TRACE(command);
    for (const auto& [set, names] : optionSetsOf(config_, command)) {
      sets_seen.push_back(set);
      for (const auto& name : names) {
        ++options;
        const std::string option = "--" + name;
        const bool local = std::ranges::any_of(kLocalPathLines, [&](const LocalPathLine& l) {
          return l.command == set && l.option == option;
        });
        if (!neutralOption(set, option) && findGrant(set, option) == nullptr && !local)
          undecided.push_back(set + " " + option);
      }
    }
  }
  EXPECT_EQ(undecided, std::vector<std::string>{});
  // The walk reaches the option sets it must, and their options.
  for (const char* set : {"cluster schedule add", "cluster backup target add", "cluster connect",
                          "bot telegram run", "tui", "cluster capacity forecast"}) {
    EXPECT_NE(std::ranges::find(sets_seen, set), sets_seen.end()) << set;
  }
  EXPECT_GT(options, 150u);
}

}  // namespace
}  // namespace tarvik::cli
