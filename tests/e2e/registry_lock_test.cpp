// Registry changes from many processes at once: every acknowledged change
// is kept, and a waiter that cannot get the lock says so.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>

#include "base/file_lock.h"
#include "e2e_fixture.h"

namespace tarvik {
namespace {

class RegistryLockTest : public E2ETest {
 protected:
  std::string key() {
    return home_.write("id_test", "not a real key");
  }

  // The files left in the registry's directory.
  std::set<std::string> dataFiles() const {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(home_.file("data"))) {
      names.insert(entry.path().filename().string());
    }
    return names;
  }
};

TEST_F(RegistryLockTest, ConcurrentConnectsAllLand) {
  constexpr int kWorkers = 8;
  constexpr int kPerWorker = 50;
  const std::string key_path = key();

  // Every worker waits on the same pipe, so all of them start at once when
  // it is closed.
  int start[2];
  ASSERT_EQ(pipe(start), 0);
  std::vector<pid_t> workers;
  for (int w = 0; w < kWorkers; ++w) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(start[1]);
      char c;
      (void)read(start[0], &c, 1);
      int failures = 0;
      for (int i = 0; i < kPerWorker; ++i) {
        const std::string w_i = std::to_string(w) + "-" + std::to_string(i);
        const std::string host = "10.0." + std::to_string(w) + "." + std::to_string(i);
        auto r = run({"cluster", "connect", "--name", "node-" + w_i, "--host", host,
                      "--key-path", key_path, "--skip-check"});
        if (r.code != 0) ++failures;
      }
      _exit(failures == 0 ? 0 : 1);
    }
    workers.push_back(pid);
  }
  close(start[0]);
  close(start[1]);
  for (pid_t pid : workers) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a connect failed";
  }

  auto reg = store().Load();
  ASSERT_TRUE(reg) << reg.error().message();
  std::set<std::string> names;
  for (const auto& c : reg->clusters) names.insert(c.name);
  EXPECT_EQ(reg->clusters.size(), std::size_t{kWorkers * kPerWorker});
  EXPECT_EQ(names.size(), std::size_t{kWorkers * kPerWorker});
  EXPECT_TRUE(names.contains("node-0-0") && names.contains("node-7-49"));
  // One key, the lock file, the registry: no second key, no temporary file.
  EXPECT_EQ(dataFiles(), (std::set<std::string>{"clusters.enc", "clusters.enc.lock", "master.key"}));
}

TEST_F(RegistryLockTest, AWaiterGivesUpWhileAnotherProcessHoldsTheLock) {
  seed({"web1"});
  const std::string lock_path = store().LockPath();
  int ready[2], release[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(release), 0);
  pid_t holder = fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    close(ready[0]);
    close(release[1]);
    auto lock = base::FileLock::acquire(lock_path, std::chrono::seconds(5));
    char c = lock ? 'y' : 'n';
    (void)write(ready[1], &c, 1);
    (void)read(release[0], &c, 1);  // held until the test closes the pipe
    _exit(0);
  }
  close(ready[1]);
  close(release[0]);
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');

  auto r = run({"cluster", "use", "web1"});
  close(release[1]);
  int status = 0;
  waitpid(holder, &status, 0);
  close(ready[0]);

  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("registry is busy: " + config() + "\n"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");
}

}  // namespace
}  // namespace tarvik
