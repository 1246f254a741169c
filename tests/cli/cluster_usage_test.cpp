/*
 * Compares the printed usage report with its expected text, byte for byte: the shortening of long
 * commands, the process and folder tables, and a whole snapshot in which several parts failed. The
 * printers write into string streams, so a change of column width, unit or blank line shows up
 * here. Names that came from a node carry escape sequences in some cases, and these must not reach
 * the output.
 */
#include "cli/cluster_usage.h"

#include <gtest/gtest.h>

#include <sstream>

#include "support/temp_dir.h"

namespace tarvik::cli {
namespace {

// The expected texts hold no colour codes, so NO_COLOR is set for as long as each test's fixture
// lives.
class UsageTextTest : public ::testing::Test {
 protected:
  tarvik::testing::ScopedEnv no_color_{"NO_COLOR", "1"};
};

TEST_F(UsageTextTest, CommandsAreCutAtFortyBytes) {
  struct Case {
    std::string command;
    std::string shown;
  };
  // Forty bytes pass unchanged. At 41 the text becomes its first 37 bytes and three dots, which is
  // forty again.
  const std::string forty(40, 'c');
  const Case cases[] = {
      {forty, forty},
      {forty + "d", std::string(37, 'c') + "..."},
      // "é" is two bytes at 36 and 37: cut before it, never through it.
      {std::string(36, 'a') + "é" + std::string(10, 'z'), std::string(36, 'a') + "..."},
      {std::string(35, 'a') + "é" + std::string(10, 'z'), std::string(35, 'a') + "é..."},
  };
  for (const auto& c : cases) EXPECT_EQ(cutCommand(c.command), c.shown) << c.command;
}

TEST_F(UsageTextTest, ProcessTable) {
  // Processes with neither CPU nor memory use are left out, but the header stays; only an empty
  // list gives "(no data)". In the last table sshd uses no CPU and is still shown, as it holds one
  // byte of memory.
  std::ostringstream idle;
  printProcessTable(
      idle, {{.pid = 1, .user = "root", .command = "init"}, {.pid = 2, .command = "kthreadd"}});
  EXPECT_EQ(idle.str(), "  PID  USER  CPU%  RSS  CMD\n");

  std::ostringstream none;
  printProcessTable(none, {});
  EXPECT_EQ(none.str(), "  (no data)\n");

  // Escape sequences and control bytes vanish before the columns are measured, so www counts as
  // three characters. 1536 bytes are 1.5 times 1024, hence 1.50 KiB, while sizes below 1024 stay
  // whole bytes.
  std::ostringstream out;
  printProcessTable(
      out, {{.pid = 4242,
             .user = "www\x1b[31m",
             .command = "nginx: worker\x07",
             .cpu_percent = 12.34,
             .rss_bytes = 1536},
            {.pid = 7, .user = "root", .command = "sshd", .cpu_percent = 0, .rss_bytes = 1}});
  EXPECT_EQ(out.str(),
            "  PID   USER  CPU%  RSS       CMD\n"
            "  4242  www   12.3  1.50 KiB  nginx: worker\n"
            "  7     root  0.0   1 B       sshd\n");
}

TEST_F(UsageTextTest, FolderTableAndSnapshotSections) {
  std::ostringstream out;
  printFolderTable(out, {{.path = "/var/log", .bytes = 1048576, .files = 3}});
  EXPECT_EQ(out.str(), "  SIZE      FILES  PATH\n  1.00 MiB  3      /var/log\n");

  // Each failure is printed in the section it belongs to and the rest of the report still follows.
  // The range "1mo" is shown as 30d, and the title sequence in the hostname is dropped, leaving h.
  cluster::UsageSnapshot s{.ClusterName = "edge-1"};
  s.Live.host = {.hostname = "h\x1b]0;x\x07", .os = "linux", .arch = "amd64"};
  s.TopError = "agent HTTP 500: boom";
  s.DU = {.root = "/srv", .truncated = true};
  s.HistoryError = "history store not configured";
  std::ostringstream snap;
  printUsageSnapshot(snap, {"1mo"}, s);
  EXPECT_EQ(snap.str(),
            "Cluster: edge-1 (last 30d)\n"
            "Host:    h linux/amd64\n"
            "CPU: 0.0%  RAM: 0.0%  Procs: 0\n"
            "\n━━ Network ━━\n"
            "history: history store not configured\n"
            "  P95: 0 Mbps  max: 0 Mbps  avg: 0 Mbps  (0 samples)\n"
            "\ntop: agent HTTP 500: boom\n"
            "\n━━ Top folders ━━ /srv\n"
            "  (no data)\n"
            "  (scan truncated by timeout)\n");
}

}  // namespace
}  // namespace tarvik::cli
