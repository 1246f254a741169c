// A stand-in for a long-running worker of the program, built under the
// program's own name so the process-table matching sees it as one. Like the
// real worker it takes its registry's worker lock and writes its pid file
// ("bot telegram run": <registry dir>/bot/telegram/worker.lock and bot.pid;
// "cluster schedule worker": <registry dir>/scheduler/worker.lock and
// daemon.pid), and ends at once when another one holds the lock. It runs
// until terminated, removing its pid file then; with
// FAKE_WORKER_IGNORE_TERM=1 it ignores SIGTERM and only SIGKILL ends it.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

volatile std::sig_atomic_t stop = 0;

void onTerm(int) { stop = 1; }

std::string dirOf(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir = ".";
  std::string kind;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--config") == 0 && i + 1 < argc) dir = dirOf(argv[i + 1]);
    if (std::strcmp(argv[i], "bot") == 0) kind = "bot";
    if (std::strcmp(argv[i], "schedule") == 0) kind = "scheduler";
  }
  const std::string base = kind == "bot" ? dir + "/bot/telegram/" : dir + "/scheduler/";
  const std::string pid_file = base + (kind == "bot" ? "bot.pid" : "daemon.pid");
  int lock = ::open((base + "worker.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock < 0) return 1;
  bool held = false;
  for (int i = 0; i < 100 && !held; ++i) {  // a look by a stop holds it for a moment
    held = ::flock(lock, LOCK_EX | LOCK_NB) == 0;
    if (!held) ::usleep(10000);
  }
  if (!held) return 1;
  const char* ignore = std::getenv("FAKE_WORKER_IGNORE_TERM");
  if (ignore != nullptr && std::strcmp(ignore, "1") == 0) {
    std::signal(SIGTERM, SIG_IGN);
  } else {
    std::signal(SIGTERM, onTerm);
  }
  const std::string pid = std::to_string(::getpid()) + "\n";
  const std::string tmp = pid_file + ".tmp";
  int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0 || ::write(out, pid.data(), pid.size()) != static_cast<ssize_t>(pid.size())) return 1;
  ::close(out);
  if (::rename(tmp.c_str(), pid_file.c_str()) != 0) return 1;
  for (int i = 0; i < 6000 && stop == 0; ++i) ::usleep(100000);
  ::unlink(pid_file.c_str());
  return 0;
}
