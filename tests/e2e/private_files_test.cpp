// The registry's files as the operator's own, end to end: a command that
// finds the master key open to others, or the data directory writable by
// others, is refused with the command that mends it, and the registry
// stays as it was; once mended, the same command runs.
#include <sys/stat.h>
#include <unistd.h>

#include "e2e_fixture.h"

namespace tarvik {
namespace {

class PrivateFilesTest : public E2ETest {};

TEST_F(PrivateFilesTest, AnOpenKeyOrDataDirectoryIsRefusedWithItsMend) {
  seed({"n1"});
  const std::string data = home_.file("data");
  const std::string key = home_.file("data/master.key");
  struct Case {
    std::string path;
    mode_t loose, mended;
    std::string why;
  };
  const Case cases[] = {
      {key, 0644, 0600,
       "refusing master key " + key +
           ": group or others may read or write it (mode 0644); make it private with: chmod 600 '" +
           key + "'"},
      {data, 0777, 0700,
       "refusing the directory " + data +
           " of the registry: other users may write it (mode 0777); make it private with: chmod "
           "go-w '" +
           data + "'"},
  };
  const std::vector<std::string> add = {
      "cluster", "connect", "--name",   "n2",         "--host", "127.0.0.1",   "--user",
      "ops",     "--auth",  "password", "--password", "pw",     "--skip-check"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    ASSERT_EQ(::chmod(c.path.c_str(), c.loose), 0);
    const std::string before = testing::readAll(config());
    auto listed = run({"cluster", "list"});
    EXPECT_EQ(listed.code, 1);
    EXPECT_EQ(listed.out, "");
    // Every command reads the registry first for the locker's check.
    EXPECT_EQ(listed.err, "locker check failed: " + c.why + "\n");
    auto added = run(add);
    EXPECT_EQ(added.code, 1);
    EXPECT_EQ(added.err, "locker check failed: " + c.why + "\n");
    EXPECT_EQ(testing::readAll(config()), before);
    ASSERT_EQ(::chmod(c.path.c_str(), c.mended), 0);
    EXPECT_EQ(run({"cluster", "list"}).code, 0);
  }
}

// A FIFO at the key's or the registry's path is refused at once, by name:
// it is never opened to wait for a writer.
TEST_F(PrivateFilesTest, AFifoAtTheKeyOrRegistryIsRefusedWithoutWaiting) {
  const std::string key = home_.file("data/master.key");
  for (const std::string& path : {key, config()}) {
    SCOPED_TRACE(path);
    seed({"n1"});
    ASSERT_EQ(::unlink(path.c_str()), 0);
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    // A bound on the wait, should the command hang: it is killed, and
    // fails the test by its code, never by its time.
    auto options = processOptions();
    auto r = testing::runProcess(
        {"/usr/bin/timeout", "-s", "KILL", "60", testing::tarvikBinary(), "cluster", "list"},
        options);
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "locker check failed: refusing " +
                         std::string(path == key ? "master key " : "registry ") + path +
                         ": it is a FIFO, not a regular file; remove it with: rm '" + path + "'\n");
    ASSERT_EQ(::unlink(path.c_str()), 0);
  }
}

}  // namespace
}  // namespace tarvik
