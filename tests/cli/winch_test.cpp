#include "cli/winch.h"

#include <gtest/gtest.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <thread>

#include "cli/list_row.h"

namespace tarvik::cli {
namespace {

using namespace std::chrono_literals;
using Size = cluster::InteractiveShellSize;

class WinchTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0); }
  void TearDown() override {
    ::close(master_);
    ::close(slave_);
  }
  void resizeAndSignal(int cols, int rows) {
    winsize ws{};
    ws.ws_col = static_cast<unsigned short>(cols);
    ws.ws_row = static_cast<unsigned short>(rows);
    ASSERT_EQ(ioctl(slave_, TIOCSWINSZ, &ws), 0);
    ::raise(SIGWINCH);
  }
  // Waits until the queue holds `n` sizes (or a second passes).
  static void waitFor(const ResizeQueue& q, std::size_t n) {
    for (int i = 0; i < 100 && q.size() < n; ++i) std::this_thread::sleep_for(10ms);
  }
  int master_ = -1, slave_ = -1;
};

TEST_F(WinchTest, ForwardsSizesDropsWhenFullAndSkipsZeroWidth) {
  auto resizes = std::make_shared<ResizeQueue>(4);
  auto watcher = installWinchHandler(slave_, resizes);

  resizeAndSignal(0, 40);  // a zero width sends nothing
  resizeAndSignal(100, 30);
  waitFor(*resizes, 1);
  EXPECT_EQ(resizes->tryPop(), (Size{100, 30}));
  EXPECT_EQ(resizes->size(), 0u);

  for (int i = 1; i <= 5; ++i) {
    resizeAndSignal(80 + i, 24);
    waitFor(*resizes, std::min(i, 4));
  }
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(resizes->size(), 4u);  // the fifth was dropped
  for (int i = 0; i < 4; ++i) resizes->tryPop();
  resizeAndSignal(132, 43);
  waitFor(*resizes, 1);
  EXPECT_EQ(resizes->tryPop(), (Size{132, 43}));

  closeWinchHandler(std::move(watcher), resizes);
  EXPECT_TRUE(resizes->closed());
  EXPECT_FALSE(resizes->pop());
}

TEST(WinchCloseTest, AbsentWatcherStillClosesTheResizeQueue) {
  auto resizes = std::make_shared<ResizeQueue>(4);
  closeWinchHandler(nullptr, resizes);
  EXPECT_TRUE(resizes->closed());
  closeWinchHandler(nullptr, nullptr);
}

TEST(MaxLenTest, CountsTrimmedCharacters) {
  auto tags = [](const listRow& r) -> const std::string& { return r.tags; };
  auto name = [](const listRow& r) -> const std::string& { return r.name; };
  std::vector<listRow> rows(2);
  EXPECT_EQ(maxLen("TAGS", tags, rows), 4);
  rows[1].name = "  grüne  ";
  EXPECT_EQ(maxLen("NAME", name, rows), 5);
  EXPECT_EQ(maxLen("N", name, {}), 1);
  // Measured as the cell prints: display columns of the cleaned text.
  rows[1].name = "東京";
  EXPECT_EQ(maxLen("N", name, rows), 4);
  rows[1].name = "\x1b]0;title\aab\x1b[2J";
  EXPECT_EQ(maxLen("N", name, rows), 2);
}

}  // namespace
}  // namespace tarvik::cli
