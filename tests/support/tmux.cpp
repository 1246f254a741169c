/*
 * Runs a program in a private tmux server and lets a test watch it from outside. The constructor
 * starts a shell script in the pane, and the script reports through small files in dir_: "before",
 * "shell", "after" and finally "code". Screen, key and resize calls each run a separate tmux
 * client against the same socket, while the exit code, pid and terminal modes are read from those
 * files. Since "code" appears last, modesAfter() is complete once waitExit() has returned an exit
 * code.
 */
#include "support/tmux.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace tarvik::testing {

namespace {

// Inside single quotes the shell expands nothing, so just the quote itself needs care: it closes
// the string, adds an escaped quote and reopens. it's becomes 'it'\''s'.
std::string quoteShell(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::string readTrimmed(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string s = ss.str();
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// The tmux on PATH (runProcess takes a path, not a name).
const std::string& tmuxPath() {
  static const std::string path = [] {
    const char* env = std::getenv("PATH");
    std::string dirs = env ? env : "/usr/bin:/bin";
    std::size_t at = 0;
    // After the last directory `at` is one past the size, which ends the loop.
    while (at <= dirs.size()) {
      auto end = dirs.find(':', at);
      if (end == std::string::npos) end = dirs.size();
      std::string candidate = dirs.substr(at, end - at) + "/tmux";
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
      at = end + 1;
    }
    return std::string("/usr/bin/tmux");
  }();
  return path;
}

}  // namespace

bool haveTmux() { return runProcess({tmuxPath(), "-V"}).code == 0; }

TmuxSession::TmuxSession(int width, int height, const std::vector<std::string>& argv,
                         const std::map<std::string, std::string>& env) {
  // The pid separates test processes running at once, the counter the sessions within one process,
  // so no two share a server.
  static std::atomic<int> counter{0};
  socket_ = "tarvik-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
  const std::string d = dir_.path();
  // This text is quoted again for the outer shell, so $$ is left for the inner `sh` to expand and
  // gives that shell's pid, not the outer one's.
  std::string command = "echo $$ > " + d + "/shell; exec env";
  for (const auto& [k, v] : env) command += " " + quoteShell(k + "=" + v);
  for (const auto& a : argv) command += " " + quoteShell(a);
  // The program's pid is the shell's: `exec` keeps it, so a signal sent to
  // it reaches the program itself.
  const std::string script = "stty -g > " + d + "/before; sh -c " + quoteShell(command) +
                             "; echo $? > " + d + "/code.tmp; stty -g > " + d + "/after; mv " + d +
                             "/code.tmp " + d + "/code; exec sleep 300";
  // The exit code is written to code.tmp and renamed after "after" is written, so a reader never
  // finds "code" half written. A zero status here says that the session was created, not that the
  // program is already running.
  started_ = tmux({"new-session", "-d", "-x", std::to_string(width), "-y", std::to_string(height),
                   "-s", "t", "sh", "-c", script})
                 .code == 0;
}

TmuxSession::~TmuxSession() { tmux({"kill-server"}); }

ProcessResult TmuxSession::tmux(std::vector<std::string> args) {
  args.insert(args.begin(), {tmuxPath(), "-u", "-L", socket_, "-f", "/dev/null"});
  return runProcess(args);
}

std::string TmuxSession::screen() { return tmux({"capture-pane", "-p", "-N", "-t", "t"}).out; }

std::string TmuxSession::display(const std::string& format) {
  std::string out = tmux({"display", "-p", "-t", "t", format}).out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

void TmuxSession::keys(const std::vector<std::string>& names) {
  std::vector<std::string> args = {"send-keys", "-t", "t"};
  args.insert(args.end(), names.begin(), names.end());
  tmux(args);
}

void TmuxSession::resize(int width, int height) {
  tmux({"resize-window", "-t", "t", "-x", std::to_string(width), "-y", std::to_string(height)});
}

bool TmuxSession::waitScreen(const std::function<bool(const std::string&)>& ok,
                             std::chrono::milliseconds limit) {
  // The time is checked before each look, so a zero limit returns false without reading the
  // screen, and one slow tmux call can overrun the limit.
  for (auto end = std::chrono::steady_clock::now() + limit;
       std::chrono::steady_clock::now() < end;) {
    if (ok(screen())) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  return false;
}

bool TmuxSession::waitText(const std::string& text, std::chrono::milliseconds limit) {
  return waitScreen([&](const std::string& s) { return s.find(text) != std::string::npos; }, limit);
}

std::string TmuxSession::waitExit() {
  const std::string path = dir_.file("code");
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       std::chrono::steady_clock::now() < end;) {
    if (::access(path.c_str(), F_OK) == 0) return readTrimmed(path);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  return "timeout";
}

int TmuxSession::programPid() {
  // Empty while the shell has not yet written its pid, which gives 0; callers may have to ask
  // again.
  const std::string pid = readTrimmed(dir_.file("shell"));
  return pid.empty() ? 0 : std::stoi(pid);
}

long TmuxSession::programPeakResidentKiB() {
  const int pid = programPid();
  if (pid <= 0) return 0;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    // For "VmHWM:    5120 kB" the label's 6 characters are cut off, and stol skips the blanks and
    // stops at the unit, giving 5120.
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return 0;
}

std::string TmuxSession::modesBefore() { return readTrimmed(dir_.file("before")); }
std::string TmuxSession::modesAfter() { return readTrimmed(dir_.file("after")); }

}  // namespace tarvik::testing
