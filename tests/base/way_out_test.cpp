#include "base/way_out.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <memory>

namespace tarvik::base {
namespace {

using namespace std::chrono_literals;

TEST(WayOutTest, WaitsForAbandonedWorkersWithinItsLimit) {
  std::atomic<bool> finished = false;
  std::latch release(1);
  {
    Worker w;
    w.start([&] {
      release.wait();
      finished = true;
    });
    w.abandon();
  }  // nobody joins: the way out has it
  EXPECT_FALSE(awaitAbandonedWorkers(50ms));
  EXPECT_FALSE(finished);
  release.count_down();
  EXPECT_TRUE(awaitAbandonedWorkers(10s));
  EXPECT_TRUE(finished);
  EXPECT_TRUE(awaitAbandonedWorkers(0s));
}

TEST(WayOutTest, AWorkerEndsAfterWhatItsFunctionOwns) {
  // As a dial's thread, abandoned while its function still holds its handle.
  std::latch release(1);
  std::atomic<bool> owned_gone = false;
  struct Owned {
    std::shared_ptr<Worker> worker = std::make_shared<Worker>();
    std::atomic<bool>* gone;
    ~Owned() { *gone = true; }
  };
  auto owned = std::make_shared<Owned>();
  owned->gone = &owned_gone;
  std::shared_ptr<Worker> w = owned->worker;
  w->start([owned, &release]() mutable { release.wait(); });
  w->abandon();
  owned.reset();
  w.reset();  // the thread's function now holds the only handle
  release.count_down();
  EXPECT_TRUE(awaitAbandonedWorkers(10s));
  EXPECT_TRUE(owned_gone);
}

TEST(WayOutTest, JoinedWorkersAreNotTheWayOutsConcern) {
  std::atomic<int> runs = 0;
  Worker w;
  w.start([&] { ++runs; });
  w.join();
  w.join();
  w.abandon();
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(awaitAbandonedWorkers(0s));
}

}  // namespace
}  // namespace tarvik::base
