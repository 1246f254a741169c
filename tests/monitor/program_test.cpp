#include "monitor/program.h"

#include <gtest/gtest.h>

#include "monitor/frame.h"
#include "monitor/update.h"

namespace tarvik::monitor {
namespace {

TEST(MonitorProgramTest, OnlyAStoredHistoryLineOrAReplacedTickLeavesTheModelAsItIs) {
  MonitorModel m;
  m.tick_seq = 7;
  const struct {
    const char* name;
    tui::Msg msg;
    bool quiet;
  } cases[] = {
      {"line stored", HistoryAppendMsg{}, true},
      {"line failed", HistoryAppendMsg{.err = base::Error("append history snapshot: full")}, false},
      {"tick of the cycle", MonitorTickMsg{7}, false},
      {"tick of a replaced cycle", MonitorTickMsg{6}, true},
      {"window size", tui::WindowSizeMsg{100, 30}, false},
      {"stats", MonitorStatsMsg{}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(leavesModelAsItIs(m, c.msg), c.quiet) << c.name;
}

// The frame kept across a quiet message is the one the model draws; every
// other message draws it again.
TEST(MonitorProgramTest, FrameAlwaysThatOfTheModel) {
  MonitorModel m;
  m.now = [] { return base::Time::fromUnix(1'700'000'000); };
  m.cluster.name = std::string(kNoClusterName);
  MonitorProgram program(std::move(m));
  (void)program.init();
  const tui::Msg steps[] = {
      HistoryAppendMsg{}, tui::WindowSizeMsg{100, 30},
      HistoryAppendMsg{}, HistoryAppendMsg{.err = base::Error("append history snapshot: full")},
      HistoryAppendMsg{}, tui::WindowSizeMsg{130, 45},
      MonitorTickMsg{0},  // init armed the cycle's first tick
  };
  std::string last;
  for (const auto& msg : steps) {
    (void)program.update(msg);
    const std::string frame = program.view();
    EXPECT_EQ(frame, view(program.model()));
    if (leavesModelAsItIs(program.model(), msg) && !last.empty()) {
      EXPECT_EQ(frame, last);
    }
    last = frame;
  }
  EXPECT_NE(last.find("history append failed: append history snapshot: full"), std::string::npos);
}

MonitorModel connectedModel() {
  MonitorModel m;
  m.now = [] { return base::Time::fromUnix(1'700'000'000); };
  m.has_cluster = true;
  m.cluster.id = "clu_1";
  m.cluster.name = "eu-1";
  m.cluster.host = "10.0.0.5";
  m.width = 120;
  m.height = 40;
  return m;
}

MonitorStatsMsg statsAt(const MonitorModel& m, int second, double cpu) {
  MonitorStatsMsg msg{.cluster_id = m.cluster.id, .generation = m.generation};
  msg.stats.timestamp = base::Time::fromUnix(1'700'000'000 + second);
  msg.stats.cpu.usage_percent = cpu;
  msg.stats.network.push_back({.interface = "eth0", .rx_bytes = 1000u * second});
  return msg;
}

// A read's cycle: a tick that starts a read (the frame says UPDATING) and
// the figures that end it (OK); each frame is the one the model draws,
// masked or not.
TEST(MonitorProgramTest, EveryFrameOfAReadCycleIsThatOfTheModel) {
  for (const bool masked : {false, true}) {
    MonitorModel start = connectedModel();
    start.privacy_mode = masked;
    MonitorProgram program(std::move(start));
    (void)program.init();
    const auto& m = program.model();
    std::string frame;
    for (int cycle = 1; cycle <= 3; ++cycle) {
      (void)program.update(statsAt(m, 2 * cycle, 10.0 * cycle));
      frame = program.view();
      EXPECT_EQ(frame, view(m));
      EXPECT_NE(frame.find("OK"), std::string::npos);
      (void)program.update(MonitorTickMsg{m.tick_seq});
      ASSERT_TRUE(m.loading);
      frame = program.view();
      EXPECT_EQ(frame, view(m)) << masked;
      EXPECT_NE(frame.find("UPDATING"), std::string::npos) << cycle;
    }
    (void)program.update(tui::WindowSizeMsg{150, 45});
    EXPECT_EQ(program.view(), view(m));
  }
}

// The body kept from the last frame is drawn again only when the model is
// said to have changed elsewhere and the body's width and room are those
// it was drawn for.
TEST(MonitorFrameTest, TheKeptBodyIsUsedWhenTheBodyIsTheSame) {
  MonitorModel m = connectedModel();
  KeptBody kept;
  const std::string drawn = view(m, kept, false);
  EXPECT_EQ(drawn, view(m));
  ASSERT_TRUE(kept.valid);
  kept.text = "kept body";
  EXPECT_NE(view(m, kept, true).find("kept body"), std::string::npos);
  EXPECT_EQ(view(m, kept, false), drawn);
  kept.text = "kept body";
  m.width = 130;
  EXPECT_EQ(view(m, kept, true), view(m));
}

}  // namespace
}  // namespace tarvik::monitor
