/*
 * Checks the text and the size of the monitor's header, overview and cluster list. Most tests fill
 * a MonitorModel by hand and call one body function, comparing its lines with the styles' own
 * output, so the colours are part of the match. The render functions are tested as whole blocks:
 * each line must have the same visible width and the block the height that mainViewportHeight()
 * gives. splitWidths() decides whether a sidebar is drawn, and the expected block widths are
 * derived from it. The last test reads the cluster list from a real service over a temporary
 * registry.
 */
#include "monitor/views.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cluster/service_fixture.h"
#include "monitor/frame.h"
#include "tui/measure.h"
#include "tui/package_styles.h"
#include "tui/style.h"

namespace tarvik::monitor {
namespace {

const auto& styles() { return tui::packageStyles(); }

// Copies each line, so the result stays valid when a test passes a temporary string.
std::vector<std::string> lines(std::string_view text) {
  std::vector<std::string> out;
  for (auto l : tui::splitLines(text)) out.emplace_back(l);
  return out;
}

// Every line of a rendered block is exactly `width` columns.
void expectBlock(std::string_view block, int width, int height) {
  // Width is measured with visibleLen(), so colour codes do not count and wide characters count as
  // two columns.
  auto ls = lines(block);
  EXPECT_EQ(static_cast<int>(ls.size()), height);
  for (const auto& l : ls) EXPECT_EQ(tui::visibleLen(l), width) << l;
}

// A model with a node but no stats, alerts or console lines; each test adds what it needs. The
// warn limits are all set to 90.
MonitorModel connectedModel() {
  MonitorModel m;
  m.has_cluster = true;
  m.cluster.id = "clu_1";
  m.cluster.name = "eu-1";
  m.cluster.user = "root";
  m.cluster.host = "10.0.0.5";
  m.cluster.port = 22;
  m.history_range.label = "30d";
  m.runtime.policy.cpu_warn_percent = m.runtime.policy.ram_warn_percent = 90;
  m.runtime.policy.swap_warn_percent = m.runtime.policy.disk_warn_percent = 90;
  return m;
}

TEST(ViewsTest, SplitWidths) {
  struct Case {
    int w, main, sidebar;
  };
  // The cases sit on both sides of the two limits. Below 110 there is no sidebar and main is w -
  // 2. From 110 the sidebar has 30 columns and from 150 it has 36, with main at w - sidebar - 7.
  // Main therefore shrinks from 112 to 107 when the terminal grows from 149 to 150.
  for (auto c : {Case{109, 107, 0}, Case{110, 73, 30}, Case{149, 112, 30}, Case{150, 107, 36}}) {
    auto got = splitWidths(c.w);
    EXPECT_EQ(got.main, c.main) << c.w;
    EXPECT_EQ(got.sidebar, c.sidebar) << c.w;
  }
}

TEST(ViewsTest, HeaderIsEightLinesOfTheWidth) {
  auto m = connectedModel();
  m.has_stats = true;
  m.stats.timestamp = base::Time::fromCivil(2024, 5, 1, 12, 0, 0);
  for (int w : {68, 118, 200}) expectBlock(renderHeader(m, w), w, 8);

  auto body = lines(headerBody(m, 118));
  ASSERT_EQ(body.size(), 3u);
  EXPECT_EQ(body[0], "✻  Welcome to Tarvik (Vendrel Monitor)");
  // Body lines are compared with their colour codes in place, so the expected status is rendered
  // with the same style. The time goes through the same local conversion, which keeps the test
  // independent of the time zone.
  EXPECT_EQ(body[1], "cluster: eu-1  (root@10.0.0.5:22)");
  // The status colour takes no room: the time fits whole at 118 columns.
  EXPECT_EQ(body[2], "mode: overview  ·  refresh: 2s  ·  range: 30d  ·  status: " +
                         styles().ok.render("OK") +
                         "  ·  time: " + m.stats.timestamp.local().dateTime());
}

TEST(ViewsTest, HeaderWithoutANode) {
  MonitorModel m;
  m.cluster.name = std::string(kNoClusterName);
  // The outer parentheses belong to the line and the inner ones to the text that stands in for the
  // target.
  EXPECT_EQ(lines(headerBody(m, 118))[1], "cluster: (none)  ((not connected))");
  m.cluster.name.clear();  // a console line left no node active
  // An empty name leaves its separators behind, hence the three spaces.
  EXPECT_EQ(lines(headerBody(m, 118))[1], "cluster:   ((not connected))");
  // No stats have been read, so there is no time to show and a dash takes its place.
  EXPECT_TRUE(lines(headerBody(m, 118))[2].ends_with("time: -"));
}

TEST(ViewsTest, HeaderStatusWord) {
  auto m = connectedModel();
  m.loading = true;
  EXPECT_NE(headerBody(m, 118).find("status: " + styles().warn.render("UPDATING")),
            std::string::npos);

  // The error wins over a read in flight and brings its own line, cleaned.
  m.last_err = base::Error("agent stats: connect: connection refused\x1b[2J\nretry");
  auto body = lines(headerBody(m, 118));
  ASSERT_EQ(body.size(), 4u);
  EXPECT_NE(body[2].find("status: " + styles().critical.render("ERROR")), std::string::npos);
  EXPECT_EQ(body[3],
            styles().critical.render("Last error: agent stats: connect: connection refused retry"));
  // The fourth body line must not make the header taller, as the panels below rely on its height.
  expectBlock(renderHeader(m, 118), 118, 8);

  // A long error is cut to max(W - 8, 24) bytes before it is coloured.
  m.last_err = base::Error(std::string(300, 'x'));
  body = lines(headerBody(m, 68));
  // At width 68 the limit is 60 bytes: 12 for "Last error: ", 45 of the text and 3 dots. Cutting
  // after colouring would count the escape codes and could drop the closing reset.
  EXPECT_EQ(body[3], styles().critical.render("Last error: " + std::string(45, 'x') + "..."));
}

TEST(ViewsTest, TelegramSummary) {
  cluster::Telegram t;
  EXPECT_EQ(telegramStatusSummary(t), "not configured");
  // A token of blanks counts as none, and that goes before the enabled flag.
  t.token = "  ";
  t.enabled = true;
  EXPECT_EQ(telegramStatusSummary(t), "not configured");
  t.token = "123:abc";
  t.allowed_user_ids = {1, 2};
  EXPECT_EQ(telegramStatusSummary(t), "enabled, allowed users: 2");
  // Switching the bot off changes the first word but keeps the user count.
  t.enabled = false;
  EXPECT_EQ(telegramStatusSummary(t), "disabled, allowed users: 2");
}

TEST(ViewsTest, HelpTextPrecedenceAndCut) {
  MonitorModel m;
  // Wide enough for both locker texts to come whole.
  m.width = 300;
  m.view = View::settings;
  m.input_mode = InputMode::lock_password;
  EXPECT_EQ(helpText(m), "locker setup: type new password | Enter continue | Esc cancel");
  m.input_mode = InputMode::lock_confirm;
  EXPECT_EQ(helpText(m), "locker setup: confirm password | Enter save | Esc cancel");
  // The input mode is still lock_confirm, so this shows that the console text wins over it. The
  // input mode in turn wins over the view, which the settings text below shows once both are off.
  m.term_mode = true;
  EXPECT_TRUE(helpText(m).starts_with("console: commands | console full/dock/toggle"))
      << helpText(m);
  m.term_mode = false;
  m.input_mode = InputMode::none;
  EXPECT_TRUE(helpText(m).starts_with("keys: up/down setting")) << helpText(m);
  m.view = View::live;
  EXPECT_TRUE(helpText(m).starts_with("keys: t console | ctrl+t fullscreen console"))
      << helpText(m);

  m.view = View::overview;
  m.width = 80;
  EXPECT_EQ(helpText(m), "keys: left/right iface | tab view | d docs | c clusters | s s...");
  // The length includes the dots: 64 characters at 80 columns. At 10 columns the text keeps 20, so
  // the cut has a lower bound that does not follow the terminal.
  EXPECT_EQ(helpText(m).size(), 64u);
  m.width = 10;
  EXPECT_EQ(helpText(m).size(), 20u);
}

TEST(ViewsTest, SnapshotBody) {
  auto m = connectedModel();
  EXPECT_EQ(snapshotBody(m, 80), styles().muted.render("waiting for first metrics sample..."));

  m.has_stats = true;
  m.stats.cpu.usage_percent = 50;
  m.stats.memory.used_percent = 25;
  m.stats.memory.swap_used_percent = 80;  // no swap: shown as 0
  agentapi::DiskStats d;
  d.mount_point = "/srv/data-vol15";  // 15 bytes
  d.used_percent = 61.26;
  m.stats.disk = {d};
  // Up to width 90 the bars have 18 cells, and from 91 they have 24. Filled cells are rounded to
  // the nearest: 25% of 18 is 4.5 and gives 5, 61.26% is 11.03 and gives 11. The mount point may
  // take 14 bytes, so one of 15 keeps 11 and the dots.
  EXPECT_EQ(snapshotBody(m, 90),
            "CPU   [=========---------]   50.0%\n"
            "RAM   [=====-------------]   25.0%\n"
            "SWAP  [------------------]    0.0%\n"
            "DISK  [===========-------]   61.3% (/srv/data-v...)");
  m.stats.disk[0].mount_point = "/srv/data-vol1";  // 14 bytes: whole
  // Without a selected interface the body ends after the disk line. Selecting one adds a blank
  // line, the name and its rates, seven lines in all.
  m.runtime.selected_iface = "eth0";
  m.runtime.rates["eth0"] = {1.5, 0.25};
  auto body = lines(snapshotBody(m, 91));
  ASSERT_EQ(body.size(), 7u);
  EXPECT_EQ(body[0], "CPU   [============------------]   50.0%");
  // The same 61.26% on 24 cells is 14.7, which rounds to 15.
  EXPECT_EQ(body[3], "DISK  [===============---------]   61.3% (/srv/data-vol1)");
  EXPECT_EQ(body[4], "");
  EXPECT_EQ(body[5], "IFACE eth0");
  EXPECT_EQ(body[6], "RX 1.50 Mbps | TX 0.25 Mbps");

  // With no disk reported the row stays, at zero and with n/a as its mount point, so the layout
  // does not move.
  m.stats.disk.clear();
  EXPECT_NE(snapshotBody(m, 80).find("DISK  [------------------]    0.0% (n/a)"),
            std::string::npos);
}

TEST(ViewsTest, NetworkFocusShowsTopFive) {
  auto m = connectedModel();
  EXPECT_EQ(overviewNetworkBody(m), styles().muted.render("no network interfaces reported"));
  // The names are added from the lowest rate to the highest, so the expected order can only come
  // from sorting by total, largest first.
  for (int i = 0; i < 7; ++i) m.runtime.rates[fmt::format("eth{}", i)] = {double(i), 1};
  m.runtime.rates["a-very-long-interface"] = {0, 0};
  m.runtime.selected_iface = "eth6";
  auto body = lines(overviewNetworkBody(m));
  // A heading, five interfaces and the footer.
  ASSERT_EQ(body.size(), 7u);
  EXPECT_EQ(body[0], "\x1b[0m   iface               rx        tx     total");
  EXPECT_EQ(body[1], ">  eth6              6.00      1.00      7.00");
  EXPECT_EQ(body[2], "   eth5              5.00      1.00      6.00");
  // Seven eth interfaces and the long name make 8. When all of them fit, the footer leaves out the
  // count, as the single interface below shows.
  EXPECT_EQ(body[6], styles().muted.render("showing top-5 of 8, open Network view with TAB"));

  m.runtime.rates = {{"a-very-long-interface", {0, 0}}};
  body = lines(overviewNetworkBody(m));
  ASSERT_EQ(body.size(), 3u);
  // The name cell has 12 columns: nine characters and the dots.
  EXPECT_EQ(body[1], "   a-very-lo...      0.00      0.00      0.00");
  EXPECT_EQ(body[2], styles().muted.render("open Network view with TAB"));
}

TEST(ViewsTest, AlertsBody) {
  auto m = connectedModel();
  EXPECT_EQ(alertsBody(m, 80), styles().ok.render("none"));
  for (int i = 0; i < 7; ++i) m.runtime.vm_warnings.push_back(fmt::format("warning {}", i));
  auto body = lines(alertsBody(m, 80));
  // Five warnings are shown and the sixth line counts the rest, 7 - 5 = 2.
  ASSERT_EQ(body.size(), 6u);
  EXPECT_EQ(body[0], "• VM alert: warning 0");
  EXPECT_EQ(body[5], styles().muted.render("+2 more"));
  m.runtime.vm_warnings = {std::string(100, 'v')};
  // The bullet is one column but three bytes. The line has 20 bytes at width 20 and 26 at width
  // 30, so its length does not shrink or grow in step with the width.
  EXPECT_EQ(alertsBody(m, 20), "• VM alert: vvv...");
  EXPECT_EQ(alertsBody(m, 30), "• VM alert: vvvvvvvvv...");
}

TEST(ViewsTest, ActivityPanel) {
  auto m = connectedModel();
  m.view = View::clusters;
  m.term_history = {"cluster list", "cluster use eu-1"};
  auto body = lines(activityPanelBody(m, 30));
  // The panel has a fixed set of lines, and missing values get a word of their own, such as
  // "ready" or "(none)", so the indexes hold for an empty model too.
  ASSERT_EQ(body.size(), 16u);
  EXPECT_EQ(body[0], "Activity");
  EXPECT_EQ(body[1], "mode: clusters");
  EXPECT_EQ(body[2], "alerts: 0");
  EXPECT_EQ(body[3], "history: 2 cmds");
  EXPECT_EQ(body[4], "telegram: not configured");
  EXPECT_EQ(body[5], "status: ready");
  EXPECT_EQ(body[6], "last: (none)");
  EXPECT_EQ(body[15], "ctrl+g leave console");

  m.status_msg = "history loaded: 1200 snapshots (30d)";
  m.term_lines = {"first", "eu-1\tok \x1b]0;title\x07 and more text here"};
  body = lines(activityPanelBody(m, 30));
  // At width 30 a line is cut to 26 columns: the label, 15 characters of the message and the dots.
  EXPECT_EQ(body[5], "status: history loaded:...");
  // The newest console line is shown. Its tab turns into a space, and the title sequence goes as a
  // whole, which leaves the two spaces that stood around it.
  EXPECT_EQ(body[6], "last: eu-1 ok  and more...");
}

TEST(ViewsTest, OverviewFillsItsWidth) {
  auto m = connectedModel();
  m.has_stats = true;
  // Far more interfaces than the panel lists, so the block must keep its height by cutting the
  // list rather than by growing.
  for (int i = 0; i < 64; ++i) m.runtime.rates[fmt::format("veth{:02}", i)] = {1, 1};
  m.runtime.selected_iface = "veth00";
  for (int w : {107, 109, 110, 148, 150, 198}) {
    auto split = splitWidths(w);
    // One column separates main from the sidebar. Without a sidebar the block is just main, so at
    // 110 the width is 73 + 1 + 30 = 104 and at 109 it is 107.
    int width = split.sidebar ? split.main + 1 + split.sidebar : split.main;
    auto view = renderOverviewDashboard(m, w);
    expectBlock(view, width, mainViewportHeight(m, w));
    EXPECT_EQ(view.find("Tips & Activity") != std::string::npos, split.sidebar > 0) << w;
  }
  // Enough height for all the panels, so that none of the texts looked for is cut away.
  m.height = 100;
  auto view = renderOverviewDashboard(m, 118);
  for (const char* want : {"Overview", "Welcome", "System Snapshot", "Network Focus", "Alerts",
                           "   iface    ", ">  veth00    "}) {
    EXPECT_NE(view.find(want), std::string::npos) << want;
  }
}

// The fields of a plain node with no agent and no software; the fixed update time keeps the
// UPDATED column predictable.
cluster::Cluster node(std::string id, std::string name) {
  cluster::Cluster c;
  c.id = std::move(id);
  c.name = std::move(name);
  c.user = "root";
  c.host = "10.0.0.1";
  c.port = 22;
  c.updated_at = base::Time::fromCivil(2024, 3, 7, 9, 5, 0);
  return c;
}

TEST(ViewsTest, NodeListSummaryAndTable) {
  MonitorModel m;
  m.height = 0;
  auto a = node("clu_a", "alpha");
  a.agent.installed = true;
  a.agent.port = 9443;
  a.software.kvm = true;
  auto b = node("clu_b", "a-rather-long-node-name");
  b.host = "very-long-host-name.example.internal";
  // A scan time alone does not count as detected software: the row says none and the summary stays
  // at 1/3, from the first node.
  b.software.detected_at = base::Time::fromCivil(2024, 1, 1, 0, 0, 0);  // scanned, nothing found
  auto c = node("clu_c", "gamma");                                      // never scanned
  m.node_list.clusters = {a, b, c};
  m.node_list.active_id = "clu_a";

  auto view = renderClusterOverviewDashboard(m, 200);
  auto split = splitWidths(200);
  expectBlock(view, split.main + 1 + split.sidebar, mainViewportHeight(m, 200));
  for (const char* want : {"Clusters total: 3", "Active cluster: alpha", "Agent installed: 1/3",
                           "Software detected: 1/3", "Telegram bot: not configured"}) {
    EXPECT_NE(view.find(want), std::string::npos) << want;
  }
  // Built from local time, as the table shows it, so the expected cell holds in any time zone.
  std::string updated = fmt::format("{:02}-{:02} {:02}:{:02}", a.updated_at.local().month(),
                                    a.updated_at.local().day(), a.updated_at.local().hour(),
                                    a.updated_at.local().minute());
  EXPECT_NE(
      view.find("ACTIVE  NAME            TARGET                    AGENT     SOFTWARE  UPDATED"),
      std::string::npos);
  EXPECT_NE(
      view.find("*       alpha           root@10.0.0.1:22          yes:9443  kvm       " + updated),
      std::string::npos);
  // The leading blanks are the ACTIVE cell of a node that is not active. Names are cut to 14
  // columns (11 and the dots) and targets to 24 (21 and the dots), each followed by two spaces.
  EXPECT_NE(view.find("        a-rather-lo...  root@very-long-host-n...  no        none      "),
            std::string::npos)
      << view;
}

// A wide name takes two columns a character: the columns after it stay
// where the other rows have them.
TEST(ViewsTest, NodeListPadsWideNamesByColumns) {
  MonitorModel m;
  m.height = 0;
  m.node_list.clusters = {node("clu_a", "alpha"), node("clu_b", "東京")};
  const auto view = renderClusterOverviewDashboard(m, 200);
  // Gives the visible width before the target on the first line with the name, or -1 if no line
  // has it.
  auto targetColumn = [&](std::string_view name) {
    for (auto l : tui::splitLines(view)) {
      if (l.find(name) == std::string_view::npos) continue;
      return tui::visibleLen(l.substr(0, l.find("root@")));
    }
    return -1;
  };
  // Without this check, two names that are both missing would give -1 twice and pass the
  // comparison below.
  EXPECT_GT(targetColumn("alpha"), 0) << view;
  EXPECT_EQ(targetColumn("東京"), targetColumn("alpha")) << view;
}

// Names and targets are cut by columns: ten columns of CJK fit the
// 14-column name cell whole, a wider name keeps 11 columns and "...".
TEST(ViewsTest, NodeListCutsNamesAndTargetsByColumns) {
  MonitorModel m;
  m.height = 0;
  auto wide_target = node("clu_c", "c");
  wide_target.user = "管理者";
  wide_target.host = "東京都千代田区サーバー";
  m.node_list.clusters = {node("clu_a", "漢字ノード"), node("clu_b", "漢字ノード漢字ノード"),
                          wide_target};
  const auto view = renderClusterOverviewDashboard(m, 200);
  const struct {
    std::string_view cell;
    bool shown;
  } cases[] = {
      {" 漢字ノード      root@10.0.0.1:22 ", true},
      {" 漢字ノード ...  root@10.0.0.1:22 ", true},
      {"漢字ノ...", false},
      {" 管理者@東京都千代田区...  ", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(view.find(c.cell) != std::string::npos, c.shown) << c.cell << "\n" << view;
}

TEST(ViewsTest, NodeListWithoutNodesAndOnError) {
  MonitorModel m;
  m.height = 0;
  auto view = renderClusterOverviewDashboard(m, 100);
  // Width 100 is below the sidebar limit, so the block is 100 - 2 columns wide.
  expectBlock(view, 98, mainViewportHeight(m, 100));
  EXPECT_NE(view.find("No clusters connected yet."), std::string::npos);
  EXPECT_NE(view.find("Active cluster: (none)"), std::string::npos);

  m.node_list.err = base::Error("open /x/clusters.enc: permission denied");
  view = renderClusterOverviewDashboard(m, 150);
  // On an error the block takes all 150 columns and has no sidebar, although splitWidths() would
  // give one at this width.
  expectBlock(view, 150, mainViewportHeight(m, 150));
  EXPECT_NE(view.find("failed to load cluster inventory: open /x/clusters.enc: permission denied"),
            std::string::npos);
  EXPECT_EQ(view.find("Tips & Activity"), std::string::npos);
}

class NodeListRegistryTest : public cluster::ServiceTest {};

TEST_F(NodeListRegistryTest, RefreshReadsTheRegistry) {
  MonitorModel m;
  // A null service leaves the list empty without reporting an error, so a model without a service
  // can still be drawn.
  refreshNodeList(m);  // no service: nothing read
  EXPECT_TRUE(m.node_list.clusters.empty());
  EXPECT_FALSE(m.node_list.err);

  seed({"beta", "Alpha"}, "clu_0");
  m.svc = &service_;
  refreshNodeList(m);
  ASSERT_FALSE(m.node_list.err);
  ASSERT_EQ(m.node_list.clusters.size(), 2u);
  // Seeded as the second name but returned first: the list is ordered by name, not by insertion.
  EXPECT_EQ(m.node_list.clusters[0].name, "Alpha");
  EXPECT_EQ(m.node_list.active_id, "clu_0");

  // The registry is read again on each refresh, so damage to the file shows at the next call. The
  // old clusters are dropped together with the error, so the view cannot show an outdated list
  // beside it.
  tmp_.write("cfg/clusters.enc", "damaged");
  refreshNodeList(m);
  EXPECT_TRUE(m.node_list.err);
  EXPECT_TRUE(m.node_list.clusters.empty());
}

}  // namespace
}  // namespace tarvik::monitor
