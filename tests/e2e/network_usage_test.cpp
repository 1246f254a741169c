// The network and usage views as a person sees them: the built tarvik in
// tmux against our agent over pinned TLS, with a registry and a network
// history file in a temporary HOME.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "e2e_fixture.h"
#include "history/network_store.h"
#include "support/agent_fixture.h"
#include "support/tmux.h"

namespace tarvik {
namespace {

using testing::TmuxSession;

// Compares bytes, so characters such as "█" and "…" match only as the same UTF-8 sequence. An
// empty text would match any screen.
bool showsText(const std::string& screen, std::string_view text) {
  return screen.find(text) != std::string::npos;
}

// A process of this host that keeps three threads busy (so it leads the
// agent's processes by CPU) under a command name that carries a clipboard
// write (OSC 52) and a terminal reset (ESC c) around the letters "zqxjv".
class HostileProcess {
 public:
  // The literal is split before "cjv" because a hex escape takes every hex digit after it: "\x1bc"
  // would be read as one number. The name is 15 bytes, the most that PR_SET_NAME keeps besides the
  // ending null; a longer one would lose its tail. With both sequences dropped, "zq", "x" and "jv"
  // are left, which join to "zqxjv".
  static constexpr char kName[] = "zq\x1b]52;c;\x07x\x1b" "cjv";
  HostileProcess() {
    // Only the parent returns from the constructor, with the child's pid or with -1 when fork
    // failed. The child stays in here until it is killed or reaches _exit, so it never runs the
    // test body a second time.
    pid_ = ::fork();
    if (pid_ != 0) return;
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::prctl(PR_SET_NAME, kName);
    // A bound on the load, should no signal come: the child then ends by itself after a minute.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    auto spin = [end] {
      while (std::chrono::steady_clock::now() < end) {
      }
    };
    // Started after the name is set, because a Linux thread takes its name from the thread that
    // creates it. With the main thread's own spin below, three threads are busy.
    std::thread a(spin), b(spin);
    spin();
    a.join();
    b.join();
    ::_exit(0);
  }
  // After a failed fork pid_ is -1, and kill(-1) would signal every process this user may signal,
  // hence the guard. The wait reaps the child, so that no zombie with the hostile name is left for
  // a later test.
  ~HostileProcess() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  // A copy would hold the same pid, and its destructor would signal and wait for a process that is
  // already reaped.
  HostileProcess(const HostileProcess&) = delete;
  HostileProcess& operator=(const HostileProcess&) = delete;

 private:
  pid_t pid_ = -1;
};

class NetworkUsageE2ETest : public E2ETest {
 protected:
  // The agent starts before the registry is written, since the node's record is made from the
  // running agent. A skip in here returns at once, and the test body is then not run.
  void SetUp() override {
    if (!testing::haveTmux()) GTEST_SKIP() << "tmux is not installed";
    agent_ = std::make_unique<testing::AgentProcess>();
    if (!agent_->failure().empty()) GTEST_SKIP() << "agent did not start: " << agent_->failure();
    cluster::Registry reg = cluster::newRegistry();
    cluster::Cluster c = testing::loopbackNode("clu_a", "local");
    c.agent = agentRecordFor(*agent_);
    reg.clusters.push_back(c);
    // The same id is the key of the samples in seedHistory; if the two differ, the views find no
    // history for the node.
    reg.active_cluster_id = c.id;
    ASSERT_TRUE(store().Save(reg));
    seedHistory();
  }

  // Two hours of 30 s samples up to now: eth0 at 80 Mbps in and 20 out, lo
  // at 1 and 1.
  void seedHistory() {
    const auto history = history::NetworkStore::NewNetworkStore(home_.file("data"));
    const auto now = base::Time::fromSystem(std::chrono::system_clock::now()).utc();
    // Counts down so that the oldest sample is appended first: i = 240 lies 240 × 30 s = 2 h back
    // and i = 0 is now. Both ends are included, which makes the 241 snapshots the tests look for.
    for (int i = 240; i >= 0; --i) {
      history::NetworkSnapshot s{.timestamp = now.add(std::chrono::seconds(-30 * i)),
                                 .interfaces = {{.interface = "eth0", .rx_mbps = 80, .tx_mbps = 20},
                                                {.interface = "lo", .rx_mbps = 1, .tx_mbps = 1}}};
      ASSERT_TRUE(history.Append("clu_a", s));
    }
  }

  // The interval of 1h is far beyond the longest wait in these tests, 40 s. HOME and TARVIK_CONFIG
  // point at what SetUp seeded, so they must be in place before a session opens.
  std::unique_ptr<TmuxSession> open(int w, int h) {
    return std::make_unique<TmuxSession>(
        w, h, std::vector<std::string>{testing::tarvikBinary(), "tui", "--interval", "1h"},
        std::map<std::string, std::string>{
            {"HOME", home_.path()}, {"TARVIK_CONFIG", config()}, {"TZ", "UTC"}, {"NO_COLOR", "1"}});
  }

  // Held by the fixture so that it outlives the sessions, and so that a test can stop it halfway
  // to see a failed refresh.
  std::unique_ptr<testing::AgentProcess> agent_;
};

TEST_F(NetworkUsageE2ETest, NetworkViewSearchPinMetricsAndSidebar) {
  // One column short of the 112 at which the sidebar appears further down.
  auto s = open(111, 60);
  ASSERT_TRUE(s->waitText("history loaded: 241 snapshots")) << s->screen();
  s->keys({"N"});
  // The seed holds eth0 and lo alone, so the other two of the four, ifb0 among them, do not come
  // from the history file.
  ASSERT_TRUE(s->waitText("page=1/1 | total_ifaces=4")) << s->screen();
  EXPECT_FALSE(showsText(s->screen(), "Tips & Activity"));
  for (const char* name : {" eth0 ", " lo ", " ifb0 "})
    EXPECT_TRUE(showsText(s->screen(), name)) << name;

  s->keys({"/", "l", "o", "Enter"});
  ASSERT_TRUE(s->waitText("search=\"lo\" | page=1/1 | total_ifaces=1")) << s->screen();
  EXPECT_FALSE(showsText(s->screen(), " eth0 "));
  // With one match left, moving down and up again must still leave lo selected for Enter to lock.
  s->keys({"j", "k", "Enter"});
  ASSERT_TRUE(s->waitText("locked=lo")) << s->screen();
  EXPECT_TRUE(showsText(s->screen(), "Interface: lo [locked]")) << s->screen();
  EXPECT_TRUE(showsText(s->screen(), "*  lo ")) << s->screen();

  // The brackets move with the key pressed. TOTAL comes last because the checks of the details
  // below read the screen it leaves.
  const std::pair<const char*, const char*> metrics[] = {
      {"1", "metric: [RX]  TX   TOTAL"}, {"2", "metric:  RX  [TX]  TOTAL"},
      {"3", "metric:  RX   TX  [TOTAL]"}};
  for (const auto& [key, want] : metrics) {
    s->keys({key});
    ASSERT_TRUE(s->waitText(want)) << key << "\n" << s->screen();
  }
  const std::string details = s->screen();
  EXPECT_TRUE(showsText(details, "Metric: TOTAL | Current: ")) << details;
  EXPECT_TRUE(showsText(details, "Usage 24h: ")) << details;
  // In the TOTAL metric lo is 1 + 1 = 2 Mbps at each sample, so the flat peak holds over the whole
  // seeded span of 2 h.
  EXPECT_TRUE(showsText(details, "Peak: 2.00 Mbps | Peak hold: 2h0m0s")) << details;
  EXPECT_TRUE(showsText(details, "   2.00 |####")) << details;  // the graph's top row
  EXPECT_TRUE(showsText(details, "--------+----")) << details;

  // The one added column brings the sidebar in, and the view and the lock must survive the new
  // layout.
  s->resize(112, 60);
  ASSERT_TRUE(s->waitText("Tips & Activity")) << s->screen();
  EXPECT_TRUE(showsText(s->screen(), "mode: network")) << s->screen();
  EXPECT_TRUE(showsText(s->screen(), "Interface: lo [locked]")) << s->screen();
  s->keys({"q"});
  EXPECT_EQ(s->waitExit(), "0");
}

TEST_F(NetworkUsageE2ETest, UsageViewRangesErrorsAndBack) {
  auto s = open(120, 60);
  ASSERT_TRUE(s->waitText("status: OK")) << s->screen();
  s->keys({"u"});
  ASSERT_TRUE(s->waitText("loading usage snapshot…")) << s->screen();
  ASSERT_TRUE(s->waitText("── Top folders ──", std::chrono::seconds(40))) << s->screen();
  std::string shown = s->screen();
  EXPECT_TRUE(showsText(shown, "cluster: local  range: live  cpu: ")) << shown;
  EXPECT_TRUE(showsText(shown, "── Top processes (by CPU) ──")) << shown;
  EXPECT_TRUE(showsText(shown, "── Top processes (by RAM) ──")) << shown;
  // The seeded last five minutes of eth0: max(80, 20) at every point.
  EXPECT_TRUE(showsText(shown, "P95: 80.0 Mbps   max: 80.0 Mbps   avg: 80.0 Mbps")) << shown;
  // The seed gives eth0 80 Mbps against 1 for lo.
  EXPECT_TRUE(showsText(shown, "uplink: eth0 (avg 80.0 Mbps)")) << shown;
  EXPECT_TRUE(showsText(shown, "series: ████")) << shown;
  EXPECT_TRUE(showsText(shown, "usage: live")) << shown;

  // Live is already shown, so it comes last: each key then changes the label, and a wait cannot be
  // met by the screen from before the key.
  const std::pair<const char*, const char*> ranges[] = {
      {"2", "range: last 1h"}, {"3", "range: last 24h"}, {"4", "range: last 30d"},
      {"5", "range: all time"}, {"1", "range: live"}};
  for (const auto& [key, want] : ranges) {
    s->keys({key});
    ASSERT_TRUE(s->waitScreen(
        [&](const std::string& screen) {
          // The label alone is not enough, as it can stand beside a refresh that is still running.
          return showsText(screen, want) && !showsText(screen, "(refreshing…)");
        },
        std::chrono::seconds(40)))
        << key << "\n"
        << s->screen();
  }
  // Over all time the whole seeded history counts.
  s->keys({"5"});
  // Five minutes of 30 s samples hold 11 at most, so 241 cannot be left over from the live range.
  ASSERT_TRUE(s->waitScreen(
      [&](const std::string& screen) {
        return showsText(screen, "(241 samples)") && !showsText(screen, "(refreshing…)");
      },
      std::chrono::seconds(40)))
      << s->screen();

  // Only the live figures need the agent; the history is a local file. The refresh must therefore
  // report the error and keep what was shown.
  agent_->stop();
  s->keys({"R"});
  ASSERT_TRUE(s->waitText("usage error: live stats: ", std::chrono::seconds(40))) << s->screen();
  shown = s->screen();
  EXPECT_TRUE(showsText(shown, "error: live stats: ")) << shown;
  EXPECT_TRUE(showsText(shown, "(241 samples)")) << shown;  // the old snapshot stays
  EXPECT_TRUE(showsText(shown, "── Top folders ──")) << shown;

  s->keys({"Escape"});
  ASSERT_TRUE(s->waitText("mode: overview")) << s->screen();
  EXPECT_TRUE(showsText(s->screen(), "System Snapshot"));
  s->keys({"q"});
  EXPECT_EQ(s->waitExit(), "0");
}

TEST_F(NetworkUsageE2ETest, HostileCommandLineReachesTheScreenClean) {
  // Started before the session so that it is already busy when usage is measured. Being a local,
  // it is also killed when an assertion leaves the test early.
  HostileProcess hostile;
  auto s = open(120, 60);
  ASSERT_TRUE(s->waitText("status: OK")) << s->screen();
  s->keys({"u"});
  ASSERT_TRUE(s->waitText("── Top folders ──", std::chrono::seconds(40))) << s->screen();
  // The letters stand together only when both sequences were dropped.
  ASSERT_TRUE(showsText(s->screen(), "zqxjv")) << s->screen();
  // Option -e keeps the escape sequences in the capture, which the plain screen text would not
  // show.
  const std::string styled = s->tmux({"capture-pane", "-p", "-e", "-t", "t"}).out;
  EXPECT_FALSE(showsText(styled, "\x1b]52")) << styled;
  EXPECT_FALSE(showsText(styled, "\x1b" "c")) << styled;
  // Shows that the capture holds the screen: on an empty one both checks above would pass.
  EXPECT_TRUE(showsText(styled, "Session Header"));
  s->keys({"q"});
  EXPECT_EQ(s->waitExit(), "0");
}

}  // namespace
}  // namespace tarvik
