/*
 * Takes one NetworkViewCache through a series of scene changes and holds it to the uncached
 * functions. Each step edits a Scene, then the cache is asked for the row figures and the details
 * of eth0. One test compares the answers with enrichNetworkRows and detailFigures, the other
 * measures by computed() what a frame cost. Scene and cache live through all steps of a test, so
 * their order matters.
 */
#include "monitor/net_view_cache.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>


namespace tarvik::monitor {
namespace {

using namespace std::chrono_literals;

const base::Time kNow = base::Time::fromUnix(1'700'000'000);

// A negative before_now gives a later point: at(-2s, 40, 2) is a read two seconds after kNow.
IfaceHistoryPoint at(base::Duration before_now, double rx, double tx = 0) {
  return {kNow.add(-before_now), rx, tx, 0, 0};
}

UsageBounds boundsAt(base::Time now) { return {now.add(-24h), now.add(-24h * 30)}; }

// One step of a scene: a change of the points or of what is asked.
struct Scene {
  // Points run oldest first. At kNow the two eth0 points near 25h already lie outside the 24 h
  // bound, the other four inside it.
  IfaceHistory history{{"eth0", IfacePoints{at(25h, 8), at(25h - 10s, 8), at(2h, 3, 1),
                                            at(2h - 30s, 5, 2), at(10s, 16), at(0s, 16, 4)}},
                       {"lo", IfacePoints{at(5s, 1), at(0s, 1)}}};
  GraphMetric metric = GraphMetric::total;
  int graph_width = 60;
  base::Time now = kNow;
};

// The cache against the plain functions after each step, both for the
// page's rows and the details of eth0.
TEST(NetworkViewCacheTest, SameFiguresAsThePlainFunctions) {
  const struct {
    const char* name;
    std::function<void(Scene&)> step;
  } steps[] = {
      {"first frame", [](Scene&) {}},
      {"same again", [](Scene&) {}},
      {"a read lands", [](Scene& s) { s.history["eth0"].push_back(at(-2s, 40, 2)); }},
      {"trimmed at the front", [](Scene& s) { s.history["eth0"].pop_front(); }},
      {"time moves within the window", [](Scene& s) { s.now = s.now.add(1s); }},
      {"a point leaves the 24 h window", [](Scene& s) { s.now = s.now.add(1h); }},
      {"exactly on a point's time", [](Scene& s) { s.now = kNow.add(-2h + 24h); }},
      {"one nanosecond past it", [](Scene& s) { s.now = s.now.add(1ns); }},
      {"the clock goes back", [](Scene& s) { s.now = kNow.add(-48h); }},
      {"metric rx", [](Scene& s) { s.metric = GraphMetric::rx; }},
      {"metric tx", [](Scene& s) { s.metric = GraphMetric::tx; }},
      {"graph narrower", [](Scene& s) { s.graph_width = 20; }},
      {"history reloaded with equal points",
       [](Scene& s) { s.history = IfaceHistory(Scene{}.history); }},
      {"history replaced",
       [](Scene& s) {
         s.history = {{"eth0", IfacePoints{at(3s, 2), at(1s, 200, 9)}}};
       }},
      {"interface gone", [](Scene& s) { s.history.erase("lo"); }},
      {"a single point", [](Scene& s) { s.history["eth0"] = IfacePoints{at(1s, 7)}; }},
  };
  Scene scene;
  // One cache serves all steps; a new one each time would hold no earlier result that could
  // wrongly be reused.
  NetworkViewCache cache;
  std::vector<NetworkRow> rows(3);
  rows[0].interface = "eth0";
  rows[1].interface = "lo";
  rows[2].interface = "none";
  for (const auto& s : steps) {
    s.step(scene);
    EXPECT_EQ(cache.enrich(rows, scene.history), enrichNetworkRows(rows, scene.history)) << s.name;
    // Looked up after the step, since a step may replace the whole map; each one has to leave eth0
    // in it.
    const IfacePoints& eth0 = scene.history.at("eth0");
    EXPECT_EQ(cache.details(eth0, scene.metric, scene.graph_width, boundsAt(scene.now)),
              detailFigures(eth0, scene.metric, scene.graph_width, boundsAt(scene.now)))
        << s.name;
  }
}

// What is recomputed: nothing while the points and the question stay the
// same, only the changed part otherwise.
TEST(NetworkViewCacheTest, RecomputesOnlyWhatChanged) {
  Scene scene;
  NetworkViewCache cache;
  std::vector<NetworkRow> rows(2);
  rows[0].interface = "eth0";
  rows[1].interface = "lo";
  auto frame = [&] {
    (void)cache.enrich(rows, scene.history);
    (void)cache.details(scene.history.at("eth0"), scene.metric, 60, boundsAt(scene.now));
    return cache.computed();
  };
  // A row costs one figure and the details of eth0 cost three. Points crossing the 24 h bound redo
  // one of those three, a new metric redoes all three, and a read on eth0 redoes its row too: 1 +
  // 1 + 2 = 4.
  const struct {
    const char* name;
    std::function<void(Scene&)> step;
    std::size_t computed;  // figures computed for the frame after the step
  } steps[] = {
      {"first frame", [](Scene&) {}, 2 + 1 + 2},
      {"unchanged", [](Scene&) {}, 0},
      {"time moves, no point crosses a bound", [](Scene& s) { s.now = s.now.add(30s); }, 0},
      {"two points leave the 24 h window", [](Scene& s) { s.now = kNow.add(23h); }, 1},
      {"a read lands on lo", [](Scene& s) { s.history["lo"].push_back(at(-1s, 2)); }, 1},
      {"a read lands on eth0", [](Scene& s) { s.history["eth0"].push_back(at(-1s, 2)); },
       1 + 1 + 2},
      {"metric changes", [](Scene& s) { s.metric = GraphMetric::rx; }, 1 + 2},
  };
  for (const auto& s : steps) {
    s.step(scene);
    // computed() is a running total, so it is read before frame() adds to it.
    const std::size_t before = cache.computed();
    EXPECT_EQ(frame() - before, s.computed) << s.name;
  }
}

}  // namespace
}  // namespace tarvik::monitor
