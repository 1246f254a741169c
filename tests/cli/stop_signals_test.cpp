#include "cli/stop_signals.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <thread>

namespace tarvik::cli {
namespace {

using namespace std::chrono_literals;

TEST(StopSignalsTest, TheFirstSignalEndsTheContextWithItsName) {
  struct Case {
    int signal;
    const char* text;
  };
  for (const Case& c : {Case{SIGINT, "interrupted"}, Case{SIGTERM, "terminated"},
                        Case{SIGHUP, "hang-up"}, Case{SIGQUIT, "quit"}}) {
    StopSignals stop(base::Context::background());
    ASSERT_FALSE(stop.context().done());
    ::kill(::getpid(), c.signal);
    EXPECT_FALSE(stop.context().sleepFor(10s)) << c.text;
    auto err = stop.context().err();
    ASSERT_TRUE(err) << c.text;
    EXPECT_EQ(err->message(), c.text);
    EXPECT_TRUE(base::is(*err, base::ErrCanceled));
  }
}

TEST(StopSignalsTest, ASignalIgnoredOnEntryStaysIgnored) {
  struct sigaction ignore {
  }, saved{}, during{};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ASSERT_EQ(::sigaction(SIGHUP, &ignore, &saved), 0);
  {
    StopSignals stop(base::Context::background());
    ASSERT_EQ(::sigaction(SIGHUP, nullptr, &during), 0);
    EXPECT_EQ(during.sa_handler, SIG_IGN);
  }
  ::sigaction(SIGHUP, &saved, nullptr);
}

TEST(StopSignalsDeathTest, ASecondSignalEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        StopSignals stop(base::Context::background());
        ::kill(::getpid(), SIGINT);
        if (stop.context().sleepFor(10s)) std::_Exit(3);
        ::kill(::getpid(), SIGINT);
        std::this_thread::sleep_for(10s);
        std::_Exit(0);
      },
      ::testing::KilledBySignal(SIGINT), "");
}

// A step that holds the second stop off: the second interrupt ends the
// hold's context and leaves the process running; once the hold is gone the
// next one ends the process. A hold taken after the signals were given
// back holds nothing off.
TEST(StopSignalsDeathTest, AHoldTurnsTheSecondSignalIntoItsContextsEnd) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        StopSignals stop(base::Context::background());
        auto hold = stop.holdSecondStop();
        ::kill(::getpid(), SIGINT);
        if (stop.context().sleepFor(10s)) std::_Exit(3);
        if (hold->done()) std::_Exit(4);
        ::kill(::getpid(), SIGINT);
        if (hold->sleepFor(10s)) std::_Exit(5);
        if (hold->err()->message() != "interrupted") std::_Exit(6);
        hold.reset();
        ::kill(::getpid(), SIGTERM);
        std::this_thread::sleep_for(10s);
        std::_Exit(0);
      },
      ::testing::KilledBySignal(SIGTERM), "");
  EXPECT_EXIT(
      {
        StopSignals stop(base::Context::background());
        auto hold = stop.holdSecondStop();
        ::kill(::getpid(), SIGTERM);
        if (stop.context().sleepFor(10s)) std::_Exit(3);
        hold.reset();
        // Given back with the hold: the next interrupt is the default's.
        std::this_thread::sleep_for(100ms);
        ::kill(::getpid(), SIGINT);
        std::this_thread::sleep_for(10s);
        std::_Exit(0);
      },
      ::testing::KilledBySignal(SIGINT), "");
}

// A closing terminal sends hang-ups close together: the second lets the
// clean-up go on, for the way-out limit at most; an interrupt or a
// terminate after a hang-up still ends the process at once.
TEST(StopSignalsDeathTest, AHangUpIsAskedOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto run = [](int second, std::chrono::milliseconds then) {
    StopSignals stop(base::Context::background());
    ::kill(::getpid(), SIGHUP);
    if (stop.context().sleepFor(10s)) std::_Exit(3);
    ::kill(::getpid(), second);
    std::this_thread::sleep_for(then);
    std::_Exit(0);
  };
  EXPECT_EXIT(run(SIGHUP, 500ms), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(run(SIGHUP, 10s), ::testing::KilledBySignal(SIGHUP), "");
  EXPECT_EXIT(run(SIGINT, 10s), ::testing::KilledBySignal(SIGINT), "");
  EXPECT_EXIT(run(SIGTERM, 10s), ::testing::KilledBySignal(SIGTERM), "");
}

// The second of a closing terminal's pair may land once the command has
// cleaned up and its watch is gone: it is ignored then, and was never at
// its default action on the way.
TEST(StopSignalsDeathTest, AHangUpAfterTheCleanUpIsIgnored) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        {
          StopSignals stop(base::Context::background());
          ::kill(::getpid(), SIGHUP);
          if (stop.context().sleepFor(10s)) std::_Exit(3);
        }
        struct sigaction now {};
        if (::sigaction(SIGHUP, nullptr, &now) != 0 || now.sa_handler != SIG_IGN) std::_Exit(4);
        ::kill(::getpid(), SIGHUP);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tarvik::cli
