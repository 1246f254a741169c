// Pieces the benchmarks share: timing, medians, the environment of a tarvik
// process, /proc figures and one run of the OpenSSH client against a test
// sshd.
#pragma once

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/env.h"
#include "support/process.h"
#include "support/sshd.h"
#include "support/temp_dir.h"

namespace tarvik::bench {

using Clock = std::chrono::steady_clock;

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

inline double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The environment of a tarvik process on the registry `config` in the
// temporary HOME `home`: no master key from the caller, no colour.
inline std::map<std::string, std::optional<std::string>> tarvikEnv(const std::string& home,
                                                                   const std::string& config) {
  return {{"HOME", home},
          {"XDG_CONFIG_HOME", std::nullopt},
          {"TARVIK_CONFIG", config},
          {"TARVIK_MASTER_KEY", std::nullopt},
          {"NO_COLOR", "1"}};
}

// A temporary HOME with an empty registry, and the built tarvik run in it.
struct TarvikHome {
  testing::TempDir home;
  testing::ProcessOptions env;

  TarvikHome() { env.env = tarvikEnv(home.path(), home.file("data/clusters.enc")); }
  testing::ProcessResult run(std::vector<std::string> args) const {
    args.insert(args.begin(), testing::tarvikBinary());
    return testing::runProcess(args, env);
  }
};

// CPU time (utime + stime), resident and peak resident memory of a live
// process from /proc; 0 for a figure that cannot be read.
struct ProcUsage {
  double cpu_seconds = 0;
  long rss_kib = 0;
  long peak_rss_kib = 0;
};

inline ProcUsage procUsage(int pid) {
  ProcUsage u;
  // The process's CPU clock counts every thread it ran, ended ones too, to
  // the nanosecond; /proc's ticks (10 ms) only where it cannot be read.
  clockid_t cpu_clock{};
  timespec ts{};
  if (::clock_getcpuclockid(pid, &cpu_clock) == 0 && ::clock_gettime(cpu_clock, &ts) == 0) {
    u.cpu_seconds = static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
  }
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  if (auto close = text.rfind(')'); close != std::string::npos && close + 2 < text.size()) {
    std::istringstream rest(text.substr(close + 2));
    std::vector<std::string> fields;
    for (std::string f; rest >> f;) fields.push_back(f);
    // After the command: utime and stime are fields 14 and 15 (1-based).
    if (u.cpu_seconds == 0 && fields.size() > 12) {
      const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
      u.cpu_seconds = (std::atof(fields[11].c_str()) + std::atof(fields[12].c_str())) / ticks;
    }
  }
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) u.rss_kib = std::atol(line.c_str() + 6);
    if (line.starts_with("VmHWM:")) u.peak_rss_kib = std::atol(line.c_str() + 6);
  }
  return u;
}

// `ssh -o BatchMode=yes [options] ... user@127.0.0.1 command`; true on exit
// status 0.
inline bool opensshOnce(const testing::Sshd& sshd, const std::string& user,
                        const std::string& command = "true",
                        const std::vector<std::string>& options = {}) {
  std::vector<std::string> argv = {"ssh", "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=no",
                                   "-o", "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR"};
  argv.insert(argv.end(), options.begin(), options.end());
  for (const std::string& word : {std::string("-i"), sshd.clientKeyPath(), std::string("-p"),
                                  std::to_string(sshd.port()), user + "@127.0.0.1", command}) {
    argv.push_back(word);
  }
  return testing::runProgram(argv) == 0;
}

// A test sshd and the account a benchmark logs in as: as root a plain
// throw-away account, so that neither side pays for the operator's shell
// start-up files.
struct BenchServer {
  testing::TempDir dir;
  std::unique_ptr<testing::Sshd> sshd;
  std::unique_ptr<testing::TempUser> temp_user;
  std::string user;

  // Null, with the reason printed after `name`, when sshd did not start.
  static std::unique_ptr<BenchServer> start(const char* name) {
    auto s = std::make_unique<BenchServer>();
    std::string why;
    s->sshd = testing::Sshd::start(s->dir.path(), {}, &why);
    if (!s->sshd) {
      std::printf("%s: sshd did not start: %s\n", name, why.c_str());
      return nullptr;
    }
    std::string no_user;
    s->temp_user = testing::TempUser::create(&no_user);
    s->user = s->temp_user ? s->temp_user->name() : base::env::currentUserName();
    return s;
  }

  // Registers this sshd in `home` as node "bench"; false, with the reason
  // printed after `name`, when that failed.
  bool addNode(const TarvikHome& home, const char* name) const {
    auto added = home.run({"cluster", "connect", "--name", "bench", "--host", "127.0.0.1", "--port",
                           std::to_string(sshd->port()), "--user", user, "--key-path",
                           sshd->clientKeyPath()});
    if (added.code == 0) return true;
    std::printf("%s: registering the node failed: %s", name, added.err.c_str());
    return false;
  }
};

}  // namespace tarvik::bench
