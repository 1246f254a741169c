/*
 * Runs the Telegram bot daemon's start, stop and discovery functions against real child processes,
 * with a fake executable standing in for the worker. The fixture gives each test its own registry
 * path in a temporary directory, and the service, pid file and worker lookups all derive from that
 * path. Tests start or plant a process, compare the pid file and the discovered pids with it, then
 * stop it. The children belong to the test process, so it collects them after a stop, and the
 * fixture's destructor kills whatever a test leaves behind.
 */
#include "cli/bot_daemon.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include "base/fs.h"
#include "base/process.h"
#include "support/temp_dir.h"

extern char** environ;

namespace tarvik::cli {
namespace {

using namespace std::chrono_literals;
using tarvik::testing::readAll;
using tarvik::testing::ScopedEnv;
using tarvik::testing::TempDir;

const BotDaemonOptions kFakeWorker{std::string(TARVIK_BINARY_DIR) + "/tests/fake-bin/tarvik"};

// The child is no bot worker and sleeps long enough to outlast the checks made on it. Whoever
// calls this must kill and reap it.
pid_t spawnSleep() {
  pid_t pid = 0;
  const char* argv[] = {"/bin/sleep", "60", nullptr};
  posix_spawn(&pid, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ);
  return pid;
}

class BotDaemonTest : public ::testing::Test {
 protected:
  BotDaemonTest()
      : no_key_("TARVIK_MASTER_KEY", std::nullopt),
        config_(tmp_.file("data/clusters.enc")),
        service_(cluster::Store::NewStore(config_).value()) {}
  // Cleanup sits here because a failed ASSERT returns from the test body early. Discovery covers
  // workers serving this registry; extra_ covers processes it would not report, such as the plain
  // sleep.
  ~BotDaemonTest() override {
    for (pid_t p : discoverTelegramBotPIDs(config_)) ::kill(p, SIGKILL);
    for (pid_t p : extra_) ::kill(p, SIGKILL);
    reapAll();
  }
  // The workers are our children here: reap them so they do not linger as
  // zombies (which the checks count as stopped anyway).
  static void reapAll() {
    // WNOHANG makes waitpid return 0 while children are still running and -1 when there are none,
    // so either case ends the loop without blocking.
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
  }
  std::string pidFile() { return telegramBotPaths(&service_).pid_file; }

  // Members are initialized in this order: config_ takes its path from tmp_, and no_key_ is in
  // place before the store is opened for service_.
  TempDir tmp_;
  ScopedEnv no_key_;
  std::string config_;
  cluster::Service service_;
  std::vector<pid_t> extra_;
};

TEST_F(BotDaemonTest, StartTwiceGivesOneWorkerWithItsCommandLine) {
  auto first = startTelegramBotDaemon(&service_, "", 2s, kFakeWorker);
  ASSERT_TRUE(first) << first.error().message();
  auto second = startTelegramBotDaemon(&service_, config_, 2s, kFakeWorker);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->pid, first->pid);
  EXPECT_EQ(first->log_file, tmp_.file("data/bot/telegram/bot.log"));
  EXPECT_EQ(readAll(pidFile()), std::to_string(first->pid) + "\n");
  EXPECT_EQ(base::fs::permissions(pidFile()), 0600u);
  EXPECT_EQ(base::fs::permissions(tmp_.file("data/bot/telegram")), 0700u);

  // The kernel ends every argument with a NUL, the last one included, so "--poll\02s\0" becomes
  // "--poll 2s " and the expected text needs its trailing space.
  auto argv = readAll("/proc/" + std::to_string(first->pid) + "/cmdline");
  std::replace(argv.begin(), argv.end(), '\0', ' ');
  EXPECT_EQ(argv, kFakeWorker.executable + " --config " + config_ + " bot telegram run --poll 2s ");
  EXPECT_EQ(discoverTelegramBotPIDs(config_), std::vector<pid_t>{first->pid});
  EXPECT_TRUE(discoverTelegramBotPIDs(tmp_.file("other/clusters.enc")).empty());

  ASSERT_TRUE(stopTelegramBotDaemon(&service_, ""));
  reapAll();
  EXPECT_FALSE(base::process::running(first->pid));
  EXPECT_FALSE(base::fs::exists(pidFile()));
  EXPECT_TRUE(stopTelegramBotDaemon(&service_, ""));  // nothing running: still fine
}

TEST_F(BotDaemonTest, StalePidFilesAreReplacedAndForeignProcessesLeftAlone) {
  pid_t unrelated = spawnSleep();
  // Registered before the first ASSERT, so an early return still gets the sleep killed.
  extra_.push_back(unrelated);
  ASSERT_TRUE(base::fs::mkdirAll(tmp_.file("data/bot/telegram")));
  ASSERT_TRUE(base::fs::replaceFile(pidFile(), std::to_string(unrelated) + "\n"));

  ASSERT_TRUE(stopTelegramBotDaemon(&service_, ""));
  EXPECT_TRUE(base::process::running(unrelated));  // not a worker: never signalled
  EXPECT_FALSE(base::fs::exists(pidFile()));

  // The stop above removed the pid file, so the foreign pid is planted again to put start through
  // the same situation.
  ASSERT_TRUE(base::fs::replaceFile(pidFile(), std::to_string(unrelated) + "\n"));
  auto started = startTelegramBotDaemon(&service_, "", 2s, kFakeWorker);
  ASSERT_TRUE(started);
  EXPECT_NE(started->pid, unrelated);
  EXPECT_EQ(readAll(pidFile()), std::to_string(started->pid) + "\n");

  // A dead process's id is dropped by the next start.
  ASSERT_TRUE(stopTelegramBotDaemon(&service_, ""));
  pid_t dead = spawnSleep();
  ::kill(dead, SIGKILL);
  // This wait blocks until the child is reaped, so the pid written next does not even name a
  // zombie.
  waitpid(dead, nullptr, 0);
  ASSERT_TRUE(base::fs::replaceFile(pidFile(), std::to_string(dead) + "\n"));
  auto fresh = startTelegramBotDaemon(&service_, "", 2s, kFakeWorker);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(readAll(pidFile()), std::to_string(fresh->pid) + "\n");

  ASSERT_TRUE(base::fs::replaceFile(pidFile(), "not-a-pid\n"));
  auto stop = stopTelegramBotDaemon(&service_, "");
  ASSERT_FALSE(stop);
  EXPECT_EQ(stop.error().message(), "invalid pid in " + pidFile());
  EXPECT_EQ(readTelegramBotPID(pidFile()).error().message(), "invalid pid in " + pidFile());
  // A file holding only whitespace counts as empty, which has a different message from text that
  // is no number.
  ASSERT_TRUE(base::fs::replaceFile(pidFile(), " \n"));
  EXPECT_EQ(readTelegramBotPID(pidFile()).error().message(), "empty pid file: " + pidFile());
}

TEST_F(BotDaemonTest, AWorkerThatIgnoresTerminateIsKilled) {
  // Set before the start so that the worker can inherit it.
  ScopedEnv stubborn("FAKE_WORKER_IGNORE_TERM", "1");
  auto started = startTelegramBotDaemon(&service_, "", 2s, kFakeWorker);
  ASSERT_TRUE(started);
  // Give it a moment to install its handler.
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(stopTelegramBotDaemon(&service_, ""));
  reapAll();
  EXPECT_FALSE(base::process::running(started->pid));
}

// A worker started with another spelling of the same registry (relative,
// through a link, from TARVIK_CONFIG with no --config) is found by the file
// it serves: status sees it running and a stop ends it.
TEST_F(BotDaemonTest, AWorkerIsFoundByTheRegistryItServesWhateverTheSpelling) {
  ASSERT_TRUE(base::fs::mkdirAll(tmp_.file("data/bot/telegram")));
  ASSERT_EQ(::symlink(tmp_.file("data").c_str(), tmp_.file("link").c_str()), 0);
  // Each case resolves to the same data/clusters.enc: from data/bot, "../../data/./clusters.enc"
  // climbs two levels and comes back down. An empty env_config leaves TARVIK_CONFIG unset.
  const struct {
    std::string cwd;
    std::vector<std::string> config;  // the words after the program
    std::string env_config;
  } cases[] = {
      {tmp_.path(), {"--config", "data/clusters.enc"}, ""},
      {tmp_.file("data/bot"), {"--config", "../../data/./clusters.enc"}, ""},
      {tmp_.path(), {"--config", tmp_.file("link/clusters.enc")}, ""},
      {tmp_.file("data"), {}, "clusters.enc"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{kFakeWorker.executable};
    args.insert(args.end(), c.config.begin(), c.config.end());
    for (const char* w : {"bot", "telegram", "run"}) args.emplace_back(w);
    // The environment is built from nothing, so a TARVIK_CONFIG set for the test run cannot reach
    // the worker.
    std::vector<std::string> env{"PATH=/usr/bin:/bin", "HOME=" + tmp_.path()};
    if (!c.env_config.empty()) env.push_back("TARVIK_CONFIG=" + c.env_config);
    // These pointers borrow the strings' buffers, so args and env must stay unmodified until the
    // exec.
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    for (auto& e : env) envp.push_back(e.data());
    argv.push_back(nullptr);
    envp.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
      // Only the child changes directory. It leaves through _exit so that it never runs the
      // fixture's cleanup or the test program's exit handlers.
      if (::chdir(c.cwd.c_str()) != 0) ::_exit(126);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    extra_.push_back(pid);
    // Discovery is checked only once the worker holds its files. args[1] exists in every case: it
    // is "--config", or "bot" in the last one.
    ASSERT_TRUE(awaitWorkerHolding(telegramBotWorkerFiles(&service_), pid, 5s)) << args[1];
    const BotPID found = telegramBotWorker(&service_, config_);
    EXPECT_EQ(found.pid, pid) << args[1];
    EXPECT_TRUE(found.running) << args[1];
    EXPECT_EQ(discoverTelegramBotPIDs(config_), std::vector<pid_t>{pid}) << args[1];
    // Each round must end its worker, since the next expects discovery to return exactly one pid.
    ASSERT_TRUE(stopTelegramBotDaemon(&service_, config_)) << args[1];
    reapAll();
    EXPECT_FALSE(base::process::running(pid)) << args[1];
  }
}

}  // namespace
}  // namespace tarvik::cli
