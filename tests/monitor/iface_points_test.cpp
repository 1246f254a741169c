#include "monitor/iface_points.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>

namespace tarvik::monitor {
namespace {

using namespace std::chrono_literals;

const base::Time kT0 = base::Time::fromCivil(2024, 5, 1, 12, 0, 0, 250, 3600);

IfaceHistoryPoint point(std::int64_t i, std::int32_t offset = 3600) {
  return {kT0.add(std::chrono::seconds(i)).add(std::chrono::nanoseconds(i % 7)).in(offset),
          0.5 * static_cast<double>(i), -1.25 * static_cast<double>(i),
          static_cast<std::uint64_t>(i) * 3, ~static_cast<std::uint64_t>(i)};
}

// Same points, same order, and the same offsets (== compares instants).
void expectSame(const IfacePoints& got, const std::deque<IfaceHistoryPoint>& want,
                const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  EXPECT_EQ(got.empty(), want.empty()) << what;
  std::size_t i = 0;
  for (const IfaceHistoryPoint p : got) {
    ASSERT_EQ(p, want[i]) << what << " at " << i;
    EXPECT_EQ(p.at.offsetSeconds(), want[i].at.offsetSeconds()) << what << " at " << i;
    EXPECT_EQ(got[i], want[i]) << what << " at " << i;
    ++i;
  }
  if (!want.empty()) {
    EXPECT_EQ(got.front(), want.front()) << what;
    EXPECT_EQ(got.back(), want.back()) << what;
  }
}

// The blocks against a plain queue, across block edges: pushes and pops in
// runs, emptied and refilled, with offsets that change inside a block.
TEST(IfacePointsTest, ActsLikeAQueue) {
  struct Case {
    const char* name;
    int pushes, pops, rounds;
    bool mixed_offsets;
  };
  const Case cases[] = {
      {"one point", 1, 0, 1, false},
      {"one block exactly", 128, 0, 1, false},
      {"past a block", 129, 1, 1, false},
      {"trimmed as it grows", 300, 170, 4, false},
      {"emptied and refilled", 200, 200, 3, false},
      {"offsets differ", 400, 130, 3, true},
  };
  for (const auto& c : cases) {
    IfacePoints got;
    std::deque<IfaceHistoryPoint> want;
    std::int64_t next = 0;
    for (int r = 0; r < c.rounds; ++r) {
      for (int i = 0; i < c.pushes; ++i, ++next) {
        const auto p = point(next, c.mixed_offsets && next % 5 == 3 ? -7200 : 3600);
        got.push_back(p);
        want.push_back(p);
      }
      expectSame(got, want, std::string(c.name) + " pushed");
      for (int i = 0; i < c.pops && !want.empty(); ++i) {
        got.pop_front();
        want.pop_front();
      }
      expectSame(got, want, std::string(c.name) + " popped");
    }
    const IfacePoints copy = got;
    EXPECT_EQ(copy, got) << c.name;
    IfacePoints moved = IfacePoints(copy);
    expectSame(moved, want, std::string(c.name) + " moved");
    got.clear();
    EXPECT_TRUE(got.empty()) << c.name;
    if (!want.empty()) {
      EXPECT_NE(copy, got) << c.name;
    }
  }
}

TEST(IfacePointsTest, ListsAndEquality) {
  const IfacePoints a{point(1), point(2)};
  EXPECT_EQ(a.size(), 2u);
  EXPECT_EQ(a, (IfacePoints{point(1), point(2)}));
  EXPECT_NE(a, (IfacePoints{point(2), point(1)}));
  EXPECT_NE(a, (IfacePoints{point(1)}));
  // Times compare as instants: the same instant at another offset is equal.
  EXPECT_EQ(a, (IfacePoints{point(1, 0), point(2, 0)}));
  EXPECT_EQ(a.end() - a.begin(), 2);
  EXPECT_EQ(a.begin()[1], point(2));
}

// The content key: shared by copies, new after every kind of change, and
// never handed out again while a holder keeps the old one.
TEST(IfacePointsTest, ContentKeyFollowsChanges) {
  IfacePoints p{point(1), point(2)};
  const auto first = p.contentKey();
  EXPECT_EQ(p.contentKey(), first);
  const IfacePoints copy = p;
  EXPECT_EQ(copy.contentKey(), first);

  const struct {
    const char* name;
    void (*change)(IfacePoints&);
  } changes[] = {
      {"push", [](IfacePoints& x) { x.push_back(point(9)); }},
      {"pop", [](IfacePoints& x) { x.pop_front(); }},
      {"clear", [](IfacePoints& x) { x.clear(); }},
      {"assign",
       [](IfacePoints& x) {
         x = IfacePoints{point(1), point(2)};
       }},
  };
  for (const auto& c : changes) {
    IfacePoints q = p;
    const auto before = q.contentKey();
    c.change(q);
    EXPECT_NE(q.contentKey(), before) << c.name;
    EXPECT_EQ(p.contentKey(), first) << c.name;  // the original is untouched
  }
}

}  // namespace
}  // namespace tarvik::monitor
