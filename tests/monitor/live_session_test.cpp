// The live plugin view against the stand-in virsh of the plugin stub
// account on a real sshd: the model's commands run here one at a time, and
// the timer's message is handed over at once instead of after the interval.
#include <gtest/gtest.h>

#include "monitor/live_plugin.h"
#include "monitor/update.h"
#include "net/plugin_stub_user.h"

namespace tarvik::monitor {
namespace {

class LiveSessionTest : public net::StubbedNodeTest {
 protected:
  void SetUp() override {
    StubbedNodeTest::SetUp();
    if (IsSkipped()) return;
    m_.svc = &service_;
    stubs().failLists(false);
  }
  void TearDown() override {
    if (!IsSkipped()) stubs().failLists(false);
  }
  static const net::PluginStubUser& stubs() { return net::PluginStubUser::get(); }

  // Runs the view's one run and hands its result to update.
  Cmds finishRun(const Cmds& cmds) {
    tui::Cmd run = cmds.get(kCmdLiveRun);
    EXPECT_FALSE(run.empty());
    if (run.empty()) return {};
    return update(m_, run.functions()[0](base::Context::background()));
  }
  // The timer's message, as the armed timer would deliver it.
  LiveCmdTickMsg armedTick() const {
    return {.generation = m_.live_cmd.generation, .seq = m_.live_cmd.tick_seq};
  }

  MonitorModel m_;
};

TEST_F(LiveSessionTest, RunsOnTheNodeErrorsAndStop) {
  const int before = stubs().listRuns();
  auto live = detectLivePluginInvocation({"kvm", "--live"});
  ASSERT_TRUE(live.live);
  Cmds armed = finishRun(startLiveCmd(m_, live.command));
  ASSERT_TRUE(armed.has(kCmdLiveTick));
  EXPECT_EQ(stubs().listRuns(), before + 1);
  std::string frame = renderLiveCmdView(m_, 100, 30);
  EXPECT_NE(frame.find("live › kvm list"), std::string::npos) << frame;
  EXPECT_NE(frame.find("1    web       running"), std::string::npos) << frame;

  // The tick runs again; "r" during that run starts nothing more.
  Cmds next = update(m_, armedTick());
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(update(m_, tui::KeyMsg{{.runes = "r"}}).empty());
  stubs().failLists(true);
  armed = finishRun(next);
  ASSERT_TRUE(armed.has(kCmdLiveTick));
  EXPECT_EQ(stubs().listRuns(), before + 2);
  frame = renderLiveCmdView(m_, 100, 30);
  const auto err = frame.find("error: ");
  ASSERT_NE(err, std::string::npos) << frame;
  EXPECT_NE(frame.find("failed to connect to the hypervisor"), std::string::npos) << frame;
  EXPECT_LT(err, frame.find("1    web       running")) << frame;

  // After q no tick or result starts another run.
  const LiveCmdTickMsg stale = armedTick();
  (void)update(m_, tui::KeyMsg{{.runes = "q"}});
  EXPECT_TRUE(update(m_, stale).empty());
  EXPECT_EQ(stubs().listRuns(), before + 2);
  EXPECT_EQ(m_.status_msg, "live: stopped");
}

}  // namespace
}  // namespace tarvik::monitor
