/*
 * Checks how words with a live flag become a repeating command, and how the view of that command
 * runs, waits, scrolls and draws. The tests execute nothing: they hand key, result and tick
 * messages to update, look at the commands it returns, and then look at the model or the drawn
 * frame. A run ends when a result arrives, and that result arms the timer for the next run.
 * Results and ticks carry the view's generation, ticks also a sequence number, so a message left
 * over from an earlier state can be told apart and dropped.
 */
#include "monitor/live_plugin.h"

#include <gtest/gtest.h>

#include "monitor/monitor_fixture.h"
#include "monitor/update.h"
#include "tui/measure.h"
#include "tui/style.h"

namespace tarvik::monitor {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(LivePluginTest, DetectingLiveLines) {
  struct Case {
    std::vector<std::string> words;
    bool live;
    std::string action, selector;
    std::vector<std::string> params;
    base::Duration interval = seconds(3);
    // Left empty in rows that are about something else; the display text is then not compared.
    std::string display;
  };
  // The flag counts only straight after the plugin name, so "kvm top --live" is not live. Plugin,
  // flag and action are trimmed and matched in any case, while parameters keep theirs ("A b").
  // Without an action the plugin's own default is used, list for kvm and status for bird. An
  // interval under 500 ms is raised to it, an unreadable or absent value gives 3 s, and the last
  // of two flags wins; a cluster flag without its value makes the whole line not live.
  const Case cases[] = {
      {{"kvm", "--live"}, true, "list", "", {}, seconds(3), "kvm list"},
      {{"bird", "--live", "-c", "edge1"},
       true,
       "status",
       "edge1",
       {},
       seconds(3),
       "bird status (@edge1)"},
      {{"frr", "--live", "show", "ip", "route"},
       true,
       "show",
       "",
       {"ip", "route"},
       seconds(3),
       "frr show ip route"},
      {{"lxc", "list"}, false},
      {{"kvm", "top", "--live"}, false},
      {{"bird", "--live", "--cluster"}, false},
      {{"bird", "--live", "--interval", "200ms"}, true, "status", "", {}, milliseconds(500)},
      {{"bird", "--live", "--interval=10s"}, true, "status", "", {}, seconds(10)},
      {{"bird", "--live", "--interval", "soon"}, true, "status", "", {}, seconds(3)},
      {{"bird", "--live", "--interval", "0"}, true, "status", "", {}, milliseconds(500)},
      {{"bird", "--live", "--interval=5s", "--interval", "7s"}, true, "status", "", {}, seconds(7)},
      {{"bird", "-L", "--interval"}, true, "status", "", {}, seconds(3)},
      {{" KVM ", " -L ", "List", "A b"}, true, "list", "", {"A b"}, seconds(3), "kvm list A b"},
      {{"ssh", "--live"}, false},
      {{}, false},
  };
  for (const auto& c : cases) {
    // One of the rows has no words, and calling back() on an empty vector is undefined, hence the
    // guard.
    const std::string line = c.words.empty() ? "" : c.words[0] + " " + c.words.back();
    LiveDetection d = detectLivePluginInvocation(c.words);
    // A wrong flag ends the test here, since the command fields below mean nothing without a
    // detected command.
    ASSERT_EQ(d.live, c.live) << line;
    if (!c.live) continue;
    EXPECT_EQ(d.command.action, c.action) << line;
    EXPECT_EQ(d.command.selector, c.selector) << line;
    EXPECT_EQ(d.command.params, c.params) << line;
    EXPECT_EQ(d.command.interval, c.interval) << line;
    if (!c.display.empty()) {
      EXPECT_EQ(d.command.display(), c.display) << line;
    }
  }
}

class LiveViewTest : public MonitorTest {
 protected:
  // Returns a view whose first run is still pending. The terminal flags are set beforehand so that
  // a test can see startLiveCmd clear them. The check inside is an EXPECT because gtest's ASSERT
  // macros need a function that returns void.
  MonitorModel open() {
    MonitorModel m = model();
    m.term_mode = m.term_full = true;
    auto command = detectLivePluginInvocation({"kvm", "--live"}).command;
    Cmds first = startLiveCmd(m, command);
    EXPECT_TRUE(first.has(kCmdLiveRun));
    return m;
  }
  // Takes the generation from the model at the time of the call, so the result counts as one of
  // the current view.
  LiveCmdResultMsg result(const MonitorModel& m, std::string out, std::string err = "") {
    return {.generation = m.live_cmd.generation, .output = std::move(out), .err = std::move(err)};
  }
};

TEST_F(LiveViewTest, OpeningCadenceAndOneRunAtATime) {
  MonitorModel m = open();
  EXPECT_TRUE(m.live_cmd_active);
  EXPECT_FALSE(m.term_mode || m.term_full);
  EXPECT_EQ(m.status_msg, "live: kvm list");
  EXPECT_TRUE(m.live_cmd.running);
  EXPECT_NE(renderLiveCmdView(m, 100, 30).find("interval 3s · running · pending…"),
            std::string::npos);
  // "r" during a run starts nothing.
  EXPECT_TRUE(update(m, tui::KeyMsg{keyNamed("r")}).empty());

  Cmds armed = update(m, result(m, "web running\n"));
  // The timer is armed by the result, not by the start of the run, so a slow command cannot
  // overlap with its successor.
  ASSERT_TRUE(armed.has(kCmdLiveTick));
  EXPECT_FALSE(m.live_cmd.running);
  EXPECT_EQ(m.live_cmd.buffer, "web running\n");
  // Taken before the manual run below, so that it is out of date when it is delivered.
  const LiveCmdTickMsg first_tick{.generation = m.live_cmd.generation, .seq = m.live_cmd.tick_seq};
  // "r" while idle runs at once and disarms the timer.
  EXPECT_TRUE(update(m, tui::KeyMsg{keyNamed("R")}).has(kCmdLiveRun));
  // If this old tick still counted, the manual run and the timer would each start a run.
  EXPECT_TRUE(update(m, first_tick).empty());
  (void)update(m, result(m, "", "ssh dial: refused"));
  const LiveCmdTickMsg tick{.generation = m.live_cmd.generation, .seq = m.live_cmd.tick_seq};
  // A failed run arms the timer like a good one, so the view goes on trying after an error.
  EXPECT_TRUE(update(m, tick).has(kCmdLiveRun));
  const std::string frame = renderLiveCmdView(m, 100, 30);
  // The failed run leaves the earlier output in place and puts its error above it. A missing error
  // would give npos, the largest value, and fail here too.
  EXPECT_LT(frame.find("error: ssh dial: refused"), frame.find("web running"));

  // Closed: later results and ticks change nothing and arm nothing.
  const auto gen = m.live_cmd.generation;
  (void)update(m, tui::KeyMsg{keyNamed("q")});
  EXPECT_FALSE(m.live_cmd_active);
  EXPECT_EQ(m.status_msg, "live: stopped");
  LiveCmdResultMsg late{.generation = gen, .output = "late"};
  EXPECT_TRUE(update(m, late).empty());
  EXPECT_TRUE(update(m, LiveCmdTickMsg{.generation = gen, .seq = m.live_cmd.tick_seq}).empty());
  // A new view waits for its own first result; the old view's result is dropped.
  m.live_cmd_active = true;
  (void)startLiveCmd(m, m.live_cmd.command);
  // The model's generation has moved on since this result was made, so it cannot fill the new view
  // with the old output.
  EXPECT_TRUE(update(m, late).empty());
  EXPECT_NE(renderLiveCmdView(m, 100, 30).find("pending…"), std::string::npos);
}

// "+" takes a second off the interval and "-" adds one, within 500 ms and 60 s. 1200 ms less a
// second is 200 ms and is raised to 500 ms; 59.5 s plus a second is cut to 60 s. A step that would
// leave zero or less is not taken, so 1 s stays 1 s instead of falling to 500 ms.
TEST_F(LiveViewTest, IntervalKeys) {
  MonitorModel m = open();
  const struct {
    base::Duration from;
    const char* key;
    base::Duration want;
  } cases[] = {
      {milliseconds(2500), "+", milliseconds(1500)},
      {milliseconds(1500), "+", milliseconds(500)},
      {milliseconds(500), "+", milliseconds(500)},
      {milliseconds(1200), "+", milliseconds(500)},
      {milliseconds(1001), "+", milliseconds(500)},
      {milliseconds(59500), "-", seconds(60)},
      {seconds(60), "-", seconds(60)},
      {seconds(1), "+", seconds(1)},
  };
  for (const auto& c : cases) {
    // Set directly, so that no row depends on the result of the row before.
    m.live_cmd.command.interval = c.from;
    (void)update(m, tui::KeyMsg{keyNamed(c.key)});
    EXPECT_EQ(m.live_cmd.command.interval, c.want) << c.key;
  }
  m.live_cmd.command.interval = seconds(60);
  EXPECT_NE(renderLiveCmdView(m, 100, 30).find("interval 1m0s"), std::string::npos);
}

// The interval as set, in the duration text: the 500 ms floor and a half
// second are not rounded away.
TEST_F(LiveViewTest, StatusShowsTheIntervalAsSet) {
  MonitorModel m = model();
  (void)startLiveCmd(m, detectLivePluginInvocation({"bird", "--live", "--interval=200ms"}).command);
  // The 200 ms were already raised to 500 ms when the words were parsed; the view shows the value
  // in force, not the one typed.
  EXPECT_NE(renderLiveCmdView(m, 100, 30).find("interval 500ms · running"), std::string::npos);
  const struct {
    base::Duration interval;
    const char* want;
  } cases[] = {{milliseconds(2500), "interval 2.5s · "},
               {milliseconds(1500), "interval 1.5s · "},
               {seconds(3), "interval 3s · "},
               {seconds(60), "interval 1m0s · "}};
  for (const auto& c : cases) {
    m.live_cmd.command.interval = c.interval;
    EXPECT_NE(renderLiveCmdView(m, 100, 30).find(c.want), std::string::npos) << c.want;
  }
}

// A line wider than the box is cut with "…", so a cut line is told from one
// that ends there.
TEST_F(LiveViewTest, OverlongLinesEndInAnEllipsis) {
  MonitorModel m = open();
  (void)update(m, result(m, std::string(300, 'x') + "\n" + std::string(94, 'y')));
  // Starts a second run whose result is only an error, so that one frame holds both the long error
  // and the long output kept from the first run.
  ASSERT_TRUE(update(m, tui::KeyMsg{keyNamed("r")}).has(kCmdLiveRun));
  (void)update(m, result(m, "", std::string(300, 'e')));
  const std::string frame = plainText(renderLiveCmdView(m, 100, 30));
  // 94 columns shown in a box 98 wide inside its padding.
  const std::string end = std::string(4, ' ') + " │";
  // The prefix "error: " counts towards the width: 7 + 86 + 1 for the ellipsis makes 94 columns.
  EXPECT_NE(frame.find("│ error: " + std::string(86, 'e') + "…" + end), std::string::npos) << frame;
  EXPECT_NE(frame.find("│ " + std::string(93, 'x') + "…" + end), std::string::npos) << frame;
  // Exactly 94 columns still fit, so this line keeps its last character and gets no ellipsis.
  EXPECT_NE(frame.find("│ " + std::string(94, 'y') + end), std::string::npos) << frame;
}

TEST_F(LiveViewTest, WindowScrollMarkAndWidths) {
  MonitorModel m = open();
  (void)update(m, result(m, ""));
  EXPECT_NE(renderLiveCmdView(m, 100, 30).find("(no output yet)"), std::string::npos);

  (void)update(m, result(m, "a\nb\nc"));
  // Three lines fit in the window, so an offset of 50 comes to nothing and no scroll mark is
  // drawn.
  m.live_cmd.scroll = 50;
  std::string frame = renderLiveCmdView(m, 100, 40);
  EXPECT_EQ(frame.find("scrolled"), std::string::npos);
  EXPECT_NE(frame.find("c"), std::string::npos);

  std::string hundred;
  for (int i = 1; i <= 100; ++i) hundred += "line" + std::to_string(i) + (i < 100 ? "\n" : "");
  (void)update(m, result(m, hundred));
  // Beyond the top: 100 lines less the 14 shown leave 86 as the largest offset, which puts line1
  // to line14 in the window.
  m.live_cmd.scroll = 200;
  frame = renderLiveCmdView(m, 100, 20);
  EXPECT_NE(frame.find(" ↑ scrolled +86 (end to follow) "), std::string::npos);
  EXPECT_NE(frame.find("line14 "), std::string::npos);
  EXPECT_EQ(frame.find("line15"), std::string::npos);
  EXPECT_EQ(tui::blockHeight(frame), 2 + 14 + 2);

  // Node output is sanitized and cut by display width: the box keeps its edge.
  (void)update(m, result(m,
                         "\x1b]52;c;SGVsbG8="
                         "\x07中文中文中文中文中文中文中文中文中文中文中文中文中文\x1b[2J\tx\x01"));
  frame = renderLiveCmdView(m, 40, 20);
  // Styling may add escape sequences of its own, so the checks look for those the node sent, not
  // for escapes in general.
  EXPECT_EQ(frame.find("\x1b]"), std::string::npos);
  EXPECT_EQ(frame.find("\x1b[2J"), std::string::npos);
  // The limit is the width of 40 plus two borders. The Chinese characters take two columns each,
  // so a cut by bytes or by characters would misplace the right edge.
  for (std::string_view line : tui::splitLines(frame)) EXPECT_LE(tui::visibleLen(line), 42) << line;
  EXPECT_EQ(tui::visibleLen(tui::splitLines(frame).back()), 42);

  (void)update(m, tui::KeyMsg{keyNamed("end")});
  EXPECT_EQ(m.live_cmd.scroll, 0);
  (void)update(m, tui::KeyMsg{keyNamed("down")});
  EXPECT_EQ(m.live_cmd.scroll, 0);
  (void)update(m, tui::KeyMsg{keyNamed("pgup")});
  (void)update(m, tui::KeyMsg{keyNamed("alt+shift+up")});
  (void)update(m, tui::KeyMsg{keyNamed("k")});
  // The offset reaches 38 although the output is a single line: the keys do not limit it by the
  // length of the output, drawing does, as with 50 and 200 above. At the other end, "down" stops
  // at 0.
  EXPECT_EQ(m.live_cmd.scroll, 38);
}

}  // namespace
}  // namespace tarvik::monitor
