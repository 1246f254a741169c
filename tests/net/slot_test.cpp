#include "net/ssh/slot.h"

#include <gtest/gtest.h>

#include <thread>

namespace tarvik::net::ssh {
namespace {

using namespace std::chrono_literals;

// A wait with no deadline sleeps until it is woken: a cancellation from
// another thread must reach it (a lost wake-up would hang the test).
TEST(SlotTest, CancelWakesAWaitWithoutDeadline) {
  Slot<int> slot;
  auto ctx = base::Context::withCancel(base::Context::background());
  std::thread canceller([&] {
    std::this_thread::sleep_for(20ms);
    ctx.cancel();
  });
  auto got = slot.take(ctx);
  canceller.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::is(got.error(), base::ErrCanceled));
  int late = 7;
  EXPECT_FALSE(slot.put(late));  // abandoned
}

TEST(SlotTest, DeadlineAndValue) {
  Slot<int> slot;
  auto got = slot.take(base::Context::withTimeout(base::Context::background(), 20ms));
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::is(got.error(), base::ErrDeadlineExceeded));

  Slot<int> filled;
  std::thread producer([&] {
    std::this_thread::sleep_for(10ms);
    int v = 42;
    EXPECT_TRUE(filled.put(v));
  });
  auto value = filled.take(base::Context::background());
  producer.join();
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, 42);
}

}  // namespace
}  // namespace tarvik::net::ssh
