// Every file the tool keeps in its data directory, and the directory it
// lies in, end to end through the command that opens it: a FIFO, a file
// others may write, or a directory another account made stands in its
// place, and the command is refused at once by the file's name, with the
// way out, instead of reading, writing or waiting on it.
#include <gmock/gmock.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/env.h"
#include "e2e_fixture.h"

namespace tarvik {
namespace {

using ::testing::HasSubstr;

class DataDirTrustTest : public E2ETest {
 protected:
  // The command bounded, should it hang: it is killed, and fails the test
  // by its code, never by its time.
  testing::ProcessResult runBounded(std::vector<std::string> args) {
    args.insert(args.begin(), {"/usr/bin/timeout", "-s", "KILL", "60", testing::tarvikBinary()});
    return testing::runProcess(args, processOptions());
  }
};

// Another account, as the test can make one own a directory: chown needs
// root.
constexpr uid_t kOther = 65534;

struct StoreFile {
  std::string rel;  // below the data directory
  std::string what;
  std::vector<std::string> opens_it;
};

const std::vector<StoreFile>& storeFiles() {
  static const std::vector<StoreFile> files = {
      {"clusters.enc", "registry", {"cluster", "list"}},
      {"master.key", "master key", {"cluster", "list"}},
      {"scheduler/tasks.json", "task file", {"cluster", "schedule", "ls"}},
      {"scheduler/daemon.pid", "pid file", {"cluster", "schedule", "status"}},
      {"scheduler/daemon.log", "log file", {"cluster", "schedule", "logs"}},
      {"runbooks/custom.json", "runbook file", {"cluster", "runbook", "ls"}},
      {"history/changes.log", "change log", {"cluster", "change-history"}},
      {"locker.audit.log", "log file", {"locker", "logs"}},
      {"clusters.enc.lock", "registry lock", {"cluster", "use", "n1"}},
      {"scheduler/tasks.json.lock", "task file lock", {"cluster", "schedule", "rm", "none"}},
      {"runbooks/custom.json.lock", "runbook file lock", {"cluster", "runbook", "rm", "none"}},
  };
  return files;
}

TEST_F(DataDirTrustTest, EachStoreFileRefusesAFifoOrAFileOthersMayWrite) {
  const std::string data = home_.file("data");
  struct Plant {
    std::string name;
    std::function<void(const std::string&)> plant;
    std::string says;
  };
  const std::vector<Plant> plants = {
      {"fifo",
       [](const std::string& p) {
         ::unlink(p.c_str());
         ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
       },
       ": it is a FIFO, not a regular file; remove it with: rm '"},
      {"open to writes",
       [](const std::string& p) {
         if (!std::filesystem::exists(p)) std::ofstream{p};
         ASSERT_EQ(::chmod(p.c_str(), 0666), 0);
       },
       ": group or others may "},
  };
  for (const auto& f : storeFiles()) {
    for (const auto& plant : plants) {
      SCOPED_TRACE(f.rel + " / " + plant.name);
      std::filesystem::remove_all(data);
      seed({"n1"});
      const std::string path = data + "/" + f.rel;
      std::filesystem::create_directories(std::filesystem::path(path).parent_path());
      ::chmod(std::filesystem::path(path).parent_path().c_str(), 0700);
      plant.plant(path);
      auto r = runBounded(f.opens_it);
      EXPECT_EQ(r.code, 1) << r.err;
      EXPECT_THAT(r.err, HasSubstr("refusing " + f.what + " " + path + plant.says)) << r.err;
    }
  }
}

TEST_F(DataDirTrustTest, EachStoreDirectoryRefusesOneAnotherAccountMade) {
  if (::geteuid() != 0) GTEST_SKIP() << "making another account's directory needs root";
  const std::string data = home_.file("data");
  const std::string other = base::env::accountName(kOther);
  for (const auto& f : storeFiles()) {
    const std::string rel_dir = std::filesystem::path(f.rel).parent_path().string();
    if (rel_dir.empty()) continue;
    SCOPED_TRACE(f.rel);
    std::filesystem::remove_all(data);
    seed({"n1"});
    const std::string dir = data + "/" + rel_dir;
    ASSERT_TRUE(std::filesystem::create_directories(dir));
    ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
    ASSERT_EQ(::chown(dir.c_str(), kOther, kOther), 0);
    auto r = runBounded(f.opens_it);
    EXPECT_EQ(r.code, 1) << r.err;
    // The directory is judged before any file in it is opened.
    EXPECT_THAT(r.err, HasSubstr("refusing the directory " + dir + " of the "));
    EXPECT_THAT(r.err, HasSubstr(": it is owned by " + other +
                                 ", who may replace what is in it; move it aside with: mv '" +
                                 dir + "' '" + dir + ".untrusted'"))
        << r.err;
    EXPECT_THAT(r.err, ::testing::Not(HasSubstr("chown")));
  }
}

// The data directory itself: a sticky bit does not make a shared
// directory the operator's, and an ordinary one made 0755 stays fine.
TEST_F(DataDirTrustTest, ASharedDataDirectoryIsRefusedAnOrdinaryOneIsNot) {
  const std::string data = home_.file("data");
  seed({"n1"});
  ASSERT_EQ(::chmod(data.c_str(), 01777), 0);
  auto refused = runBounded({"cluster", "schedule", "ls"});
  EXPECT_EQ(refused.code, 1);
  EXPECT_THAT(refused.err, HasSubstr("refusing the directory " + data +
                                     " of the registry: other users may write it (mode 1777)"));
  ASSERT_EQ(::chmod(data.c_str(), 0755), 0);
  auto ok = runBounded({"cluster", "schedule", "ls"});
  EXPECT_EQ(ok.code, 0) << ok.err;
}

}  // namespace
}  // namespace tarvik
