// What a channel may run is decided on the command as the dispatchers
// resolve it: every variant they read as the same command (spaces, case,
// aliases, short words, "--opt=value") gets the same answer.
#include "cli/channel_gate.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <vector>

#include "base/fs.h"
#include "cli/chat_line.h"
#include "cli/command_exec.h"
#include "cli/command_words.h"
#include "cluster/normalize.h"
#include "cluster/store.h"
#include "support/temp_dir.h"

namespace tarvik::cli {
namespace {

using tarvik::testing::ScopedEnv;
using tarvik::testing::TempDir;

class ChannelGateTest : public ::testing::Test {
 protected:
  ChannelGateTest() : config_(tmp_.file("clusters.enc")), no_key_("TARVIK_MASTER_KEY", std::nullopt) {}
  CommandOutput on(Channel channel, std::string_view text) {
    ScopedCommandOptions options{.channel = channel};
    if (channel == Channel::chat) {
      options = {.forceStatsOnce = true, .blockBotRun = true, .stripEscapes = true, .channel = channel};
    }
    return runBrannocScopedCommand(nullptr, config_, text, options);
  }
  CommandOutput chat(std::string_view text) { return on(Channel::chat, text); }
  TempDir tmp_;
  std::string config_;
  ScopedEnv no_key_;
};

TEST_F(ChannelGateTest, EveryVariantOfACommandTheChatRefusesIsRefused) {
  struct Case {
    std::string refusal;
    std::vector<const char*> lines;
  };
  const Case cases[] = {
      {chatRefusal("bot telegram run"),
       {"bot telegram run", "bot tg ' run'", "bot TG ' RUN '", "bot ' Telegram' run --poll=1s"}},
      {chatRefusal("bot telegram set"), {"bot telegram set --token 1:x", "bot tg ' SET '"}},
      {"run `cluster schedule worker` in a standalone terminal session",
       {"cluster schedule worker", "cluster schedule ' worker'", "cluster schedule ' WORKER '",
        "cluster scheduler Worker --interval=5s", "cluster scheduler worker -interval 5s"}},
      {"run `cluster schedule run-due` in a standalone terminal session",
       {"cluster schedule run-due", "cluster scheduler ' RUN-DUE'"}},
      {"run `cluster openssh` directly from the console — it requires an interactive terminal",
       {"cluster openssh n1", "cluster ssh n1", "ssh n1", "openssh n1"}},
      {"use UI overview/network for realtime stats; use `cluster stats --once` for snapshot",
       {"cluster stats --once=false", "cluster stats -once=false n1", "stats --once=0 n1"}},
      {chatRefusal("cluster connect --force"),
       {"cluster connect --name n1 --host h --force", "cluster add --name n1 --host h -force",
        "cluster connect --force=true --name n1 --host h", "connect --name n1 --host h --force"}},
      {chatRefusal("cluster use"), {"cluster use n1", "use n1", "connect n1", "cluster connect n1"}},
      {chatRefusal("cluster set-auth"),
       {"cluster set-auth n1 --auth password", "cluster auth n1", "cluster password n1", "passwd n1",
        "set-auth n1"}},
      {chatRefusal("cluster disconnect"),
       {"cluster disconnect n1", "cluster rm n1", "cluster remove n1", "rm n1", "disconnect n1"}},
      {chatRefusal("cluster schedule add --edit"),
       {"cluster schedule add --edit", "cluster scheduler ' ADD' --edit=true --name x",
        "cluster schedule add -edit --name x"}},
      {chatRefusal("cluster runbook add --edit"),
       {"cluster runbook add --edit", "cluster runbook ADD -edit=1 --id x"}},
  };
  for (const auto& c : cases) {
    for (const char* line : c.lines) EXPECT_EQ(chat(line), (CommandOutput{c.refusal, 2})) << line;
  }
  // A word the dispatcher does not read as a command runs nothing either.
  for (const char* line : {"TUI", "CLUSTER STATS n1", "cluster ' use' n1", "USE n1", "RM n1"}) {
    const CommandOutput got = chat(line);
    EXPECT_EQ(got.code, 2) << line;
    EXPECT_NE(got.text.find("unknown"), std::string::npos) << line << ": " << got.text;
  }
}

TEST_F(ChannelGateTest, TheInProcessRefusalsHoldOnEveryChannelThatRunsLines) {
  for (Channel channel : {Channel::console, Channel::task, Channel::chat}) {
    for (const char* line : {"cluster schedule ' worker'", "cluster scheduler RUN-DUE", "bot tg ' run'"}) {
      const CommandOutput got = on(channel, line);
      EXPECT_EQ(got.code, 2) << line;
      EXPECT_TRUE((got.text.starts_with("run `") &&
                   got.text.ends_with("` in a standalone terminal session")) ||
                  got.text == chatRefusal("bot telegram run"))
          << line << ": " << got.text;
    }
  }
  // A runbook runs from a typed line, never from within stored work.
  for (const char* line : {"cluster runbook run rb1", "cluster runbook ' Run ' rb1"}) {
    EXPECT_EQ(on(Channel::task, line),
              (CommandOutput{"run `cluster runbook run` in a standalone terminal session", 2}))
        << line;
    for (Channel channel : {Channel::console, Channel::chat}) {
      EXPECT_EQ(on(channel, line).text, "runbook \"rb1\" not found") << line;
    }
  }
  // The console and stored work change the operator's nodes as before.
  EXPECT_EQ(on(Channel::console, "cluster use n1").text,
            "set active cluster: cluster not found");
}

// The answer of each line on each channel, written out: "" where the line
// runs (whatever it then says), else the refusal it hears at exit 2. The
// terminal's own command line is answered by the gate on the command.
TEST_F(ChannelGateTest, EachLineGetsItsWrittenAnswerOnEachChannel) {
  const std::string worker = "run `cluster schedule worker` in a standalone terminal session";
  const std::string run_due = "run `cluster schedule run-due` in a standalone terminal session";
  const std::string runbook = "run `cluster runbook run` in a standalone terminal session";
  const std::string bot_run = "run `bot telegram run` in a standalone terminal session";
  const std::string openssh =
      "run `cluster openssh` directly from the console — it requires an interactive terminal";
  const std::string screens = "interactive screens are already open in TUI; use UI hotkeys";
  struct Row {
    std::string_view command;  // as the gate knows it
    std::string_view line;     // as typed
    std::string terminal, console, chat, task;
  };
  const Row rows[] = {
      {"cluster list", "cluster list", "", "", "", ""},
      {"locker status", "locker status", "", "", "", ""},
      {"locker disable", "locker disable --password Pw-123456", "", "",
       "running `locker disable` from bot channel is blocked", ""},
      {"locker logs", "locker logs", "", "", "running `locker logs` from bot channel is blocked",
       ""},
      {"bot telegram show", "bot telegram show", "", "", "", ""},
      {"bot telegram set", "bot telegram set --token 1:x", "", "",
       "running `bot telegram set` from bot channel is blocked", ""},
      {"bot telegram run", "bot telegram run", "", bot_run,
       "running `bot telegram run` from bot channel is blocked", bot_run},
      {"cluster use", "cluster use n1", "", "", "running `cluster use` from bot channel is blocked",
       ""},
      {"cluster schedule stop", "cluster schedule stop", "", "",
       "running `cluster schedule stop` from bot channel is blocked", ""},
      {"cluster schedule worker", "cluster schedule worker", "", worker, worker, worker},
      {"cluster schedule run-due", "cluster schedule run-due", "", run_due, run_due, run_due},
      {"cluster runbook run", "cluster runbook run rb1", "", "", "", runbook},
      {"cluster openssh", "cluster openssh n1", "", openssh, openssh, openssh},
      {"tui", "tui", "", screens, screens, screens},
  };
  const auto refused = [](const std::string& text) {
    return text.find("from bot channel is blocked") != std::string::npos ||
           text.find("in a standalone terminal session") != std::string::npos ||
           text.find("is not available from the chat") != std::string::npos;
  };
  for (const Row& row : rows) {
    EXPECT_EQ(channelRefusal({.channel = Channel::terminal}, {.command = row.command}).value_or(""),
              row.terminal)
        << row.line;
    for (const auto& [channel, answer] :
         {std::pair{Channel::console, &row.console}, std::pair{Channel::chat, &row.chat},
          std::pair{Channel::task, &row.task}}) {
      const CommandOutput got = on(channel, row.line);
      if (answer->empty()) {
        EXPECT_FALSE(refused(got.text))
            << row.line << " on " << static_cast<int>(channel) << ": " << got.text;
      } else {
        EXPECT_EQ(got, (CommandOutput{*answer, 2}))
            << row.line << " on " << static_cast<int>(channel);
      }
    }
  }
}

// A side effect is its own entry, asked by the command that has it: the
// chat stops and starts no worker and leaves the active node as it is,
// while the console and the operator's tasks do as the command says.
TEST_F(ChannelGateTest, EachSideEffectIsAnEntryTheChatIsRefused) {
  const struct {
    std::string_view command, effect;
  } effects[] = {
      {"bot telegram logs", "(stops a disabled bot's worker)"},
      {"cluster agent update", "--restart-bot"},
      {"cluster backup plan add", "(starts the scheduler)"},
      {"cluster connect", "(makes the node active)"},
  };
  const GateLine chat_line{.channel = Channel::chat, .in_process = true, .block_bot_run = true};
  for (const auto& e : effects) {
    EXPECT_NE(findGrant(e.command, e.effect), nullptr) << e.command << " " << e.effect;
    EXPECT_TRUE(channelRefusal(chat_line, {.command = e.command, .option = e.effect}))
        << e.command << " " << e.effect;
    for (const GateLine& line : {GateLine{.channel = Channel::terminal},
                                 GateLine{.channel = Channel::console, .in_process = true},
                                 GateLine{.channel = Channel::task, .in_process = true}}) {
      EXPECT_FALSE(channelRefusal(line, {.command = e.command, .option = e.effect}))
          << e.command << " " << e.effect;
    }
  }
  // Connected from the chat, a node is added and the active one stays.
  const CommandOutput first =
      on(Channel::console, "cluster connect --name n1 --host 127.0.0.1 --auth password --password pw --skip-check");
  ASSERT_EQ(first.code, 0) << first.text;
  const std::string active = on(Channel::console, "cluster current").text;
  ASSERT_NE(active.find("n1"), std::string::npos) << active;
  const CommandOutput second = chat(
      "cluster connect --name n2 --host 127.0.0.2 --auth password --password pw --skip-check");
  ASSERT_EQ(second.code, 0) << second.text;
  EXPECT_EQ(on(Channel::console, "cluster current").text, active);
}

// The chat answers in text and names no file: it hears no advice to give
// --json or --config before the command, as the console does.
TEST_F(ChannelGateTest, TheChatHearsNoAdviceAboutTheGlobalOptions) {
  for (const char* line : {"bot telegram show --json", "cluster list --config x"}) {
    const CommandOutput got = chat(line);
    EXPECT_EQ(got.code, 2) << line;
    EXPECT_TRUE(got.text.starts_with("flag provided but not defined: -")) << got.text;
    EXPECT_EQ(got.text.find("global option"), std::string::npos) << got.text;
    EXPECT_NE(on(Channel::console, line).text.find(" is a global option: give it before"),
              std::string::npos)
        << line;
  }
}

// The chat changes only the records it made: a backup target or plan keeps
// the origin of the line that added it, as a task does, and one stored
// without an origin (a registry written before they were kept) is the
// operator's.
TEST_F(ChannelGateTest, TheChatRemovesOnlyItsOwnBackupTargetsAndPlans) {
  const std::string target = " --type sftp --sftp-host 127.0.0.1 --sftp-user u --sftp-password pw";
  ASSERT_EQ(on(Channel::console, "cluster backup target add --name opt" + target).code, 0);
  ASSERT_EQ(on(Channel::console, "cluster backup plan add --name opp --target opt --path /etc --schedule=false").code, 0);
  ASSERT_EQ(chat("cluster backup target add --name mine" + target).code, 0);
  ASSERT_EQ(chat("cluster backup plan add --name minep --target mine --path /etc --schedule=false").code, 0);
  {
    // As an older registry holds them: no origin at all.
    auto store = cluster::Store::NewStore(config_);
    ASSERT_TRUE(store);
    cluster::Registry reg = store->Load().value();
    reg.backups.targets.push_back({.id = "old-t", .name = "oldt", .type = "sftp"});
    reg.backups.plans.push_back({.id = "old-p", .name = "oldp", .target_id = "old-t"});
    ASSERT_TRUE(store->Replace(reg));
  }
  const std::string target_rm = chatRefusal("cluster backup target rm");
  const std::string plan_rm = chatRefusal("cluster backup plan rm");
  EXPECT_EQ(chat("cluster backup target rm opt"), (CommandOutput{target_rm, 2}));
  EXPECT_EQ(chat("cluster backup targets ' DEL ' OPT"), (CommandOutput{target_rm, 2}));
  EXPECT_EQ(chat("cluster backup target rm oldt"), (CommandOutput{target_rm, 2}));
  EXPECT_EQ(chat("cluster backup plan remove opp"), (CommandOutput{plan_rm, 2}));
  EXPECT_EQ(chat("cluster backup plans RM old-p"), (CommandOutput{plan_rm, 2}));
  EXPECT_EQ(chat("cluster backup plan rm nope"), (CommandOutput{"backup plan rm: backup plan not found", 1}));
  EXPECT_EQ(chat("cluster backup plan rm minep").code, 0);
  EXPECT_EQ(chat("cluster backup target rm mine").code, 0);
  const std::string targets = on(Channel::console, "cluster backup target ls").text;
  EXPECT_NE(targets.find("opt"), std::string::npos) << targets;
  EXPECT_NE(targets.find("oldt"), std::string::npos) << targets;
  EXPECT_EQ(targets.find("mine"), std::string::npos) << targets;
  const std::string plans = on(Channel::console, "cluster backup plan ls").text;
  EXPECT_NE(plans.find("opp"), std::string::npos) << plans;
  EXPECT_NE(plans.find("oldp"), std::string::npos) << plans;
  EXPECT_EQ(plans.find("minep"), std::string::npos) << plans;
  // The console removes the operator's, the old ones included.
  EXPECT_EQ(on(Channel::console, "cluster backup plan rm oldp").code, 0);
  EXPECT_EQ(on(Channel::console, "cluster backup target rm oldt").code, 0);
}

// The chat changes only the stored work it made.
TEST_F(ChannelGateTest, TheChatRemovesOnlyItsOwnTasksAndRunbooks) {
  ASSERT_EQ(on(Channel::console, "cluster schedule add --name op --mode brannoc --cmd 'cluster list'").code, 0);
  ASSERT_EQ(on(Channel::console, "cluster runbook add --id oprb --name oprb --step 'L|cluster list'").code, 0);
  ASSERT_EQ(chat("cluster schedule add --name mine --mode brannoc --cmd 'cluster list'").code, 0);
  ASSERT_EQ(chat("cluster runbook add --id minerb --name minerb --step 'L|cluster list'").code, 0);

  EXPECT_EQ(chat("cluster schedule rm op"), (CommandOutput{chatRefusal("cluster schedule rm"), 2}));
  EXPECT_EQ(chat("cluster scheduler ' DEL ' op"), (CommandOutput{chatRefusal("cluster schedule rm"), 2}));
  EXPECT_EQ(chat("cluster runbook remove oprb"), (CommandOutput{chatRefusal("cluster runbook rm"), 2}));
  EXPECT_EQ(chat("cluster schedule rm mine"), (CommandOutput{"Task removed: mine", 0}));
  EXPECT_EQ(chat("cluster runbook rm minerb").code, 0);
  const std::string left = on(Channel::console, "cluster schedule ls").text;
  EXPECT_NE(left.find("op "), std::string::npos) << left;
  const std::string books = on(Channel::console, "cluster runbook ls").text;
  EXPECT_TRUE(books.starts_with("oprb\toprb\n")) << books;
  EXPECT_EQ(books.find("minerb"), std::string::npos) << books;
}

// The words a help text or usage line offers as commands: the "  word   text"
// lines of a command list and the alternatives of "usage: tarvik <family>
// <a|b>" (or "[a|b]", or one plain word).
std::vector<std::string> offeredWords(const std::string& text, const std::string& family) {
  std::vector<std::string> words;
  std::istringstream lines(text);
  const std::regex listed("^  ([a-z][a-z0-9-]*)  +\\S.*$");
  const std::string usage = "usage: tarvik " + family + " ";
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (std::regex_match(line, m, listed)) words.push_back(m[1]);
    if (!line.starts_with(usage)) continue;
    std::string next = line.substr(usage.size());
    next = next.substr(0, next.find(' '));
    if (next.starts_with("-")) continue;
    if (next.starts_with("<") || next.starts_with("[")) {
      if (next.find('|') == std::string::npos) continue;
      next = next.substr(1, next.size() - 2);
    }
    std::istringstream alternatives(next);
    for (std::string word; std::getline(alternatives, word, '|');) words.push_back(word);
  }
  return words;
}

// A command added later is refused from the chat until its entry is
// written, so every command the dispatchers know has one.
TEST_F(ChannelGateTest, EveryCommandTheDispatchersKnowHasAGrant) {
  std::vector<std::string> missing;
  auto need = [&](const std::string& command) {
    if (findGrant(command) == nullptr) missing.push_back(command);
  };
  for (const SubWord& w : rootCommandWords()) need(std::string(w.canonical));
  for (const SubWord& w : clusterCommandWords()) need("cluster " + std::string(w.canonical));
  for (const CommandFamily& family : commandFamilies()) {
    need(std::string(family.command));
    for (const SubWord& w : family.words) need(leafCommand(family.command, w.word));
  }
  for (const char* plugin : {"bird", "frr", "kvm", "lxc", "lxd"}) need(plugin);
  // What the help and the usage lines offer is in the tables too.
  const std::string root = on(Channel::console, "help").text;
  for (const auto& word : offeredWords(root.substr(0, root.find("\n\nTip:")), "")) need(word);
  const std::string cluster = on(Channel::console, "cluster help").text;
  const std::vector<std::string> cluster_words = offeredWords(cluster, "cluster");
  EXPECT_GT(cluster_words.size(), 20u) << cluster;
  for (const auto& word : cluster_words) need("cluster " + word);
  std::size_t offered = 0;
  for (const CommandFamily& family : commandFamilies()) {
    const std::string family_name(family.command);
    for (const auto& word :
         offeredWords(on(Channel::console, family_name + " --help").text, family_name)) {
      ++offered;
      need(leafCommand(family.command, word));
    }
  }
  EXPECT_GT(offered, 60u);
  EXPECT_TRUE(missing.empty()) << ::testing::PrintToString(missing);
}

TEST_F(ChannelGateTest, ACommandWithoutAGrantIsRefusedFromTheChat) {
  const GateLine chat_line{.channel = Channel::chat, .in_process = true, .block_bot_run = true};
  for (const char* made_up :
       {"cluster frobnicate", "cluster schedule frobnicate", "bot telegram enable"}) {
    ASSERT_EQ(findGrant(made_up), nullptr);
    EXPECT_EQ(channelRefusal(chat_line, {.command = made_up}), notAvailableFromChat(made_up));
    EXPECT_EQ(
        channelRefusal({.channel = Channel::console, .in_process = true}, {.command = made_up}),
        std::nullopt);
    EXPECT_EQ(channelRefusal({.channel = Channel::task, .in_process = true}, {.command = made_up}),
              std::nullopt);
  }
  // An option that is neither an entry nor declared neutral is refused
  // from the chat as a command without an entry is; elsewhere it is its
  // command's to read.
  EXPECT_EQ(channelRefusal(chat_line, {.command = "cluster list", .option = "--frobnicate"}),
            "`cluster list --frobnicate` is not available from the chat");
  EXPECT_EQ(channelRefusal({.channel = Channel::console, .in_process = true},
                           {.command = "cluster list", .option = "--frobnicate"}),
            std::nullopt);
}

// Lines with options, and what the chat answers each, written out: a
// neutral option keeps its command's grant, an option with an entry gets
// the entry's answer, a local path the chat's refusal; the chat hears no
// advice about --json, which it has not.
TEST_F(ChannelGateTest, EachOptionLineGetsItsWrittenAnswerInTheChat) {
  const struct {
    const char* line;
    std::string text;
    int code;
  } rows[] = {
      {"cluster change-history --tail 1", "(no history)", 0},
      {"cluster changes -tail=1", "(no history)", 0},
      {"cluster runbook add --id rb1 --name rb1 --desc d --step 'L|cluster list'", "Runbook added: rb1 (rb1)", 0},
      {"cluster alert-routing set --critical-immediate=false --warning-batch-mins 5",
       "alert-routing set: no active cluster selected", 1},
      {"cluster tag del n1 --tags a", "cluster tag del: cluster not found", 1},
      {"cluster stats n1 --once=false",
       "use UI overview/network for realtime stats; use `cluster stats --once` for snapshot", 2},
      {"cluster p95 n1 --graph --out p.png", "running `cluster p95 --out` from bot channel is blocked",
       2},
      {"cluster connect --name n1 --host h --force",
       "running `cluster connect --force` from bot channel is blocked", 2},
      {"cluster report export --format csv",
       "running `cluster report export` from bot channel is blocked: the report is written to a "
       "file of this machine; export it from the terminal",
       2},
      {"bot telegram show --json --show-token",
       "flag provided but not defined: -json\nUsage of bot telegram show:\n  -show-token\n    "
       "\tReveal token in plain text",
       2},
  };
  for (const auto& row : rows) {
    const CommandOutput got = chat(row.line);
    EXPECT_EQ(got.text, row.text) << row.line;
    EXPECT_EQ(got.code, row.code) << row.line;
  }
}

// The built-in billing runbook's export step is refused in the chat with
// the report's reason, as the README says, and writes nothing.
TEST_F(ChannelGateTest, TheBillingRunbookReportsItsExportStepRefusedInTheChat) {
  const CommandOutput got = chat("cluster runbook run traffic-billing-audit");
  EXPECT_EQ(got.code, 1) << got.text;
  EXPECT_NE(got.text.find("3. Export report -> exit 2\nrunning `cluster report export` from bot "
                          "channel is blocked: the report is written to a file of this machine; "
                          "export it from the terminal"),
            std::string::npos)
      << got.text;
  EXPECT_FALSE(base::fs::exists("report.json"));
}

// A word no dispatcher knows is unknown on every channel, as the terminal
// says, and never reaches a handler: the chat hears no "not available".
TEST_F(ChannelGateTest, AWordNoDispatcherKnowsIsUnknownOnEveryChannel) {
  const struct {
    const char* line;
    const char* answer;  // a line of the reply
  } cases[] = {
      {"cluster schedule -- stop", "unknown schedule subcommand \"--\""},
      {"cluster scheduler ' Frobnicate '", "unknown schedule subcommand \" Frobnicate \""},
      {"cluster agent frobnicate n1", "unknown agent subcommand \"frobnicate\""},
      {"cluster backup target frob t1", "unknown backup target subcommand \"frob\""},
      {"cluster backup plan -- rm p1", "unknown backup plan subcommand \"--\""},
      {"cluster report frob", "unknown report subcommand \"frob\""},
      {"cluster tag -- rm n1", "unknown tag subcommand \"--\""},
      // Its options are read before the word is answered.
      {"cluster kvm-tag frob n1 --vm x", "unknown kvm-tag subcommand \"frob\""},
      {"cluster alert SET n1", "unknown alert subcommand \"SET\""},
      {"config Export", "unknown config command \"Export\""},
      {"locker -- unlock", "usage: tarvik locker <status|set|unlock|lock|disable|logs>"},
      {"bot telegram -- set", "unknown telegram subcommand \"--\""},
      {"cluster repo-tunnel -- enable n1", "unknown repo-tunnel command \"--\""},
  };
  for (const auto& c : cases) {
    for (Channel channel : {Channel::console, Channel::chat, Channel::task}) {
      const CommandOutput got = on(channel, c.line);
      EXPECT_EQ(got.code, 2) << c.line << " on " << static_cast<int>(channel);
      EXPECT_NE(("\n" + got.text + "\n").find("\n" + std::string(c.answer) + "\n"),
                std::string::npos)
          << c.line << " on " << static_cast<int>(channel) << ": " << got.text;
      EXPECT_EQ(got.text.find("not available"), std::string::npos) << got.text;
    }
  }
  // A word the dispatcher knows under another spelling still runs.
  EXPECT_EQ(chat("cluster software refresh n1").text.find("unknown"), std::string::npos);
}

// Stored work is stored work on every channel, the chat's included.
TEST_F(ChannelGateTest, StoredWorkRunsNoStoredWorkOnAnyChannel) {
  const std::string nested = "run `cluster runbook run` in a standalone terminal session";
  for (Channel channel : {Channel::terminal, Channel::console, Channel::chat, Channel::task}) {
    const GateLine stored{
        .channel = channel, .in_process = true, .block_bot_run = true, .stored_work = true};
    EXPECT_EQ(channelRefusal(stored, {.command = "cluster runbook run"}), nested);
    EXPECT_EQ(channelRefusal(stored, {.command = "cluster schedule run-due"}),
              "run `cluster schedule run-due` in a standalone terminal session");
  }
  ASSERT_EQ(chat("cluster runbook add --id inner --name inner --step 'L|cluster list'").code, 0);
  ASSERT_EQ(
      chat("cluster runbook add --id outer --name outer --step 'Nest|cluster runbook run inner'")
          .code,
      0);
  for (Channel channel : {Channel::console, Channel::chat}) {
    const CommandOutput got = on(channel, "cluster runbook run outer");
    EXPECT_EQ(got.code, 1) << got.text;
    EXPECT_NE(got.text.find("1. Nest -> exit 2\n" + nested), std::string::npos) << got.text;
  }
}

// A pseudo-terminal as standard input while it lives, as a worker run in
// the foreground has.
class TerminalStdin {
 public:
  TerminalStdin() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
    const int slave = ::open(::ptsname(master_), O_RDWR | O_NOCTTY);
    if (slave < 0) return;
    saved_ = ::dup(STDIN_FILENO);
    ::dup2(slave, STDIN_FILENO);
    ::close(slave);
  }
  ~TerminalStdin() {
    if (saved_ >= 0) {
      ::dup2(saved_, STDIN_FILENO);
      ::close(saved_);
    }
    if (master_ >= 0) ::close(master_);
  }
  bool ok() const { return saved_ >= 0 && ::isatty(STDIN_FILENO); }

 private:
  int master_ = -1;
  int saved_ = -1;
};

TEST_F(ChannelGateTest, EditFromTheChatOpensNoEditorWhenATerminalIsAttached) {
  const std::string marker = tmp_.file("editor-ran");
  const std::string editor = tmp_.file("editor.sh");
  std::ofstream(editor) << "#!/bin/sh\ntouch '" << marker << "'\n";
  ASSERT_EQ(::chmod(editor.c_str(), 0755), 0);
  ScopedEnv visual("VISUAL", editor);
  ScopedEnv embedded("TARVIK_EMBEDDED_CONSOLE", std::nullopt);
  TerminalStdin terminal;
  ASSERT_TRUE(terminal.ok());
  for (const char* line : {"cluster schedule add --edit --name x", "cluster runbook add --edit --id x"}) {
    EXPECT_EQ(chat(line).code, 2) << line;
  }
  EXPECT_FALSE(base::fs::exists(marker));
}

}  // namespace
}  // namespace tarvik::cli
