// The process's own result stream: a write it refuses fails the command,
// named with the reason; a reader that is gone ends it quietly.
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

TEST_F(ProcessOutputTest, FailedResultStreamFailsTheCommandNamingTheStream) {
  seed({"web1", "db1", "cache1"});
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"cluster", "list"}, {"--json", "cluster", "list"}, {"--help"}}) {
    auto r = shell("\"$0\"" + lineOf(args) + " >/dev/full");
    EXPECT_EQ(r.code, 1) << lineOf(args);
    EXPECT_EQ(r.err, "write standard output: no space left on device\n") << lineOf(args);
  }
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
