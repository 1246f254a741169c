// cluster drift on a node without an installed agent (its one issue needs
// no probe), drift ack and drift baseline; against our agent in
// tests/e2e/drift_test.cpp.
#include <gtest/gtest.h>

#include <sstream>

#include "cli/app.h"
#include "cluster/service_fixture.h"

namespace tarvik::cli {
namespace {

struct DriftOutcome {
  int code;
  std::string out, err;
};

// Text output shows whole seconds, while the JSON report of the same moment keeps the fraction,
// 08:30:00.25Z.
constexpr const char* kHeader = "Drift report for node-a (2026-12-15T08:30:00Z)\n";

class ClusterDriftTest : public cluster::ServiceTest {
 protected:
  // node-a is seeded first, and it is the node the commands act on when no name is given.
  void SetUp() override { seed({"node-a", "node-b"}, "clu_0"); }
  // Each call gets a new App and empty streams, so an outcome holds one command's output only.
  // What a command stores stays in service_ and is seen by the next call.
  DriftOutcome drift(const Words& words, bool json = false) {
    std::ostringstream out, err;
    App app(out, err);
    int code = app.runClusterDrift(service_, words, json);
    return {code, out.str(), err.str()};
  }
};

TEST_F(ClusterDriftTest, ReportAndAcknowledgement) {
  // A report with an issue still goes to standard output; the issue shows in the exit code, 1
  // instead of 0.
  auto r = drift({"node-a"});
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_EQ(r.out, std::string(kHeader) + "[WARN] agent: agent is not installed\n");
  auto json = drift({}, true);
  EXPECT_EQ(json.code, 1);
  EXPECT_EQ(json.out,
            "{\n  \"cluster\": \"node-a\",\n  \"generated_at\": \"2026-12-15T08:30:00.25Z\",\n"
            "  \"issues\": [\n    {\n      \"level\": \"warn\",\n      \"kind\": \"agent\",\n"
            "      \"message\": \"agent is not installed\"\n    }\n  ]\n}\n");

  // A zero duration is stored but hides nothing.
  auto zero = drift({"ack", "node-a", "--kind", "agent", "--for", "0s"});
  EXPECT_EQ(zero.code, 0) << zero.err;
  // The end time is now plus zero seconds, so the acknowledgement has run out by the next report,
  // which exits with 1 again.
  EXPECT_EQ(zero.out, "Acked agent until 2026-12-15T08:30:00Z\n");
  EXPECT_EQ(drift({"node-a"}).code, 1);

  // Without --for the acknowledgement lasts a day, from 08:30 on the 15th to 08:30 on the 16th.
  // The subcommand matches in any case, the padded and capitalised kind still covers the agent
  // issue, and the JSON flag leaves the reply as plain text.
  auto ack = drift({"ACK", "--kind", " Agent "}, true);
  EXPECT_EQ(ack.code, 0) << ack.err;
  EXPECT_EQ(ack.out, "Acked  Agent  until 2026-12-16T08:30:00Z\n");  // the kind as typed
  auto quiet = drift({"node-a"});
  EXPECT_EQ(quiet.code, 0);
  EXPECT_EQ(quiet.out, std::string(kHeader) + "No drift detected\n");
  auto quiet_json = drift({"node-a"}, true);
  EXPECT_EQ(quiet_json.code, 0);
  // With no issue left the "issues" key is dropped, not written as an empty list.
  EXPECT_EQ(quiet_json.out,
            "{\n  \"cluster\": \"node-a\",\n  \"generated_at\": \"2026-12-15T08:30:00.25Z\"\n}\n");
  // The other node is not acknowledged.
  EXPECT_EQ(drift({"node-b"}).code, 1);

  auto changes = service_.ListChanges(0).value().value();
  // Both acknowledgements are recorded, the zero-length one first, so index 1 is the day-long one.
  // Its details hold the trimmed, lower-case kind, unlike the reply.
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[1].action, "drift.ack");
  EXPECT_EQ(changes[1].target, "node-a");
  EXPECT_EQ(changes[1].details, "agent until=2026-12-16T08:30:00Z");
}

TEST_F(ClusterDriftTest, Baseline) {
  auto show = drift({"baseline", "show"});
  EXPECT_EQ(show.code, 0) << show.err;
  EXPECT_EQ(show.out, "enabled=false set_at=- agent=- software=-\n");

  cluster::Registry reg = stored();
  // The version is put straight into the store with spaces around it; the baseline shown below has
  // it trimmed to 1.4.2.
  reg.clusters[0].agent.version = " 1.4.2 ";
  ASSERT_TRUE(service_.store()->Replace(reg));
  auto set = drift({"Baseline", "SET", "node-a"});
  EXPECT_EQ(set.code, 0) << set.err;
  EXPECT_EQ(set.out, "Baseline set for node-a\n");
  EXPECT_EQ(drift({"baseline", "show", "node-a", "extra"}).code, 2);
  EXPECT_EQ(drift({"baseline", "show", "node-a"}).out,
            "enabled=true set_at=2026-12-15T08:30:00Z agent=1.4.2 software=-\n");
  // The missing software value is the text "-" in JSON too.
  EXPECT_EQ(drift({"baseline", "show"}, true).out,
            "{\n  \"enabled\": true,\n  \"set_at\": \"2026-12-15T08:30:00.25Z\",\n"
            "  \"agent_version\": \"1.4.2\",\n  \"software\": \"-\"\n}\n");
}

TEST_F(ClusterDriftTest, WordsAndErrors) {
  // Exit code 2 marks wrong words or options, 1 a node that is not found. A blank kind counts as
  // missing, and a first word that is no subcommand is taken as a node name, hence the last case.
  const std::tuple<Words, int, std::string> cases[] = {
      {{"ack", "node-a"}, 2, "drift ack: --kind is required\n"},
      {{"ack", "--kind", "  "}, 2, "drift ack: --kind is required\n"},
      {{"ack", "nope", "--kind", "agent"}, 1, "drift ack: cluster not found\n"},
      {{"baseline"}, 2, "usage: tarvik cluster drift baseline <set|show> [cluster]\n"},
      {{"baseline", "list"}, 2, "unknown drift baseline subcommand \"list\"\n"},
      {{"baseline", "set", "nope"}, 1, "drift baseline set: cluster not found\n"},
      {{"baseline", "show", "nope"}, 1, "drift baseline show: cluster not found\n"},
      {{"nope"}, 1, "cluster drift: cluster not found\n"},
  };
  for (const auto& [words, code, err] : cases) {
    auto r = drift(words);
    EXPECT_EQ(r.code, code) << err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, err);
  }
  auto help = drift({"ack", "-h"});
  EXPECT_EQ(help.code, 2);
  EXPECT_NE(help.err.find("Usage of cluster drift ack:"), std::string::npos) << help.err;
}

}  // namespace
}  // namespace tarvik::cli
