// What the agent client sends and how it reads replies, without an agent.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "agent_test_support.h"
#include "agentapi/signing.h"
#include "support/tiny_http_server.h"

namespace tarvik::cluster {
namespace {

using namespace std::chrono_literals;

// The id and name stay unset and nothing is saved. Tests that go through the registry fill those
// in and replace the host and port with a loopback server's.
Cluster node(std::string token, std::string secret) {
  Cluster c;
  c.host = "10.0.0.5";
  c.agent.port = 19090;
  c.agent.token = std::move(token);
  c.agent.request_secret = std::move(secret);
  return c;
}

// Order and repeats are kept, so comparing the result with a list also checks the sequence of the
// headers and that none was added twice.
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
  // Token and secret act independently, and white space alone counts as unset: a token of one
  // space gives no Authorization header, and a secret of a space and a tab gives no signature
  // headers.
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
  // An Authorization header already present, in whatever case, must be replaced. The comparison of
  // the whole list below would show a leftover as an extra entry.
  req.headers = {{"authorization", "old"}};
  // Time and nonce are passed in so that the signature can be computed again here. The secret is
  // trimmed before signing (" sec " signs as "sec"), while the token is sent with its spaces.
  applyAgentRequestAuthAt(req, node(" tok ", " sec "), 1700000000, "00112233445566778899aabb");
  // The signature covers the path with its query, without scheme, host or port.
  std::string want_sig = agentapi::requestSignature(
      "sec", "GET", "/api/v1/top?sample_ms=300&limit=15", "1700000000", "00112233445566778899aabb");
  EXPECT_EQ(req.headers, (std::vector<std::pair<std::string, std::string>>{
                             {"Authorization", "Bearer  tok "},  // the token exactly as stored
                             {"X-Brannoc-Ts", "1700000000"},
                             {"X-Brannoc-Nonce", "00112233445566778899aabb"},
                             {"X-Brannoc-Signature", want_sig},
                         }));
  // Twelve random bytes, two hex digits each, make the 24 characters.
  auto nonce = randomHex(12);
  ASSERT_TRUE(nonce);
  EXPECT_EQ(nonce->size(), 24u);
  EXPECT_EQ(nonce->find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(AgentRequestTest, QueryTexts) {
  EXPECT_EQ(agentTopURI(300ms, 15), "/api/v1/top?sample_ms=300&limit=15");
  EXPECT_EQ(agentTopURI(500us, 0), "/api/v1/top?sample_ms=0");  // above zero, truncated
  // A zero duration or limit leaves its parameter out, and with neither there is no question mark.
  // The 500us case above still sends sample_ms=0, because the test for zero comes before the
  // rounding.
  EXPECT_EQ(agentTopURI(0ms, 0), "/api/v1/top");
  EXPECT_EQ(agentDUURI("", 0, 0s), "/api/v1/du");
  // The path is form-encoded: a space becomes a plus, and the ampersand becomes %26 so that it
  // can't start another parameter. The 12 s go out as 12000 ms.
  EXPECT_EQ(agentDUURI("/srv/a b&c", 12, 12s),
            "/api/v1/du?path=%2Fsrv%2Fa+b%26c&limit=12&timeout_ms=12000");
  EXPECT_EQ(agentDUURI("", 3, 0s), "/api/v1/du?limit=3");
  EXPECT_EQ(agentDUClientTimeout(0s), 20s);
  // The client waits 10 s longer than the limit given to the agent, so the agent's own timeout can
  // be answered before the client gives up.
  EXPECT_EQ(agentDUClientTimeout(12s), 22s);
}

TEST(AgentRequestTest, BaseURLs) {
  Cluster c = node("", "");
  EXPECT_EQ(agentBaseURL(c), "http://10.0.0.5:19090");
  // An IPv6 address needs brackets in a URL, or its colons would run into the one before the port.
  c.host = "fd00::5";
  c.agent.tls_enabled = true;
  EXPECT_EQ(agentBaseURL(c), "https://[fd00::5]:19090");
  // With this transport the host is replaced by loopback, while scheme and port stay as
  // configured.
  c.transport = "ipfabric";
  EXPECT_EQ(agentBaseURL(c), "https://127.0.0.1:19090");
}

TEST(AgentRequestTest, FingerprintErrors) {
  Cluster c = node("", "");
  c.agent.tls_enabled = true;
  // A blank fingerprint counts as missing and is reported as such, not as a malformed one.
  c.agent.tls_fingerprint = "  ";
  EXPECT_EQ(agentTLSConfig(c).error().message(),
            "agent TLS is enabled but certificate fingerprint is missing");
  c.agent.tls_fingerprint = "zz:11";
  auto bad = agentTLSConfig(c);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("invalid agent TLS fingerprint: "))
      << bad.error().message();
  // The pin here is the raw 32-byte digest, not its 64 hex digits. An absent certificate gets its
  // own error instead of a mismatch.
  EXPECT_EQ(checkAgentPin(std::string(32, 'x'), std::nullopt).error().message(),
            "agent TLS: peer certificate is missing");
}

// A leaf that is not the pinned one names the command that pins the new
// one, with the node's name as a shell reads it back.
TEST(AgentRequestTest, AnotherLeafNamesAdoptAuth) {
  Cluster c = node("", "");
  c.agent.tls_enabled = true;
  // Well-formed hex, so building the check succeeds and only the comparison with the leaf can
  // fail.
  c.agent.tls_fingerprint = std::string(64, 'a');
  // Plain names stay bare and a space calls for single quotes. A single quote inside closes the
  // quoting, stands in double quotes and opens it again. A leading dash gets "--" before it, so
  // that the command doesn't take the name for an option.
  const std::pair<std::string, std::string> names[] = {
      {"web-1.eu_2", "web-1.eu_2"},
      {"web 01/a", "'web 01/a'"},
      {"it's", "'it'\"'\"'s'"},
      {"-x", "-- -x"},
  };
  for (const auto& [name, word] : names) {
    c.name = name;
    // Built anew for each name, since the command in the error carries the name of the cluster
    // given here.
    auto verify = agentTLSConfig(c);
    ASSERT_TRUE(verify) << verify.error().message();
    auto refused = (*verify)(std::string_view("another leaf"));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(base::is(refused.error(), ErrAgentPinMismatch));
    EXPECT_EQ(refused.error().message(),
              "agent TLS: fingerprint mismatch; if the node's agent was redeployed, pin its new "
              "certificate with tarvik cluster agent adopt-auth " + word);
  }
  // Called directly, the check knows no node name, so its message ends without a command.
  EXPECT_EQ(checkAgentPin(std::string(32, 'x'), "leaf").error().message(),
            "agent TLS: fingerprint mismatch");
}

class AgentReplyTest : public ::testing::Test {
 protected:
  // Takes the cluster as given, without saving it, so incomplete settings can be probed too.
  AgentPingResult probe(Cluster c) { return h_.service().probeAgent(ctx_, c); }
  // Saves node "n1" (id clu_1) whose plain-HTTP agent with token "tok"
  // listens on `port`.
  void saveAgentAt(int port) {
    // The empty secret leaves requests unsigned. Saving replaces the whole registry, so a later
    // save in the same test moves "n1" instead of adding a second node.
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
  // The endpoint is filled in even though no request can be made. The harness clock is fixed,
  // which lets the whole result be compared, time included.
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
  // Three blank characters come first, so the order of trimming and cutting shows. Stats trims and
  // then cuts at 200, giving 200 e's; top cuts at 200 untrimmed, giving 3 blanks and 197 e's. No f
  // may appear.
  std::string body = "  \n" + std::string(600, 'e') + std::string(400, 'f') + "\n";
  testing::TinyHttpServer server(testing::httpReply(500, body));
  saveAgentAt(server.port());
  auto stats = h_.service().AgentStatsTyped(ctx_, "n1");
  ASSERT_FALSE(stats);
  EXPECT_EQ(stats.error().message(), "agent HTTP 500: " + std::string(200, 'e'));
  auto top = h_.service().AgentTopProcesses(ctx_, "n1", 300ms, 15);
  ASSERT_FALSE(top);
  // Untrimmed, on one line: the line break is a space.
  EXPECT_EQ(top.error().message(), "agent HTTP 500:    " + std::string(197, 'e'));
  // An HTTP error is a result of the ping, not a failure of the call, and its text leaves the body
  // out.
  auto ping = h_.service().PingAgent(ctx_, "n1");
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->status_code, 500);
  EXPECT_EQ(ping->error, "HTTP 500");
  auto heads = server.heads();
  // One head for each of the three calls: a 500 is an answer, so it isn't tried again.
  ASSERT_EQ(heads.size(), 3u);
  EXPECT_TRUE(heads[1].starts_with("GET /api/v1/top?sample_ms=300&limit=15 HTTP/1.1\r\n"))
      << heads[1];
  EXPECT_NE(heads[0].find("Authorization: Bearer tok\r\n"), std::string::npos);
}

TEST_F(AgentReplyTest, ErrorBodiesAreCleaned) {
  // Whole terminal sequences must go, not just their escape bytes, and so must the lone DEL. The
  // literal is split after \x07 and \x1b because the letters that follow are hex digits and would
  // be read as part of the escape.
  testing::TinyHttpServer server(testing::httpReply(502,
                                                    "\x1b]52;c;ZXZpbA==\x07"
                                                    "bad\x1b[2J gateway\x7f\x1b"
                                                    "c"));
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
  // A refused connection still gives a result, with the reason in its error field. The stats call
  // below fails outright instead.
  auto r = h_.service().PingAgent(ctx_, "n1");
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->reachable);
  EXPECT_TRUE(r->error.starts_with("Get \"http://127.0.0.1:1/api/v1/ping\": ")) << r->error;
  // The deadline has passed before the call starts, and its error kind must still be recognisable
  // in what the service returns.
  auto done = base::Context::withTimeout(ctx_, 0ms);
  auto late = h_.service().AgentStatsTyped(done, "n1");
  ASSERT_FALSE(late);
  EXPECT_TRUE(base::is(late.error(), base::ErrDeadlineExceeded)) << late.error().message();
}

// Closes each of its first `closes` connections unanswered, in the way
// given, and answers the others with `reply`; counts the connections and
// keeps the request heads it read.
class ClosingServer {
 public:
  // The first two read the request and then end with a normal close or a reset. kAtOnce reads
  // nothing, so it breaks a TLS handshake and adds no entry to heads().
  enum class Way { kAfterTheRequest, kReset, kAtOnce };
  ClosingServer(Way way, int closes, std::string reply)
      : way_(way), closes_(closes), reply_(std::move(reply)) {
    // Listening starts before the thread does, so port() is valid and clients can connect once the
    // constructor returns.
    fd_ = testing::listenOnLoopback(&port_);
    thread_ = std::thread([this] { run(); });
  }
  ~ClosingServer() {
    stop_ = true;
    // The thread must end before the descriptor is closed, as it still polls and accepts on it.
    // The 50 ms poll timeout bounds the wait for an idle thread.
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  int connections() const { return connections_.load(); }
  std::vector<std::string> heads() {
    std::lock_guard lock(mu_);
    return heads_;
  }

 private:
  void run() {
    while (!stop_) {
      pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      // The count before the increment is compared: with closes_ at 2, connections 0 and 1 are
      // closed and the third is answered.
      bool close_it = connections_++ < closes_;
      if (close_it && way_ == Way::kAtOnce) {
        ::close(c);
        continue;
      }
      // Reading first matters for the plain close too: closing a socket with unread data can send
      // a reset.
      std::string head = testing::readHead(c);
      {
        // Stored before the reply goes out, so a client that has its answer will find its request
        // in heads().
        std::lock_guard lock(mu_);
        heads_.push_back(head);
      }
      if (close_it && way_ == Way::kReset) {
        // Lingering for zero seconds makes the close below send a reset instead of an orderly end.
        linger l{.l_onoff = 1, .l_linger = 0};
        ::setsockopt(c, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
      } else if (!close_it) {
        (void)::send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL);
      }
      ::close(c);
    }
  }

  Way way_;
  int closes_;
  std::string reply_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::mutex mu_;
  std::vector<std::string> heads_;  // guarded by mu_
  std::thread thread_;
};

TEST_F(AgentReplyTest, AConnectionClosedBeforeAnsweringIsTriedTwiceMore) {
  using Way = ClosingServer::Way;
  struct Case {
    const char* name;
    Way way;
    bool tls;
    int closes;
  };
  // Three tries are expected in all. With 99 closes none is answered; with 2 the last one is.
  const Case cases[] = {
      {"closed after the request", Way::kAfterTheRequest, false, 99},
      {"reset after the request", Way::kReset, false, 99},
      {"closed in the TLS handshake", Way::kAtOnce, true, 99},
      {"closed twice, then answered", Way::kAfterTheRequest, false, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own server and port, and saving the node again points "n1" at it.
    ClosingServer server(c.way, c.closes, testing::httpReply(200, R"({"version":"v0.2.0"})"));
    Cluster n = node("tok", "sec");
    n.id = "clu_1";
    n.name = "n1";
    n.host = "127.0.0.1";
    n.agent.installed = true;
    n.agent.port = server.port();
    n.agent.tls_enabled = c.tls;
    n.agent.tls_fingerprint = std::string(64, 'a');  // never reached
    h_.save(n);
    auto ping = h_.service().PingAgent(ctx_, "n1");
    ASSERT_TRUE(ping);
    EXPECT_EQ(server.connections(), 3);
    const std::string address = "127.0.0.1:" + std::to_string(server.port());
    if (c.closes < 3) {
      EXPECT_EQ(ping->status_code, 200);
      EXPECT_EQ(ping->error, "");
      // Each try signed afresh, as the agent may have used up a nonce.
      auto heads = server.heads();
      ASSERT_EQ(heads.size(), 3u);
      std::set<std::string> nonces;
      for (const auto& head : heads) {
        // Takes the nonce header's line up to its end. A set drops repeats, so three entries mean
        // three different nonces.
        auto at = head.find(std::string(agentapi::kHeaderNonce) + ": ");
        ASSERT_NE(at, std::string::npos) << head;
        nonces.insert(head.substr(at, head.find("\r\n", at) - at));
      }
      EXPECT_EQ(nonces.size(), 3u);
    } else {
      EXPECT_FALSE(ping->reachable);
      EXPECT_EQ(ping->error, "Get \"" + std::string(c.tls ? "https" : "http") + "://" + address +
                                 "/api/v1/ping\": agent at " + address +
                                 " closed the connection before answering (busy or not an agent)");
    }
  }
}

}  // namespace
}  // namespace tarvik::cluster
