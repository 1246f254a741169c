/*
 * Drives `cluster alert` and the argument errors of `cluster stats` through the command line,
 * comparing exit codes and output text. A test seeds a node, then passes run() the words a user
 * would type and checks its code, out and err. Runs within a test share one store, so an accepted
 * `set` affects later ones. Here exit code 2 marks a refused command line, and 1 a well-formed
 * command that failed.
 */
#include "e2e_fixture.h"

namespace tarvik {
namespace {

class AlertTest : public E2ETest {};

TEST_F(AlertTest, ShowPrintsDefaults) {
  seed({"web1"});
  auto r = run({"cluster", "alert", "show"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "CPU warn:  85.0%\nRAM warn:  90.0%\nSwap warn: 80.0%\nDisk warn: 90.0%\nNet warn:  300.0 Mbps\n"
            "Net sustain: disabled\n");
  // The JSON form has no key for the sustain rule, which the text above reports as disabled.
  auto j = run({"--json", "cluster", "alert", "show", "web1"});
  EXPECT_EQ(j.out,
            "{\n  \"cpu_warn_percent\": 85,\n  \"ram_warn_percent\": 90,\n  \"swap_warn_percent\": 80,\n"
            "  \"disk_warn_percent\": 90,\n  \"net_warn_mbps\": 300\n}\n");
}

TEST_F(AlertTest, SetTable) {
  seed({"web1"});
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out;
    std::string err;
    bool then_usage = false;  // err is followed by the option set's usage
  };
  // Row order matters, because accepted rows change the policy that later rows print: one turns
  // the sustain rule off and stores an include list, the next empties that list and the rule is on
  // again. The limit of 5 minutes fits samples spanning one 30 s step less than the window: 4
  // minutes gives 210 s, short of 0.9 x 240 = 216 s, while 5 minutes gives 270 s, exactly 0.9 x
  // 300.
  const Case cases[] = {
      {{"cluster", "alert"}, 2, "", "usage: tarvik cluster alert <show|set> [name-or-id]\n"},
      {{"cluster", "alert", "list"}, 2, "", "unknown alert subcommand \"list\"\n"},
      {{"cluster", "alert", "set", "web1", "--cpu", "0"}, 0,
       "Updated alerts for \"web1\"\nCPU 85.0%, RAM 90.0%, Swap 80.0%, Disk 90.0%, Net 300.0 Mbps\n"
       "Net sustain: disabled\n",
       ""},
      // A threshold below 0 means nothing: refused, not read as "keep".
      {{"cluster", "alert", "set", "web1", "--cpu", "0", "--ram", "-5"}, 2, "",
       "invalid value \"-5\" for flag -ram: must be from 0 to 100\n", true},
      {{"cluster", "alert", "set", "web1", "--net-sustain-mins", "15"}, 0,
       "Updated alerts for \"web1\"\nCPU 85.0%, RAM 90.0%, Swap 80.0%, Disk 90.0%, Net 300.0 Mbps\n"
       "Net sustain: enabled (iface=(filtered) threshold=300.0 Mbps window=15 min cooldown=30 min)\n"
       "Net filter: include=- exclude=-\n",
       ""},
      // What the alerts could never act on is refused, naming what works.
      {{"cluster", "alert", "set", "web1", "--cpu", "150"}, 2, "",
       "invalid value \"150\" for flag -cpu: must be from 0 to 100\n", true},
      {{"cluster", "alert", "set", "web1", "--disk", "100.5", "--ram", "100"}, 2, "",
       "invalid value \"100.5\" for flag -disk: must be from 0 to 100\n", true},
      {{"cluster", "alert", "set", "web1", "--net-sustain-mins", "1"}, 1, "",
       "alert set: --net-sustain-mins 1 is too short: history samples come every 30s and must span "
       "0.9 of the window; the shortest window that works is 5\n"},
      {{"cluster", "alert", "set", "web1", "--net-sustain-mins", "4"}, 1, "",
       "alert set: --net-sustain-mins 4 is too short: history samples come every 30s and must span "
       "0.9 of the window; the shortest window that works is 5\n"},
      {{"cluster", "alert", "set", "--net-sustain-enabled=false", "--net-sustain-include", "net0, vm", "web1"}, 0,
       "Updated alerts for \"web1\"\nCPU 85.0%, RAM 90.0%, Swap 80.0%, Disk 90.0%, Net 300.0 Mbps\n"
       "Net sustain: disabled\n",
       ""},
      {{"cluster", "alert", "set", "web1", "--net-sustain-include", "", "--net-mbps", "500"}, 0,
       "Updated alerts for \"web1\"\nCPU 85.0%, RAM 90.0%, Swap 80.0%, Disk 90.0%, Net 500.0 Mbps\n"
       "Net sustain: enabled (iface=(filtered) threshold=300.0 Mbps window=15 min cooldown=30 min)\n"
       "Net filter: include=- exclude=-\n",
       ""},
      {{"cluster", "alert", "set", "web1", "--cpu", "NaN"}, 2, "", ""},  // refused by the option set
      {{"cluster", "alert", "set", "web1", "extra"}, 2, "", "usage: tarvik cluster alert set [name-or-id] [--cpu ...]\n"},
      {{"cluster", "alert", "set", "nope", "--cpu", "50"}, 1, "", "alert set: cluster not found\n"},
  };
  for (const auto& c : cases) {
    std::string name;
    for (const auto& a : c.args) name += a + " ";
    auto r = run(c.args);
    EXPECT_EQ(r.code, c.code) << name << r.err;
    EXPECT_EQ(r.out, c.out) << name;
    // With then_usage only the start of the error is compared. An empty err must match exactly
    // when the code is 0, but beside a failing code it means the text is left unchecked, as in the
    // NaN row.
    if (c.then_usage) {
      EXPECT_TRUE(r.err.starts_with(c.err + "Usage of cluster alert set:\n")) << name << r.err;
    } else if (!c.err.empty() || c.code == 0) {
      EXPECT_EQ(r.err, c.err) << name;
    }
  }
  // The include list stored while the rule was off survived until emptied.
  auto stored = store().Load().value().clusters[0].alerts;
  EXPECT_TRUE(stored.net_sustain_include.empty());
  // Set by the last accepted row; the refused rows after it left the value alone.
  EXPECT_EQ(stored.net_warn_mbps, 500);
}

TEST_F(AlertTest, StatsArgumentErrors) {
  auto none = run({"cluster", "stats", "--once"});
  EXPECT_EQ(none.code, 1);
  EXPECT_EQ(none.err, "no active cluster\n");
  seed({"web1"});
  // The first element spells out its type because the loop's braced list takes its element type
  // from it; the second is then converted. The extra word is refused both before and after an
  // option.
  for (std::vector<std::string> args : {std::vector<std::string>{"cluster", "stats", "web1", "extra"},
                                        {"cluster", "stats", "web1", "--once", "other"}}) {
    auto r = run(args);
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err, "usage: tarvik cluster stats [name-or-id]\n");
  }
  auto missing = run({"cluster", "stats", "ghost", "--once"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.err, "load alert policy: cluster not found\n");
}

}  // namespace
}  // namespace tarvik
