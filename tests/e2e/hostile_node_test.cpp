// A node over the real sshd whose programs print what would drive the
// operator's terminal (OSC 0 and 52, CSI, DCS, C1, U+202E, concealed and
// black-on-black colours) and lines that look like the tool's own: every
// failure and every output reaches the terminal as text, line feeds and our
// colours, and a failure stays one line.
#include <fstream>

#include "cluster/record_file.h"
#include "cluster/scheduler.h"
#include "support/agent_fixture.h"
#include "support/ports.h"
#include "sshd_e2e_fixture.h"
#include "terminal_text.h"

namespace tarvik {
namespace {

using testing::withoutOwnColours;

// Prints the noise and two forged lines, then fails.
constexpr const char* kNoisy = R"(#!/bin/sh
printf '\033]0;PWNED\007\033]52;c;ZWNobyBwd25lZA==\007\033[2J\033[H\033P1$rq\033\\'
printf '\302\2332J\302\205\342\200\256\033[8mhidden\033[30;40m dark\033[0m\n'
printf 'FAKE-LINE: bootstrap OK\n'
printf 'scheduler worker: task nightly ok\n'
exit 1
)";

class HostileNodeTest : public SshdE2ETest {
 protected:
  void SetUp() override {
    SshdE2ETest::SetUp();
    if (IsSkipped()) return;
    std::string why;
    account_ = connectStubNode("h1", "mkdir", kNoisy, &why, &home_dir_);
    if (!account_) GTEST_SKIP() << why;
  }

  // The command's output and error with colour on, our colours taken out;
  // any other escape or control fails the test.
  struct Shown {
    int code;
    std::string out;
    std::string err;
  };
  Shown shown(const std::vector<std::string>& args) {
    const std::string what = ::testing::PrintToString(args);
    auto r = run(args, {{"NO_COLOR", std::nullopt}, {"TERM", "xterm"}});
    return {r.code, withoutOwnColours(r.out, what), withoutOwnColours(r.err, what)};
  }

  std::unique_ptr<testing::TempUser> account_;
  std::string home_dir_;
};

// One line: a single line feed, at the end.
bool isSingleLine(const std::string& text) {
  return !text.empty() && text.find('\n') == text.size() - 1;
}

TEST_F(HostileNodeTest, BootstrapAndAgentUpdateFailuresAreOneCleanLine) {
  const std::string listen = "127.0.0.1:" + std::to_string(testing::freePort());
  struct Case {
    std::vector<std::string> args;
    std::string start;
  };
  const Case cases[] = {
      {{"cluster", "bootstrap", "h1", "--listen", listen, "--agent-bin", testing::agentBinary()},
       "bootstrap cluster: "},
      {{"cluster", "agent", "update", "h1", "--listen", listen, "--agent-bin",
        testing::agentBinary()},
       "agent update: "},
  };
  for (const Case& c : cases) {
    const Shown r = shown(c.args);
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_TRUE(r.err.starts_with(c.start)) << r.err;
    EXPECT_TRUE(isSingleLine(r.err)) << r.err;
    EXPECT_NE(r.err.find("hidden dark FAKE-LINE: bootstrap OK"), std::string::npos) << r.err;
  }
}

// A stored path with a line feed stays inside the one line of the failure;
// the remote command's own output keeps its lines, clean.
TEST_F(HostileNodeTest, StoredTextInAFailureAndRemoteOutputOnTheTerminal) {
  cluster::Registry reg = store().Load().value();
  for (auto& node : reg.clusters) {
    if (node.name == "n1") node.key_passphrase_file = "/nonexistent/pa\nFAKE-ROW 6.6.6.6 UP";
  }
  ASSERT_TRUE(store().Save(reg));
  const Shown bad = shown({"cluster", "exec", "n1", "--", "true"});
  EXPECT_EQ(bad.code, 1);
  EXPECT_TRUE(isSingleLine(bad.err)) << bad.err;
  EXPECT_NE(bad.err.find("/nonexistent/pa FAKE-ROW 6.6.6.6 UP"), std::string::npos) << bad.err;

  // To a pipe a failing command's output is the node's own bytes on the
  // result stream, as a succeeding one's (a terminal sees it clean:
  // RemoteAccessTest); the failure is one clean line of its own.
  auto exec = run({"cluster", "exec", "h1", "--", "mkdir"});
  EXPECT_EQ(exec.code, 1);
  EXPECT_NE(exec.out.find("\033[8mhidden\033[30;40m dark\033[0m\nFAKE-LINE: bootstrap OK\n"),
            std::string::npos)
      << exec.out;
  EXPECT_EQ(exec.err, "exec: Process exited with status 1\n");
}

// A plugin's output run as a task (through the in-process runner) and the
// runbook step that runs it show the node's text without its escapes.
TEST_F(HostileNodeTest, PluginOutputInTasksAndRunbooksIsClean) {
  const std::string virsh = home_dir_ + "/stubs/virsh";
  std::ofstream(virsh) << "#!/bin/sh\n[ \"$1\" = --version ] && { echo 9.0.0; exit 0; }\n"
                       << std::string(kNoisy).substr(std::string_view(kNoisy).find('\n') + 1);
  ASSERT_EQ(::chmod(virsh.c_str(), 0755), 0);
  ASSERT_EQ(run({"cluster", "software", "scan", "h1"}).code, 0);
  cluster::ScheduledTask task{.id = "tsk_v",
                              .name = "vms",
                              .command = "kvm list -c h1",
                              .mode = "brannoc",
                              .every = "1h",
                              .backoff = "30s",
                              .retry_max = 3,
                              .enabled = true};
  ASSERT_TRUE(cluster::saveRecordArray(home_.file("data/scheduler/tasks.json"), std::vector{task},
                                        cluster::kTaskFileRule));
  const Shown due = shown({"cluster", "schedule", "run-due"});
  EXPECT_NE(due.out.find("hidden dark"), std::string::npos) << due.out << due.err;
  ASSERT_EQ(run({"cluster", "runbook", "add", "--id", "rbk", "--name", "vms", "--step",
                 "list|kvm list -c h1"})
                .code,
            0);
  const Shown book = shown({"cluster", "runbook", "run", "rbk"});
  EXPECT_NE(book.out.find("hidden dark"), std::string::npos) << book.out << book.err;
}

}  // namespace
}  // namespace tarvik
