#include "base/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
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

}  // namespace
}  // namespace tarvik::base::process
