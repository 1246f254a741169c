// A secret typed into stored work (a task's command, a runbook's step) is
// shown and logged as "***" on every channel, the terminal's too, and is
// kept only where it must be to run: the encrypted registry, and the task
// and runbook stores that hold what runs.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "base/file_lock.h"
#include "base/fs.h"
#include "base/json_codec.h"
#include "base/secret_option.h"
#include "cluster/registry_secrets.h"
#include "bot_e2e_fixture.h"
#include "cluster/scheduler.h"
#include "cluster/service.h"
#include "stored_work_fixture.h"

namespace tarvik {
namespace {

using namespace std::chrono_literals;
using testing::readAll;

constexpr const char* kTaskSecret = "SchedPW-111";
constexpr const char* kStepSecret = "RunbookPW-222";

class StoredSecretsTest : public BotE2ETest {
 protected:
  ~StoredSecretsTest() override { sh({"cluster", "schedule", "stop"}); }
  // Every process of the flow, the workers too, with the same TMPDIR.
  testing::ProcessResult sh(std::vector<std::string> args) {
    return run(std::move(args),
               {{"TMPDIR", tmp_.path()}, {"TARVIK_TELEGRAM_API_BASE", server_.base()}});
  }
  std::string tasksFile() const { return dataDir() + "/scheduler/tasks.json"; }
  std::string runbooksFile() const { return dataDir() + "/runbooks/custom.json"; }
  std::string password() const { return store().Load().value().clusters.at(0).password; }
  std::string reply(const std::string& line) {
    auto got = say(kUser, kUser, line);
    EXPECT_EQ(got.size(), 1u) << line;
    return got.empty() ? "" : unescape(got[0].text);
  }
  void makeDue() { testing::makeTasksDue(store(), tasksFile()); }

  // Fails for each file of the data directory and TMPDIR but `kept` that
  // holds a secret as typed.
  void sweep(const std::set<std::string>& kept) {
    std::size_t files = 0;
    for (const std::string& root : {dataDir(), tmp_.path()}) {
      for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file()) continue;
        ++files;
        const std::string path = entry.path().string();
        if (kept.contains(path)) continue;
        const std::string text = readAll(path);
        for (const char* secret : {kTaskSecret, kStepSecret}) {
          EXPECT_EQ(text.find(secret), std::string::npos) << path << " holds " << secret;
        }
      }
    }
    // The registry, the change log and both workers' logs at least.
    EXPECT_GE(files, 4u);
  }

  testing::TempDir tmp_;
};

TEST_F(StoredSecretsTest, ASecretInStoredWorkIsMaskedEverywhereItIsShownOrLoggedAndStillRuns) {
  seed({"n1"});
  const std::size_t polls = server_.calls().size();
  ASSERT_EQ(
      sh({"bot", "telegram", "set", "--token", kToken, "--allow", std::to_string(kUser)}).code, 0);
  server_.waitForCalls(polls + 1);
  auto add = sh({"cluster", "schedule", "add", "--name", "t1", "--mode", "brannoc", "--cmd",
                 std::string("cluster set-auth n1 --auth password --password ") + kTaskSecret +
                     " --store-password",
                 "--every", "1m"});
  ASSERT_EQ(add.code, 0) << add.err;
  add =
      sh({"cluster", "runbook", "add", "--id", "rbx", "--name", "rbx", "--step",
          std::string("Auth|cluster set-auth n1 --password ") + kStepSecret + " --store-password"});
  ASSERT_EQ(add.code, 0) << add.err;

  // The scheduler's worker runs the task with its value.
  makeDue();
  ASSERT_EQ(sh({"cluster", "schedule", "start", "--interval", "1s"}).code, 0);
  ASSERT_TRUE(eventually([&] { return password() == kTaskSecret; }));
  ASSERT_TRUE(eventually([&] {
    return readAll(dataDir() + "/scheduler/daemon.log").find("task t1 ok") != std::string::npos;
  }));
  ASSERT_EQ(sh({"cluster", "schedule", "stop"}).code, 0);
  // And the runbook's step with its own.
  auto ran = sh({"--json", "cluster", "runbook", "run", "rbx"});
  ASSERT_EQ(ran.code, 0) << ran.err;
  EXPECT_EQ(password(), kStepSecret);
  EXPECT_EQ(ran.out.find(kStepSecret), std::string::npos) << ran.out;

  const std::vector<std::string> views[] = {
      {"cluster", "schedule", "ls"},         {"--json", "cluster", "schedule", "ls"},
      {"cluster", "change-history"},         {"--json", "cluster", "change-history"},
      {"cluster", "runbook", "show", "rbx"}, {"--json", "cluster", "runbook", "show", "rbx"},
      {"cluster", "runbook", "ls"},          {"--json", "cluster", "runbook", "ls"},
      {"cluster", "schedule", "logs"},
  };
  for (const auto& view : views) {
    auto shown = sh(view);
    EXPECT_EQ(shown.code, 0) << shown.err;
    for (const char* secret : {kTaskSecret, kStepSecret}) {
      EXPECT_EQ(shown.out.find(secret), std::string::npos) << view.back() << "\n" << shown.out;
    }
  }
  EXPECT_NE(sh({"cluster", "schedule", "ls"}).out.find("--password *** --store-password"),
            std::string::npos);
  EXPECT_NE(sh({"cluster", "runbook", "show", "rbx"}).out.find("--password *** --store-password"),
            std::string::npos);
  for (const char* line :
       {"cluster schedule ls", "cluster change-history", "cluster runbook show rbx"}) {
    const std::string got = reply(line);
    EXPECT_NE(got.find("--password ***"), std::string::npos) << line << "\n" << got;
  }

  // Every file of the data directory and TMPDIR, the registry's too: the
  // secrets stand only in the stores of what runs, kept private; once the
  // work is removed, nowhere in clear.
  sweep({tasksFile(), runbooksFile()});
  for (const auto& path : {tasksFile(), runbooksFile()}) {
    EXPECT_EQ(base::fs::permissions(path), 0600u) << path;
  }
  ASSERT_EQ(sh({"cluster", "schedule", "rm", "t1"}).code, 0);
  ASSERT_EQ(sh({"cluster", "runbook", "rm", "rbx"}).code, 0);
  const std::string changes = readAll(dataDir() + "/history/changes.log");
  EXPECT_NE(changes.find("\"scheduler.remove\",\"target\":\"t1\",\"details\":\"cluster set-auth n1 "
                         "--auth password --password *** --store-password\""),
            std::string::npos)
      << changes;
  sweep({});
}

// Every option of the table of secret options, given in a stored command
// with each way of joining its value, is masked in each view of it on
// each channel and in a worker's log.
TEST_F(StoredSecretsTest, EveryDeclaredSecretOptionIsMaskedInEveryViewOfAStoredCommand) {
  seed({"n1"});
  startWorker();
  const std::string joins[] = {" ", "=", "\xEF\xBB\xBF"};
  std::string cmd = "cluster ls";
  std::vector<std::string> values;
  for (std::size_t i = 0; i < base::kSecretOptionNames.size(); ++i) {
    values.push_back("OptSecret-" + std::to_string(i) + "q");
    cmd += " --" + std::string(base::kSecretOptionNames[i]) + joins[i % 3] + values.back();
  }
  auto add = sh({"cluster", "schedule", "add", "--name", "t2", "--cmd", cmd, "--every", "1m"});
  ASSERT_EQ(add.code, 0) << add.err;

  std::vector<std::string> shown;
  for (const std::vector<std::string>& view :
       std::vector<std::vector<std::string>>{{"cluster", "schedule", "ls"},
                                             {"--json", "cluster", "schedule", "ls"},
                                             {"cluster", "change-history"},
                                             {"--json", "cluster", "change-history"}}) {
    auto r = sh(view);
    EXPECT_EQ(r.code, 0) << r.err;
    shown.push_back(r.out);
  }
  for (const char* line : {"cluster schedule ls", "cluster change-history"})
    shown.push_back(reply(line));
  shown.push_back(cluster::workerLogEntry(cluster::Service(store()), cmd));
  for (const std::string& out : shown) {
    EXPECT_NE(out.find("--password ***"), std::string::npos) << out;
    for (const std::string& value : values)
      EXPECT_EQ(out.find(value), std::string::npos) << value << " in\n" << out;
  }
}

}  // namespace
}  // namespace tarvik
