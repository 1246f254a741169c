// Our agent over TLS in a network namespace of the test's own, where any
// address of the test's IPv6 prefixes and of 127/8 is the loopback's:
// flooded by connections that send a ClientHello and go no further, each
// from an address the flood has not used for a while (rotating through the
// 65,536 /64s of one /48, the 65,536 /48s of one /32, or more IPv4
// addresses than the agent remembers), while the tool's signed pings come
// from 50 ms away through a relay, from an IPv6 address outside those
// prefixes. Each ping is tried once and must be answered within 2 s. The
// agent's peak memory, threads and descriptors are printed.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent_test_support.h"
#include "cluster/agent_client.h"
#include "net/http/client.h"
#include "netns_flood_support.h"
#include "support/counting_proxy.h"
#include "tarvik-agent/server.h"
#include "tls_flood_support.h"

namespace tarvik::cluster {
namespace {

using namespace netns;

// The agent's threads at most: its accepting thread and a thread a place.
constexpr int kMostThreads = 1 + agent::kMaxConnections + agent::kMaxPending;
// The least rate at which the flood must have run for a test to count: an
// instrumented agent closes the flood's connections several times slower.
#ifdef TARVIK_SANITIZED
constexpr double kLeastFloodRate = 250;
#else
constexpr double kLeastFloodRate = 500;
#endif

// `count` signed pings, each from a host the agent has never served (a
// /64 of the operator's /48 of its own, 50 ms away through a relay of its
// own) and tried once, in `streams` parallel streams: as many first
// contacts as pings.
Pings freshPings(const testing::AgentProcess& agent, int count, int streams) {
  Pings all;
  std::mutex mu;
  std::atomic<int> next{0};
  auto stream = [&] {
    for (int i; (i = next++) < count;) {
      testing::CountingProxy relay(agent.port(), 50ms, freshOperator(i));
      Cluster node = AgentServiceHarness::nodeFor(agent);
      node.agent.port = relay.port();
      Pings one = signedPings(node, 1, 1);
      std::lock_guard lock(mu);
      all.served += one.served;
      if (all.misses.size() < 2000) all.misses += one.misses;
    }
  };
  std::vector<std::thread> streams_run;
  for (int t = 0; t < streams; ++t) streams_run.emplace_back(stream);
  for (auto& t : streams_run) t.join();
  return all;
}

void report(const char* what, const Pings& pings, int total, const Watch& watch) {
  std::printf("[ %s ] %d of %d pings answered; agent peak %ld KiB RSS, %d threads, %d files\n",
              what, pings.served, total, watch.peakRssKb(), watch.peakThreads(), watch.peakFiles());
}

TEST(AgentNetnsFloodTest, AFreshOperatorOutsideTheFloodsPrefixIsServed) {
  std::string skipped = inNetworkNamespace([] {
    testing::AgentProcess agent({.listen_addr = "[::]:0"});
    ASSERT_EQ(agent.failure(), "");
    Watch watch(agent.pid());
    testing::CountingProxy relay(agent.port(), 50ms, kOperator);
    Cluster node = AgentServiceHarness::nodeFor(agent);
    node.agent.port = relay.port();

    RotatingFlood flood(agent.port(), {.family = RotatingFlood::Family::kIPv6, .rate = 1000});
    ASSERT_TRUE(opened(flood, 2000)) << flood.opens();
    const int before = flood.opens();
    Pings pings = signedPings(node, 100, 4);
    const int during = flood.opens() - before;
    watch.stop();
    report("fresh operator, 65,536 /64s of one /48", pings, 100, watch);
    EXPECT_GE(pings.served, 95) << pings.misses;
    EXPECT_GE(during, 1000) << "the flood stalled";
  });
  if (!skipped.empty()) GTEST_SKIP() << "no network namespace: " << skipped;
}

// Floods that rotate through more sources than the agent remembers, so
// that none is ever penalised: each ping is a first contact, known only by
// its hello tag, and the agent's threads stay within its places.
TEST(AgentNetnsFloodTest, FreshOperatorsAreServedWhateverTheNumberOfTheFloodsSources) {
  struct Case {
    const char* name;
    RotatingFlood::Shape shape;
  };
  const Case cases[] = {
      {"65,536 /48s", {.family = RotatingFlood::Family::kIPv6Sites, .rate = 1000}},
      {"6,000 IPv4 addresses",
       {.family = RotatingFlood::Family::kIPv4, .addresses = 6000, .rate = 1000}},
  };
  for (const Case& c : cases) {
    std::string skipped = inNetworkNamespace([&] {
      testing::AgentProcess agent({.listen_addr = "[::]:0"});
      ASSERT_EQ(agent.failure(), "");
      Watch watch(agent.pid());
      RotatingFlood flood(agent.port(), c.shape);
      // Past the sources the agent remembers before the first ping.
      ASSERT_TRUE(opened(flood, 4500)) << flood.opens();
      const int before = flood.opens();
      const auto start = Clock::now();
      Pings pings = freshPings(agent, 100, 4);
      const auto took = std::chrono::duration<double>(Clock::now() - start).count();
      const int during = flood.opens() - before;
      watch.stop();
      std::printf("[ %s ] flood at %.0f connections a second\n", c.name, during / took);
      report(c.name, pings, 100, watch);
      EXPECT_GE(pings.served, 95) << c.name << pings.misses;
      EXPECT_GE(during / took, kLeastFloodRate) << c.name << ": the flood stalled";
      EXPECT_LE(watch.peakThreads(), kMostThreads) << c.name;
    });
    if (!skipped.empty()) GTEST_SKIP() << "no network namespace: " << skipped;
  }
}

// As fast as the flood can reopen its connections, from 65,536 /48s: the
// places turn over at once, and the threads of displaced connections,
// ending, are counted with them.
TEST(AgentNetnsFloodTest, UnderAFastRotatingFloodTheThreadsStayWithinTheStatedCap) {
  std::string skipped = inNetworkNamespace([] {
    testing::AgentProcess agent({.listen_addr = "[::]:0"});
    ASSERT_EQ(agent.failure(), "");
    Watch watch(agent.pid());
    RotatingFlood flood(
        agent.port(), {.family = RotatingFlood::Family::kIPv6Sites, .slots = 512, .rate = 100000});
    // 20,000 connections, or what an instrumented agent lets through in 8 s,
    // but never fewer than 4,000 while a busy machine still lets them
    // through within a minute: the cap is judged on a flood that turned the
    // places over, however fast the machine ran it.
    const auto start = Clock::now();
    auto more = [&] {
      const auto spent = Clock::now() - start;
      return flood.opens() < 20000 && (spent < 8s || (flood.opens() < 4000 && spent < 60s));
    };
    while (more()) std::this_thread::sleep_for(10ms);
    const auto took = std::chrono::duration<double>(Clock::now() - start).count();
    ASSERT_GE(flood.opens(), 4000) << "the flood stalled";
    watch.stop();
    std::printf(
        "[ fast rotation, 65,536 /48s ] %.0f connections a second; agent peak %ld KiB RSS, %d "
        "threads, %d files\n",
        flood.opens() / took, watch.peakRssKb(), watch.peakThreads(), watch.peakFiles());
    EXPECT_LE(watch.peakThreads(), kMostThreads);
  });
  if (!skipped.empty()) GTEST_SKIP() << "no network namespace: " << skipped;
}

TEST(AgentNetnsFloodTest, AnOperatorServedBeforeTheFloodKeepsItsTurnInParallel) {
  std::string skipped = inNetworkNamespace([] {
    testing::AgentProcess agent({.listen_addr = "[::]:0"});
    ASSERT_EQ(agent.failure(), "");
    Watch watch(agent.pid());
    testing::CountingProxy relay(agent.port(), 50ms, kOperator);
    Cluster node = AgentServiceHarness::nodeFor(agent);
    node.agent.port = relay.port();
    ASSERT_EQ(signedPings(node, 1, 1).served, 1);

    // More IPv4 addresses than the agent remembers, each struck at least
    // once; then the /48's rotation while the operator works, in one
    // stream after another and in three at once.
    constexpr int kAddresses = 6000;
    {
      RotatingFlood cycle(agent.port(), {.family = RotatingFlood::Family::kIPv4,
                                         .addresses = kAddresses,
                                         .rate = 2000,
                                         .hold = 50ms});
      ASSERT_TRUE(opened(cycle, kAddresses + 256)) << cycle.opens();
    }
    RotatingFlood flood(agent.port(), {.family = RotatingFlood::Family::kIPv6, .rate = 1000});
    ASSERT_TRUE(opened(flood, 1000)) << flood.opens();
    Pings pings = signedPings(node, 100, 4);
    Pings parallel = signedPings(node, 150, 3);
    watch.stop();
    report("served operator, after 6,000 IPv4 addresses, a /48", pings, 100, watch);
    report("served operator, three streams at once", parallel, 150, watch);
    EXPECT_GE(pings.served, 95) << pings.misses;
    EXPECT_EQ(parallel.served, 150) << parallel.misses;
  });
  if (!skipped.empty()) GTEST_SKIP() << "no network namespace: " << skipped;
}

}  // namespace
}  // namespace tarvik::cluster
