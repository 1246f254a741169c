/*
 * Checks the text that stats output is built from: byte counts, rates, percentages, default file
 * names and the whole snapshot. The formatters are compared with fixed strings, mostly at the
 * values where a unit or colour changes. The snapshot tests share one sample response, alter
 * copies of it and print to a string stream, so layout is compared character by character. Colour
 * depends on the environment, so each test that prints percentages or a snapshot sets NO_COLOR
 * first.
 */
#include "cli/stats_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>

#include "support/temp_dir.h"

namespace tarvik::cli {
namespace {

using tarvik::testing::ScopedEnv;

TEST(StatsTextTest, Formatters) {
  // The unit is picked before rounding: 1048575 is one byte short of a MiB, so it stays in KiB,
  // and 1023.999 prints as 1024.00.
  const std::pair<std::uint64_t, const char*> bytes[] = {
      {0, "0 B"},           {1023, "1023 B"},       {1024, "1.00 KiB"},
      {1536, "1.50 KiB"},   {1048575, "1024.00 KiB"}, {1048576, "1.00 MiB"},
      {std::numeric_limits<std::uint64_t>::max(), "16.00 EiB"},
  };
  for (auto [n, want] : bytes) {
    EXPECT_EQ(humanBytes(n), want) << n;
    EXPECT_EQ(humanBytesUint(n), want) << n;
  }
  // Rates also choose their unit before rounding: 0.9996 is below 1, so it becomes 999.6 Kbps and
  // prints as 1000 Kbps. Zero, negative and NaN rates share one text.
  const std::pair<double, const char*> rates[] = {
      {0, "0 Mbps"},          {-3, "0 Mbps"},         {std::nan(""), "0 Mbps"}, {0.5, "500 Kbps"},
      {0.9996, "1000 Kbps"},  {1, "1.0 Mbps"},        {999.96, "1000.0 Mbps"}, {1000, "1.00 Gbps"},
      {2500, "2.50 Gbps"},
  };
  for (auto [v, want] : rates) EXPECT_EQ(formatMbpsHuman(v), want) << v;
  EXPECT_EQ(sanitizeFilename("  "), "cluster");
  EXPECT_EQ(sanitizeFilename("web-01.prod"), "web-01_prod");
  // The replaced letter is two bytes in UTF-8 but gives one underscore, so replacement goes by
  // character; a stray byte that is not UTF-8 also gives one.
  EXPECT_EQ(sanitizeFilename("n\u0153ud 1"), "n_ud_1");
  EXPECT_EQ(sanitizeFilename("a\xff"), "a_");
  EXPECT_EQ(fixed(std::nan(""), 1), "NaN");
  EXPECT_EQ(fixed(-INFINITY, 2), "-Inf");
}

// A default file name is a plain name in the working directory: never an
// option, never longer than a file system takes.
TEST(StatsTextTest, DefaultFileNamesAreShortAndNeverOptions) {
  const std::string hundred(100, 'a');
  struct Case {
    std::string node, iface, tail, want;
  };
  // A dash is replaced only where it leads a part, so "--help" keeps its second one. Each part is
  // cut to 100 characters before joining, which keeps the tail and its extension whole however
  // long the names are.
  const Case cases[] = {
      {"web1", "eth0", "1d.png", "web1-eth0-1d.png"},
      {"--help", "eth0", "20250302.txt", "_-help-eth0-20250302.txt"},
      {"-h", "-x", "1d.png", "_h-_x-1d.png"},
      {"- x", "eth0", "1d.png", "__x-eth0-1d.png"},
      {"  ", "", "1h.png", "cluster-cluster-1h.png"},
      {std::string(10000, 'a'), "eth0", "1d.png", hundred + "-eth0-1d.png"},
      {std::string(10000, '-'), std::string(300, 'e'), "1mo.png",
       "_" + std::string(99, '-') + "-" + std::string(100, 'e') + "-1mo.png"},
      {std::string(5000, 'a') + "\xc3\xa9", "eth0", "1d.png", hundred + "-eth0-1d.png"},
  };
  for (const Case& c : cases) {
    const std::string name = defaultFileName({c.node, c.iface}, c.tail);
    EXPECT_EQ(name, c.want) << c.node.substr(0, 20);
    // Room for the temporary suffix of a replaced file (".tmp-" and ten).
    EXPECT_LE(name.size() + 15, 255u);
  }
  EXPECT_EQ(defaultFileName({"-"}, "1d.png"), "_-1d.png");
}

TEST(StatsTextTest, PercentCellColours) {
  ScopedEnv no_color("NO_COLOR", std::nullopt);
  ScopedEnv term("TERM", "xterm");
  // The colour follows the unrounded value: 69.99 prints as 70.0% but is still green, while 70
  // itself is yellow. NaN reaches neither threshold and ends up green.
  EXPECT_EQ(percentCell(69.99), "\x1b[1;92m70.0%\x1b[0m");
  EXPECT_EQ(percentCell(70), "\x1b[1;93m70.0%\x1b[0m");
  EXPECT_EQ(percentCell(89.99), "\x1b[1;93m90.0%\x1b[0m");
  EXPECT_EQ(percentCell(90), "\x1b[1;91m90.0%\x1b[0m");
  EXPECT_EQ(percentCell(std::nan("")), "\x1b[1;92mNaN%\x1b[0m");
}

// Swap is left unset and the first disk has an empty health, so the plain snapshot covers both
// gaps: no swap line is printed, and the empty health reads "ok".
agentapi::StatsResponse sample() {
  agentapi::StatsResponse s;
  s.timestamp = base::Time::parseRfc3339("2026-12-15T10:20:30.5+02:00").value();
  s.host = {.hostname = "web-1", .os = "linux", .arch = "amd64"};
  s.cpu = {.usage_percent = 12.345, .load_1 = 0.5, .load_5 = 1.25, .load_15 = 2};
  s.memory = {.total_bytes = 8ull << 30, .used_bytes = 6ull << 30, .used_percent = 75};
  s.disk = {{.mount_point = "/", .used_percent = 91.2, .health = ""},
            {.mount_point = "/var/lib", .used_percent = 40, .health = "DEGRADED",
             .warnings = {"smart: reallocated", "read-only"}}};
  return s;
}

TEST(StatsTextTest, SnapshotWithoutColour) {
  ScopedEnv no_color("NO_COLOR", "1");
  std::ostringstream out;
  printStatsSnapshot(out, sample());
  EXPECT_EQ(out.str(),
            "Time: 2026-12-15T10:20:30+02:00\n"
            "Host: web-1 (linux/amd64)\n"
            "CPU:  12.3% | load 0.50 1.25 2.00\n"
            "RAM:  75.0% | 6.00 GiB / 8.00 GiB\n"
            "DISK      USE    HEALTH    WARNINGS\n"
            "/         91.2%  ok        -\n"
            "/var/lib  40.0%  DEGRADED  smart: reallocated; read-only\n");

  // A swap total brings the swap line in. With no disks the table keeps its header, and the
  // columns shrink to the width of their titles.
  auto swapped = sample();
  swapped.memory.swap_total_bytes = 2048;
  swapped.memory.swap_used_bytes = 1024;
  swapped.memory.swap_used_percent = 50;
  swapped.disk.clear();
  std::ostringstream out2;
  printStatsSnapshot(out2, swapped);
  EXPECT_NE(out2.str().find("Swap: 50.0% | 1.00 KiB / 2.00 KiB\nDISK  USE  HEALTH  WARNINGS\n"),
            std::string::npos)
      << out2.str();
}

TEST(StatsTextTest, SnapshotCleansWhatTheNodeSent) {
  ScopedEnv no_color("NO_COLOR", "1");
  auto s = sample();
  // Some literals are split because a hex escape takes in every hex digit after it: "\x9b64" would
  // be read as one oversized escape. The lone 0x9b is not valid UTF-8 and comes out as the
  // replacement character, whereas whole escape sequences vanish.
  s.host = {.hostname = "web\x1b]52;c;ZXZpbA==\x07-1", .os = "linux\x1b[2J", .arch = "amd\x9b" "64"};
  s.disk = {{.mount_point = "/mnt\x1b" "c/x", .used_percent = 1, .health = "ok\x7f",
             .warnings = {"w\x1bP1$r\x1b\\arn"}}};
  std::ostringstream out;
  printStatsSnapshot(out, s);
  EXPECT_NE(out.str().find("Host: web-1 (linux/amd\xef\xbf\xbd" "64)\n"), std::string::npos)
      << out.str();
  // The dropped DEL byte takes no width either: "ok" is padded by six spaces, four to match HEALTH
  // and two between columns.
  EXPECT_NE(out.str().find("/mnt/x  1.0%  ok      warn\n"), std::string::npos) << out.str();
  EXPECT_EQ(out.str().find('\x1b'), std::string::npos) << out.str();
}

TEST(StatsTextTest, SnapshotColoursHealthByItsLowerCasedText) {
  ScopedEnv no_color("NO_COLOR", std::nullopt);
  ScopedEnv term("TERM", "xterm");
  std::ostringstream out;
  printStatsSnapshot(out, sample());
  // The health keeps its capitals in the output; only the choice of colour ignores case.
  EXPECT_NE(out.str().find("\x1b[1;93mDEGRADED\x1b[0m"), std::string::npos);
  EXPECT_NE(out.str().find("\x1b[1;92mok\x1b[0m"), std::string::npos);
  EXPECT_NE(out.str().find("\x1b[1;36mHost:\x1b[0m \x1b[1;95mweb-1\x1b[0m"), std::string::npos);
}

}  // namespace
}  // namespace tarvik::cli
