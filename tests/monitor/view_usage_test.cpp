/*
 * Drives the usage view of the monitor by hand: key presses and collection results go through
 * update(), and the rendered dashboard is compared line by line. A press that starts a collection
 * takes a new m.usage.seq, and the test answers with a message carrying that seq and the cluster
 * id, which decide whether the result is applied. The message has to be built after the press,
 * since it copies the seq current at that moment. The snapshot has fixed numbers, so the expected
 * lines can be derived from it. The sparkline renderer is tested directly, without a model.
 */
#include "monitor/view_usage.h"

#include <gtest/gtest.h>

#include "monitor/monitor_fixture.h"
#include "monitor/plain_text.h"
#include "monitor/update.h"
#include "tui/measure.h"
#include "tui/style.h"

namespace tarvik::monitor {
namespace {

// Adds the bool of each prefix match. Rows are told apart by their fixed-width left columns, so
// the padding belongs in the prefix.
int count(const std::vector<std::string>& ls, std::string_view prefix) {
  int n = 0;
  for (const auto& l : ls) n += l.starts_with(prefix);
  return n;
}

std::vector<history::NodeSamplePoint> series(std::vector<double> totals) {
  std::vector<history::NodeSamplePoint> out;
  for (double t : totals) out.push_back({.total_mbps = t});
  return out;
}

std::vector<history::NodeSamplePoint> flat(std::size_t n, double value) {
  return series(std::vector<double>(n, value));
}

// Counts characters, not bytes: UTF-8 continuation bytes have the form 10xxxxxx and are skipped,
// so the three-byte "█" counts once.
int glyphs(std::string_view text) {
  int n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

// The step between drawn points is points / width in whole numbers, at least 1. So 100 points over
// 40 columns step by 2 and give 50 glyphs, and 79 step by 1 and give 79: the line may be longer
// than the width. An empty series or a width of zero or less gives no text.
TEST(NodeSparklineTest, StepAndRamp) {
  const struct {
    std::vector<history::NodeSamplePoint> points;
    int width;
    int glyphs;
  } cases[] = {
      {{}, 40, 0},          {flat(5, 1), 0, 0},    {flat(5, 1), -1, 0},   {flat(100, 1), 40, 50},
      {flat(10, 1), 40, 10}, {flat(79, 1), 40, 79}, {flat(80, 1), 40, 40}, {flat(3, 0), 40, 40},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(glyphs(renderNodeSparkline(c.points, c.width)), c.glyphs)
        << c.points.size() << " at " << c.width;
  }
  std::string dots;
  for (int i = 0; i < 40; ++i) dots += "·";
  // With no value above zero there is no maximum to scale by, so a row of dots fills the width,
  // whatever the number of points.
  EXPECT_EQ(renderNodeSparkline(flat(3, 0), 40), dots);
  // Levels are eighths of the maximum, rounded down: with a maximum of 8, 7.99 stays at level 7
  // and only 8 itself gets the full block. Zero and negative values become spaces.
  EXPECT_EQ(renderNodeSparkline(series({0, 1, 4, 7.99, 8, -3}), 10), " ▁▄▇█ ");
  // Every second point at 100 points over 40 columns.
  auto alternating = series({});
  // The high values sit at the even indexes, the ones a step of 2 lands on. The points between are
  // skipped, not averaged, so the line is solid.
  for (int i = 0; i < 100; ++i) alternating.push_back({.total_mbps = i % 2 == 0 ? 8.0 : 0.0});
  EXPECT_EQ(renderNodeSparkline(alternating, 40), [] {
    std::string s;
    for (int i = 0; i < 50; ++i) s += "█";
    return s;
  }());
}

class UsageViewTest : public MonitorTest {
 protected:
  // Holds more rows than the view shows (seven processes per table, twelve folders), so the row
  // limits can be tested. CPU pids start at 100 and RAM pids at 200, which lets a count by pid
  // prefix tell the two tables apart.
  static std::shared_ptr<const cluster::UsageSnapshot> snapshot(std::string name = "web") {
    cluster::UsageSnapshot s;
    s.ClusterName = std::move(name);
    s.Live.cpu.usage_percent = 12.34;
    s.Live.memory.used_percent = 56.78;
    s.Live.host.hostname = "web-host";
    s.Top.total_procs = 321;
    for (int i = 0; i < 7; ++i) {
      s.Top.top_by_cpu.push_back({.pid = 100 + i, .user = "root", .command = "cpu" + std::to_string(i),
                                  .cpu_percent = 50.0 - i, .rss_bytes = 2048});
      // Halves from 1 GiB downwards, so the rows are already in falling order of memory.
      s.Top.top_by_memory.push_back({.pid = 200 + i, .user = "www-data", .command = "mem" + std::to_string(i),
                                     .rss_bytes = 1ull << (30 - i)});
    }
    for (int i = 0; i < 12; ++i) s.DU.entries.push_back({.path = "/dir" + std::to_string(i), .bytes = 4096});
    s.NodeSeries = series({1, 2, 3});
    s.P95TotalMbps = 2.9;
    s.MaxTotalMbps = 3;
    s.AvgTotalMbps = 2;
    s.TopIfaceName = "eth0";
    s.TopIfaceMbps = 2;
    return std::make_shared<const cluster::UsageSnapshot>(std::move(s));
  }
  // The default snapshot is built anew on each call, so two results never share one object unless
  // the test passes it in.
  static MonitorUsageMsg ok(const MonitorModel& m, std::uint64_t seq,
                            std::shared_ptr<const cluster::UsageSnapshot> snap = snapshot()) {
    return {.seq = seq, .cluster_id = m.cluster.id, .snap = std::move(snap)};
  }
  // Leaves snap null: a failed collection carries an error and no data.
  static MonitorUsageMsg failed(const MonitorModel& m, std::uint64_t seq, std::string text) {
    return {.seq = seq, .cluster_id = m.cluster.id, .err = base::Error(std::move(text))};
  }
  // Returns the commands for inspection. The result of a fetch reaches the model when the test
  // sends it through update() itself.
  Cmds press(MonitorModel& m, std::string_view name) {
    return update(m, tui::KeyMsg{keyNamed(name)});
  }
  static std::vector<std::string> shown(const MonitorModel& m) {
    return lines(plain(renderUsageDashboard(m, 118)));
  }
};

TEST_F(UsageViewTest, OpeningCollectsLiveThenKeepsTheRange) {
  auto m = model();
  auto cmds = press(m, "u");
  EXPECT_TRUE(cmds.has(kCmdFetchUsage));
  EXPECT_EQ(m.view, View::usage);
  EXPECT_EQ(m.usage.range, "live");
  EXPECT_TRUE(m.usage.loading);
  EXPECT_EQ(m.status_msg, "usage: loading");
  // The first three lines are the title, the range keys and a blank one, so the state of the
  // collection begins at index 3.
  EXPECT_EQ(shown(m)[3], "loading usage snapshot…");

  (void)press(m, "4");
  (void)press(m, "o");
  EXPECT_EQ(m.view, View::overview);
  (void)press(m, "u");
  // The range chosen with 4 outlives leaving the view: opening it again does not go back to live.
  EXPECT_EQ(m.usage.range, "1mo");
}

TEST_F(UsageViewTest, Keys) {
  const struct {
    const char* key;
    const char* range;  // after the key, from "1d"
    const char* status;
    View view;
    bool collects;
  } cases[] = {
      {"1", "live", "usage: live", View::usage, true},
      {"2", "1h", "usage: last 1h", View::usage, true},
      {"3", "1d", "usage: last 24h", View::usage, true},
      {"4", "1mo", "usage: last 30d", View::usage, true},
      {"5", "all", "usage: all time", View::usage, true},
      {"R", "1d", "usage: refreshing", View::usage, true},
      {"r", "1d", "usage: refreshing", View::usage, true},
      {"o", "1d", "", View::overview, false},
      {"esc", "1d", "", View::overview, false},
      {"n", "1d", "", View::network, false},
      {"x", "1d", "", View::usage, false},
  };
  for (const auto& c : cases) {
    auto m = model();
    // The view is set directly, not opened with u, so no collection is in flight and loading
    // afterwards shows the effect of the key alone.
    m.view = View::usage;
    m.usage.range = "1d";
    m.status_msg.clear();
    auto cmds = press(m, c.key);
    EXPECT_EQ(m.usage.range, c.range) << c.key;
    EXPECT_EQ(m.status_msg, c.status) << c.key;
    EXPECT_EQ(m.view, c.view) << c.key;
    EXPECT_EQ(cmds.has(kCmdFetchUsage), c.collects) << c.key;
    EXPECT_EQ(m.usage.loading, c.collects) << c.key;
    // Neither leaving the view nor an unknown key may end the program, and a refresh here asks for
    // usage, not for the stats of the overview.
    EXPECT_FALSE(cmds.has(kCmdQuit)) << c.key;
    EXPECT_FALSE(cmds.has(kCmdFetchStats)) << c.key;
  }
}

TEST_F(UsageViewTest, ResultRules) {
  auto m = model();
  (void)press(m, "u");
  (void)update(m, ok(m, m.usage.seq));
  EXPECT_FALSE(m.usage.loading);
  EXPECT_EQ(m.status_msg, "usage: live");
  ASSERT_TRUE(m.usage.snap);
  // Keeps the pointer, so the later comparison proves that the very same snapshot object stayed in
  // place, not an equal one.
  const auto first = m.usage.snap;

  // A failure keeps the snapshot and shows the error above it.
  (void)press(m, "3");
  (void)update(m, failed(m, m.usage.seq, "live stats: agent down"));
  EXPECT_EQ(m.status_msg, "usage error: live stats: agent down");
  EXPECT_EQ(m.usage.snap, first);
  auto ls = shown(m);
  EXPECT_EQ(ls[3], "error: live stats: agent down");
  // The range comes from the model, not from the snapshot: the numbers were collected for live,
  // but the line already names the range of key 3. The error above moves this line from index 3 to
  // 4.
  EXPECT_EQ(ls[4], "cluster: web  range: last 24h  cpu: 12.3%  procs: 321");

  // The next success removes it.
  (void)press(m, "R");
  auto second = snapshot("web2");
  (void)update(m, ok(m, m.usage.seq, second));
  EXPECT_EQ(m.usage.snap, second);
  EXPECT_FALSE(m.usage.err);
  EXPECT_EQ(m.status_msg, "usage: last 24h");
  EXPECT_FALSE(has(plain(renderUsageDashboard(m, 118)), "error:"));
}

TEST_F(UsageViewTest, OnlyTheNewestCollectionOfTheActiveNodeApplies) {
  auto m = model();
  (void)press(m, "u");
  // Saved before the next press replaces it, to play a slow answer that arrives after a newer
  // request.
  const auto older = m.usage.seq;
  (void)press(m, "5");
  const auto newer = m.usage.seq;
  ASSERT_GT(newer, older);

  // The earlier collection ends last-but-one: dropped, still loading.
  (void)update(m, ok(m, older, snapshot("stale")));
  // A dropped result must not clear loading either, or the view would look finished while the
  // newer collection still runs.
  EXPECT_FALSE(m.usage.snap);
  EXPECT_TRUE(m.usage.loading);
  (void)update(m, failed(m, older, "stale error"));
  EXPECT_FALSE(m.usage.err);

  (void)update(m, ok(m, newer, snapshot("fresh")));
  ASSERT_TRUE(m.usage.snap);
  EXPECT_EQ(m.usage.snap->ClusterName, "fresh");
  EXPECT_FALSE(m.usage.loading);
  (void)update(m, ok(m, older, snapshot("stale")));
  EXPECT_EQ(m.usage.snap->ClusterName, "fresh");

  // The newest one of a node no longer active ends the wait, nothing more.
  (void)press(m, "1");
  // The seq is the current one and only the cluster id differs, so this tests the id check apart
  // from the seq check. Loading has to end here, because no later answer to this request will
  // come.
  auto other = ok(m, m.usage.seq, snapshot("other"));
  other.cluster_id = "clu_1";
  (void)update(m, other);
  EXPECT_FALSE(m.usage.loading);
  EXPECT_EQ(m.usage.snap->ClusterName, "fresh");
}

TEST_F(UsageViewTest, WithoutASnapshot) {
  auto m = model();
  m.view = View::usage;
  auto ls = shown(m);
  // Three heading lines and one message. After a failure the error takes the place of the prompt,
  // so the count stays at four.
  ASSERT_EQ(ls.size(), 4u);
  EXPECT_EQ(ls[0], "━━ Usage / billing ━━");
  EXPECT_EQ(ls[1], "range: 1=live  2=1h  3=1d  4=1mo  5=all   r refresh   o back");
  EXPECT_EQ(ls[2], "");
  EXPECT_EQ(ls[3], "press u to load usage");
  (void)press(m, "2");
  (void)update(m, failed(m, m.usage.seq, "cluster not found"));
  ls = shown(m);
  ASSERT_EQ(ls.size(), 4u);
  EXPECT_EQ(ls[3], "error: cluster not found");
}

TEST_F(UsageViewTest, SnapshotLines) {
  auto m = model();
  (void)press(m, "u");
  (void)update(m, ok(m, m.usage.seq));
  (void)press(m, "5");  // refreshing: the old snapshot stays under the new range
  auto ls = shown(m);
  EXPECT_EQ(ls[3], "(refreshing…)");
  EXPECT_EQ(ls[4], "cluster: web  range: all time  cpu: 12.3%  procs: 321");
  EXPECT_EQ(ls[5], "ram: 56.8%  host: web-host");
  EXPECT_EQ(ls[6], "");
  EXPECT_EQ(ls[7], "── Network (uplink, max(Rx,Tx)) ──");
  // The sample count is the length of NodeSeries, while the three rates are taken from their own
  // fields.
  EXPECT_EQ(ls[8], "  P95: 2.9 Mbps   max: 3.0 Mbps   avg: 2.0 Mbps   (3 samples)");
  EXPECT_EQ(ls[9], "  uplink: eth0 (avg 2.0 Mbps)");
  // Scaled to the maximum of 3: 1 gives 2.67 eighths, 2 gives 5.33 and 3 gives 8, hence levels 2,
  // 5 and 8.
  EXPECT_EQ(ls[10], "  series: ▂▅█");
  EXPECT_EQ(ls[11], "── Top processes (by CPU) ──");
  EXPECT_EQ(ls[12], "    100 root        50.0% 2.00 KiB cpu0");
  EXPECT_EQ(count(ls, "    10"), 6);  // seven processes, six lines
  EXPECT_EQ(ls[18], "── Top processes (by RAM) ──");
  // The RAM table has no CPU column, so its size follows the user at once.
  EXPECT_EQ(ls[19], "    200 www-data   1.00 GiB mem0");
  EXPECT_EQ(count(ls, "    20"), 6);
  EXPECT_EQ(ls[25], "── Top folders ──");
  EXPECT_EQ(ls[26], "    4.00 KiB  /dir0");
  EXPECT_EQ(count(ls, "    4.00 KiB  /dir"), 8);  // twelve folders, eight lines
  // The last folder row is at index 33: the folder heading at 25 is followed by eight rows.
  EXPECT_EQ(ls.size(), 34u);
}

TEST_F(UsageViewTest, SectionWarnings) {
  auto m = model();
  // A copy that can be changed, since snapshot() hands out a const object.
  auto s = std::make_shared<cluster::UsageSnapshot>(*snapshot());
  s->TopError = "top: timeout";
  s->DUError = "du failed";
  s->HistoryError = "history store not configured";
  s->NodeSeries = series({5});  // one point: no series line
  s->TopIfaceName.clear();
  s->DU.truncated = true;
  (void)press(m, "u");
  (void)update(m, ok(m, m.usage.seq, s));
  const auto ls = shown(m);
  const std::vector<std::string> tail(ls.begin() + 5, ls.end());
  // An error of one section leaves the others in place. The top error stands once, under the CPU
  // heading, and empties both process tables; the du error hides the folders and the truncation
  // note. The history error is just added, and the rates stay. Without an interface name the
  // uplink line is left out.
  EXPECT_EQ(tail, (std::vector<std::string>{
                      "",
                      "── Network (uplink, max(Rx,Tx)) ──",
                      "history: history store not configured",
                      "  P95: 2.9 Mbps   max: 3.0 Mbps   avg: 2.0 Mbps   (1 samples)",
                      "── Top processes (by CPU) ──",
                      "top: top: timeout",
                      "── Top processes (by RAM) ──",
                      "── Top folders ──",
                      "du: du failed",
                  }));
  // The model holds a pointer to this same object, so the change reaches it at once; the refresh
  // then sends it through the normal path again.
  s->DUError.clear();
  (void)press(m, "R");
  (void)update(m, ok(m, m.usage.seq, s));
  EXPECT_EQ(shown(m).back(), "  (scan truncated by timeout)");
}

// Node text loses its escapes; users and commands are cut by columns.
TEST_F(UsageViewTest, NodeTextSanitizedAndCutByColumns) {
  auto m = model();
  auto s = std::make_shared<cluster::UsageSnapshot>(*snapshot());
  s->Live.host.hostname = "h\x1b]52;c;aGk=\x07ost";
  // The literal is split because c is a hex digit: joined, "\x1bc" would be read as one escape.
  // ESC c is a terminal reset, and both of its bytes must go, which leaves "xy".
  s->Top.top_by_cpu = {{.pid = 1, .user = "用户用户用户", .command = "x\x1b" "cy\x1b[2J"},
                       {.pid = 2, .user = "root", .command = std::string(50, 'a')}};
  s->Top.top_by_memory = {{.pid = 3, .user = "root", .command = "日本語日本語日本語日本語日本語日本語日本語日本語"}};
  s->DU.entries = {{.path = "/srv/\x1b]0;title\x07x", .bytes = 1}};
  (void)press(m, "u");
  (void)update(m, ok(m, m.usage.seq, s));
  const std::string raw = renderUsageDashboard(m, 118);
  // Looks at the render itself, not at the plain lines from shown(), since it is the render that
  // reaches the terminal.
  EXPECT_FALSE(has(raw, "\x1b]")) << raw;
  EXPECT_FALSE(has(raw, "\x1b" "c")) << raw;
  EXPECT_FALSE(has(raw, "\x1b[2J")) << raw;
  const auto ls = shown(m);
  EXPECT_EQ(ls[4], "ram: 56.8%  host: host");
  // The user cell has 10 columns, 7 of them for text when cut. Three characters take 6, so a space
  // fills the seventh before the dots.
  EXPECT_EQ(ls[11], "      1 用户用 ...   0.0%      0 B xy");
  // The command is cut to 36 columns here: 33 letters and the dots.
  EXPECT_EQ(ls[12], "      2 root         0.0%      0 B " + std::string(33, 'a') + "...");
  // The RAM table leaves 44 columns for the command. The 24 characters need 48, so 20 of them (40
  // columns), one space and the dots remain.
  EXPECT_EQ(tui::visibleLen(ls[14]), tui::visibleLen("      3 root            0 B ") + 44);
  EXPECT_TRUE(has(ls.back(), "/srv/x")) << ls.back();
}

}  // namespace
}  // namespace tarvik::monitor
