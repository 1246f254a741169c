/*
 * Raises real signals in the test process and checks who hears them. While a SignalWatch holds a
 * signal, its callback runs on the watcher thread, so the tests poll atomic counters. After
 * release() or destruction the handler installed before it is back in place.
 */
#include "base/signal_watch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>

namespace tarvik::base {
namespace {

std::atomic<int> previous_calls{0};

void countingHandler(int) { previous_calls.fetch_add(1); }

// Polls up to 500 times at 10 ms, about five seconds, and returns as soon as the count is reached.
bool waitFor(const std::atomic<int>& counter, int at_least) {
  for (int i = 0; i < 500 && counter.load() < at_least; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return counter.load() >= at_least;
}

TEST(SignalWatchTest, SignalsReachTheWatcherThenThePreviousHandlerAgain) {
  struct sigaction mine {}, saved {};
  mine.sa_handler = countingHandler;
  sigemptyset(&mine.sa_mask);
  ASSERT_EQ(::sigaction(SIGUSR1, &mine, &saved), 0);
  previous_calls = 0;

  std::atomic<int> heard{0};
  std::atomic<int> last{0};
  // Not atomic: the callback writes it before raising heard, and the test reads it after seeing
  // that count, which orders the two accesses.
  std::thread::id heard_on;
  {
    SignalWatch watch({SIGUSR1, SIGUSR2}, [&](int signal) {
      heard_on = std::this_thread::get_id();
      last = signal;
      heard.fetch_add(1);
    });
    ASSERT_TRUE(watch);
    ::raise(SIGUSR1);
    ASSERT_TRUE(waitFor(heard, 1));
    EXPECT_EQ(heard_on, watch.watcher());
    EXPECT_NE(heard_on, std::this_thread::get_id());
    EXPECT_EQ(last.load(), SIGUSR1);
    ::raise(SIGUSR2);
    EXPECT_TRUE(waitFor(heard, 2));
    EXPECT_EQ(last.load(), SIGUSR2);
    EXPECT_EQ(previous_calls.load(), 0);

    watch.release();
    ::raise(SIGUSR1);
    // No wait is needed, since raise() returns after a handler on the calling thread has run.
    EXPECT_EQ(previous_calls.load(), 1);
  }
  ::raise(SIGUSR1);
  // Destroying a watch that was already released leaves the restored handler in place.
  EXPECT_EQ(previous_calls.load(), 2);
  EXPECT_EQ(heard.load(), 2);
  ::sigaction(SIGUSR1, &saved, nullptr);
}

// A watch taken inside another gives the signal back to the enclosing one,
// which hears it again, whichever of them ends first.
TEST(SignalWatchTest, AnInnerWatchGivesTheSignalBackToTheOuterOne) {
  std::atomic<int> outer_heard{0}, inner_heard{0};
  SignalWatch outer({SIGUSR2}, [&](int) { outer_heard.fetch_add(1); });
  ASSERT_TRUE(outer);
  {
    SignalWatch inner({SIGUSR2}, [&](int) { inner_heard.fetch_add(1); });
    ASSERT_TRUE(inner);
    ::raise(SIGUSR2);
    ASSERT_TRUE(waitFor(inner_heard, 1));
    inner.release();
    ::raise(SIGUSR2);
    EXPECT_TRUE(waitFor(outer_heard, 1));
  }
  ::raise(SIGUSR2);
  EXPECT_TRUE(waitFor(outer_heard, 2));
  EXPECT_EQ(inner_heard.load(), 1);
}

}  // namespace
}  // namespace tarvik::base
