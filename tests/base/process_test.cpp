#include "base/process.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <sstream>
#include <cstdlib>
#include <string>
#include <thread>

#include "base/fs.h"

namespace tarvik::base::process {
namespace {

// A detached child leads a session of its own (so its starter's terminal
// and group do not reach it) and, once ended, is no zombie of its starter.
TEST(ProcessTest, ADetachedChildHasItsOwnSessionAndIsReaped) {
  const int out = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(out, 0);
  auto pid = spawnDetached({"/bin/sleep", "60"}, out);
  ::close(out);
  ASSERT_TRUE(pid) << pid.error().message();
  EXPECT_EQ(::getsid(*pid), *pid);
  EXPECT_NE(::getsid(*pid), ::getsid(0));
  ASSERT_TRUE(running(*pid));
  ASSERT_TRUE(signal(*pid, SIGKILL));
  const std::string proc = "/proc/" + std::to_string(*pid);
  for (int i = 0; i < 200 && fs::exists(proc); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  EXPECT_FALSE(fs::exists(proc));
}

// A run's group ends with the process that started it, even one ended by
// a KILL, which leaves it no clean-up of its own: here a forked starter
// whose run's shell has a child that would otherwise sleep on.
// How many processes `parent` has as their parent, from /proc.
int childrenOf(pid_t parent) {
  int n = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string stat = fs::readFile(entry.path().string() + "/stat").value_or("");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    // After the name: the state, then the parent's pid.
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    n += ppid == parent ? 1 : 0;
  }
  return n;
}

TEST(ProcessTest, ARunsGroupEndsWhenItsStarterIsKilled) {
  char dir[] = "/tmp/tarvik-process-test-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string child_file = std::string(dir) + "/child";
  const pid_t starter = ::fork();
  ASSERT_GE(starter, 0);
  if (starter == 0) {
    auto run = runCollectingUntil(
        Context::background(),
        {"sh", "-c", "sleep 300 & echo $! > '" + child_file + "'; wait"}, {"PATH=/usr/bin:/bin"});
    ::_exit(run ? 0 : 1);
  }
  pid_t child = 0;
  for (int i = 0; i < 10000 && child <= 0; ++i) {
    child = std::atoi(fs::readFile(child_file).value_or("0").c_str());
    if (child <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // The run's watcher starts just after the run: the starter is killed once
  // it has both children, the run and its watcher.
  for (int i = 0; i < 10000 && childrenOf(starter) < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ::kill(starter, SIGKILL);
  ::waitpid(starter, nullptr, 0);
  ASSERT_GT(child, 0);
  EXPECT_TRUE(waitForStop({child}, std::chrono::seconds(30))) << "the run's child still runs";
  (void)signal(child, SIGKILL);
  ::unlink(child_file.c_str());
  ::rmdir(dir);
}

// A starter killed once the run is spawned but before its watcher stands:
// the run's program never starts, so nothing is left running unwatched.
TEST(ProcessTest, AStarterKilledBeforeTheRunsWatcherStandsLeavesNothingRunning) {
  char dir[] = "/tmp/tarvik-process-test-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string held_file = std::string(dir) + "/held";
  const std::string ran_file = std::string(dir) + "/ran";
  const std::string child_file = std::string(dir) + "/child";
  const pid_t starter = ::fork();
  ASSERT_GE(starter, 0);
  if (starter == 0) {
    (void)runCollectingUntil(
        Context::background(),
        {"sh", "-c",
         "touch '" + ran_file + "'; sleep 300 & echo $! > '" + child_file + "'; wait"},
        {"PATH=/usr/bin:/bin"}, [&](pid_t held) {
          const std::string text = std::to_string(held);
          const int fd = ::open(held_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
          (void)!::write(fd, text.data(), text.size());
          ::close(fd);
          ::kill(::getpid(), SIGKILL);
        });
    ::_exit(1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(starter, &status, 0), starter);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  const pid_t held = std::atoi(fs::readFile(held_file).value_or("0").c_str());
  ASSERT_GT(held, 0);
  EXPECT_TRUE(waitForStop({held}, std::chrono::seconds(30))) << "the run still runs";
  EXPECT_FALSE(fs::exists(ran_file)) << "the run's program started";
  if (const pid_t child = std::atoi(fs::readFile(child_file).value_or("0").c_str()); child > 0)
    (void)signal(child, SIGKILL);
  (void)signal(held, SIGKILL);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tarvik::base::process
