// Runs the built executable with a temporary HOME and registry and checks
// its exit code and both streams.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/process.h"
#include "support/temp_dir.h"

namespace tarvik {
namespace {

using testing::ProcessOptions;
using testing::ProcessResult;
using testing::readAll;
using testing::runProcess;
using testing::TempDir;

// Fixture whose run() starts the real program as a new process each time. Nothing carries over
// between calls except what the program wrote under home_, so calls within one test build on each
// other's files, while each test begins with an empty directory of its own.
class CliTest : public ::testing::Test {
 protected:
  ProcessResult run(std::vector<std::string> args,
                    std::map<std::string, std::optional<std::string>> env = {}) {
    ProcessOptions options;
    // Fixed values keep the host's settings out of the byte-for-byte comparisons below. The
    // registry path also decides where the locker's audit log lands: with data/clusters.enc it is
    // data/locker.audit.log.
    options.env = {{"HOME", home_.path()},
                   {"XDG_CONFIG_HOME", std::nullopt},
                   {"TARVIK_CONFIG", home_.file("data/clusters.enc")},
                   {"TARVIK_MASTER_KEY", std::nullopt},
                   {"TZ", "UTC"},
                   {"NO_COLOR", "1"}};
    // Applied after the defaults so that a test can replace any of them. A value of std::nullopt
    // leaves the variable undefined in the child, which is different from setting it to an empty
    // string.
    for (auto& [k, v] : env) options.env[k] = v;
    args.insert(args.begin(), testing::tarvikBinary());
    return runProcess(args, options);
  }
  std::string rootHelp() { return run({"help"}).out; }
  TempDir home_;
};

TEST_F(CliTest, DispatchTable) {
  // The help texts are taken from the program itself, so the table need not repeat them. The two
  // prefix assertions matter: without them, an empty or failed help output would be compared with
  // itself and pass.
  const std::string root_help = rootHelp();
  ASSERT_TRUE(root_help.starts_with("Tarvik (Vendrel Monitor)"));
  const std::string cluster_help = run({"cluster"}).out;
  ASSERT_TRUE(cluster_help.starts_with("tarvik cluster commands:\n"));

  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out;  // "<root>" / "<cluster>" for the help texts
    std::string err;
  };
  // Both streams are matched in full. For an unknown word or a malformed global option, the
  // complaint goes to stderr and the root help to stdout, with exit 2; a misused subcommand prints
  // its usage to stderr and leaves stdout empty. A failure past argument parsing, such as the
  // cluster that is not found, exits 1 instead.
  const Case cases[] = {
      {{}, 0, "<root>", ""},  // not a terminal: help instead of the dashboard
      {{"help"}, 0, "<root>", ""},
      {{"-h"}, 0, "<root>", ""},
      {{"--help"}, 0, "<root>", ""},
      {{"Cluster"}, 2, "<root>", "unknown command \"Cluster\"\n\n"},
      {{"--bogus"}, 2, "<root>", "flag provided but not defined: -bogus\n"},
      {{"--config"}, 2, "<root>", "flag needs an argument: -config\n"},
      {{"--json=maybe", "cluster"},
       2,
       "<root>",
       "invalid boolean value \"maybe\" for -json: parse error\n"},
      {{"--json", "tui"}, 2, "", "--json is not supported for interactive TUI mode\n"},
      {{"shell", "a", "b"}, 2, "", "usage: tarvik tui [name-or-id]\n"},
      {{"tui", "web", "--interval", "5s"}, 2, "", "usage: tarvik tui [name-or-id]\n"},
      {{"network", "nope"}, 1, "", "load alert policy: cluster not found\n"},
      {{"cluster", "help"}, 0, "<cluster>", ""},
      {{"cluster", "frobnicate"}, 2, "<cluster>", "unknown cluster command \"frobnicate\"\n\n"},
      // A global option after the command word is refused, not dropped.
      {{"cluster", "ls", "--config", "x"},
       2,
       "",
       "flag provided but not defined: -config\n--config is a global option: give it before the "
       "command word, as in tarvik --config <path> cluster list\nusage: tarvik cluster list\n"},
      {{"cluster", "report"},
       2,
       "",
       "usage: tarvik cluster report export --out ./report.json [--format json|csv]\n"},
  };
  for (const auto& c : cases) {
    // The joined arguments label a failure, since the expectations do not stop the loop. The case
    // without arguments has an empty label.
    std::string name;
    for (const auto& a : c.args) name += a + " ";
    ProcessResult r = run(c.args);
    EXPECT_EQ(r.code, c.code) << name << r.err;
    std::string want_out = c.out == "<root>"      ? root_help
                           : c.out == "<cluster>" ? cluster_help
                                                  : c.out;
    EXPECT_EQ(r.out, want_out) << name;
    EXPECT_EQ(r.err, c.err) << name;
  }
}

TEST_F(CliTest, UnusableRegistryPathFailsWhereTheRegistryIsOpened) {
  // All three variables have to go: run() sets HOME and TARVIK_CONFIG by default, and either would
  // give the program a path to use.
  std::map<std::string, std::optional<std::string>> no_dirs = {
      {"HOME", std::nullopt}, {"TARVIK_CONFIG", std::nullopt}, {"XDG_CONFIG_HOME", std::nullopt}};
  const std::string want =
      "init config store: resolve user config dir: neither $XDG_CONFIG_HOME nor $HOME are "
      "defined\n";
  // The lock guard resolves the path before every guarded word.
  for (std::vector<std::string> args :
       {std::vector<std::string>{"cluster", "help"}, {"locker", "status"}, {"explain"}}) {
    ProcessResult r = run(args, no_dirs);
    EXPECT_EQ(r.code, 1) << args[0];
    EXPECT_EQ(r.err, want) << args[0];
  }
  // Root help has to work even when no registry path can be resolved.
  EXPECT_EQ(run({"help"}, no_dirs).code, 0);
  // The bare `cluster` only prints its help: no path is resolved for it.
  ProcessResult bare = run({"cluster"}, no_dirs);
  EXPECT_EQ(bare.code, 0) << bare.err;
  EXPECT_EQ(bare.err, "");
  // Compared with a run in the normal environment, so the missing directories may not alter the
  // help text in any way.
  EXPECT_EQ(bare.out, run({"cluster"}).out);
  EXPECT_TRUE(bare.out.starts_with("tarvik cluster commands:\n")) << bare.out;
}

TEST_F(CliTest, EngagedLockRefusesGuardedWordsWithOneAuditLineEach) {
  // Setting a password also opens a session, so the lock is engaged only after the explicit
  // `locker lock` that follows.
  ASSERT_EQ(run({"locker", "set", "--password", "s3cret-pw"}).code, 0);
  ProcessResult lock = run({"locker", "lock"});
  ASSERT_EQ(lock.code, 0);
  EXPECT_EQ(lock.out, "Locked.\n");
  const std::string audit = home_.file("data/locker.audit.log");
  // Taken after the set and lock commands, whose own entries would otherwise be counted. Cutting
  // the later log at this length leaves just the lines added since.
  const std::string before = readAll(audit);

  // Even the bare `cluster`, which would only print its help, is refused while the lock is
  // engaged.
  for (const char* word : {"cluster", "explain", "export", "tui"}) {
    ProcessResult r = run({word});
    EXPECT_EQ(r.code, 1) << word;
    EXPECT_EQ(r.out, "") << word;
    EXPECT_EQ(r.err, std::string("locker is enabled: command \"") + word +
                         "\" is blocked until unlock\nRun: tarvik locker unlock\n")
        << word;
  }
  std::string added = readAll(audit).substr(before.size());
  // Four refused words must give four newlines, so a word that is logged twice or not at all
  // changes the count.
  EXPECT_EQ(std::count(added.begin(), added.end(), '\n'), 4);
  EXPECT_NE(added.find("event=locker_blocked_command detail=\"explain\"\n"), std::string::npos)
      << added;

  // These words stay usable under the lock. The unknown word still exits 2, its ordinary usage
  // error, and not 1 as a blocked command does.
  EXPECT_EQ(run({"help"}).code, 0);
  EXPECT_EQ(run({"nonsense"}).code, 2);
  ProcessResult status = run({"locker", "status"});
  EXPECT_EQ(status.code, 0);
  EXPECT_NE(status.out.find("Locked:       true"), std::string::npos) << status.out;
  EXPECT_EQ(readAll(audit).substr(before.size()), added);  // none of these was audited

  ProcessResult wrong = run({"locker", "unlock", "--password", "nope"});
  EXPECT_EQ(wrong.code, 1);
  EXPECT_EQ(wrong.err, "locker unlock: invalid locker password\n");
  // With --json a successful unlock prints nothing, whereas the plain form reports how long the
  // session lasts.
  ProcessResult right = run({"--json", "locker", "unlock", "--password", "s3cret-pw"});
  EXPECT_EQ(right.code, 0);
  EXPECT_EQ(right.out, "");
  // The same word was refused above, so its success shows that the unlock took effect for later
  // processes.
  ProcessResult unlocked = run({"explain"});
  EXPECT_EQ(unlocked.code, 0);
  EXPECT_EQ(unlocked.err, "");
}

// The steps share one home and depend on their order: each one meets the locker state left by
// those before it. A step added or moved changes what the later ones should print.
TEST_F(CliTest, LockerLifecycle) {
  struct Step {
    std::vector<std::string> args;
    int code;
    std::string out;
    std::string err;
  };
  // Subcommands match regardless of case and surrounding spaces, as "UNLOCK" and " Lock " show.
  // The password is trimmed as well: it is set as " good-pw " and then accepted as "good-pw".
  // Disabling keeps the password, so the last status reads "Password set: true" with the locker
  // off.
  const Step steps[] = {
      {{"locker"}, 0, "Enabled:      false\nPassword set: false\nLocked:       false\n", ""},
      {{"locker", "enable"}, 2, "", "usage: tarvik locker <status|set|unlock|lock|disable|logs>\n"},
      {{"locker", "set"}, 1, "", "locker set: password not provided and stdin is not a terminal\n"},
      {{"locker", "set", "--password", "abc"},
       1,
       "",
       "locker set: locker password must be at least 4 characters\n"},
      {{"--json", "locker", "set", "--password", " good-pw "},
       0,
       "{\n  \"enabled\": true,\n  \"password_set\": true\n}\n",
       ""},
      {{"locker", "UNLOCK", "--password", "good-pw"}, 0, "Unlocked for 6 hours.\n", ""},
      {{"locker", " Lock "}, 0, "Locked.\n", ""},
      {{"locker", "disable", "--password", "good-pw"}, 0, "Locker disabled.\n", ""},
      {{"locker", "STATUS"},
       0,
       "Enabled:      false\nPassword set: true\nLocked:       false\n",
       ""},
      {{"locker", "logs", "extra"}, 2, "", "usage: tarvik locker logs [--tail 200]\n"},
  };
  for (const auto& s : steps) {
    std::string name;
    for (const auto& a : s.args) name += a + " ";
    ProcessResult r = run(s.args);
    EXPECT_EQ(r.code, s.code) << name << r.err;
    EXPECT_EQ(r.out, s.out) << name;
    EXPECT_EQ(r.err, s.err) << name;
  }
  ProcessResult logs = run({"locker", "logs", "--tail", "2"});
  EXPECT_EQ(logs.code, 0);
  EXPECT_TRUE(logs.out.starts_with("Log file: " + home_.file("data/locker.audit.log") + "\n"))
      << logs.out;
  EXPECT_NE(logs.out.find("event=locker_disabled detail=\"session cleared\"\n"), std::string::npos)
      << logs.out;
  // One header line naming the file plus the two lines asked for with --tail 2 makes three.
  EXPECT_EQ(std::count(logs.out.begin(), logs.out.end(), '\n'), 3);
}

// Lifting or changing an engaged lock needs its password; within a session
// it does not.
TEST_F(CliTest, LiftingOrChangingAnEngagedLockNeedsItsPassword) {
  // One command run against a freshly set locker, with everything it may affect: its output, the
  // audit entry, the resulting status and the password that works afterwards.
  struct Case {
    bool engaged;  // locked, no session
    std::vector<std::string> args;
    int code;
    std::string out, err;
    std::string audit;   // the last audit line after its time stamp
    std::string status;  // `locker status` afterwards (its first three lines)
    std::string opens;   // the password the lock then takes ("" when off)
  };
  const std::string refused_enabled = "event=locker_set_enabled_failed detail=\"invalid password\"";
  const std::string refused_set = "event=locker_set_password_failed detail=\"invalid password\"";
  const std::string still_locked = "Enabled:      true\nPassword set: true\nLocked:       true\n";
  // Enabled but not locked: the state while a session is open, which a successful `locker set`
  // also leaves behind.
  const std::string open = "Enabled:      true\nPassword set: true\nLocked:       false\n";
  const std::string off = "Enabled:      false\nPassword set: true\nLocked:       false\n";
  const std::string set_done = "Locker password set. Locker is enabled.\n";
  const std::string set_audit =
      "event=locker_set_password detail=\"locker enabled and session issued\"";
  const std::string off_audit = "event=locker_disabled detail=\"session cleared\"";
  // The first six cases start locked, and there a missing password is refused exactly like a wrong
  // one. The last two repeat the disable and set commands within a session, where no password is
  // asked for.
  const Case cases[] = {
      {true,
       {"locker", "disable"},
       1,
       "",
       "locker disable: invalid locker password\n",
       refused_enabled,
       still_locked,
       "good-pw"},
      {true,
       {"locker", "disable", "--password", "wrong-pw"},
       1,
       "",
       "locker disable: invalid locker password\n",
       refused_enabled,
       still_locked,
       "good-pw"},
      {true,
       {"locker", "disable", "--password", "good-pw"},
       0,
       "Locker disabled.\n",
       "",
       off_audit,
       off,
       ""},
      {true,
       {"locker", "set", "--password", "other-pw"},
       1,
       "",
       "locker set: invalid locker password\n",
       refused_set,
       still_locked,
       "good-pw"},
      {true,
       {"locker", "set", "--password", "other-pw", "--current-password", "wrong-pw"},
       1,
       "",
       "locker set: invalid locker password\n",
       refused_set,
       still_locked,
       "good-pw"},
      {true,
       {"locker", "set", "--password", "other-pw", "--current-password", "good-pw"},
       0,
       set_done,
       "",
       set_audit,
       open,
       "other-pw"},
      {false, {"locker", "disable"}, 0, "Locker disabled.\n", "", off_audit, off, ""},
      {false,
       {"locker", "set", "--password", "other-pw"},
       0,
       set_done,
       "",
       set_audit,
       open,
       "other-pw"},
  };
  const std::string audit = home_.file("data/locker.audit.log");
  for (const auto& c : cases) {
    std::string name = c.engaged ? "engaged: " : "session: ";
    for (const auto& a : c.args) name += a + " ";
    // Removes the password, session and audit log of the previous case, so every case starts from
    // the same state.
    std::filesystem::remove_all(home_.file("data"));
    ASSERT_EQ(run({"locker", "set", "--password", "good-pw"}).code, 0) << name;
    // After `locker set` a session is already open; only `locker lock` ends it and gives the
    // engaged state.
    if (c.engaged) {
      ASSERT_EQ(run({"locker", "lock"}).code, 0) << name;
    }
    ProcessResult r = run(c.args);
    EXPECT_EQ(r.code, c.code) << name;
    EXPECT_EQ(r.out, c.out) << name;
    EXPECT_EQ(r.err, c.err) << name;
    // Read before the status and unlock commands below, so that the last line belongs to the
    // command under test.
    const std::string log = readAll(audit);
    // The log ends in a newline, so the search starts one character before it. For "a\nb\n", of
    // size 4, it starts at index 2, finds the newline at 1 and yields "b\n". With a single line
    // rfind returns npos, and adding 1 wraps to 0, which takes the whole log.
    const std::string last = log.substr(log.rfind('\n', log.size() - 2) + 1);
    // Drops the time stamp, which ends at the first space and differs on every run.
    EXPECT_EQ(last.substr(last.find(' ') + 1), c.audit + "\n") << name;
    EXPECT_TRUE(run({"locker", "status"}).out.starts_with(c.status)) << name;
    // With the locker off there is no lock left to try a password on.
    if (c.opens.empty()) continue;
    // Tries whichever of the two passwords should not work. After a refused change this shows that
    // "other-pw" was not stored; after an accepted one, that "good-pw" no longer opens the lock.
    // It must fail even where the command left a session open.
    EXPECT_EQ(
        run({"locker", "unlock", "--password", c.opens == "good-pw" ? "other-pw" : "good-pw"}).code,
        1)
        << name;
    EXPECT_EQ(run({"locker", "unlock", "--password", c.opens}).code, 0) << name;
  }
}

// A log that does not exist yet is reported as empty, not as an error. Both forms still name the
// path, and the JSON form gives an empty array for the lines.
TEST_F(CliTest, LockerLogsOfAMissingFile) {
  ProcessResult r = run({"locker", "logs"});
  EXPECT_EQ(r.out, "Log file: " + home_.file("data/locker.audit.log") + "\n(log is empty)\n");
  ProcessResult j = run({"--json", "locker", "logs"});
  EXPECT_EQ(j.out, "{\n  \"lines\": [],\n  \"path\": \"" + home_.file("data/locker.audit.log") +
                       "\"\n}\n");
}

}  // namespace
}  // namespace tarvik
