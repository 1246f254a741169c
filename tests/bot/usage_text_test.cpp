/*
 * Checks the texts, captions and file names the bot builds from a usage snapshot or an interface
 * report. Most tests take the same filled snapshot, change a few fields and compare the whole
 * output, so column widths, rounding and line order are all part of what is fixed here. No agent
 * or store takes part.
 */
#include "bot/usage_text.h"

#include <gtest/gtest.h>

#include "base/text.h"

namespace tarvik::bot {
namespace {

agentapi::ProcessStat proc(std::int64_t pid, std::string user, std::string command, double cpu,
                           std::uint64_t rss) {
  agentapi::ProcessStat p;
  p.pid = pid;
  p.user = std::move(user);
  p.command = std::move(command);
  p.cpu_percent = cpu;
  p.rss_bytes = rss;
  return p;
}

// The summary figures are set by hand and do not follow from the series: 100, 200 and 300 average
// 200, yet the average is 183.333. The expected texts thus show that the summary fields are
// printed as given and the series supplies only the sample count.
cluster::UsageSnapshot fixedSnapshot() {
  cluster::UsageSnapshot s;
  s.ClusterID = "clu_e";
  s.ClusterName = "edge-1";
  s.Range = "1d";
  s.Live.host = {.hostname = "edge-host", .os = "linux", .arch = "amd64", .uptime_seconds = 0};
  s.Live.cpu.usage_percent = 12.345;
  s.Live.memory.used_percent = 67.5;
  s.Top.total_procs = 123;
  // The rows are not in CPU order and one exceeds the limit of five, so the output shows that the
  // formatter keeps the given order and cuts the tail. top_by_cpu alone is filled, which leaves
  // the RAM table at "(no data)".
  s.Top.top_by_cpu = {
      proc(101, "root", "/usr/sbin/nginx -g daemon off;", 50, 1 << 20),
      proc(2002, "postgres-admin", "postgres: checkpointer 12345", 7.26, 512),
      proc(3, "aéééé", "\x1b[31mevil\x1b[0m <b>&", 0.04, 0),
      proc(4, "u", "a", 1, 1),
      proc(5, "u", "b", 1, 1),
      proc(6, "u", "sixth is cut off", 1, 1),
  };
  for (int i = 1; i <= 3; ++i) s.NodeSeries.push_back({.timestamp = {}, .total_mbps = 100.0 * i});
  s.P95TotalMbps = 453;
  s.MaxTotalMbps = 500;
  s.AvgTotalMbps = 183.333;
  s.TopIfaceName = "eth0";
  s.TopIfaceMbps = 183.333;
  s.DU.root = "/srv";
  // Sizes fall from 12 GiB for d1 to 1 GiB for d12, and the text stops after eight folders, at 5
  // GiB. The unsigned 64-bit constant matters, as 12 << 30 does not fit in a 32-bit int.
  for (int i = 1; i <= 12; ++i) {
    s.DU.entries.push_back(
        {.path = "/srv/d" + std::to_string(i), .name = "", .bytes = (13ull - i) << 30, .files = 1});
  }
  return s;
}

const history::RangeShortcut kDay{"1d"};

TEST(UsageTextTest, UsageGolden) {
  // Colour codes are removed from the command, but "<b>&" comes through unescaped, so this text is
  // not yet HTML.
  EXPECT_EQ(formatUsageForBot(kDay, fixedSnapshot()),
            "Cluster: edge-1 (last 24h)\n"
            "Host:    edge-host linux/amd64\n"
            "CPU:   12.3%   RAM:  67.5%   Procs: 123\n"
            "\n"
            "── Network ──\n"
            "P95 453.0 Mbps · max 500.0 Mbps · avg 183.3 Mbps  (3 samples)\n"
            "uplink: eth0 (avg max(Rx,Tx): 183.3 Mbps)\n"
            "\n"
            "── Top by CPU ──\n"
            "  101 root      50.0% 1.00 MiB  /usr/sbin/nginx -g daemon...\n"
            " 2002 postgres   7.3%    512 B  postgres: checkpointer 12345\n"
            "    3 aééé       0.0%      0 B  evil <b>&\n"
            "    4 u          1.0%      1 B  a\n"
            "    5 u          1.0%      1 B  b\n"
            "── Top by RAM ──\n"
            "(no data)\n"
            "\n"
            "── Top folders (/srv) ──\n"
            " 12.00 GiB  /srv/d1\n"
            " 11.00 GiB  /srv/d2\n"
            " 10.00 GiB  /srv/d3\n"
            "  9.00 GiB  /srv/d4\n"
            "  8.00 GiB  /srv/d5\n"
            "  7.00 GiB  /srv/d6\n"
            "  6.00 GiB  /srv/d7\n"
            "  5.00 GiB  /srv/d8\n");
}

TEST(UsageTextTest, UsageWithFailedPartsShowsNeitherErrorButTheHistoryOne) {
  auto s = fixedSnapshot();
  // An emptied part with an error shows neither the error nor, for folders, its heading; the
  // process tables fall back to "(no data)".
  s.Top = {};
  s.TopError = "top failed: agent HTTP 500";
  s.DU = {};
  s.DUError = "du failed: agent HTTP 400";
  s.NodeSeries.clear();
  s.P95TotalMbps = s.MaxTotalMbps = s.AvgTotalMbps = s.TopIfaceMbps = 0;
  s.TopIfaceName.clear();
  // The literal is split because a hex escape takes every hex digit that follows, and "\x07" would
  // swallow the "b" of "broken". The whole terminal sequence, including the text inside it, must
  // vanish from the output.
  s.HistoryError =
      "scan history file: \x1b]0;x\x07"
      "broken";
  EXPECT_EQ(formatUsageForBot(history::RangeShortcut{"live"}, s),
            "Cluster: edge-1 (live)\n"
            "Host:    edge-host linux/amd64\n"
            "CPU:   12.3%   RAM:  67.5%   Procs: 0\n"
            "\n"
            "── Network ──\n"
            "history: scan history file: broken\n"
            "P95 0 Mbps · max 0 Mbps · avg 0 Mbps  (0 samples)\n"
            "\n"
            "── Top by CPU ──\n"
            "(no data)\n"
            "── Top by RAM ──\n"
            "(no data)\n");
}

TEST(UsageTextTest, TrafficGolden) {
  auto s = fixedSnapshot();
  EXPECT_EQ(formatTrafficForBot(kDay, s),
            "range:   last 24h\n"
            "samples: 3\n"
            "P95:     453.0 Mbps\n"
            "max:     500.0 Mbps\n"
            "avg:     183.3 Mbps\n"
            "uplink:  eth0 (avg 183.3 Mbps)\n");
  // The uplink line depends on the name alone: TopIfaceMbps is still 183.333, yet the line
  // disappears. The history error comes after the figures here, where the usage text puts it
  // before them.
  s.TopIfaceName.clear();
  s.HistoryError = "history store not configured";
  EXPECT_EQ(formatTrafficForBot(history::RangeShortcut{"all"}, s),
            "range:   all time\n"
            "samples: 3\n"
            "P95:     453.0 Mbps\n"
            "max:     500.0 Mbps\n"
            "avg:     183.3 Mbps\n"
            "note:    history store not configured\n");
}

TEST(UsageTextTest, ProcessLines) {
  // A command of up to 28 bytes stays whole; a longer one keeps 25 bytes plus three dots, again
  // 28. User names are cut to 8 bytes at a character boundary but padded by characters: "jürgenm"
  // fills 8 bytes and still gets one blank. A six-digit pid overflows its five columns and shifts
  // the row instead of being cut.
  const struct {
    agentapi::ProcessStat p;
    std::string want;
  } cases[] = {
      {proc(1, "root", std::string(40, 'c'), 1, 0),
       "    1 root       1.0%      0 B  " + std::string(25, 'c') + "...\n"},
      {proc(1, "root", std::string(28, 'c'), 1, 0),
       "    1 root       1.0%      0 B  " + std::string(28, 'c') + "\n"},
      {proc(1, "root", std::string(29, 'c'), 1, 0),
       "    1 root       1.0%      0 B  " + std::string(25, 'c') + "...\n"},
      // 15 two-byte letters: the 25-byte cut backs off to 12 of them.
      {proc(1, "root", "ééééééééééééééé", 1, 0),
       "    1 root       1.0%      0 B  éééééééééééé...\n"},
      {proc(1, "maintenance1", "x", 1, 0), "    1 maintena   1.0%      0 B  x\n"},
      {proc(1, "jürgenmüller", "x", 1, 0), "    1 jürgenm    1.0%      0 B  x\n"},
      {proc(123456, "", "", 100, 1536), "123456          100.0% 1.50 KiB  \n"},
  };
  for (const auto& c : cases) {
    std::string out;
    writeBotProcLine(out, {c.p}, 5);
    EXPECT_EQ(out, c.want) << c.p.user << " " << c.p.command;
  }
  std::string out;
  writeBotProcLine(out, {}, 5);
  EXPECT_EQ(out, "(no data)\n");
  out.clear();
  // The last argument caps the rows, so the second process is dropped.
  writeBotProcLine(out, {proc(1, "a", "a", 0, 0), proc(2, "b", "b", 0, 0)}, 1);
  EXPECT_EQ(out, "    1 a          0.0%      0 B  a\n");
}

TEST(UsageTextTest, CaptionsAndFileNames) {
  auto s = fixedSnapshot();
  // The caption escapes the special characters, while the file name turns each of them, the space
  // and the slash into "_".
  s.ClusterName = "web 01/<a>&";
  EXPECT_EQ(graphCaptionHTML(kDay, s),
            "📈 <b>web 01/&lt;a&gt;&amp;</b>  <i>last 24h</i>\nP95: 453.0 Mbps · max: 500.0 Mbps · "
            "avg: 183.3 Mbps · 3 samples");
  EXPECT_EQ(graphFileName(s.ClusterName, kDay), "web_01__a__-1d.png");

  // Rates change unit with size: 0.5 Mbps prints as 500 Kbps and 1000 as 1.00 Gbps. Range 1mo is
  // shown as "last 30d" but stays 1mo in the file name, and the sample count comes from Samples,
  // as the series is empty.
  cluster::InterfaceP95Report r{.ClusterName = "edge-1",
                                .ClusterID = "clu_e",
                                .Interface = "eth0.100",
                                .Range = {"1mo"},
                                .Samples = 7,
                                .P95Mbps = 0.5,
                                .AvgMbps = 1000,
                                .MaxMbps = 2500,
                                .Series = {}};
  EXPECT_EQ(p95CaptionHTML(r),
            "📈 <b>P95 edge-1</b>  <i>last 30d</i>\niface: eth0.100\n"
            "P95: 500 Kbps · max: 2.50 Gbps · avg: 1.00 Gbps · 7 samples");
  EXPECT_EQ(p95FileName(r), "edge-1-eth0_100-1mo.png");
}

TEST(UsageTextTest, LongNamesAreCutInCaptionsAndFileNames) {
  // Both names exceed 200 characters, one with bytes that are invalid UTF-8 and one with four-byte
  // characters, where a cut by bytes could split a character.
  const std::string long_name =
      std::string(150, 'n') + std::string(150, '\xf0');  // bad bytes become U+FFFD
  const std::string emoji_name = [] {
    std::string s;
    for (int i = 0; i < 600; ++i) s += "😀";
    return s;
  }();
  for (const auto& name : {long_name, emoji_name}) {
    const std::string shown = chatName(name);
    // The ellipsis counts towards the limit, so 199 characters of the name remain.
    EXPECT_EQ(base::runeCount(shown), 200u);
    EXPECT_TRUE(shown.ends_with("…"));
    EXPECT_TRUE(base::validUtf8(shown));
  }
  // Names are escaped as well as cut, and one of exactly 200 characters passes without an
  // ellipsis.
  EXPECT_EQ(chatName("short&"), "short&amp;");
  EXPECT_EQ(chatName(std::string(200, 'x')), std::string(200, 'x'));
  // Both names are overlong, which makes this the caption's worst case: 199 emoji and an ellipsis
  // are 399 units, so two names take 798 of the 1024.
  cluster::InterfaceP95Report r{
      .ClusterName = emoji_name, .Interface = emoji_name, .Range = {"1d"}};
  // Every emoji counts as two units where the service counts a caption.
  const std::string caption = p95CaptionHTML(r);
  std::size_t units = 0;
  // decodeRune reports how many bytes it read, and the loop advances by that. Runes above 0xFFFF
  // need two UTF-16 units. Tags are counted too, which makes the check stricter than a count of
  // the visible text.
  for (std::size_t i = 0; i < caption.size();) {
    std::size_t size = 0;
    char32_t rune = base::decodeRune(std::string_view(caption).substr(i), size);
    units += rune > 0xFFFF ? 2 : 1;
    i += size;
  }
  EXPECT_LT(units, 1024u);
  // Each name of a file name is cut to 100 characters (each emoji one "_").
  EXPECT_EQ(p95FileName(r), std::string(100, '_') + "-" + std::string(100, '_') + "-1d.png");
}

}  // namespace
}  // namespace tarvik::bot
