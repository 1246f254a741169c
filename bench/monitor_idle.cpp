// The dashboard left alone: `tarvik tui` on our agent over TLS at the
// default 2 s refresh, beside btop and htop (2 s delay), each in a tmux
// pane of 120x40, all in one run (120 s, or TARVIK_BENCH_SECONDS); a second
// tarvik with privacy masking on ("P") beside them. Prints
// CPU time (the process's CPU clock), RSS, bytes written to the pane (pipe-pane) and
// bytes per refresh of each, the agent's CPU apart, and the time to the
// first full frame. Goals: CPU at most 0.1x btop's, bytes per refresh at
// most htop's, first frame no later than htop's. Never fails a test run.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "cluster/normalize.h"
#include "cluster/store.h"
#include "support/agent_fixture.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/tmux.h"

using namespace tarvik;
using Clock = std::chrono::steady_clock;

namespace {

long fileSize(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : 0;
}

// The agent is our child: the process running its binary whose parent we are.
int agentPid() {
  const std::string want = testing::agentBinary();
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir("/proc"), ::closedir);
  if (!dir) return 0;
  while (auto* e = ::readdir(dir.get())) {
    const int pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    char exe[4096];
    const auto n =
        ::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), exe, sizeof exe - 1);
    if (n <= 0) continue;
    exe[n] = 0;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    std::string state;
    int ppid = 0;
    rest >> state >> ppid;
    if (std::string(exe) == want && ppid == ::getpid()) return pid;
  }
  return 0;
}

struct Peer {
  std::string name;
  std::vector<std::string> argv;
  std::string ready;                     // text on the first full frame
  std::vector<std::string> after_ready;  // keys sent once the frame is there
  double refresh_seconds = 2;
  std::unique_ptr<testing::TmuxSession> session;
  std::string pipe_file;
  double first_frame_ms = -1;
  bench::ProcUsage start;
};

}  // namespace

int main() {
  const char* s = std::getenv("TARVIK_BENCH_SECONDS");
  const int seconds = s ? std::max(5, std::atoi(s)) : 120;
  if (!testing::haveTmux()) {
    std::printf("monitor_idle: tmux is not installed\n");
    return 0;
  }
  testing::AgentProcess agent;
  if (!agent.failure().empty()) {
    std::printf("monitor_idle: agent did not start: %s\n", agent.failure().c_str());
    return 0;
  }
  testing::TempDir home;
  const std::string config = home.file("data/clusters.enc");
  cluster::Registry reg = cluster::newRegistry();
  cluster::Cluster c{.id = "clu_bench",
                     .name = "bench",
                     .host = "127.0.0.1",
                     .port = 22,
                     .user = "ops",
                     .auth_method = "key"};
  c.agent = testing::agentRecordFor(agent);
  reg.clusters.push_back(c);
  reg.active_cluster_id = c.id;
  if (!cluster::Store::NewStore(config).value().Save(reg)) {
    std::printf("monitor_idle: cannot write the registry\n");
    return 0;
  }

  std::vector<Peer> peers;
  peers.push_back({"tarvik", {testing::tarvikBinary(), "tui"}, "status: OK"});
  peers.push_back({"tarvik+P", {testing::tarvikBinary(), "tui"}, "status: OK", {"P"}});
  if (testing::runProcess({"/bin/sh", "-c", "command -v btop"}).code == 0)
    peers.push_back({"btop", {"btop"}, "cpu"});
  if (testing::runProcess({"/bin/sh", "-c", "command -v htop"}).code == 0)
    peers.push_back({"htop", {"htop", "-d", "20"}, "Tasks:"});
  const std::map<std::string, std::string> env = {
      {"HOME", home.path()}, {"TARVIK_CONFIG", config}, {"TZ", "UTC"}, {"TERM", "xterm-256color"}};
  for (auto& p : peers) {
    p.pipe_file = home.file(p.name + ".pane");
    const auto t0 = Clock::now();
    p.session = std::make_unique<testing::TmuxSession>(120, 40, p.argv, env);
    p.session->tmux({"pipe-pane", "-o", "-t", "t", "cat >> " + p.pipe_file});
    if (p.session->waitText(p.ready, std::chrono::seconds(20))) {
      p.first_frame_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    }
    if (!p.after_ready.empty()) p.session->keys(p.after_ready);
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
  std::vector<long> bytes0;
  for (auto& p : peers) {
    p.start = bench::procUsage(p.session->programPid());
    bytes0.push_back(fileSize(p.pipe_file));
  }
  const int apid = agentPid();
  const bench::ProcUsage agent0 = bench::procUsage(apid);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));

  std::printf("monitor_idle: %d s at 120x40\n", seconds);
  std::printf("%-8s %10s %10s %12s %14s %14s\n", "program", "cpu_ms", "rss_kib", "pane_bytes",
              "bytes/refresh", "first_frame_ms");
  double tarvik_cpu = 0, masked_cpu = 0, btop_cpu = 0;
  for (std::size_t i = 0; i < peers.size(); ++i) {
    auto& p = peers[i];
    const auto now = bench::procUsage(p.session->programPid());
    const double cpu = now.cpu_seconds - p.start.cpu_seconds;
    const long bytes = fileSize(p.pipe_file) - bytes0[i];
    const double refreshes = seconds / p.refresh_seconds;
    std::printf("%-8s %10.1f %10ld %12ld %14.0f %14.0f\n", p.name.c_str(), cpu * 1e3, now.rss_kib,
                bytes, refreshes > 0 ? static_cast<double>(bytes) / refreshes : 0.0,
                p.first_frame_ms);
    if (p.name == "tarvik") tarvik_cpu = cpu;
    if (p.name == "tarvik+P") masked_cpu = cpu;
    if (p.name == "btop") btop_cpu = cpu;
  }
  const auto agent1 = bench::procUsage(apid);
  std::printf("agent    %10.1f %10ld (serving both tarviks' reads)\n",
              (agent1.cpu_seconds - agent0.cpu_seconds) * 1e3, agent1.rss_kib);
  if (btop_cpu > 0) {
    std::printf("tarvik/btop CPU: %.3f (goal <= 0.1)\n", tarvik_cpu / btop_cpu);
    std::printf("tarvik+P/btop CPU: %.3f (goal <= 0.1)\n", masked_cpu / btop_cpu);
  }
  for (auto& p : peers) p.session->keys({"q"});
  return 0;
}
