// `cluster stats --once` and `cluster agent status` against an agent whose
// replies never fit, over real TLS with the right pin: each ends with one
// line of error, stays small and leaves the registry as it was.
#include <algorithm>

#include "e2e_fixture.h"
#include "support/hostile_agent.h"

namespace tarvik {
namespace {

using testing::HostileReply;

// The most a run may hold in memory, in KiB.
#if defined(TARVIK_SANITIZED)
// AddressSanitizer's shadow memory and quarantine add some 130 MiB to any
// process; a reply read whole would still go far past this.
constexpr long kMaxRSSKiB = 200 * 1024;
#else
constexpr long kMaxRSSKiB = 40 * 1024;
#endif

class HostileAgentTest : public E2ETest {
 protected:
  void seedNode(const testing::HostileAgent& agent) {
    seed({"local"});
    cluster::Registry reg = store().Load().value();
    reg.clusters[0].agent = {.installed = true,
                             .port = agent.port(),
                             .token = "agent-test-token",
                             .request_secret = "agent-test-secret",
                             .tls_enabled = true,
                             .tls_fingerprint = agent.fingerprint()};
    ASSERT_TRUE(store().Save(reg));
  }
};

bool oneLine(const std::string& text) {
  return !text.empty() && text.back() == '\n' && std::count(text.begin(), text.end(), '\n') == 1;
}

TEST_F(HostileAgentTest, RepliesThatNeverFitEndInOneLineOfErrorAndStaySmall) {
  struct Case {
    HostileReply reply;
    const char* cause;
  };
  const Case cases[] = {
      {HostileReply::kHugeBody, "http: reply body too large"},
      {HostileReply::kEndlessChunked, "http: reply body too large"},
      {HostileReply::kLongHeaderLine, "http: reply headers too large"},
      {HostileReply::kEndlessHeaders, "http: reply headers too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::hostileReplyName(c.reply));
    testing::HostileAgent agent(c.reply);
    if (!agent.failure().empty()) GTEST_SKIP() << "stand-in agent did not start: " << agent.failure();
    seedNode(agent);
    const std::string before = testing::readAll(config());

    auto stats = run({"cluster", "stats", "--once"});
    EXPECT_EQ(stats.code, 1);
    EXPECT_TRUE(oneLine(stats.err)) << stats.err;
    EXPECT_TRUE(stats.err.starts_with("cluster stats: ")) << stats.err;
    EXPECT_NE(stats.err.find(c.cause), std::string::npos) << stats.err;
    EXPECT_LT(stats.max_rss_kb, kMaxRSSKiB);

    // The status command's own 1.5 s per-node limit is no part of this: on
    // a loaded machine a sanitized client can need longer than that to read
    // 64 KiB of headers, and the test would see its deadline instead.
    auto one = run({"cluster", "agent", "status", "local", "--timeout", "60s"});
    EXPECT_EQ(one.code, 1);
    EXPECT_TRUE(oneLine(one.err)) << one.err;
    EXPECT_TRUE(one.err.starts_with("local: Get \"https://127.0.0.1:")) << one.err;
    EXPECT_NE(one.err.find(c.cause), std::string::npos) << one.err;
    EXPECT_LT(one.max_rss_kb, kMaxRSSKiB);

    auto table = run({"cluster", "agent", "status", "--timeout", "60s"});
    EXPECT_EQ(table.code, 1);
    EXPECT_NE(table.out.find("OFFLINE"), std::string::npos) << table.out;
    EXPECT_EQ(table.out.find(" OK "), std::string::npos) << table.out;
    EXPECT_NE(table.out.find(c.cause), std::string::npos) << table.out;
    EXPECT_EQ(table.out.find("Out of memory"), std::string::npos) << table.out;
    EXPECT_LT(table.max_rss_kb, kMaxRSSKiB);

    EXPECT_GE(agent.requests(), 3);
    EXPECT_EQ(testing::readAll(config()), before);
    std::printf("[ %s ] max RSS KiB: stats %ld, status %ld, table %ld\n",
                testing::hostileReplyName(c.reply), stats.max_rss_kb, one.max_rss_kb,
                table.max_rss_kb);
  }
}

}  // namespace
}  // namespace tarvik
