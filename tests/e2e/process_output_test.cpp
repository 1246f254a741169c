// The process's own result stream: a write it refuses fails the command,
// named with the reason; a reader that is gone ends it quietly.
#include <unistd.h>

#include <string>
#include <vector>

#include "e2e_fixture.h"

namespace tarvik {
namespace {

class ProcessOutputTest : public E2ETest {
 protected:
  // Runs `script` under sh with the built tarvik as $0 and the test's home
  // as $1, in the fixture's environment.
  testing::ProcessResult shell(const std::string& script) {
    return testing::runProcess({"/bin/sh", "-c", script, testing::tarvikBinary(), home_.path()},
                               processOptions());
  }
};

std::string lineOf(const std::vector<std::string>& args) {
  std::string s;
  for (const auto& a : args) s += " " + a;
  return s;
}

// The failure carries the command's name, as its other failures do.
TEST_F(ProcessOutputTest, FailedResultStreamFailsTheCommandNamingTheStream) {
  seed({"web1", "db1", "cache1"});
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"cluster", "list"}, "list: write standard output: no space left on device\n"},
      {{"--json", "cluster", "list"}, "list: write standard output: no space left on device\n"},
      {{"--config", config(), "cluster", "ls"}, "ls: write standard output: no space left on device\n"},
      {{"config", "help"}, "config help: write standard output: no space left on device\n"},
      {{"--help"}, "write standard output: no space left on device\n"},
  };
  for (const auto& c : cases) {
    auto r = shell("\"$0\"" + lineOf(c.args) + " >/dev/full");
    EXPECT_EQ(r.code, 1) << lineOf(c.args);
    EXPECT_EQ(r.err, c.err) << lineOf(c.args);
  }
}

TEST_F(ProcessOutputTest, ShortWriteToASmallFileSystemFailsTheCommand) {
  if (::geteuid() != 0) GTEST_SKIP() << "a file system of its own needs root";
  if (testing::runProcess({"/usr/bin/unshare", "-m", "/bin/true"}).code != 0) {
    GTEST_SKIP() << "unshare -m is not available here";
  }
  cluster::Registry reg = cluster::newRegistry();
  for (int i = 0; i < 100; ++i) {
    reg.clusters.push_back(
        testing::loopbackNode("clu_" + std::to_string(i), "node" + std::to_string(i)));
  }
  ASSERT_TRUE(store().Save(reg));
  // A 4 KiB file system, mounted where only this command sees it, takes
  // the first part of the list and refuses the rest.
  auto r = shell(
      "mkdir -p \"$1/small\" && exec /usr/bin/unshare -m --propagation private /bin/sh -c '"
      "mount -t tmpfs -o size=4k tmpfs \"$1/small\" || exit 90; "
      "\"$0\" --json cluster list > \"$1/small/list.json\"; code=$?; "
      "[ -s \"$1/small/list.json\" ] || echo nothing written >&2; exit $code' \"$0\" \"$1\"");
  ASSERT_NE(r.code, 90) << "no file system of its own: " << r.err;
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "list: write standard output: no space left on device\n");
}

TEST_F(ProcessOutputTest, ClosedPipeEndsTheCommandQuietly) {
  seed({"web1"});
  // A pipe whose only reader is gone before the command starts: a FIFO
  // opened both ways, then for writing, then its reading end closed.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"cluster", "list"}, {"--json", "cluster", "list"}, {"--help"}}) {
    auto r = shell("cd \"$1\" && rm -f p && mkfifo p && exec 3<>p 4>p 3<&- && \"$0\"" +
                   lineOf(args) + " >&4");
    EXPECT_EQ(r.code, 1) << lineOf(args);
    EXPECT_EQ(r.err, "") << lineOf(args);
  }
}

}  // namespace
}  // namespace tarvik
