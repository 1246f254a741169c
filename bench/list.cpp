// Whole-process wall time of `tarvik cluster list` over 50 unhealthy nodes:
// 25 refuse the SSH dial at once, 25 accept it and carry an agent (TLS) that
// accepts the connection and never answers, so each of their agent pings
// runs into its 2.5 s limit. Probed one after another they would add up to
// a minute or more; probed concurrently the whole run should take about one
// limit. Prints the figures; never fails a test run.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "cluster/normalize.h"
#include "cluster/store.h"
#include "support/process.h"
#include "support/temp_dir.h"

using namespace tarvik;
using bench::Clock;
using bench::median;
using bench::ms;

namespace {

constexpr int kRounds = 5;
constexpr int kNodes = 50;
constexpr double kAgentLimitMs = 2500;  // the agent ping's limit in probeNode

// A TCP socket on 127.0.0.1 bound to a kernel-chosen port; -1 on failure.
int boundLoopback(int* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return -1;
  }
  *port = ntohs(addr.sin_port);
  return fd;
}

// A port nothing listens on: bound and closed again, so a dial is refused
// at once (unless another process happens to pick it up meanwhile).
int closedPort() {
  int port = 0;
  int fd = boundLoopback(&port);
  if (fd < 0) return 0;
  ::close(fd);
  return port;
}

// Accepts every connection and holds it open without sending a byte, the
// way a hung peer behaves. Connections close with the listener.
class SilentListener {
 public:
  SilentListener() {
    fd_ = boundLoopback(&port_);
    if (fd_ >= 0 && ::listen(fd_, SOMAXCONN) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
    if (fd_ >= 0) thread_ = std::jthread([this](std::stop_token stop) { acceptLoop(stop); });
  }
  ~SilentListener() {
    if (thread_.joinable()) {
      thread_.request_stop();
      thread_.join();
    }
    for (int fd : held_) ::close(fd);
    if (fd_ >= 0) ::close(fd_);
  }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  bool ok() const { return fd_ >= 0; }
  int port() const { return port_; }

 private:
  void acceptLoop(const std::stop_token& stop) {
    // Polling with a short timeout lets the destructor stop the loop
    // without tricks on the listening socket.
    while (!stop.stop_requested()) {
      pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn >= 0) held_.push_back(conn);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::vector<int> held_;  // touched by the accept thread only, until it is joined
  std::jthread thread_;
};

cluster::Cluster node(int i, int ssh_port) {
  cluster::Cluster c;
  c.id = "clu_" + std::to_string(i);
  c.name = "node-" + std::to_string(i);
  c.host = "127.0.0.1";
  c.port = ssh_port;
  c.user = "ops";
  c.auth_method = "key";
  return c;
}

cluster::Cluster nodeWithHungAgent(int i, int ssh_port, int agent_port) {
  cluster::Cluster c = node(i, ssh_port);
  c.agent.installed = true;
  c.agent.version = "v0.2.0";
  c.agent.port = agent_port;
  c.agent.listen_address = "0.0.0.0:" + std::to_string(agent_port);
  c.agent.token = std::string(64, 'a');
  c.agent.tls_enabled = true;
  c.agent.tls_fingerprint = std::string(64, 'c');
  return c;
}

[[nodiscard]] bool seed(const std::string& config, int refusing_port, int ssh_port,
                        int agent_port) {
  cluster::Registry reg = cluster::newRegistry();
  for (int i = 0; i < kNodes; ++i) {
    reg.clusters.push_back(i % 2 ? nodeWithHungAgent(i, ssh_port, agent_port)
                                 : node(i, refusing_port));
  }
  reg.active_cluster_id = reg.clusters.front().id;
  auto store = cluster::Store::NewStore(config);
  return store && store->Save(reg);
}

// What the last run showed, to confirm the nodes behaved as set up.
struct RowTally {
  int down = 0;
  int up_agent_down = 0;
};

RowTally tally(const std::string& out) {
  RowTally t;
  std::size_t start = 0;
  while (start < out.size()) {
    std::size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    std::string_view line(out.data() + start, end - start);
    if (line.starts_with("DOWN")) ++t.down;
    if (line.starts_with("UP") && line.find(" down v") != std::string_view::npos) ++t.up_agent_down;
    start = end + 1;
  }
  return t;
}

}  // namespace

int main() {
  // The master key must land beside the registry, where the child looks.
  testing::ScopedEnv no_key("TARVIK_MASTER_KEY", std::nullopt);
  testing::TempDir home;
  const std::string config = home.file("data/clusters.enc");
  SilentListener ssh, agent;
  const int refusing = closedPort();
  if (!ssh.ok() || !agent.ok() || refusing == 0) {
    std::printf("list: could not open the loopback sockets\n");
    return 0;
  }
  if (!seed(config, refusing, ssh.port(), agent.port())) {
    std::printf("list: saving the registry failed\n");
    return 0;
  }
  testing::ProcessOptions options;
  options.env = bench::tarvikEnv(home.path(), config);
  const std::vector<std::string> argv = {testing::tarvikBinary(), "cluster", "list"};
  std::vector<double> wall;
  testing::ProcessResult r;
  for (int i = 0; i < kRounds; ++i) {
    auto t0 = Clock::now();
    r = testing::runProcess(argv, options);
    wall.push_back(ms(Clock::now() - t0));
    if (r.code != 0) {
      std::printf("list: tarvik failed (exit %d): %s", r.code, r.err.c_str());
      return 0;
    }
  }
  const RowTally rows = tally(r.out);
  double med = median(wall);
  double max = *std::max_element(wall.begin(), wall.end());
  // One node after another, only the silent agents would wait their full
  // limit: half the nodes times one limit.
  const double serial = (kNodes / 2) * kAgentLimitMs;
  std::printf("list (%d nodes: %d refusing, %d with a silent agent; %d rounds): whole process\n",
              kNodes, kNodes / 2, kNodes / 2, kRounds);
  std::printf("  rows: %d DOWN, %d UP with the agent down (expected %d and %d)\n", rows.down,
              rows.up_agent_down, kNodes / 2, kNodes / 2);
  std::printf("  tarvik cluster list  median %8.1f ms, max %8.1f ms\n", med, max);
  std::printf("  one probe's limit             %8.1f ms (agent ping)\n", kAgentLimitMs);
  std::printf(
      "  sum of the limits             %8.1f ms (%d x %.0f ms; one by one here >= %.1f ms)\n",
      kNodes * kAgentLimitMs, kNodes, kAgentLimitMs, serial);
  std::printf("  verdict: %s (median %.2fx one limit, goal < 2x)\n",
              med < 2 * kAgentLimitMs ? "probes run concurrently" : "probes do NOT overlap",
              med / kAgentLimitMs);
  return 0;
}
