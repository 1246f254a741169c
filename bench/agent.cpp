// The node agent's footprint: resident memory after start and CPU time per
// /api/v1/stats request over 200 requests, next to Debian's
// prometheus-node-exporter per /metrics scrape as a yardstick (goal: at most
// a quarter of its memory and a tenth of its CPU per request). Both are
// asked over plain HTTP on 127.0.0.1, one connection per request, as the
// tool does; then the RSS of the agent over TLS after a flood of strangers'
// handshakes, 3 s and a minute later. Prints its figures; never fails a
// test run.
//
//   bench_agent [path/to/tarvik-agent]   (default: a fresh build.sh build)
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cluster/agent_client.h"
#include "net/http/client.h"

using namespace tarvik;
using namespace std::chrono_literals;

namespace {

constexpr int kRequests = 200;

struct Child {
  pid_t pid = -1;
  ~Child() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
};

pid_t spawn(const std::vector<std::string>& argv, const std::string& log) {
  std::fflush(stdout);  // or the child would print our buffered lines again
  pid_t pid = fork();
  if (pid == 0) {
    FILE* f = std::freopen(log.c_str(), "w", stderr);
    if (f == nullptr) _exit(126);
    std::freopen("/dev/null", "w", stdout);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  return pid;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Resident set in KiB.
long rssKiB(pid_t pid) {
  std::istringstream in(slurp("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// User plus system CPU time in seconds.
double cpuSeconds(pid_t pid) {
  std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream in(stat.substr(close + 2));
  std::vector<std::string> f;
  for (std::string w; in >> w;) f.push_back(w);
  if (f.size() < 13) return -1;
  return (std::atof(f[11].c_str()) + std::atof(f[12].c_str())) /
         static_cast<double>(sysconf(_SC_CLK_TCK));
}

int freePort() {
  // The agent reports its own port; node-exporter needs one given.
  for (int p = 39100; p < 39200; ++p) {
    net::http::Request req{.url = "http://127.0.0.1:" + std::to_string(p) + "/", .timeout = 200ms};
    if (!net::http::perform(base::Context::background(), req)) return p;
  }
  return 39199;
}

struct Figures {
  long rss_kib = -1;
  double cpu_ms_per_request = -1;
  int failures = 0;
};

// `sign` builds the request of round i.
template <class Sign>
Figures measure(pid_t pid, Sign sign) {
  Figures f;
  f.rss_kib = rssKiB(pid);
  (void)net::http::perform(base::Context::background(), sign());  // warm-up
  double before = cpuSeconds(pid);
  for (int i = 0; i < kRequests; ++i) {
    auto resp = net::http::perform(base::Context::background(), sign());
    if (!resp || resp->status != 200) ++f.failures;
  }
  double after = cpuSeconds(pid);
  f.cpu_ms_per_request = (after - before) * 1000.0 / kRequests;
  return f;
}

// The agent as deployed: the static build of build.sh (this file sits in
// <source>/bench), else the CMake build beside this benchmark.
std::string agentPath(int argc, char** argv, const std::filesystem::path& dir) {
  if (argc > 1) return argv[1];
  auto source = std::filesystem::path(__FILE__).parent_path().parent_path();
  std::string out = (dir / "tarvik-agent").string();
  std::string cmd =
      "sh '" + (source / "cmd/tarvik-agent/build.sh").string() + "' '" + out + "' >/dev/null 2>&1";
  if (std::system(cmd.c_str()) == 0) return out;
  std::printf("build.sh failed; measuring the CMake build instead\n");
  auto self = std::filesystem::read_symlink("/proc/self/exe");
  return (self.parent_path().parent_path() / "cmd/tarvik-agent/tarvik-agent").string();
}

// A flood: kFloodThreads clients at once, each sending its requests as fast
// as they are answered; then the RSS right after and once the agent has
// been idle a few seconds.
constexpr int kFloodThreads = 64;
constexpr int kFloodEach = 40;

template <class Sign>
std::pair<long, long> floodRSS(pid_t pid, Sign sign) {
  std::vector<std::thread> clients;
  for (int t = 0; t < kFloodThreads; ++t) {
    clients.emplace_back([&] {
      for (int i = 0; i < kFloodEach; ++i) {
        (void)net::http::perform(base::Context::background(), sign());
      }
    });
  }
  for (auto& c : clients) c.join();
  const long right_after = rssKiB(pid);
  std::this_thread::sleep_for(3s);
  return {right_after, rssKiB(pid)};
}

// A TLS flood from strangers: kFloodThreads clients at once, each
// opening its connections as fast as they are answered, with no hello tag
// and no credentials (any certificate accepted, so every handshake ends);
// then the RSS right after, 3 s and 60 s later.
std::vector<long> tlsFloodRSS(pid_t pid, int port) {
  std::vector<std::thread> clients;
  for (int t = 0; t < kFloodThreads; ++t) {
    clients.emplace_back([&] {
      for (int i = 0; i < kFloodEach; ++i) {
        net::http::Request req{.url = "https://127.0.0.1:" + std::to_string(port) + "/api/v1/stats",
                               .timeout = 10s};
        req.verify_peer = [](std::optional<std::string_view>) -> base::Status { return {}; };
        (void)net::http::perform(base::Context::background(), req);
      }
    });
  }
  for (auto& c : clients) c.join();
  std::vector<long> out{rssKiB(pid)};
  std::this_thread::sleep_for(3s);
  out.push_back(rssKiB(pid));
  std::this_thread::sleep_for(57s);
  out.push_back(rssKiB(pid));
  return out;
}

bool waitForLine(const std::string& log, const std::string& needle, std::string* text) {
  for (int i = 0; i < 300; ++i) {
    *text = slurp(log);
    if (text->find(needle) != std::string::npos) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  auto dir =
      std::filesystem::temp_directory_path() / ("tarvik-bench-agent-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::string config = (dir / "agent.json").string();
  std::ofstream(config) << R"({"listen_addr":"127.0.0.1:0","request_secret":"bench-secret",)"
                        << R"("tls_enabled":false,"token":"bench-token"})";

  Child agent;
  std::string agent_log = (dir / "agent.log").string();
  std::string binary = agentPath(argc, argv, dir);
  std::printf("agent binary: %s\n", binary.c_str());
  agent.pid = spawn({binary, "--config", config}, agent_log);
  std::string text;
  if (!waitForLine(agent_log, "listening on 127.0.0.1:", &text)) {
    std::printf("tarvik-agent did not start: %s\n", text.c_str());
    return 0;
  }
  int port = std::atoi(text.c_str() + text.find("127.0.0.1:") + 10);
  std::this_thread::sleep_for(300ms);
  cluster::Cluster node;
  node.host = "127.0.0.1";
  node.agent.port = port;
  node.agent.token = "bench-token";
  node.agent.request_secret = "bench-secret";
  auto stats = [&] {
    net::http::Request req{.url = cluster::agentBaseURL(node) + "/api/v1/stats", .timeout = 10s};
    (void)cluster::applyAgentRequestAuth(req, node);
    return req;
  };
  auto ours = measure(agent.pid, stats);
  long ours_rss_after = rssKiB(agent.pid);
  std::printf(
      "tarvik-agent:             RSS %6ld KiB after start, %6ld KiB after %d requests; "
      "CPU %.3f ms per /api/v1/stats (%d failed)\n",
      ours.rss_kib, ours_rss_after, kRequests, ours.cpu_ms_per_request, ours.failures);
  auto [ours_flooded, ours_rested] = floodRSS(agent.pid, stats);
  std::this_thread::sleep_for(57s);
  std::printf(
      "tarvik-agent:             RSS %6ld KiB right after a flood of %d requests from %d "
      "clients at once, %6ld KiB 3 s later, %6ld KiB 60 s later\n",
      ours_flooded, kFloodThreads * kFloodEach, kFloodThreads, ours_rested, rssKiB(agent.pid));

  // The agent as deployed, over TLS, and a flood of strangers' handshakes.
  const std::string cert = (dir / "cert.pem").string(), key = (dir / "key.pem").string();
  const std::string make_cert = "openssl req -x509 -newkey ed25519 -nodes -keyout '" + key +
                                "' -out '" + cert +
                                "' -days 2 -subj /CN=tarvik-agent >/dev/null 2>&1";
  if (std::system(make_cert.c_str()) == 0) {
    std::string tls_config = (dir / "agent-tls.json").string();
    std::ofstream(tls_config) << R"({"listen_addr":"127.0.0.1:0","request_secret":"bench-secret",)"
                              << R"("tls_enabled":true,"tls_cert_path":")" << cert
                              << R"(","tls_key_path":")" << key << R"(","token":"bench-token"})";
    Child tls_agent;
    std::string tls_log = (dir / "agent-tls.log").string();
    tls_agent.pid = spawn({binary, "--config", tls_config}, tls_log);
    if (waitForLine(tls_log, "listening on 127.0.0.1:", &text)) {
      int tls_port = std::atoi(text.c_str() + text.find("127.0.0.1:") + 10);
      std::this_thread::sleep_for(300ms);
      const long idle = rssKiB(tls_agent.pid);
      auto after = tlsFloodRSS(tls_agent.pid, tls_port);
      std::printf(
          "tarvik-agent over TLS:    RSS %6ld KiB idle; after a flood of %d strangers' handshakes "
          "from %d clients at once %6ld KiB, 3 s later %6ld KiB, 60 s later %6ld KiB\n",
          idle, kFloodThreads * kFloodEach, kFloodThreads, after[0], after[1], after[2]);
    } else {
      std::printf("tarvik-agent over TLS did not start: %s\n", text.c_str());
    }
  }

  const std::string exporter = "/usr/bin/prometheus-node-exporter";
  if (!std::filesystem::exists(exporter)) {
    std::printf(
        "prometheus-node-exporter: not installed (apt-get install prometheus-node-exporter); "
        "no comparison\n");
    std::filesystem::remove_all(dir);
    return 0;
  }
  Child ne;
  int ne_port = freePort();
  std::string ne_log = (dir / "node-exporter.log").string();
  ne.pid = spawn({exporter, "--web.listen-address=127.0.0.1:" + std::to_string(ne_port)}, ne_log);
  if (!waitForLine(ne_log, "Listening on", &text)) {
    std::printf("prometheus-node-exporter did not start: %s\n", text.substr(0, 300).c_str());
    std::filesystem::remove_all(dir);
    return 0;
  }
  std::this_thread::sleep_for(300ms);
  auto metrics = [&] {
    return net::http::Request{.url = "http://127.0.0.1:" + std::to_string(ne_port) + "/metrics",
                              .timeout = 10s};
  };
  auto theirs = measure(ne.pid, metrics);
  long theirs_rss_after = rssKiB(ne.pid);
  std::printf(
      "prometheus-node-exporter: RSS %6ld KiB after start, %6ld KiB after %d scrapes;  "
      "CPU %.3f ms per /metrics (%d failed)\n",
      theirs.rss_kib, theirs_rss_after, kRequests, theirs.cpu_ms_per_request, theirs.failures);
  auto [theirs_flooded, theirs_rested] = floodRSS(ne.pid, metrics);
  std::printf(
      "prometheus-node-exporter: RSS %6ld KiB right after the same flood, %6ld KiB 3 s later\n",
      theirs_flooded, theirs_rested);
  if (theirs.rss_kib > 0 && theirs.cpu_ms_per_request > 0) {
    std::printf("ratio: RSS %.3fx (goal <= 0.25x), CPU per request %.3fx (goal <= 0.1x)\n",
                static_cast<double>(ours_rss_after) / static_cast<double>(theirs_rss_after),
                ours.cpu_ms_per_request / theirs.cpu_ms_per_request);
  }
  std::filesystem::remove_all(dir);
  return 0;
}
