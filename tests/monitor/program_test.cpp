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

}  // namespace
}  // namespace tarvik::monitor
