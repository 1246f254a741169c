// Stored names that would drive a terminal or fake a line: every command
// that prints a name, host, user, tag, VM name, task or runbook prints it
// clean and on its own line, with colour on and off.
#include <fstream>

#include "base/fs.h"
#include "base/path.h"
#include "cluster/record_file.h"
#include "cluster/runbook.h"
#include "cluster/scheduler.h"
#include "e2e_fixture.h"
#include "terminal_text.h"

namespace tarvik {
namespace {

using testing::withoutOwnColours;

// OSC 52 (the clipboard) ended by BEL, OSC ended by ST, CSI 2J (clear the
// screen), DCS, BEL, C1 CSI and NEL, a line feed, a tab and U+202E
// (right-to-left override). Cleaned, the line feed and the tab are a space
// each and the rest is gone.
constexpr std::string_view kHostile =
    "\x1b]52;c;ZXZpbA==\a\x1b]0;t\x1b\\\x1b[2J\x1bP1$rq\x1b\\\a\u009b2J\u0085\n\t\u202e";
// The same for tags, which the registry lower-cases: DCS in its 8-bit form.
constexpr std::string_view kHostileTag =
    "\x1b]52;c;zxzpba==\a\x1b[2j\u0090q\u009c\a\u009b2j\u0085\n\t\u202e";

// `before`, the hostile text, `after`: cleaned, `before`, two spaces, `after`.
std::string hostile(std::string_view before, std::string_view after) {
  return std::string(before) + std::string(kHostile) + std::string(after);
}
std::string hostileTag(std::string_view before, std::string_view after) {
  return std::string(before) + std::string(kHostileTag) + std::string(after);
}

class HostileNamesTest : public E2ETest {
 protected:
  void SetUp() override {
    cluster::Registry reg = cluster::newRegistry();
    cluster::Cluster beta = testing::loopbackNode("clu_b", "beta", 1);
    cluster::Cluster evil = testing::loopbackNode("clu_e", hostile("ev", "il"), 1);
    // glibc refuses such a host name before any query is sent.
    evil.host = hostile("10.0.0", ".3");
    evil.user = hostile("ro", "ot");
    evil.tags = {hostileTag("a", "b")};
    evil.kvm_tags = {{hostile("vm", "1"), {hostileTag("t", "g")}}};
    reg.clusters = {beta, evil};
    reg.active_cluster_id = "clu_e";
    reg.backups.targets = {{.id = hostile("tg", "1"),
                            .name = hostile("sf", "tp"),
                            .type = "sftp",
                            .enabled = true,
                            .sftp_host = hostile("ba", "ck"),
                            .sftp_port = 22,
                            .sftp_user = hostile("bu", "p"),
                            .sftp_key_path = "/nonexistent/key"}};
    reg.backups.plans = {{.id = hostile("pl", "1"),
                          .name = hostile("ni", "ghtly"),
                          .cluster = hostile("ev", "il"),
                          .target_id = hostile("tg", "1"),
                          .paths = {hostile("/etc", "")},
                          .every = "24h",
                          .enabled = true}};
    ASSERT_TRUE(store().Save(reg));

    cluster::ScheduledTask due{.id = "tsk_1",
                               .name = hostile("jo", "b"),
                               .command = "cluster tag ls",
                               .mode = "brannoc",
                               .every = "1h",
                               .backoff = "30s",
                               .retry_max = 3,
                               .enabled = true};
    cluster::ScheduledTask idle{.id = "tsk_2",
                                .name = hostile("id", "le"),
                                .cluster = hostile("ev", "il"),
                                .command = hostile("upt", "ime"),
                                .mode = "shell",
                                .every = "1h",
                                .backoff = "30s",
                                .retry_max = 3,
                                .enabled = false};
    ASSERT_TRUE(
        cluster::saveRecordArray(home_.file("data/scheduler/tasks.json"), std::vector{due, idle},
                                cluster::kTaskFileRule));
    cluster::Runbook reboot{.id = "rb1",
                            .name = hostile("Re", "boot"),
                            .description = hostile("De", "sc"),
                            .steps = {{hostile("St", "ep"), "cluster current", ""}}};
    cluster::Runbook other{
        .id = hostile("rb", "2"), .name = hostile("Ot", "her"), .steps = {{"x", "", ""}}};
    ASSERT_TRUE(cluster::saveCustomRunbooks(home_.file("data/runbooks/custom.json"),
                                            std::vector{reboot, other}));
  }

  struct Shown {
    std::string out;
    std::string err;
  };

  // The command's text with colour on, without our colours; it fails on
  // any other control character. `tabs` allows the output's own tabs.
  Shown coloured(const std::vector<std::string>& args, int code, bool tabs = false) {
    const std::string what = ::testing::PrintToString(args);
    auto r = run(args, {{"NO_COLOR", std::nullopt}, {"TERM", "xterm"}});
    EXPECT_EQ(r.code, code) << what << r.err;
    return {withoutOwnColours(r.out, what, tabs), withoutOwnColours(r.err, what, tabs)};
  }
  // The same with colour off, which must give the same text but for the
  // times of day the two runs print (a report's "now").
  Shown text(const std::vector<std::string>& args, int code = 0, bool tabs = false) {
    Shown on = coloured(args, code, tabs);
    const std::string what = ::testing::PrintToString(args);
    auto off = run(args);
    EXPECT_EQ(off.code, code) << what;
    EXPECT_EQ(withoutTimes(off.out), withoutTimes(on.out)) << what;
    EXPECT_EQ(withoutTimes(off.err), withoutTimes(on.err)) << what;
    return on;
  }
  // Each "hh:mm:ss" of the text as "--:--:--".
  static std::string withoutTimes(std::string text) {
    auto digit = [&](std::size_t i) { return text[i] >= '0' && text[i] <= '9'; };
    for (std::size_t i = 0; i + 8 <= text.size(); ++i) {
      if (digit(i) && digit(i + 1) && text[i + 2] == ':' && digit(i + 3) && digit(i + 4) &&
          text[i + 5] == ':' && digit(i + 6) && digit(i + 7)) {
        text.replace(i, 8, "--:--:--");
      }
    }
    return text;
  }
};

// The lines of `text`, each without its line feed.
std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    lines.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// Each line of `text` starts with one of `starts` (a table's rows, a show's
// labels): no stored text makes a line of its own.
void linesStartWith(std::string_view text, std::vector<std::string_view> starts) {
  for (std::string_view line : splitLines(text)) {
    bool known = false;
    for (std::string_view s : starts) known = known || line.starts_with(s);
    EXPECT_TRUE(known) << ::testing::PrintToString(std::string(line)) << " in " << text;
  }
}

TEST_F(HostileNamesTest, EveryCommandPrintsStoredTextCleanOnItsLines) {
  const std::string list = text({"cluster", "list"}).out;
  EXPECT_EQ(splitLines(list).size(), 3u) << list;
  EXPECT_NE(list.find("DOWN   *ev  il  ro  ot@10.0.0  .3:1  "), std::string::npos) << list;
  EXPECT_NE(list.find("  a  b  "), std::string::npos) << list;

  EXPECT_EQ(text({"cluster", "tag", "ls"}).out,
            "CLUSTER  TAGS\n"
            "beta     (none)\n"
            "ev  il   a  b\n");
  EXPECT_EQ(text({"cluster", "tag", "ls", "clu_e"}).out, "Cluster: ev  il\nTags: a  b\n");
  EXPECT_EQ(text({"cluster", "kvm-tag", "ls", "clu_e"}).out, "vm  1: t  g\n");
  EXPECT_EQ(text({"cluster", "current"}).out, "ev  il (ro  ot@10.0.0  .3:1)\n");
  const std::string show = text({"cluster", "show", "clu_e"}).out;
  for (const char* want : {"Name:        ev  il\n", "Host:        10.0.0  .3\n",
                           "User:        ro  ot\n", "Tags:        a  b\n"}) {
    EXPECT_NE(show.find(want), std::string::npos) << want << show;
  }
  linesStartWith(
      show, {"Name:",     "ID:",        "Host:",     "Port:",       "User:",        "Transport:",
             "Auth:",     "Password:",  "Key path:", "Key phrase:", "Phrase file:", "Host key:",
             "Alerts:",   "VM alerts:", "Routing:",  "RB trigger:", "Tags:",        "Agent",
             "Software:", "Soft ",      "Created:",  "Updated:"});
  EXPECT_NE(text({"cluster", "software", "show", "clu_e"}).out.find("Cluster:  ev  il\n"),
            std::string::npos);

  // Agent status and drift name the node in their rows and headings.
  EXPECT_EQ(text({"cluster", "agent", "status", "clu_e"}, 1).err, "ev  il: NOT_INSTALLED\n");
  const std::string status = text({"cluster", "agent", "status"}, 1).out;
  EXPECT_EQ(splitLines(status).size(), 3u) << status;
  linesStartWith(status, {"CLUSTER ", "beta ", "ev  il "});
  const std::string drift = text({"cluster", "drift", "clu_e"}, 1).out;
  EXPECT_TRUE(drift.starts_with("Drift report for ev  il (")) << drift;
  linesStartWith(drift, {"Drift report for ", "["});
  EXPECT_EQ(text({"cluster", "drift", "baseline", "set", "clu_e"}).out,
            "Baseline set for ev  il\n");

  // Backups: targets, plans, their hosts and users.
  const std::string targets = text({"cluster", "backup", "target", "ls"}).out;
  EXPECT_EQ(splitLines(targets).size(), 2u) << targets;
  EXPECT_NE(targets.find("tg  1  sf  tp  sftp  true     bu  p@ba  ck:\n"), std::string::npos)
      << targets;
  const std::string plans = text({"cluster", "backup", "plan", "ls"}).out;
  EXPECT_EQ(splitLines(plans).size(), 2u) << plans;
  EXPECT_NE(plans.find("pl  1  ni  ghtly  ev  il   tg  1   /etc  "), std::string::npos) << plans;

  // Tasks: the table, a run of a due one and its output's own lines.
  const std::string tasks = text({"cluster", "schedule", "ls"}).out;
  EXPECT_EQ(splitLines(tasks).size(), 3u) << tasks;
  linesStartWith(tasks, {"ID ", "tsk_1 ", "tsk_2 "});
  EXPECT_NE(tasks.find("tsk_2  id  le  ev  il    shell"), std::string::npos) << tasks;
  EXPECT_NE(tasks.find("upt  ime\n"), std::string::npos) << tasks;
  EXPECT_EQ(coloured({"cluster", "schedule", "run-due"}, 0).out,
            "jo  b (tsk_1) -> exit 0\n"
            "CLUSTER  TAGS\n"
            "beta     (none)\n"
            "ev  il   a  b\n");
  EXPECT_EQ(coloured({"cluster", "schedule", "rm", "tsk_2"}, 0).out, "Task removed: id  le\n");

  // Runbooks: the list (id, a tab, the name), one shown, one run.
  EXPECT_EQ(text({"cluster", "runbook", "ls"}, 0, /*tabs=*/true).out,
            "rb  2\tOt  her\n"
            "rb1\tRe  boot\n"
            "traffic-billing-audit\tTraffic Billing Audit\n"
            "vm-health-check\tVM Health Check\n");
  EXPECT_EQ(text({"cluster", "runbook", "show", "rb1"}).out,
            "rb1 - Re  boot\nDe  sc\n1. St  ep\n   cluster current\n");
  EXPECT_EQ(text({"cluster", "runbook", "run", "rb1"}).out,
            "1. St  ep -> exit 0\nev  il (ro  ot@10.0.0  .3:1)\n");
  EXPECT_EQ(coloured({"cluster", "runbook", "rm", hostile("rb", "2")}, 0).out,
            "Runbook removed: Ot  her (rb  2)\n");

  // A stored tag with control characters can still be taken off.
  EXPECT_EQ(coloured({"cluster", "tag", "rm", "clu_e", "--tags", hostileTag("a", "b")}, 0).out,
            "RM tags for ev  il: \n");
  const std::string changes = text({"cluster", "change-history"}).out;
  linesStartWith(changes, {"TIME ", "20"});
  EXPECT_NE(changes.find("  drift.baseline     ev  il  set\n"), std::string::npos) << changes;
}

// Log files anyone may have edited print clean through every `logs` word,
// the audit log of the lock too: each line of the file is one line shown.
TEST_F(HostileNamesTest, LogsOfEditedFilesPrintClean) {
  struct Case {
    std::vector<std::string> args;
    std::string file;
    std::size_t lines;  // the file's three and those the command adds
  };
  const Case cases[] = {
      {{"locker", "logs"}, "data/locker.audit.log", 4},
      {{"cluster", "schedule", "logs"}, "data/scheduler/daemon.log", 3},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(base::fs::mkdirAll(base::path::dir(home_.file(c.file))));
    std::ofstream(home_.file(c.file)) << "2026-01-01 lock"
                                      << "\x1b]52;c;ZXZpbA==\a\x1b]0;t\x1b\\\x1b[2J\x1bP1$rq\x1b\\"
                                      << "\a\u009b2J\u0085\u202e" << "ed\r\n"
                                      << "x\rFAKE-ROW 6.6.6.6 UP\x1b[1A\x1b[2K\n"
                                      << "\xff\x1b[8mhidden\x1b[0m\n";
    const std::string shown = text(c.args).out;
    EXPECT_NE(shown.find("2026-01-01 locked\nxFAKE-ROW 6.6.6.6 UP\n\uFFFDhidden\n"),
              std::string::npos)
        << shown;
    EXPECT_EQ(splitLines(shown).size(), c.lines) << shown;
  }
}

// A new name, host, user, tag, VM name, task or runbook with a control
// character is refused where it is typed, naming the field; the stores keep
// what they held.
TEST_F(HostileNamesTest, NewTextWithControlsIsRefused) {
  const std::string key = home_.file("k");
  std::ofstream(key) << "key";
  auto connect = [&](std::string name, std::string host, std::string user) {
    return std::vector<std::string>{"cluster",    "connect", "--name",      name,     "--host",
                                    host,         "--user",  user,          "--auth", "key",
                                    "--key-path", key,       "--skip-check"};
  };
  const std::string runbook_file = home_.file("rb.json");
  std::ofstream(runbook_file)
      << R"({"id": "rb3", "name": "fine", "steps": [{"title": "st\u001b[2Jep", "command": "cluster current"}]})";
  using Case = RefusalCase;
  const Case cases[] = {
      {connect("n\nFAKE-ROW   10.9.9.9   UP", "10.0.0.9", "ops"),
       "connect cluster: --name must not contain control characters\n"},
      {connect("n\x1b]52;c;ZXZpbA==\a", "10.0.0.9", "ops"),
       "connect cluster: --name must not contain control characters\n"},
      {connect("n\u202e1", "10.0.0.9", "ops"),
       "connect cluster: --name must not contain control characters\n"},
      {connect("n1", "10.0.0.9\t", "ops"), ""},  // trimmed: nothing is left to refuse
      {connect("n2", "10.0.0.9\x1b[2J", "ops"),
       "connect cluster: --host must not contain control characters\n"},
      {connect("n3", "10.0.0.9", "o\aps"),
       "connect cluster: --user must not contain control characters\n"},
      {connect("n4", "10.0.0.9", "o\u009bps"),
       "connect cluster: --user must not contain control characters\n"},
      {{"cluster", "tag", "add", "beta", "--tags", "ok,b\tad"},
       "cluster tag add: tag must not contain control characters\n"},
      {{"cluster", "tag", "add", "beta", "--tags", "x\x1bP1$rq\x1b\\"},
       "cluster tag add: tag must not contain control characters\n"},
      {{"cluster", "kvm-tag", "add", "beta", "--vm", "v\nm", "--tags", "ok"},
       "kvm-tag add: vm name must not contain control characters\n"},
      {{"cluster", "kvm-tag", "add", "beta", "--vm", "vm", "--tags", "o\u202ek"},
       "kvm-tag add: tag must not contain control characters\n"},
      // A stored VM name is the operator's to pick, not new text.
      {{"cluster", "kvm-tag", "add", "clu_e", "--vm", hostile("vm", "1"), "--tags", "ok"}, ""},
      {{"cluster", "schedule", "add", "--name", "t\n1", "--cmd", "uptime"},
       "schedule add: task name must not contain control characters\n"},
      {{"cluster", "schedule", "add", "--name", "t1", "--cmd", "uptime", "--cluster",
        "b\x1b[2Jeta"},
       "schedule add: task cluster must not contain control characters\n"},
      {{"cluster", "runbook", "add", "--id", "r\t1", "--name", "n", "--step", "a|cluster current"},
       "runbook add: runbook id must not contain control characters\n"},
      {{"cluster", "runbook", "add", "--id", "r1", "--name", "n\x1b]0;x\a", "--step", "a|b"},
       "runbook add: runbook name must not contain control characters\n"},
      {{"cluster", "runbook", "add", "--id", "r1", "--name", "n", "--desc", "d\u0085e", "--step",
        "a|b"},
       "runbook add: runbook description must not contain control characters\n"},
      {{"cluster", "runbook", "add", "--from", runbook_file},
       "runbook add: runbook step title must not contain control characters\n"},
  };
  expectRefusals(cases);
  // Only what had nothing to refuse was stored.
  EXPECT_EQ(text({"cluster", "tag", "ls"}).out,
            "CLUSTER  TAGS\n"
            "beta     (none)\n"
            "ev  il   a  b\n"
            "n1       (none)\n");
  EXPECT_EQ(text({"cluster", "kvm-tag", "ls", "beta"}).out, "(no vm tags)\n");
  EXPECT_EQ(text({"cluster", "kvm-tag", "ls", "clu_e"}).out, "vm  1: ok, t  g\n");
  EXPECT_EQ(splitLines(text({"cluster", "schedule", "ls"}).out).size(), 3u);
  EXPECT_EQ(splitLines(text({"cluster", "runbook", "ls"}, 0, true).out).size(), 4u);
}

}  // namespace
}  // namespace tarvik
