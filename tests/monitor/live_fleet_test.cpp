#include "monitor/live_fleet.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "history/network_store.h"
#include "monitor/frame.h"
#include "monitor/monitor_fixture.h"
#include "monitor/update.h"
#include "support/temp_dir.h"
#include "tui/measure.h"
#include "tui/package_styles.h"

namespace tarvik::monitor {
namespace {

using Names = std::vector<std::string>;

std::string plain(std::string_view styled) {
  std::string out;
  tui::SegmentReader r(styled);
  while (!r.done()) {
    auto s = r.next();
    if (!s.escape) out += s.bytes;
  }
  return out;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (true) {
    auto nl = text.find('\n', at);
    out.push_back(plain(text.substr(at, nl - at)));
    if (nl == std::string::npos) return out;
    at = nl + 1;
  }
}

TEST(LiveVirtualTest, PrefixesAndRealNames) {
  const struct {
    const char* name;
    bool is_virtual;
  } cases[] = {
      {"", true},          {"lo", true},       {"LO", true},        {"lo0", true},
      {"docker0", true},   {"br-1a2b", true},  {"br0", true},       {"veth9", true},
      {"vnet3", true},     {"tap0", true},     {"virbr0", true},    {"cni0", true},
      {"flannel.1", true}, {"wg0", true},      {"tun0", true},      {"tailscale0", true},
      {"zt7", true},       {"kube-ipvs0", true}, {"cilium_host", true}, {"ovs-system", true},
      {"podman1", true},   {"dummy0", true},   {"Docker0", true},   {"eth0", false},
      {"ipsec0", false},   {"enp3s0", false},  {"wlan0", false},    {"bond0", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isLiveVirtual(c.name), c.is_virtual) << c.name;
}

agentapi::StatsResponse stats(int second, std::vector<agentapi::NetworkStat> network) {
  agentapi::StatsResponse s;
  s.timestamp = base::Time::fromCivil(2026, 12, 15, 8, 0, second);
  s.cpu.usage_percent = 12.5;
  s.memory = {.total_bytes = 8 << 20, .used_bytes = 2 << 20, .used_percent = 25};
  s.host.hostname = "box";
  s.disk = {{.used_percent = 40}, {.used_percent = 71.5}, {.used_percent = 3}};
  s.network = std::move(network);
  return s;
}

cluster::Cluster node(std::string id, std::string name, bool installed = true) {
  cluster::Cluster c = testing::loopbackNode(std::move(id), std::move(name));
  c.agent.installed = installed;
  return c;
}

// Sources that answer from a list of replies, one per call, and count the
// calls and waits.
struct Script {
  std::vector<base::Result<agentapi::StatsResponse>> replies;
  std::optional<LiveHistoryFigures> history;
  bool wait_ok = true;
  int calls = 0;
  int waits = 0;

  LiveRowSources sources() {
    return {.stats =
                [this](const base::Context& ctx,
                       const std::string&) -> base::Result<agentapi::StatsResponse> {
              // Each call has 5 s at most within the collection's limit.
              EXPECT_LE(ctx.remaining().value_or(std::chrono::hours(1)), std::chrono::seconds(5));
              return replies.at(static_cast<std::size_t>(calls++));
            },
            .history = [this](const std::string&) { return history; },
            .wait =
                [this](std::chrono::milliseconds d) {
                  EXPECT_EQ(d, std::chrono::milliseconds(700));
                  ++waits;
                  return wait_ok;
                }};
  }
};

constexpr std::uint64_t kMbit = 1'000'000 / 8;  // bytes of one megabit

TEST(CollectLiveRowTest, Cases) {
  const LiveHistoryFigures hist{.uplink = "bond0", .p95_mbps = 9, .last_mbps = 4, .has_series = true};
  const struct {
    const char* name;
    std::vector<base::Result<agentapi::StatsResponse>> replies;
    std::optional<LiveHistoryFigures> history;
    bool wait_ok;
    double net;
    std::string uplink;
    double p95;
    int calls;
  } cases[] = {
      // The busiest real interface present in both samples wins; virtual
      // ones and one only in the second sample never count.
      {"busiest",
       {stats(0, {{.interface = "docker0"}, {.interface = "eth0"}, {.interface = "ipsec0"}}),
        stats(1, {{.interface = "docker0", .rx_bytes = 900 * kMbit},
                  {.interface = "eth0", .rx_bytes = 10 * kMbit},
                  {.interface = "ipsec0", .tx_bytes = 30 * kMbit},
                  {.interface = "eth9", .rx_bytes = 99 * kMbit}})},
       std::nullopt, true, 30, "ipsec0", 0, 2},
      // A counter that went down is a rate of 0; the other direction counts.
      {"counter reset",
       {stats(0, {{.interface = "eth0", .rx_bytes = 50 * kMbit, .tx_bytes = 0}}),
        stats(2, {{.interface = "eth0", .rx_bytes = 1, .tx_bytes = 4 * kMbit}})},
       std::nullopt, true, 2, "eth0", 0, 2},
      // The same time stamp twice: a gap of 0.7 s.
      {"same stamp",
       {stats(5, {{.interface = "eth0"}}), stats(5, {{.interface = "eth0", .rx_bytes = 7 * kMbit}})},
       std::nullopt, true, 10, "eth0", 0, 2},
      // Equal rates: the earlier interface in the agent's order stays.
      {"tie",
       {stats(0, {{.interface = "eth1"}, {.interface = "eth0"}}),
        stats(1, {{.interface = "eth1", .rx_bytes = kMbit}, {.interface = "eth0", .rx_bytes = kMbit}})},
       std::nullopt, true, 1, "eth1", 0, 2},
      // Only virtual interfaces: the history keeps NET, uplink and P95.
      {"history kept",
       {stats(0, {{.interface = "LO"}, {.interface = "veth9"}, {.interface = "br-1a2b"},
                  {.interface = "ovs-system"}}),
        stats(1, {{.interface = "LO", .rx_bytes = kMbit}, {.interface = "veth9", .rx_bytes = kMbit},
                  {.interface = "br-1a2b", .rx_bytes = kMbit},
                  {.interface = "ovs-system", .rx_bytes = kMbit}})},
       hist, true, 4, "bond0", 9, 2},
      // The live rate replaces the history rate; the history uplink stays.
      {"live over history",
       {stats(0, {{.interface = "eth0"}}), stats(1, {{.interface = "eth0", .rx_bytes = 3 * kMbit}})},
       hist, true, 3, "bond0", 9, 2},
      // A failed second sample keeps the first's figures, no error.
      {"second fails",
       {stats(0, {{.interface = "eth0"}}), base::fail("agent HTTP 500: boom")},
       hist, true, 4, "bond0", 9, 2},
      // A wait cut short takes no second sample.
      {"wait cut", {stats(0, {{.interface = "eth0"}})}, hist, false, 4, "bond0", 9, 1},
  };
  for (const auto& c : cases) {
    Script s{.replies = c.replies, .history = c.history, .wait_ok = c.wait_ok};
    auto row = collectLiveRow(base::Context::background(), s.sources(), node("clu_1", "web"));
    EXPECT_TRUE(row.reachable) << c.name;
    EXPECT_EQ(row.err, "") << c.name;
    EXPECT_NEAR(row.net_mbps, c.net, 1e-9) << c.name;
    EXPECT_EQ(row.uplink, c.uplink) << c.name;
    EXPECT_EQ(row.p95_mbps, c.p95) << c.name;
    EXPECT_EQ(s.calls, c.calls) << c.name;
    EXPECT_EQ(row.cpu_percent, 12.5) << c.name;
    EXPECT_EQ(row.mem_percent, 25) << c.name;
    EXPECT_EQ(row.mem_used, 2u << 20) << c.name;
    EXPECT_EQ(row.mem_total, 8u << 20) << c.name;
    EXPECT_EQ(row.disk_use_pct, 71.5) << c.name;
    EXPECT_EQ(row.host_name, "box") << c.name;
    EXPECT_EQ(row.cluster_id, "clu_1") << c.name;
    EXPECT_EQ(row.host, "127.0.0.1") << c.name;
  }
}

TEST(CollectLiveRowTest, UnreachableRows) {
  Script none;
  auto row = collectLiveRow(base::Context::background(), none.sources(), node("clu_1", "a", false));
  EXPECT_FALSE(row.reachable);
  EXPECT_EQ(row.err, "agent not installed");
  EXPECT_EQ(none.calls, 0);

  Script failing{.replies = {base::fail("dial tcp 127.0.0.1:1: connection refused")}};
  row = collectLiveRow(base::Context::background(), failing.sources(), node("clu_2", "b"));
  EXPECT_FALSE(row.reachable);
  EXPECT_EQ(row.err, "dial tcp 127.0.0.1:1: connection refused");
  EXPECT_EQ(failing.waits, 0);
}

// Every node's row lands in its own slot, and no more than 16 calls are
// ever in flight at once.
TEST(CollectLiveRowsTest, SlotsAndBoundedWorkers) {
  for (int n : {0, 1, 40}) {
    std::vector<cluster::Cluster> nodes;
    for (int i = 0; i < n; ++i) nodes.push_back(node(fmt::format("clu_{}", i), fmt::format("n{}", i), i % 3 != 0));
    std::atomic<int> in_flight{0}, most{0};
    LiveRowSources sources{
        .stats = [&](const base::Context&, const std::string& id) -> base::Result<agentapi::StatsResponse> {
          int now = ++in_flight;
          for (int seen = most; now > seen && !most.compare_exchange_weak(seen, now);) {}
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
          --in_flight;
          auto s = stats(0, {});
          s.host.hostname = id;
          return s;
        },
        .history = {},
        .wait = [](std::chrono::milliseconds) { return true; }};
    auto rows = collectLiveRows(base::Context::background(), sources, nodes);
    ASSERT_EQ(rows.size(), static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
      EXPECT_EQ(rows[i].cluster_id, nodes[i].id);
      EXPECT_EQ(rows[i].reachable, i % 3 != 0);
      if (rows[i].reachable) {
        EXPECT_EQ(rows[i].host_name, nodes[i].id);
      }
    }
    EXPECT_LE(most.load(), 16);
  }
}

LiveClusterStat row(std::string id, double cpu, double ram = 0, double net = 0, double p95 = 0,
                    double disk = 0) {
  return {.cluster_id = id, .name = "n" + id, .reachable = true, .cpu_percent = cpu,
          .mem_percent = ram, .disk_use_pct = disk, .net_mbps = net, .p95_mbps = p95};
}

std::vector<std::string> ids(const std::vector<LiveClusterStat>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.cluster_id);
  return out;
}

TEST(SortedLiveEntriesTest, PinsFirstThenKeyThenRegistryOrder) {
  LiveFleetState live;
  live.entries = {row("a", 10, 5, 1, 7, 50), row("b", 0), row("c", 30, 5, 3, 1, 10),
                  row("d", 10, 90, 2, 0, 90), {.cluster_id = "e", .err = "agent not installed"}};
  const struct {
    int sort;
    std::set<std::string> pinned;
    Names want;
  } cases[] = {
      {0, {}, {"c", "a", "d", "b", "e"}},
      {1, {}, {"d", "a", "c", "b", "e"}},
      {2, {}, {"c", "d", "a", "b", "e"}},
      {3, {}, {"a", "c", "b", "d", "e"}},
      {4, {}, {"d", "a", "c", "b", "e"}},
      {9, {}, {"c", "a", "d", "b", "e"}},  // an unknown key sorts by cpu
      {0, {"b"}, {"b", "c", "a", "d", "e"}},
      {0, {"e", "d"}, {"d", "e", "c", "a", "b"}},
  };
  for (const auto& c : cases) {
    live.sort = c.sort;
    live.pinned = c.pinned;
    EXPECT_EQ(ids(sortedLiveEntries(live)), c.want) << c.sort;
  }
  EXPECT_EQ(ids(live.entries), (Names{"a", "b", "c", "d", "e"}));  // a copy is sorted
  EXPECT_EQ(liveSortLabel(3), "p95");
  EXPECT_EQ(liveSortLabel(-1), "cpu");
}

TEST(ColorByThresholdTest, Edges) {
  const auto& st = tui::packageStyles();
  const struct {
    double value, warn, crit;
    const tui::Style* style;
  } cases[] = {
      {49.9, 50, 80, &st.ok},   {50.0, 50, 80, &st.warn}, {79.9, 50, 80, &st.warn},
      {80.0, 50, 80, &st.critical}, {69.9, 70, 90, &st.ok}, {70.0, 70, 90, &st.warn},
      {90.0, 70, 90, &st.critical},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(colorByThreshold("x", c.value, c.warn, c.crit), c.style->render("x")) << c.value;
  }
}

// Over the service: registry order, nodes without agent listed without a
// call; a registry that cannot be read is the message's error.
TEST_F(MonitorTest, LiveCollectionOverTheService) {
  seed({"web", "db", "app"});
  auto cache = newLiveHistoryCache();
  auto msg = collectLiveFleet(base::Context::background(), service_, *cache, nullptr);
  ASSERT_FALSE(msg.err);
  ASSERT_EQ(msg.entries.size(), 3u);
  EXPECT_EQ(msg.entries[0].name, "app");
  EXPECT_EQ(msg.entries[2].name, "web");
  for (const auto& r : msg.entries) EXPECT_EQ(r.err, "agent not installed");

  cluster::Service none(std::nullopt);
  EXPECT_TRUE(collectLiveFleet(base::Context::background(), none, *cache, nullptr).err);
}

class LiveFleetModelTest : public MonitorTest {
 protected:
  Cmds press(MonitorModel& m, std::string_view name) {
    return update(m, tui::KeyMsg{keyNamed(name)});
  }
  static MonitorLiveMsg rows(int n) {
    MonitorLiveMsg msg;
    for (int i = 0; i < n; ++i) msg.entries.push_back(row(fmt::format("clu_{:02}", i), 50.0 - i));
    return msg;
  }
};

// One collection and one 5 s cycle at a time.
TEST_F(LiveFleetModelTest, CycleRules) {
  auto m = model();
  EXPECT_EQ(press(m, "L").names(), (Names{"fetchLive"}));
  EXPECT_EQ(m.view, View::live);
  EXPECT_TRUE(m.live.loading);
  EXPECT_EQ(m.status_msg, "live: loading");
  // During a collection neither "L", "R" nor "r" starts another.
  EXPECT_TRUE(press(m, "L").empty());
  EXPECT_TRUE(press(m, "R").empty());
  EXPECT_TRUE(press(m, "r").empty());
  EXPECT_EQ(m.status_msg, "live: refreshing");

  auto armed = update(m, rows(3));
  EXPECT_EQ(armed.names(), (Names{"liveFleetTick"}));
  EXPECT_FALSE(m.live.loading);
  EXPECT_EQ(m.status_msg, "live: 3 clusters");
  const std::uint64_t first_tick = m.live.tick_seq;

  // "R" while waiting retires the armed tick; its own result arms the next.
  EXPECT_EQ(press(m, "R").names(), (Names{"fetchLive"}));
  EXPECT_TRUE(update(m, LiveAutoTickMsg{first_tick}).empty());  // stale
  EXPECT_EQ(update(m, rows(3)).names(), (Names{"liveFleetTick"}));
  EXPECT_TRUE(update(m, LiveAutoTickMsg{first_tick}).empty());
  EXPECT_EQ(update(m, LiveAutoTickMsg{m.live.tick_seq}).names(), (Names{"fetchLive"}));

  // Leaving the view during a collection ends its waits; its result arms
  // nothing, and a tick that comes while the view is closed starts nothing.
  auto signal = m.live.close;
  ASSERT_TRUE(signal);
  EXPECT_FALSE(signal->attach(base::Context::background()).done());
  (void)press(m, "o");
  EXPECT_EQ(m.view, View::overview);
  EXPECT_TRUE(signal->attach(base::Context::background()).done());
  EXPECT_TRUE(update(m, rows(2)).empty());
  EXPECT_EQ(m.live.entries.size(), 2u);
  EXPECT_TRUE(update(m, LiveAutoTickMsg{m.live.tick_seq}).empty());
  EXPECT_FALSE(m.live.loading);

  // Opening again collects at once.
  EXPECT_EQ(press(m, "L").names(), (Names{"fetchLive"}));
}

TEST_F(LiveFleetModelTest, ErrorsKeepTheRows) {
  auto m = model();
  (void)press(m, "L");
  (void)update(m, rows(2));
  (void)press(m, "R");
  auto cmds = update(m, MonitorLiveMsg{.err = base::Error("read registry: bad\x1b]52;c;x\x07")});
  EXPECT_EQ(cmds.names(), (Names{"liveFleetTick"}));
  EXPECT_EQ(m.live.entries.size(), 2u);
  EXPECT_EQ(m.status_msg.find('\x1b'), std::string::npos) << m.status_msg;
  EXPECT_TRUE(m.status_msg.starts_with("live error: read registry: bad")) << m.status_msg;
  (void)press(m, "R");
  (void)update(m, rows(0));
  EXPECT_EQ(m.status_msg, "live: 0 clusters");
  EXPECT_TRUE(m.live.error.empty());
}

TEST_F(LiveFleetModelTest, RAndEscReachTheViewFirst) {
  auto m = model();
  (void)press(m, "L");
  (void)update(m, rows(1));
  EXPECT_EQ(press(m, "r").names(), (Names{"fetchLive"}));
  auto esc = press(m, "esc");
  EXPECT_FALSE(esc.has("quit"));
  EXPECT_EQ(m.view, View::overview);
}

// 15 rows: two pages; the cursor and the page move on their own.
TEST_F(LiveFleetModelTest, NavigationAndPins) {
  auto m = model();
  (void)press(m, "L");
  (void)update(m, rows(15));
  const struct {
    const char* key;
    int cursor;
    int page;
  } steps[] = {
      {"up", 0, 0},   {"end", 14, 1}, {"down", 14, 1}, {"home", 0, 0}, {"pgup", 0, 0},
      {"pgdown", 0, 1}, {"pgdown", 0, 1}, {"pgup", 0, 0}, {"k", 0, 0},  {"j", 1, 0},
      {"down", 2, 0},
  };
  for (const auto& s : steps) {
    (void)press(m, s.key);
    EXPECT_EQ(m.live.cursor, s.cursor) << s.key;
    EXPECT_EQ(m.live.page, s.page) << s.key;
  }
  for (int i = 0; i < 11; ++i) (void)press(m, "down");
  EXPECT_EQ(m.live.cursor, 13);
  (void)press(m, "down");  // row 15 is selected, page 1 stays
  EXPECT_EQ(m.live.cursor, 14);
  EXPECT_EQ(m.live.page, 0);

  // Pinning the lowest-CPU row moves it to the top.
  (void)press(m, "enter");
  EXPECT_EQ(m.status_msg, "live: pinned nclu_14");
  EXPECT_EQ(sortedLiveEntries(m.live).front().cluster_id, "clu_14");
  (void)press(m, "home");
  (void)press(m, "enter");
  EXPECT_EQ(m.status_msg, "live: unpinned nclu_14");
  EXPECT_EQ(sortedLiveEntries(m.live).back().cluster_id, "clu_14");

  for (const char* k : {"2", "3", "4", "5", "1"}) {
    (void)press(m, k);
    EXPECT_EQ(m.live.sort, k[0] - '1');
  }
  // A result with fewer rows pulls the cursor back.
  (void)press(m, "end");
  (void)press(m, "R");
  (void)update(m, rows(3));
  EXPECT_EQ(m.live.cursor, 2);
  (void)press(m, "R");
  (void)update(m, rows(0));
  EXPECT_EQ(m.live.cursor, 0);
  (void)press(m, "end");
  EXPECT_EQ(m.live.cursor, 0);
  m.status_msg.clear();
  (void)press(m, "enter");  // no row under the cursor
  EXPECT_EQ(m.status_msg, "");
}

TEST(RenderLiveTest, EmptyStates) {
  MonitorModel m;
  m.live.loading = true;
  auto l = lines(renderLiveDashboard(m, 118));
  ASSERT_EQ(l.size(), 4u);
  EXPECT_EQ(l[0], "━━ Live cluster fleet ━━");
  EXPECT_TRUE(l[1].starts_with("sort: 1=cpu 2=ram 3=net 4=p95 5=disk   enter pin")) << l[1];
  EXPECT_EQ(l[3], "collecting stats from every cluster…");
  m.live.loading = false;
  m.live.error = "read registry: denied";
  EXPECT_EQ(lines(renderLiveDashboard(m, 118))[3], "error: read registry: denied");
  m.live.error.clear();
  EXPECT_EQ(lines(renderLiveDashboard(m, 118))[3], "no clusters with installed agents");
}

TEST(RenderLiveTest, RowsPagesCellsAndFooter) {
  MonitorModel m;
  LiveClusterStat up = row("clu_a", 49.9, 50, 12.5, 0, 90);
  up.name = "an-unusually-long-name";
  up.mem_used = 1536;
  up.mem_total = 4096;
  up.uplink = "enp3s0f0np0-extra";
  LiveClusterStat wide = row("clu_b", 80, 10, 0, 250, 69.9);
  wide.name = "東京東京東京東京東京";  // 20 columns
  LiveClusterStat down{.cluster_id = "clu_c", .name = "down\x1b[2J", .err = std::string(80, 'e')};
  m.live.entries = {up, wide, down};
  for (int i = 0; i < 12; ++i) m.live.entries.push_back(row(fmt::format("z{:02}", i), 1));
  m.live.pinned = {"clu_c"};
  m.live.cursor = 0;

  const std::string text = renderLiveDashboard(m, 118);
  EXPECT_EQ(text.find("\x1b[2J"), std::string::npos);
  auto l = lines(text);
  ASSERT_EQ(l.size(), 6u + 14 + 2) << text;
  EXPECT_EQ(l[3], "sorted by cpu · page 1/2 · 15 clusters · refresh every 5s · enter=pin");
  EXPECT_EQ(l[5],
            "  #   NAME             PIN   CPU%   RAM%            RAM          NET          P95  "
            "DISK% UPLINK    ");
  EXPECT_EQ(l[6], "  1   down             ⚑   unreachable: " + std::string(57, 'e') + "...");
  // A wide character that does not fit the cut becomes a space.
  EXPECT_EQ(l[7],
            "  2   東京東京東京 ...       80.0   10.0     0 B/0 B          0 Mbps   250.0 Mbps   69.9 "
            "-         ");
  EXPECT_EQ(l[8],
            "  3   an-unusually-...       49.9   50.0 1.50 KiB/4.00 KiB    12.5 Mbps  — (no hist)   "
            "90.0 enp3s0f0np");
  // Columns line up whatever the name's characters.
  EXPECT_EQ(tui::visibleLen(l[7]), tui::visibleLen(l[9]));
  // Each figure ends in the column its header ends in.
  auto endColumn = [](const std::string& line, std::string_view piece) {
    const auto at = line.find(piece);
    return at == std::string::npos ? -1 : tui::visibleLen(line.substr(0, at + piece.size()));
  };
  const std::pair<std::string_view, std::string_view> under[] = {{"CPU%", "80.0"},
                                                                 {"RAM%", "10.0"},
                                                                 {"NET", "0 Mbps"},
                                                                 {"P95", "250.0 Mbps"},
                                                                 {"DISK%", "69.9"}};
  for (const auto& [header, figure] : under)
    EXPECT_EQ(endColumn(l[5], header), endColumn(l[7], figure)) << header << "\n"
                                                                << l[5] << "\n"
                                                                << l[7];
  EXPECT_EQ(l[21],
            "fleet avg: cpu 10.1% · ram 4.3% · net 893 Kbps · p95 17.9 Mbps · reachable 14/15");

  // The cursor's row is drawn in the selected style only on its page.
  const auto& st = tui::packageStyles();
  auto raw = [&] {
    std::vector<std::string> out;
    std::string t = renderLiveDashboard(m, 118);
    for (std::size_t at = 0;;) {
      auto nl = t.find('\n', at);
      out.push_back(t.substr(at, nl - at));
      if (nl == std::string::npos) return out;
      at = nl + 1;
    }
  };
  EXPECT_TRUE(raw()[6].starts_with(st.selected_row.opening()));
  m.live.cursor = 14;
  for (const auto& line : raw()) EXPECT_FALSE(line.starts_with(st.selected_row.opening()));
  m.live.page = 7;  // past the end: drawn as the last page
  l = lines(renderLiveDashboard(m, 118));
  EXPECT_EQ(l[3], "sorted by cpu · page 2/2 · 15 clusters · refresh every 5s · enter=pin");
  EXPECT_TRUE(l[6].starts_with("  15  ")) << l[6];
  EXPECT_TRUE(raw()[6].starts_with(st.selected_row.opening()));
}

// The P95 column reads the history a node has, from its file to the cell:
// an idle uplink's 158 samples give a P95 of 0, which is shown; only a node
// without samples reads "no hist".
TEST(RenderLiveTest, TheP95ColumnReadsTheHistoryTheNodeHas) {
  testing::TempDir dir;
  base::FixedClock clock(base::Time::fromCivil(2026, 12, 15, 12, 0, 0));
  auto store = history::NetworkStore::NewNetworkStore(dir.path(), clock);
  auto cache = newLiveHistoryCache();
  for (int i = 0; i < 158; ++i) {
    const double mbps = i == 100 ? 5.6e-5 : 0;  // one spike of a few bits
    ASSERT_TRUE(store.Append("clu_idle", {clock.now().add(std::chrono::seconds(30 * (i - 158))),
                                          {{"eth0", mbps, 0}}}));
  }
  const struct {
    const char* id;
    const char* cell;
  } cases[] = {{"clu_idle", "0 Mbps"}, {"clu_new", "— (no hist)"}};
  for (const auto& c : cases) {
    Script s{.replies = {stats(0, {{.interface = "eth0"}}), stats(1, {{.interface = "eth0"}})},
             .history = liveHistoryFigures(store, *cache, c.id, clock.now())};
    MonitorModel m;
    LiveClusterStat row = collectLiveRow(base::Context::background(), s.sources(), node(c.id, "web"));
    row.mem_used = row.mem_total = 0;  // a memory cell of its column's width
    m.live.entries = {row};
    const auto l = lines(renderLiveDashboard(m, 118));
    ASSERT_GT(l.size(), 6u);
    // The cell that ends in the column the P95 header ends in.
    const auto header_end = tui::visibleLen(l[5].substr(0, l[5].find("P95") + 3));
    bool under_header = false;
    const std::string cell = c.cell;
    for (auto at = l[6].find(cell); at != std::string::npos; at = l[6].find(cell, at + 1)) {
      under_header |= tui::visibleLen(l[6].substr(0, at + cell.size())) == header_end;
    }
    EXPECT_TRUE(under_header) << l[5] << "\n" << l[6];
  }
}

// The uplink, P95 and last rate from 24 h of history; a file whose size and
// time are unchanged is not read again until a record ages out.
TEST(LiveHistoryTest, FiguresAndUnchangedFiles) {
  testing::TempDir dir;
  base::FixedClock clock(base::Time::fromCivil(2026, 12, 15, 12, 0, 0));
  auto store = history::NetworkStore::NewNetworkStore(dir.path(), clock);
  auto cache = newLiveHistoryCache();
  const base::Time now = clock.now();
  EXPECT_FALSE(liveHistoryFigures(store, *cache, "clu_a", now));  // no file

  auto at = [&](int minutes) { return now.add(std::chrono::minutes(minutes)); };
  ASSERT_TRUE(store.Append("clu_a", {at(-25 * 60), {{"eth0", 900, 0}}}));  // outside 24 h
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(store.Append("clu_a", {at(-60 + i), {{"lo", 500, 500}, {"eth0", double(i), 0},
                                                     {"eth1", 1, 1}, {"eth0", 999, 0}}}));
  }
  auto f = liveHistoryFigures(store, *cache, "clu_a", now);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->uplink, "eth0");
  EXPECT_TRUE(f->has_series);
  EXPECT_NEAR(f->p95_mbps, 18.05, 1e-9);
  EXPECT_EQ(f->last_mbps, 19);

  // Same size and time: the cached figures, though the bytes differ.
  const std::string path = store.Path("clu_a");
  const auto mtime = std::filesystem::last_write_time(path);
  std::string text;
  {
    std::ifstream in(path);
    text.assign(std::istreambuf_iterator<char>(in), {});
  }
  std::string changed = text;
  for (auto pos = changed.find("eth0"); pos != std::string::npos; pos = changed.find("eth0", pos))
    changed.replace(pos, 4, "eth7");
  std::ofstream(path, std::ios::trunc) << changed;
  std::filesystem::last_write_time(path, mtime);
  EXPECT_EQ(liveHistoryFigures(store, *cache, "clu_a", now)->uplink, "eth0");
  // A record aged out of the window: read again.
  EXPECT_EQ(liveHistoryFigures(store, *cache, "clu_a", at(23 * 60 + 1))->uplink, "eth7");
  // A changed file: read again.
  ASSERT_TRUE(store.Append("clu_a", {at(1), {{"wlan0", 5000, 0}}}));
  EXPECT_EQ(liveHistoryFigures(store, *cache, "clu_a", now)->uplink, "wlan0");
}

}  // namespace
}  // namespace tarvik::monitor

namespace tarvik::monitor {
namespace {

// The fleet table is wider than a narrow terminal: its own lines are cut to
// the content's width, so the frame keeps the terminal's width and only a
// line too long ends in "…", never a blank one.
TEST_F(MonitorTest, NarrowTerminalCutsOnlyTheLongLines) {
  for (auto [w, h] : {std::pair{80, 24}, {120, 40}, {160, 40}}) {
    auto m = model();
    m.width = w;
    m.height = h;
    m.view = View::live;
    m.live.entries = {row("clu_a", 10, 5, 1, 7, 50), row("clu_b", 20)};
    std::size_t cut = 0;
    for (const auto& line : lines(view(m))) {
      EXPECT_EQ(tui::visibleLen(line), w) << w << ": " << line;
      std::string text = plainText(line);
      while (!text.empty() && text.back() == ' ') text.pop_back();
      EXPECT_NE(text, "…") << w;  // a blank line is never cut
      if (text.ends_with("…")) ++cut;
    }
    // At 80 columns the table's heading and rows (and perhaps its legend);
    // wider, none.
    if (w == 80) {
      EXPECT_GE(cut, 3u);
      EXPECT_LE(cut, 4u);
    } else {
      EXPECT_EQ(cut, 0u) << w;
    }
  }
}

}  // namespace
}  // namespace tarvik::monitor
