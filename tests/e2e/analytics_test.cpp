// `cluster usage`, `traffic`, `graph` and `p95` over seeded network history,
// with our agent over real, pinned TLS where a command reads the node.
#include <fmt/format.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>

#include "base/time.h"
#include "e2e_fixture.h"
#include "history/network_store.h"
#include "support/node_record.h"
#include "support/tiny_http_server.h"

namespace tarvik {
namespace {

using std::chrono::minutes;

// Seeds a registry with one node and a network history under the same id, then leaves the tests to
// run commands on them. The id "clu_a" in seedNode() and sample() must stay equal, or the commands
// would find no samples for the node.
class AnalyticsTest : public E2ETest {
 protected:
  // One node, active, reading `agent` when given.
  void seedNode(const std::string& name, const testing::AgentProcess* agent) {
    cluster::Registry reg = cluster::newRegistry();
    cluster::Cluster c = testing::loopbackNode("clu_a", name);
    // Without an agent the node has history only, which is enough for p95 and for command lines
    // that are refused.
    if (agent) c.agent = agentRecordFor(*agent);
    reg.clusters.push_back(c);
    reg.active_cluster_id = c.id;
    ASSERT_TRUE(store().Save(reg));
  }
  // Samples of eth0 (and a busier lo) `ago` before now.
  void sample(base::Duration ago, double rx, double tx) {
    auto history = history::NetworkStore::NewNetworkStore(home_.file("data"));
    base::Time at = base::Time::fromSystem(std::chrono::system_clock::now()).add(-ago);
    // lo carries 900 both ways, more than eth0 ever does, so a figure that counted loopback would
    // show up at once in the expected totals.
    ASSERT_TRUE(history.Append("clu_a", {at, {{"lo", 900, 900}, {"eth0", rx, tx}}}));
  }
  // A sample counts as the larger of Rx and Tx, giving 500, 20 and 30. The live and 1h ranges see
  // 20 and 30: average 25, and P95 = 20 + 0.95 x 10 = 29.5. The 1d range sees all three: average
  // 550 / 3 = 183.3, and P95 lies at rank 0.95 x 2 = 1.9 of the sorted values, so 30 + 0.9 x 470 =
  // 453. The expected texts below rest on these numbers.
  void seedHistory() {
    sample(std::chrono::hours(3), 500, 0);  // outside live and 1h, inside 1d
    sample(minutes(4), 10, 20);
    sample(minutes(2), 30, 5);
  }
  // A log file that does not exist reads as no lines, which is how a test sees that nothing was
  // recorded.
  std::vector<std::string> changeLog() {
    std::ifstream in(home_.file("data/history/changes.log"));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // A missing file gives an empty string, so the checks on a file's first bytes fail for it too.
  // Binary mode keeps the PNG bytes as they are.
  static std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  // The keys of a one-level JSON object, in order.
  static std::vector<std::string> keys(const std::string& json) {
    std::vector<std::string> out;
    // The pattern wants a line break, exactly two spaces and a quote, so keys of nested objects,
    // which are indented further, do not match.
    std::regex key(R"re(\n  "([a-z_0-9]+)":)re");
    for (auto it = std::sregex_iterator(json.begin(), json.end(), key);
         it != std::sregex_iterator(); ++it) {
      out.push_back((*it)[1]);
    }
    return out;
  }

  // The working directory for commands that write files, and the place of the folders to scan; it
  // is apart from home_, which holds the history.
  testing::TempDir work_;
};

TEST_F(AnalyticsTest, UsageTextAndJson) {
  testing::AgentProcess agent;
  if (!agent.failure().empty()) GTEST_SKIP() << "agent did not start: " << agent.failure();
  seedNode("web 01/a", &agent);
  seedHistory();
  work_.write("scan/big/blob", std::string(64 * 1024, 'x'));
  work_.write("scan/small/a", "a");
  const std::string scan = work_.file("scan");

  // Without --range the text form reports live figures, hence two samples and not three.
  auto text = run({"cluster", "usage", "--du", scan});
  ASSERT_EQ(text.code, 0) << text.err;
  for (const std::string& want : std::vector<std::string>{
           "Cluster: web 01/a (live)\nHost:    ",
           "\n\n━━ Network ━━\n  P95: 29.5 Mbps  max: 30.0 Mbps  avg: 25.0 Mbps  (2 samples)\n",
           "  uplink: eth0 avg max(Rx,Tx) 25.0 Mbps\n", "\n━━ Top processes (by CPU) ━━\n  PID",
           "\n━━ Top processes (by RAM) ━━\n  PID", "\n━━ Top folders ━━ " + scan + "\n  SIZE  ",
           scan + "/big\n"}) {
    EXPECT_NE(text.out.find(want), std::string::npos) << want << "\n---\n" << text.out;
  }

  // The word "day" with spaces around it is read as 1d, which the output then names in its short
  // form.
  auto json = run({"--json", "cluster", "usage", "--range", " day ", "--du", scan});
  ASSERT_EQ(json.code, 0) << json.err;
  EXPECT_EQ(json.err, "");
  // The whole key list is compared, so this also proves that no error key appears when the agent's
  // answers could be read.
  EXPECT_EQ(keys(json.out),
            (std::vector<std::string>{"cluster_id", "cluster_name", "range", "generated_at", "live",
                                      "top", "du", "series", "p95_total_mbps", "max_total_mbps",
                                      "avg_total_mbps", "top_iface_name", "top_iface_mbps"}))
      << json.out;
  EXPECT_NE(json.out.find("\"range\": \"1d\""), std::string::npos);
  // The three-hour-old sample is in the 1d series with its eth0 value of 500; had lo been counted,
  // the maximum would be 900.
  EXPECT_NE(json.out.find("\"TotalMbps\": 500,"), std::string::npos) << json.out;
  EXPECT_NE(json.out.find("\"max_total_mbps\": 500,"), std::string::npos);

  // A folder scan the agent refuses is a line of its own; the command succeeds.
  auto no_dir = run({"cluster", "usage", "--du", work_.file("missing")});
  ASSERT_EQ(no_dir.code, 0) << no_dir.err;
  EXPECT_NE(no_dir.out.find("\n\ndu: agent HTTP 400"), std::string::npos) << no_dir.out;
  EXPECT_EQ(no_dir.out.find("Top folders"), std::string::npos);
}

TEST_F(AnalyticsTest, UsageOfAnAgentWithoutTopProcesses) {
  // A stand-in agent over plain HTTP: one body for every path, which reads
  // as statistics and as folders but not as top processes.
  testing::TinyHttpServer fake(
      testing::httpReply(200, R"({"host":{"hostname":"h1"},"top_by_cpu":1})"));
  cluster::Registry reg = cluster::newRegistry();
  cluster::Cluster c{
      .id = "clu_a", .name = "edge-1", .host = "127.0.0.1", .port = 22, .user = "ops"};
  c.auth_method = "key";
  c.agent = {.installed = true, .port = fake.port(), .token = "t", .request_secret = "s"};
  reg.clusters.push_back(c);
  reg.active_cluster_id = c.id;
  ASSERT_TRUE(store().Save(reg));

  auto text = run({"cluster", "usage", "edge-1"});
  ASSERT_EQ(text.code, 0) << text.err;
  // The failed part gets a line in place of its section, and the command still exits 0.
  EXPECT_NE(text.out.find("\n\ntop: json: cannot unmarshal"), std::string::npos) << text.out;
  EXPECT_EQ(text.out.find("Top processes"), std::string::npos);
  auto json = run({"--json", "cluster", "usage"});
  ASSERT_EQ(json.code, 0) << json.err;
  EXPECT_NE(json.out.find("\n  \"top_error\": \"json: cannot unmarshal"), std::string::npos)
      << json.out;
  // The "top" object stays in the JSON beside "top_error", so a reader must look at the error key
  // to tell a failure from an empty result.
  EXPECT_NE(json.out.find("\n  \"top\": {\n"), std::string::npos);
}

TEST_F(AnalyticsTest, TrafficKeysAndLabels) {
  testing::AgentProcess agent;
  if (!agent.failure().empty()) GTEST_SKIP() << "agent did not start: " << agent.failure();
  seedNode("web1", &agent);
  seedHistory();

  auto text = run({"cluster", "traffic", "--range", "1d"});
  ASSERT_EQ(text.code, 0) << text.err;
  EXPECT_EQ(text.out,
            "Cluster: web1 (last 24h)\n"
            "P95:    453.0 Mbps over 3 samples\n"
            "Max:    500.0 Mbps avg: 183.3 Mbps\n"
            "Uplink: eth0 avg max(Rx,Tx): 183.3 Mbps\n");

  auto json = run({"--json", "cluster", "traffic", "--range", "live", "web1"});
  ASSERT_EQ(json.code, 0) << json.err;
  // history_error is among the keys although the history was read, so its presence alone does not
  // mean a failure.
  EXPECT_EQ(keys(json.out), (std::vector<std::string>{"avg_mbps", "cluster", "history_error",
                                                      "max_mbps", "p95_mbps", "range", "samples",
                                                      "top_iface", "top_iface_mbps"}))
      << json.out;
  EXPECT_NE(json.out.find("\"range\": \"live\""), std::string::npos);
  EXPECT_NE(json.out.find("\"samples\": 2,"), std::string::npos);
}

// traffic and graph show history figures only: the agent is asked for its
// statistics and never for top processes or a folder scan, which usage
// still asks for.
TEST_F(AnalyticsTest, TrafficAndGraphAskTheAgentOnlyForWhatTheyShow) {
  testing::TinyHttpServer fake(testing::httpReply(200, R"({"host":{"hostname":"h1"}})"));
  cluster::Registry reg = cluster::newRegistry();
  cluster::Cluster c = testing::loopbackNode("clu_a", "web1");
  c.agent = {.installed = true, .port = fake.port(), .token = "t", .request_secret = "s"};
  reg.clusters.push_back(c);
  reg.active_cluster_id = c.id;
  ASSERT_TRUE(store().Save(reg));
  seedHistory();
  auto paths = [&](std::size_t from) {
    std::vector<std::string> out;
    const auto heads = fake.heads();
    for (std::size_t i = from; i < heads.size(); ++i) {
      // The search starts at index 4, past "GET ", so it stops at the space or question mark that
      // ends the path: "GET /api/v1/stats?x" becomes "GET /api/v1/stats".
      out.push_back(heads[i].substr(0, heads[i].find_first_of("? ", 4)));
    }
    return out;
  };
  const struct {
    std::vector<std::string> args;
    std::vector<std::string> asked;
  } cases[] = {
      {{"cluster", "traffic", "web1", "--range", "1h"}, {"GET /api/v1/stats"}},
      {{"--json", "cluster", "traffic", "web1"}, {"GET /api/v1/stats"}},
      {{"cluster", "graph", "web1", "--out", work_.file("g.png")}, {"GET /api/v1/stats"}},
      {{"cluster", "usage", "web1"}, {"GET /api/v1/stats", "GET /api/v1/top", "GET /api/v1/du"}},
  };
  for (const auto& c : cases) {
    // The server keeps the requests of earlier rows, so the count taken before the run marks where
    // this row's own begin.
    const std::size_t before = fake.heads().size();
    auto r = run(c.args);
    ASSERT_EQ(r.code, 0) << c.args[1] << r.err;
    // Comparing the full list pins the order and number of requests as well as their paths; usage
    // asks for a folder scan even without --du.
    EXPECT_EQ(paths(before), c.asked) << c.args[1] << " " << c.args[2];
  }
}

TEST_F(AnalyticsTest, GraphWritesAPrivatePngNamedAfterTheNode) {
  testing::AgentProcess agent;
  if (!agent.failure().empty()) GTEST_SKIP() << "agent did not start: " << agent.failure();
  seedNode("web 01/a", &agent);
  seedHistory();

  // No node and no range are given, so the active node and 1d are used. The space and the slash in
  // "web 01/a" become underscores, which keeps the slash from being read as a directory.
  auto text = run({"cluster", "graph"}, {}, work_.path());
  ASSERT_EQ(text.code, 0) << text.err;
  EXPECT_EQ(text.out, "Saved: web_01_a-1d.png\nP95:   453.0 Mbps over 3 samples\n");
  const std::string png = slurp(work_.file("web_01_a-1d.png"));
  EXPECT_TRUE(png.starts_with("\x89PNG\r\n\x1a\n")) << png.size();
  struct stat st {};
  ASSERT_EQ(::stat(work_.file("web_01_a-1d.png").c_str(), &st), 0);
  // Permission bits are compared exactly: read and write for the owner and nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // "now" is accepted as a word for the live range, and the spaces around the file name are
  // trimmed before it is used and printed.
  auto json = run({"--json", "cluster", "graph", "--range", "now", "--out", " live.png "}, {},
                  work_.path());
  ASSERT_EQ(json.code, 0) << json.err;
  EXPECT_EQ(keys(json.out), (std::vector<std::string>{"bytes", "p95_mbps", "path", "samples"}));
  EXPECT_NE(json.out.find("\"path\": \"live.png\""), std::string::npos) << json.out;
  // The reported size must equal that of the file on disk.
  EXPECT_NE(json.out.find(fmt::format("\"bytes\": {},", slurp(work_.file("live.png")).size())),
            std::string::npos);
}

// Options stand after the node as well as before it; what fits nowhere is
// refused, not dropped.
TEST_F(AnalyticsTest, OptionsAfterTheNodeAreRead) {
  testing::AgentProcess agent;
  if (!agent.failure().empty()) GTEST_SKIP() << "agent did not start: " << agent.failure();
  seedNode("web1", &agent);
  seedHistory();

  auto graph = run({"cluster", "graph", "web1", "--range", "1h", "--out", "g1h.png"}, {},
                   work_.path());
  ASSERT_EQ(graph.code, 0) << graph.err;
  EXPECT_TRUE(graph.out.starts_with("Saved: g1h.png\nP95: ")) << graph.out;
  // Two samples prove that the 1h after the node was read; the default of 1d would have counted
  // three.
  EXPECT_NE(graph.out.find(" over 2 samples\n"), std::string::npos) << graph.out;
  EXPECT_TRUE(slurp(work_.file("g1h.png")).starts_with("\x89PNG"));
  EXPECT_FALSE(std::ifstream(work_.file("web1-1d.png")).good());

  auto after = run({"cluster", "traffic", "web1", "--range", "1d"});
  ASSERT_EQ(after.code, 0) << after.err;
  EXPECT_TRUE(after.out.starts_with("Cluster: web1 (last 24h)\nP95:    453.0 Mbps over 3 samples\n"))
      << after.out;
  // Both orders must print the same text, so the place of the option cannot change the result.
  EXPECT_EQ(after.out, run({"cluster", "traffic", "--range", "1d", "web1"}).out);

  work_.write("scan/inner/a", "a");
  const std::string scan = work_.file("scan");
  auto usage = run({"cluster", "usage", "web1", "--range", "1h", "--du", scan});
  ASSERT_EQ(usage.code, 0) << usage.err;
  EXPECT_TRUE(usage.out.starts_with("Cluster: web1 (last 1h)\n")) << usage.out;
  EXPECT_NE(usage.out.find("\n━━ Top folders ━━ " + scan + "\n"), std::string::npos) << usage.out;

  const struct {
    std::vector<std::string> args;
    std::string err;  // its start
  } refused[] = {
      {{"cluster", "graph", "web1", "--bogus"},
       "flag provided but not defined: -bogus\nUsage of cluster graph:\n"},
      {{"cluster", "usage", "web1", "--range"},
       "flag needs an argument: -range\nUsage of cluster usage:\n"},
      {{"cluster", "traffic", "web1", "--range", "1h", "extra"},
       "usage: tarvik cluster traffic [name-or-id] [--range 1h|1d|1mo|all]\n"},
      {{"cluster", "graph", "--range", "1h", "web1", "--out", "x.png"},
       "usage: tarvik cluster graph [name-or-id] [--range 1h|1d|1mo|all] [--out file.png]\n"},
  };
  for (const auto& r : refused) {
    auto got = run(r.args, {}, work_.path());
    EXPECT_EQ(got.code, 2) << r.args.back();
    EXPECT_TRUE(got.err.starts_with(r.err)) << got.err;
    EXPECT_EQ(got.out, "");
  }
  // A refused command must not have written its output file first.
  EXPECT_FALSE(std::ifstream(work_.file("x.png")).good());
}

TEST_F(AnalyticsTest, P95ReportFileChangeRecordAndGraph) {
  seedNode("web1", nullptr);
  seedHistory();

  // Two plain words are the node and the interface, even with options between them.
  auto text = run({"cluster", "p95", "web1", "--graph", "--range", "1d", "eth0"}, {}, work_.path());
  ASSERT_EQ(text.code, 0) << text.err;
  // The report's name carries the UTC date, so the expected name has to be built from UTC and not
  // from local time.
  base::Time today = base::Time::fromSystem(std::chrono::system_clock::now()).utc();
  const std::string report =
      fmt::format("web1-eth0-1d-{:04}{:02}{:02}.txt", today.year(), today.month(), today.day());
  EXPECT_EQ(
      text.out,
      "Saved: web1-eth0-1d.png\nSaved: " + report +
          "\nCluster: web1\nIface:   eth0\nRange:   last 24h\nP95:     453.0 Mbps over 3 samples\n"
          "Max:     500.0 Mbps\nAvg:     183.3 Mbps\n");
  // Only the timestamp is left open. The file gives three decimals, while the printed text gives
  // one and the change record two.
  std::regex lines(
      "cluster=web1\niface=eth0\nrange=1d\ngenerated_at=\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:"
      "\\d\\dZ\n"
      "p95_mbps=453\\.000\navg_mbps=183\\.333\nmax_mbps=500\\.000\nsamples=3\n");
  EXPECT_TRUE(std::regex_match(slurp(work_.file(report)), lines)) << slurp(work_.file(report));
  EXPECT_TRUE(slurp(work_.file("web1-eth0-1d.png")).starts_with("\x89PNG"));
  auto log = changeLog();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_NE(
      log[0].find(R"("action":"p95","target":"web1","details":"iface=eth0 range=1d p95=453.00")"),
      std::string::npos)
      << log[0];

  // JSON: the figures only; no report file and no change record.
  ASSERT_EQ(::unlink(work_.file(report).c_str()), 0);
  // An empty --range means all of the history, unlike a missing one, which gives 30 days as the
  // next run shows.
  auto json = run({"--json", "cluster", "p95", "--iface", "eth0", "--range", ""}, {}, work_.path());
  ASSERT_EQ(json.code, 0) << json.err;
  EXPECT_EQ(keys(json.out), (std::vector<std::string>{"avg_mbps", "cluster", "interface",
                                                      "max_mbps", "p95_mbps", "range", "samples"}));
  EXPECT_NE(json.out.find("\"range\": \"all\""), std::string::npos);
  EXPECT_FALSE(std::ifstream(work_.file(report)).good());
  // The count is still the one record left by the text run.
  EXPECT_EQ(changeLog().size(), 1u);

  // An interface without samples: zeros, and the default range of 30 days.
  auto none = run({"cluster", "p95", "web1", "wan9"}, {}, work_.path());
  ASSERT_EQ(none.code, 0) << none.err;
  EXPECT_NE(none.out.find("Range:   last 30d\nP95:     0 Mbps over 0 samples\n"), std::string::npos)
      << none.out;
  // ...named as an interface the history does not hold, with those it does.
  EXPECT_TRUE(none.out.ends_with(
      "\nNo interface \"wan9\" in the history of web1 for this range; it holds: lo, eth0\n"))
      << none.out;
}

// A report file that cannot be written fails the command, naming the path.
TEST_F(AnalyticsTest, P95FailsNamingAReportPathItCannotWrite) {
  seedNode("web1", nullptr);
  seedHistory();
  base::Time today = base::Time::fromSystem(std::chrono::system_clock::now()).utc();
  const std::string report =
      fmt::format("web1-eth0-1mo-{:04}{:02}{:02}.txt", today.year(), today.month(), today.day());
  // A directory where the report goes: no file replaces it, not even as root.
  work_.write(report + "/kept", "x");

  auto r = run({"cluster", "p95", "web1", "--iface", "eth0"}, {}, work_.path());
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("cluster p95: write report: ")) << r.err;
  EXPECT_NE(r.err.find(" " + report + ": "), std::string::npos) << r.err;
  // A report that failed leaves no change record and prints none of the figures.
  EXPECT_TRUE(changeLog().empty());
}

// Default files of a long, option-like name: plain names of a safe length
// in the working directory.
TEST_F(AnalyticsTest, DefaultFilesOfALongOptionLikeNameAreSafe) {
  testing::AgentProcess agent;
  if (!agent.failure().empty()) GTEST_SKIP() << "agent did not start: " << agent.failure();
  seedNode("--help" + std::string(10000, 'x'), &agent);
  seedHistory();
  // The leading dash becomes an underscore, so the file name cannot be taken for an option, and
  // the stem is cut to 100 characters: 6 for "_-help" and 94 of the 10,000 x.
  const std::string stem = "_-help" + std::string(94, 'x');
  base::Time today = base::Time::fromSystem(std::chrono::system_clock::now()).utc();
  const std::string report =
      fmt::format("{}-eth0-1d-{:04}{:02}{:02}.txt", stem, today.year(), today.month(), today.day());

  // The node is left to the active one, since a name that starts with dashes would be read as an
  // option.
  auto graph = run({"cluster", "graph"}, {}, work_.path());
  ASSERT_EQ(graph.code, 0) << graph.err;
  EXPECT_TRUE(graph.out.starts_with("Saved: " + stem + "-1d.png\n")) << graph.out;
  EXPECT_TRUE(slurp(work_.file(stem + "-1d.png")).starts_with("\x89PNG"));

  auto p95 = run({"cluster", "p95", "--iface", "eth0", "--graph", "--range", "1d"}, {},
                 work_.path());
  ASSERT_EQ(p95.code, 0) << p95.err;
  EXPECT_TRUE(p95.out.starts_with("Saved: " + stem + "-eth0-1d.png\nSaved: " + report + "\n"))
      << p95.out;
  EXPECT_TRUE(slurp(work_.file(stem + "-eth0-1d.png")).starts_with("\x89PNG"));
  // Only file names are altered; the report's content keeps the node's name as it is.
  EXPECT_TRUE(slurp(work_.file(report)).starts_with("cluster=--help"));
}

TEST_F(AnalyticsTest, UsageErrorsExitTwo) {
  seedNode("web1", nullptr);
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // Range words are matched with their case, so "1H" is refused. The prefix of the message differs
  // between the commands and is part of what is compared.
  const Case cases[] = {
      {{"cluster", "usage", "--range", "1H"},
       "usage: invalid --range \"1H\" (expected live|1h|1d|1mo|all)\n"},
      {{"cluster", "traffic", "--range", "week"}, "traffic: invalid --range \"week\"\n"},
      {{"--json", "cluster", "graph", "--range", "7d"}, "graph: invalid --range \"7d\"\n"},
      {{"cluster", "p95", "--iface", "eth0", "--range", "LIVE"},
       "cluster p95: invalid --range \"LIVE\"\n"},
      // The interface is required before the range is read; a lone word is the node.
      {{"cluster", "p95", "eth0", "--range", "bad"}, "cluster p95: --iface is required\n"},
  };
  for (const auto& c : cases) {
    auto r = run(c.args);
    EXPECT_EQ(r.code, 2) << c.args.back();
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  // A node that does not exist is a failure of the command, exit code 1, and not a usage error.
  auto missing = run({"cluster", "usage", "nobody"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.err, "cluster usage: cluster not found\n");
}

}  // namespace
}  // namespace tarvik
