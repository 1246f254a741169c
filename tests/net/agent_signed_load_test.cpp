// Our agent over TLS under the operator's own heavy use: 20 kept-alive
// signed clients asking as fast as they are answered, for 10 s. None is
// refused for its credentials, and all are answered to the end; the
// agent's memory is printed before, at its peak and a second after. (The
// whole window of the nonce cache at the stated rates, and its memory
// going with the seconds, are the cache's own test, on a clock of its
// own.)
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agentapi/signing.h"
#include "support/agent_fixture.h"
#include "support/ports.h"

namespace tarvik::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

long rssKb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
  }
  return 0;
}

// One kept-alive TLS connection to the agent; none when it could not be
// made.
class SignedClient {
 public:
  SignedClient(SSL_CTX* ctx, int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopbackAddress(port);
    ssl_ = SSL_new(ctx);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
        SSL_set_fd(ssl_, fd_) != 1 || SSL_connect(ssl_) != 1) {
      ok_ = false;
    }
  }
  ~SignedClient() {
    SSL_free(ssl_);
    ::close(fd_);
  }
  bool ok() const { return ok_; }

  // Sends `head` and reads one reply: its status (0 when the connection
  // failed) and whether the agent keeps the connection.
  int ask(const std::string& head, bool& keep) {
    if (SSL_write(ssl_, head.data(), static_cast<int>(head.size())) <= 0) return 0;
    std::string in;
    char buf[4096];
    std::size_t end;
    while ((end = in.find("\r\n\r\n")) == std::string::npos) {
      int n = SSL_read(ssl_, buf, sizeof(buf));
      if (n <= 0) return 0;
      in.append(buf, static_cast<std::size_t>(n));
    }
    auto cl = in.find("Content-Length: ");
    std::size_t length = cl == std::string::npos ? 0 : std::stoul(in.substr(cl + 16));
    while (in.size() < end + 4 + length) {
      int n = SSL_read(ssl_, buf, sizeof(buf));
      if (n <= 0) return 0;
      in.append(buf, static_cast<std::size_t>(n));
    }
    keep = in.find("Connection: keep-alive") != std::string::npos;
    return in.starts_with("HTTP/1.1 ") ? std::stoi(in.substr(9, 3)) : 0;
  }

 private:
  int fd_ = -1;
  SSL* ssl_ = nullptr;
  bool ok_ = true;
};

TEST(AgentSignedLoadTest, KeptAliveSignedClientsAtFullSpeedAreAllAnswered) {
  AgentProcess agent;
  ASSERT_EQ(agent.failure(), "");
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  const long before = rssKb(agent.pid());
  std::mutex mu;
  std::map<int, long> statuses;  // guarded by mu
  std::atomic<long> peak{before};
  std::atomic<bool> stop{false};
  const auto last_second = Clock::now() + 9s;
  std::atomic<long> last_second_ok{0};
  auto client = [&](int id) {
    long n = 0;
    std::map<int, long> mine;
    while (!stop) {
      SignedClient c(ctx, agent.port());
      if (!c.ok()) {
        ++mine[0];
        continue;
      }
      for (bool keep = true; keep && !stop;) {
        const std::string ts =
            std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count());
        const std::string nonce = "load-" + std::to_string(id) + "-" + std::to_string(n++);
        const std::string head = "GET /api/v1/ping HTTP/1.1\r\nHost: n\r\nAuthorization: Bearer " +
                                 agent.options().token + "\r\n" +
                                 std::string(agentapi::kHeaderTimestamp) + ": " + ts + "\r\n" +
                                 std::string(agentapi::kHeaderNonce) + ": " + nonce + "\r\n" +
                                 std::string(agentapi::kHeaderSignature) + ": " +
                                 agentapi::requestSignature(agent.options().request_secret, "GET",
                                                            "/api/v1/ping", ts, nonce) +
                                 "\r\n\r\n";
        const int status = c.ask(head, keep);
        ++mine[status];
        if (status == 200 && Clock::now() >= last_second) ++last_second_ok;
      }
    }
    std::lock_guard lock(mu);
    for (const auto& [status, count] : mine) statuses[status] += count;
  };
  std::vector<std::thread> clients;
  for (int i = 0; i < 20; ++i) clients.emplace_back(client, i);
  for (auto end = Clock::now() + 10s; Clock::now() < end; std::this_thread::sleep_for(100ms)) {
    peak = std::max(peak.load(), rssKb(agent.pid()));
  }
  stop = true;
  for (auto& t : clients) t.join();
  std::this_thread::sleep_for(1s);
  const long after = rssKb(agent.pid());
  std::string seen;
  for (const auto& [status, count] : statuses) {
    seen += " " + std::to_string(count) + " x " + std::to_string(status);
  }
  std::printf("[ 20 signed clients, 10 s ]%s; agent RSS %ld KiB before, %ld at peak, %ld after\n",
              seen.c_str(), before, peak.load(), after);
  // Past the cache's stated rate, a request is refused as busy for a
  // moment, never for want of credentials, and the clients go on being
  // answered to the end.
  EXPECT_EQ(statuses.count(401), 0u) << seen;
  EXPECT_GT(statuses[200], 0) << seen;
  EXPECT_GT(last_second_ok.load(), 0) << seen;
  SSL_CTX_free(ctx);
}

}  // namespace
}  // namespace tarvik::testing
