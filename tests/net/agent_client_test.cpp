// The Service's agent calls against our agent over real TLS on 127.0.0.1.
#include <gtest/gtest.h>

#include <cctype>
#include <functional>

#include "agent_test_support.h"
#include "agentapi/signing.h"
#include "base/context.h"
#include "support/counting_proxy.h"

namespace tarvik::cluster {
namespace {

using namespace std::chrono_literals;

class AgentClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { agent_ = new testing::AgentProcess(); }
  static void TearDownTestSuite() {
    delete agent_;
    agent_ = nullptr;
  }
  void SetUp() override {
    ASSERT_EQ(agent_->failure(), "");
    node_ = AgentServiceHarness::nodeFor(*agent_);
  }
  Service& svc() { return h_.service(); }
  void save() { h_.save(node_); }

  static testing::AgentProcess* agent_;
  AgentServiceHarness h_;
  Cluster node_;
  base::Context ctx_ = base::Context::background();
};
testing::AgentProcess* AgentClientTest::agent_ = nullptr;

TEST_F(AgentClientTest, PingReportsTheExpectedVersion) {
  save();
  auto r = svc().PingAgent(ctx_, "n1");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, (AgentPingResult{.reachable = true,
                                 .endpoint = "https://127.0.0.1:" + std::to_string(agent_->port()) +
                                             "/api/v1/ping",
                                 .status_code = 200,
                                 .version = svc().ExpectedAgentVersion(),
                                 .error = "",
                                 .checked_at = h_.now()}));
}

TEST_F(AgentClientTest, StatsTopAndSizesDecode) {
  save();
  auto stats = svc().AgentStatsTyped(ctx_, "");
  ASSERT_TRUE(stats) << stats.error().message();
  EXPECT_EQ(stats->host.os, "linux");
  EXPECT_GT(stats->cpu.logical_cores, 0);
  EXPECT_GT(stats->memory.total_bytes, 0u);
  EXPECT_FALSE(stats->network.empty());
  EXPECT_FALSE(stats->timestamp.isZero());

  auto top = svc().AgentTopProcesses(ctx_, "n1", 300ms, 5);
  ASSERT_TRUE(top) << top.error().message();
  EXPECT_EQ(top->sample_ms, 300);
  EXPECT_GT(top->total_procs, 0);
  EXPECT_FALSE(top->top_by_cpu.empty());
  EXPECT_LE(top->top_by_memory.size(), 5u);

  testing::TempDir dir;
  std::string root = dir.path() + "/a b&c";
  dir.write("a b&c/big/one", std::string(10000, 'x'));
  dir.write("a b&c/big/two", "2");
  dir.write("a b&c/small/three", "3");
  auto du = svc().AgentDirSizes(ctx_, "n1", root, 12, 12s);
  ASSERT_TRUE(du) << du.error().message();
  EXPECT_EQ(du->root, root);  // reached the agent as one path value
  ASSERT_EQ(du->entries.size(), 2u);
  EXPECT_EQ(du->entries[0].name, "big");
  EXPECT_EQ(du->entries[0].path, root + "/big");
  EXPECT_EQ(du->entries[0].files, 2u);
  EXPECT_EQ(du->entries[1].files, 1u);
  EXPECT_FALSE(du->truncated);
}

TEST_F(AgentClientTest, PinInUpperCaseWithColonsWorks) {
  std::string fp = node_.agent.tls_fingerprint, pretty;
  for (std::size_t i = 0; i < fp.size(); i += 2) {
    if (i > 0) pretty += ":";
    pretty += static_cast<char>(std::toupper(static_cast<unsigned char>(fp[i])));
    pretty += static_cast<char>(std::toupper(static_cast<unsigned char>(fp[i + 1])));
  }
  node_.agent.tls_fingerprint = "  " + pretty + " ";
  save();
  auto r = svc().PingAgent(ctx_, "n1");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->reachable) << r->error;
  EXPECT_EQ(r->status_code, 200);
}

TEST_F(AgentClientTest, RefusedPinsStopTheHandshake) {
  struct Case {
    std::string fingerprint;
    std::string want;
  };
  const Case cases[] = {
      {std::string(64, 'a'), "agent TLS: fingerprint mismatch"},
      {std::string(62, 'a'), "agent TLS: fingerprint length mismatch"},
  };
  std::string log_before = agent_->log();
  for (const auto& c : cases) {
    node_.agent.tls_fingerprint = c.fingerprint;
    // With a wrong token too: a request that reached the agent would be
    // rejected and logged.
    node_.agent.token = "wrong";
    save();
    auto r = svc().AgentStatsTyped(ctx_, "n1");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find(c.want), std::string::npos) << r.error().message();
    EXPECT_EQ(r.error().message().find("wrong"), std::string::npos);
    auto ping = svc().PingAgent(ctx_, "n1");
    ASSERT_TRUE(ping);
    EXPECT_FALSE(ping->reachable);
    EXPECT_EQ(ping->status_code, 0);
  }
  EXPECT_EQ(agent_->log(), log_before);
}

// A read of a link's table: statistics, or an error holding `error` when
// that is not empty.
void expectRead(const base::Result<agentapi::StatsResponse>& stats, std::string_view name,
                std::string_view error) {
  if (error.empty()) {
    ASSERT_TRUE(stats) << name << ": " << stats.error().message();
    EXPECT_FALSE(stats->timestamp.isZero()) << name;
  } else {
    ASSERT_FALSE(stats) << name;
    EXPECT_NE(stats.error().message().find(error), std::string::npos)
        << name << ": " << stats.error().message();
  }
}

// Reads over a link share one connection, each new one pinned: a wrong pin
// refuses the handshake, and a change of pin or port opens a fresh
// connection.
TEST_F(AgentClientTest, ReadsOverALinkKeepOnePinnedConnection) {
  testing::CountingProxy proxy(agent_->port());
  node_.agent.port = proxy.port();
  const std::string good_pin = node_.agent.tls_fingerprint;
  AgentLink link;
  const struct {
    const char* name;
    std::string pin;
    const char* error;  // empty: the read succeeds
    int connections;    // accepted by the relay after the read
  } reads[] = {
      {"first read", good_pin, "", 1},
      {"second read", good_pin, "", 1},
      {"third read", good_pin, "", 1},
      {"another pin", std::string(64, 'a'), "agent TLS: fingerprint mismatch", 2},
      {"the right pin again", good_pin, "", 3},
      {"kept again", good_pin, "", 3},
  };
  for (const auto& r : reads) {
    node_.agent.tls_fingerprint = r.pin;
    save();
    ASSERT_NO_FATAL_FAILURE(expectRead(svc().AgentStatsTyped(ctx_, "n1", &link), r.name, r.error));
    EXPECT_EQ(proxy.connections(), r.connections) << r.name;
  }
  // Another address is another connection.
  node_.agent.port = agent_->port();
  save();
  ASSERT_TRUE(svc().AgentStatsTyped(ctx_, "n1", &link));
  EXPECT_EQ(proxy.connections(), 3);
}

// A kept connection that drops is dialled again on the next read, and the
// new connection is pinned as the first was: another certificate behind
// the same address is refused, the right one taken and kept again.
TEST_F(AgentClientTest, ALinkDialsAgainWhenItsConnectionDropsAndPinsTheNewOne) {
  testing::AgentProcess other;  // an agent with a certificate of its own
  ASSERT_EQ(other.failure(), "");
  testing::CountingProxy proxy(agent_->port());
  node_.agent.port = proxy.port();
  save();
  AgentLink link;
  const struct {
    const char* name;
    std::function<void()> before;
    const char* error;  // empty: the read succeeds
    int connections;    // accepted by the relay after the read
  } reads[] = {
      {"first read", {}, "", 1},
      {"kept", {}, "", 1},
      {"after a drop", [&] { proxy.dropConnections(); }, "", 2},
      {"kept again", {}, "", 2},
      {"another certificate after a drop",
       [&] {
         proxy.retarget(other.port());
         proxy.dropConnections();
       },
       "agent TLS: fingerprint mismatch", 3},
      {"the right one again", [&] { proxy.retarget(agent_->port()); }, "", 4},
      {"kept at last", {}, "", 4},
  };
  for (const auto& r : reads) {
    if (r.before) r.before();
    ASSERT_NO_FATAL_FAILURE(expectRead(svc().AgentStatsTyped(ctx_, "n1", &link), r.name, r.error));
    EXPECT_EQ(proxy.connections(), r.connections) << r.name;
  }
}

TEST_F(AgentClientTest, WrongCredentialsGet401) {
  struct Case {
    const char* name;
    const char* token;
    const char* secret;
  };
  const Case cases[] = {
      {"wrong token", "nope", nullptr},
      {"no token", "", nullptr},
      {"wrong secret", nullptr, "other-secret"},
      {"unsigned", nullptr, ""},
  };
  for (const auto& c : cases) {
    node_ = AgentServiceHarness::nodeFor(*agent_);
    if (c.token != nullptr) node_.agent.token = c.token;
    if (c.secret != nullptr) node_.agent.request_secret = c.secret;
    save();
    auto ping = svc().PingAgent(ctx_, "n1");
    ASSERT_TRUE(ping) << c.name;
    EXPECT_TRUE(ping->reachable) << c.name;
    EXPECT_EQ(ping->status_code, 401) << c.name;
    EXPECT_EQ(ping->error, "HTTP 401") << c.name;
    EXPECT_EQ(ping->version, "") << c.name;
    auto stats = svc().AgentStatsTyped(ctx_, "n1");
    ASSERT_FALSE(stats) << c.name;
    EXPECT_EQ(stats.error().message(), "agent HTTP 401: unauthorized") << c.name;
  }
}

// Requests signed by hand, to reach the agent's time and nonce checks.
class SignedRequestTest : public AgentClientTest {
 protected:
  net::http::Response send(std::int64_t ts, const std::string& nonce, bool spoil = false) {
    auto resp = trySend(ts, nonce, spoil);
    EXPECT_TRUE(resp) << resp.error().message();
    return resp ? *resp : net::http::Response{};
  }
  base::Result<net::http::Response> trySend(std::int64_t ts, const std::string& nonce,
                                            bool spoil = false) {
    auto client = svc().newAgentClient(ctx_, 5s, node_).value();
    net::http::Request req{
        .url = client.target + "/api/v1/ping", .timeout = 5s, .verify_peer = client.verify_peer};
    applyAgentRequestAuthAt(req, node_, ts, nonce);
    if (untagged_) req.hello_tag = nullptr;
    if (spoil) {
      for (auto& [name, value] : req.headers) {
        if (name == agentapi::kHeaderSignature) value[0] = value[0] == '0' ? '1' : '0';
      }
    }
    return net::http::perform(ctx_, req);
  }
  // Whether one of a few tries is closed before any reply: a penalised
  // source's, at accept, for 1 s at first and longer with each further
  // try, so that a slow machine meets it too.
  static bool closedWithinTries(const std::function<base::Result<net::http::Response>()>& once) {
    for (int i = 0; i < 6; ++i) {
      auto r = once();
      if (!r && base::is(r.error(), net::http::ErrClosedBeforeReply)) return true;
    }
    return false;
  }
  static std::int64_t unixNow() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
  std::string freshNonce() { return randomHex(12).value(); }
  // Whether send() offers no hello tag.
  bool untagged_ = false;
  // Answered before the source is penalised: the free stale stamps, the
  // free strikes, and the strike that penalises.
  static constexpr int kStaleStampsAnswered = 3 + 8 + 1;
};

TEST_F(SignedRequestTest, TimeStampsAndNoncesAreChecked) {
  std::int64_t now = unixNow();
  EXPECT_EQ(send(now, freshNonce()).status, 200);
  EXPECT_EQ(send(now - 100, freshNonce()).status, 200);
  EXPECT_EQ(send(now - 200, freshNonce()).status, 401);  // stale
  EXPECT_EQ(send(now + 200, freshNonce()).status, 401);  // from the future
  EXPECT_EQ(send(now, freshNonce(), /*spoil=*/true).status, 401);
  std::string nonce = freshNonce();
  EXPECT_EQ(send(now, nonce).status, 200);
  EXPECT_EQ(send(now, nonce).status, 401);  // replayed
  EXPECT_EQ(send(now + 1, nonce).status, 401);
}

TEST_F(SignedRequestTest, AStaleStampIsNamedAndCountsAgainstItsSourceOnlyAfterTheFirstFew) {
  // From an address of its own, which the agent would penalise for
  // refusals of strangers; offering no tag of this minute, as a
  // workstation whose clock is that far off cannot.
  testing::CountingProxy relay(agent_->port(), {}, "127.0.2.1");
  node_.agent.port = relay.port();
  untagged_ = true;
  const std::int64_t now = unixNow();
  // More than a stranger's free strikes: the stale stamps' own free ones
  // come first, so a wrong clock hears why this often before it is
  // penalised.
  for (int i = 0; i < kStaleStampsAnswered - 1; ++i) {
    auto r = send(now - 200, freshNonce());
    ASSERT_EQ(r.status, 401) << i;
    EXPECT_TRUE(r.body.starts_with(agentapi::kStampRefused)) << r.body;
  }
  EXPECT_EQ(agentHTTPError(401, send(now + 200, freshNonce()).body, true).message(),
            "agent HTTP 401: request stamp outside the agent's clock window (more than 120 s off); "
            "check the clocks of this machine and the node");
  // Penalised from here: closed before any TLS.
  EXPECT_TRUE(closedWithinTries([&] { return trySend(now - 200, freshNonce()); }));
  // The holder of the secret whose clock is right is known by its tag and
  // still served from there.
  untagged_ = false;
  EXPECT_EQ(send(now, freshNonce()).status, 200);
  // Without the secret, a stale stamp is refused with no detail.
  testing::CountingProxy other(agent_->port(), {}, "127.0.2.2");
  node_.agent.port = other.port();
  node_.agent.request_secret = "other-secret";
  EXPECT_EQ(send(now - 200, freshNonce()).body, "unauthorized\n");
}

TEST_F(SignedRequestTest,
       AStaleRequestReplayedFromOneAddressIsClosedAtAcceptAfterThePenaltysCount) {
  testing::CountingProxy relay(agent_->port(), {}, "127.0.2.3");
  node_.agent.port = relay.port();
  auto client = svc().newAgentClient(ctx_, 5s, node_).value();
  // One captured request, stamped long ago, sent again and again over
  // connections of its own, as a stranger without the secret can.
  net::http::Request req{
      .url = client.target + "/api/v1/ping", .timeout = 5s, .verify_peer = client.verify_peer};
  applyAgentRequestAuthAt(req, node_, unixNow() - 600, freshNonce());
  req.hello_tag = nullptr;
  for (int i = 0; i < kStaleStampsAnswered; ++i) {
    auto r = net::http::perform(ctx_, req);
    ASSERT_TRUE(r) << i << ": " << r.error().message();
    ASSERT_EQ(r->status, 401) << i;
  }
  // Penalised from here.
  EXPECT_TRUE(closedWithinTries([&] { return net::http::perform(ctx_, req); }));
}

TEST(AgentStartTest, RefusesAnEmptyToken) {
  testing::AgentProcess agent({.token = " ", .request_secret = "", .tls = false});
  EXPECT_EQ(agent.failure(), "agent exited with 1: tarvik-agent: config: token is empty\n");
}

TEST_F(AgentClientTest, AgentStopsPromptlyOnTerm) {
  testing::AgentProcess own;
  ASSERT_EQ(own.failure(), "");
  auto exit = own.stop();
  EXPECT_EQ(exit.code, 0);
  EXPECT_LT(exit.took, 1000ms);
}

}  // namespace
}  // namespace tarvik::cluster
