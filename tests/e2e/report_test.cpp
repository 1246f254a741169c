// `cluster report export --probe` against our agent over pinned TLS: one
// node answering, one whose token the agent refuses (401), one whose port
// is closed, and one without an agent; and probes (of the report and of
// `cluster list`) cut short by a stop signal.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <future>
#include <string>
#include <utility>
#include <vector>

#include "base/fs.h"
#include "e2e_fixture.h"
#include "support/agent_fixture.h"
#include "support/ports.h"
#include "support/temp_dir.h"

namespace tarvik {
namespace {

// Seeds a registry, runs the tool as a child process and checks its exit code, its output and what
// it leaves on disk. Tests that need agents load the seeded registry, edit its records by index
// and save it before the first run, so the order of names given to seed decides which node gets
// which agent. The export tests then read the written report and the change history back, while
// the signal test plays the agent itself with a bare listening socket.
class ReportTest : public E2ETest {};

TEST_F(ReportTest, ProbeMarksEachNode) {
  testing::AgentProcess agent;
  if (!agent.failure().empty()) GTEST_SKIP() << "agent did not start: " << agent.failure();
  seed({"a-up", "b-401", "c-closed", "d-none"});
  cluster::Registry reg = store().Load().value();
  reg.clusters[0].agent = agentRecordFor(agent);
  reg.clusters[1].agent = agentRecordFor(agent);
  reg.clusters[1].agent.token = "not-the-token";
  // Differs from the working record only in its port, so the result turns on the connection and
  // not on the token or the fingerprint.
  reg.clusters[2].agent = agentRecordFor(agent);
  reg.clusters[2].agent.port = 1;
  ASSERT_TRUE(store().Save(reg));

  const std::string csv = home_.file("out/r.csv");
  auto r = run({"cluster", "report", "export", "--probe", "--format", "csv", "--out", csv});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Report exported: " + csv + "\n");
  const std::string text = testing::readAll(csv);
  for (const char* want : {"\na-up,clu_0,", "\nb-401,", "\nc-closed,", "\nd-none,"}) {
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
  }
  // Returns one node's row without its newline, matching the name only at the start of a line. In
  // "h\na-up,x\n" the match is at 1 and the next newline at 8, so 8 - 1 - 1 = 6 characters,
  // "a-up,x", are taken. A missing name would wrap npos + 1 to 0 and give the first line, which is
  // why the loop above checks presence.
  auto lineOf = [&](const std::string& name) {
    auto at = text.find("\n" + name + ",");
    return text.substr(at + 1, text.find('\n', at + 1) - at - 1);
  };
  EXPECT_TRUE(lineOf("a-up").ends_with(",up")) << text;
  // An agent that answers but refuses the token counts as down, just like a closed port; a node
  // without an agent leaves the last column empty.
  EXPECT_TRUE(lineOf("b-401").ends_with(",down")) << text;
  EXPECT_TRUE(lineOf("c-closed").ends_with(",down")) << text;
  EXPECT_TRUE(lineOf("d-none").ends_with(",")) << text;

  const std::string json = home_.file("r.json");
  auto quiet = run({"--json", "cluster", "report", "export", "--probe", "--out", json});
  ASSERT_EQ(quiet.code, 0) << quiet.err;
  EXPECT_EQ(quiet.out, "");
  const std::string doc = testing::readAll(json);
  EXPECT_NE(doc.find("\"reachable\": \"up\""), std::string::npos) << doc;
  EXPECT_EQ(base::fs::permissions(json), 0600);

  // Two entries are enough for the two exports above; the second ran without --format and is still
  // recorded as json.
  auto history = run({"--json", "cluster", "changes", "--tail", "2"});
  EXPECT_EQ(history.code, 0);
  for (const auto& [target, format] : {std::pair{csv, "csv"}, std::pair{json, "json"}}) {
    EXPECT_NE(history.out.find("\"action\": \"report.export\",\n    \"target\": \"" + target +
                               "\",\n    \"details\": \"" + format + "\""),
              std::string::npos)
        << history.out;
  }
}

TEST_F(ReportTest, BadFormatProbesAndMakesTheDirectoryFirst) {
  seed({"a"});
  auto r = run({"cluster", "report", "export", "--format", "xml", "--probe", "--out",
                home_.file("made/r.xml")});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, "cluster report export: invalid --format \"xml\"\n");
  // The directory exists although the command failed, so it was made before the format was
  // rejected; no report and no history entry follow.
  EXPECT_EQ(base::fs::permissions(home_.file("made")), 0700);
  EXPECT_FALSE(base::fs::exists(home_.file("made/r.xml")));
  auto none = run({"--json", "cluster", "change-history"});
  EXPECT_EQ(none.code, 0);
  EXPECT_EQ(none.out, "null\n");
}

TEST_F(ReportTest, AStopSignalDuringTheProbesEndsTheCommandWithoutAResult) {
  // An agent port that takes connections and never answers.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_TRUE(listener >= 0 && testing::bindFreePort(listener) && ::listen(listener, 4) == 0);
  seed({"silent"});
  cluster::Registry reg = store().Load().value();
  reg.clusters[0].agent = {.installed = true,
                           .port = testing::boundPort(listener),
                           .token = "t",
                           .tls_enabled = true,
                           .tls_fingerprint = std::string(64, 'a')};
  ASSERT_TRUE(store().Save(reg));

  const std::string report = home_.file("r.json");
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"cluster", "report", "export", "--probe", "--out", report},
       "cluster report export: interrupted\n"},
      {{"cluster", "list"}, "list clusters: interrupted\n"},
  };
  for (const auto& [args, err] : cases) {
    std::promise<pid_t> started;
    auto finished = std::async(std::launch::async, [&] {
      return run(args, {}, "", [&](pid_t pid) { started.set_value(pid); });
    });
    // Blocks until the child has been spawned, since run itself returns on the other thread only
    // when the child ends.
    const pid_t pid = started.get_future().get();
    pollfd probe{listener, POLLIN, 0};
    // A pending connection shows that the probe has begun, so the signal lands in the middle of
    // it.
    const bool probing = ::poll(&probe, 1, 20000) == 1;
    // Accepting takes the connection off the queue, so the next case's poll cannot be satisfied by
    // this one. It stays open until the command has ended, so that the signal ends the probe and
    // not a closed peer.
    const int conn = probing ? ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC) : -1;
    ::kill(pid, SIGINT);
    auto r = finished.get();
    if (conn >= 0) ::close(conn);
    EXPECT_TRUE(probing) << args[1];
    EXPECT_EQ(r.code, 1) << args[1];
    EXPECT_EQ(r.err, err);
    EXPECT_EQ(r.out, "");
  }
  ::close(listener);
  EXPECT_FALSE(std::filesystem::exists(report));
}

}  // namespace
}  // namespace tarvik
