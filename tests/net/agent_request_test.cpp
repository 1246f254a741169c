// What the agent client sends and how it reads replies, without an agent.
#include <gtest/gtest.h>

#include "agent_test_support.h"
#include "agentapi/signing.h"
#include "support/tiny_http_server.h"

namespace tarvik::cluster {
namespace {

using namespace std::chrono_literals;

Cluster node(std::string token, std::string secret) {
  Cluster c;
  c.host = "10.0.0.5";
  c.agent.port = 19090;
  c.agent.token = std::move(token);
  c.agent.request_secret = std::move(secret);
  return c;
}

std::vector<std::string> headerNames(const net::http::Request& req) {
  std::vector<std::string> names;
  for (const auto& h : req.headers) names.push_back(h.first);
  return names;
}

TEST(AgentRequestAuthTest, HeadersFollowTokenAndSecret) {
  struct Case {
    const char* token;
    const char* secret;
    std::vector<std::string> want;
  };
  const std::vector<std::string> signed_headers = {"X-Brannoc-Ts", "X-Brannoc-Nonce",
                                                   "X-Brannoc-Signature"};
  const Case cases[] = {
      {"", " \t", {}},
      {"tok", "", {"Authorization"}},
      {" ", "sec", signed_headers},
      {"tok", "sec", {"Authorization", "X-Brannoc-Ts", "X-Brannoc-Nonce", "X-Brannoc-Signature"}},
  };
  for (const auto& c : cases) {
    net::http::Request req{.url = "http://10.0.0.5:19090/api/v1/stats"};
    ASSERT_TRUE(applyAgentRequestAuth(req, node(c.token, c.secret)));
    EXPECT_EQ(headerNames(req), c.want) << c.token << "/" << c.secret;
  }
}

TEST(AgentRequestAuthTest, SignsTheRequestURIOnce) {
  net::http::Request req{.url = "https://10.0.0.5:19090" + agentTopURI(300ms, 15)};
  req.headers = {{"authorization", "old"}};
  applyAgentRequestAuthAt(req, node(" tok ", " sec "), 1700000000, "00112233445566778899aabb");
  std::string want_sig = agentapi::requestSignature(
      "sec", "GET", "/api/v1/top?sample_ms=300&limit=15", "1700000000", "00112233445566778899aabb");
  EXPECT_EQ(req.headers, (std::vector<std::pair<std::string, std::string>>{
                             {"Authorization", "Bearer  tok "},  // the token exactly as stored
                             {"X-Brannoc-Ts", "1700000000"},
                             {"X-Brannoc-Nonce", "00112233445566778899aabb"},
                             {"X-Brannoc-Signature", want_sig},
                         }));
  auto nonce = randomHex(12);
  ASSERT_TRUE(nonce);
  EXPECT_EQ(nonce->size(), 24u);
  EXPECT_EQ(nonce->find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(AgentRequestTest, QueryTexts) {
  EXPECT_EQ(agentTopURI(300ms, 15), "/api/v1/top?sample_ms=300&limit=15");
  EXPECT_EQ(agentTopURI(500us, 0), "/api/v1/top?sample_ms=0");  // above zero, truncated
  EXPECT_EQ(agentTopURI(0ms, 0), "/api/v1/top");
  EXPECT_EQ(agentDUURI("", 0, 0s), "/api/v1/du");
  EXPECT_EQ(agentDUURI("/srv/a b&c", 12, 12s),
            "/api/v1/du?path=%2Fsrv%2Fa+b%26c&limit=12&timeout_ms=12000");
  EXPECT_EQ(agentDUURI("", 3, 0s), "/api/v1/du?limit=3");
  EXPECT_EQ(agentDUClientTimeout(0s), 20s);
  EXPECT_EQ(agentDUClientTimeout(12s), 22s);
}

TEST(AgentRequestTest, BaseURLs) {
  Cluster c = node("", "");
  EXPECT_EQ(agentBaseURL(c), "http://10.0.0.5:19090");
  c.host = "fd00::5";
  c.agent.tls_enabled = true;
  EXPECT_EQ(agentBaseURL(c), "https://[fd00::5]:19090");
  c.transport = "ipfabric";
  EXPECT_EQ(agentBaseURL(c), "https://127.0.0.1:19090");
}

TEST(AgentRequestTest, FingerprintErrors) {
  Cluster c = node("", "");
  c.agent.tls_enabled = true;
  c.agent.tls_fingerprint = "  ";
  EXPECT_EQ(agentTLSConfig(c).error().message(),
            "agent TLS is enabled but certificate fingerprint is missing");
  c.agent.tls_fingerprint = "zz:11";
  auto bad = agentTLSConfig(c);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("invalid agent TLS fingerprint: "))
      << bad.error().message();
  EXPECT_EQ(checkAgentPin(std::string(32, 'x'), std::nullopt).error().message(),
            "agent TLS: peer certificate is missing");
}

class AgentReplyTest : public ::testing::Test {
 protected:
  AgentPingResult probe(Cluster c) { return h_.service().probeAgent(ctx_, c); }
  // Saves node "n1" (id clu_1) whose plain-HTTP agent with token "tok"
  // listens on `port`.
  void saveAgentAt(int port) {
    Cluster c = node("tok", "");
    c.id = "clu_1";
    c.name = "n1";
    c.host = "127.0.0.1";
    c.agent.installed = true;
    c.agent.port = port;
    h_.save(c);
  }
  AgentServiceHarness h_;
  base::Context ctx_ = base::Context::background();
};

TEST_F(AgentReplyTest, ProbeWithoutAClient) {
  Cluster c = node("", "");
  c.agent.port = 0;
  EXPECT_EQ(probe(c), (AgentPingResult{.endpoint = "http://10.0.0.5:0/api/v1/ping",
                                       .error = "agent port is not set",
                                       .checked_at = h_.now()}));
  c.host = "fd00::5";
  c.agent.port = 19090;
  c.agent.tls_enabled = true;  // without a fingerprint
  auto r = probe(c);
  EXPECT_EQ(r.endpoint, "https://fd00::5:19090/api/v1/ping");  // bare on this path
  EXPECT_EQ(r.error, "agent TLS is enabled but certificate fingerprint is missing");
  EXPECT_FALSE(r.reachable);
}

TEST_F(AgentReplyTest, LongErrorBodiesAreCut) {
  std::string body = "  \n" + std::string(600, 'e') + std::string(400, 'f') + "\n";
  testing::TinyHttpServer server(testing::httpReply(500, body));
  saveAgentAt(server.port());
  auto stats = h_.service().AgentStatsTyped(ctx_, "n1");
  ASSERT_FALSE(stats);
  EXPECT_EQ(stats.error().message(), "agent HTTP 500: " + std::string(200, 'e'));
  auto top = h_.service().AgentTopProcesses(ctx_, "n1", 300ms, 15);
  ASSERT_FALSE(top);
  EXPECT_EQ(top.error().message(), "agent HTTP 500: " + body.substr(0, 200));  // untrimmed
  auto ping = h_.service().PingAgent(ctx_, "n1");
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->status_code, 500);
  EXPECT_EQ(ping->error, "HTTP 500");
  auto heads = server.heads();
  ASSERT_EQ(heads.size(), 3u);
  EXPECT_TRUE(heads[1].starts_with("GET /api/v1/top?sample_ms=300&limit=15 HTTP/1.1\r\n"))
      << heads[1];
  EXPECT_NE(heads[0].find("Authorization: Bearer tok\r\n"), std::string::npos);
}

TEST_F(AgentReplyTest, ErrorBodiesAreCleaned) {
  testing::TinyHttpServer server(
      testing::httpReply(502, "\x1b]52;c;ZXZpbA==\x07" "bad\x1b[2J gateway\x7f\x1b" "c"));
  saveAgentAt(server.port());
  auto stats = h_.service().AgentStatsTyped(ctx_, "n1");
  ASSERT_FALSE(stats);
  EXPECT_EQ(stats.error().message(), "agent HTTP 502: bad gateway");
}

TEST_F(AgentReplyTest, NotInstalledAndNoReply) {
  Cluster c = node("", "");
  c.id = "clu_1";
  c.name = "n1";
  c.host = "127.0.0.1";
  h_.save(c);
  EXPECT_EQ(h_.service().AgentStatsTyped(ctx_, "n1").error().message(),
            "agent is not installed on this cluster");
  EXPECT_EQ(h_.service().PingAgent(ctx_, "n1").error().message(),
            "agent is not installed on this cluster");
  EXPECT_EQ(h_.service().AgentStatsTyped(ctx_, "nope").error().message(), "cluster not found");

  c.agent.installed = true;
  c.agent.port = 1;  // nothing listens there
  h_.save(c);
  auto r = h_.service().PingAgent(ctx_, "n1");
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->reachable);
  EXPECT_TRUE(r->error.starts_with("Get \"http://127.0.0.1:1/api/v1/ping\": ")) << r->error;
  auto done = base::Context::withTimeout(ctx_, 0ms);
  auto late = h_.service().AgentStatsTyped(done, "n1");
  ASSERT_FALSE(late);
  EXPECT_TRUE(base::is(late.error(), base::ErrDeadlineExceeded)) << late.error().message();
}

}  // namespace
}  // namespace tarvik::cluster
