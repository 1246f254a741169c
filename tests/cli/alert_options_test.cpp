/*
 * Checks how applyAlertOptions merges the options of one command into a stored alert policy. Each
 * test starts from the same stored() policy, applies a few options and compares the result, so a
 * field that was not given must show its stored value. Thresholds count by value, the
 * sustained-rule options by being given at all.
 */
#include "cli/alert_options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarvik::cli {
namespace {

// The rule starts switched off, so that a result with it on can only come from the options.
cluster::AlertPolicy stored() {
  return {.cpu_warn_percent = 80,
          .ram_warn_percent = 85,
          .swap_warn_percent = 50,
          .disk_warn_percent = 90,
          .net_warn_mbps = 500,
          .net_sustain_enabled = false,
          .net_sustain_iface = "eth0",
          .net_sustain_include = {"vm"},
          .net_sustain_exclude = {},
          .net_sustain_mbps = 100,
          .net_sustain_minutes = 10,
          .net_sustain_cooldown_mins = 30};
}

TEST(AlertOptionsTest, ThresholdsAboveZeroReplaceTheStoredOnes) {
  // Zero and negative values both keep what is stored: the swap limit stays at 50 despite the -1.
  auto p = applyAlertOptions(stored(), {.cpu = 70, .ram = 0, .swap = -1, .disk = 95.5, .net_mbps = 0});
  EXPECT_EQ(p.cpu_warn_percent, 70);
  EXPECT_EQ(p.ram_warn_percent, 85);
  EXPECT_EQ(p.swap_warn_percent, 50);
  EXPECT_EQ(p.disk_warn_percent, 95.5);
  EXPECT_EQ(p.net_warn_mbps, 500);
  EXPECT_FALSE(p.net_sustain_enabled);  // no sustained-rule option given
}

TEST(AlertOptionsTest, AnySustainedRuleOptionSwitchesTheRuleOn) {
  struct Case {
    const char* name;
    AlertSetOptions options;
    bool enabled;
  };
  // Being given is what counts, not the value: an empty exclude list or a rate of 0 switches the
  // rule on. An explicit off beats them all.
  const std::vector<Case> cases = {
      {"nothing", {}, false},
      {"interface", {.sustain_iface = "  br0 "}, true},
      {"include", {.include_csv = "a,b"}, true},
      {"exclude", {.exclude_csv = ""}, true},
      {"rate kept at zero still counts", {.sustain_mbps = 0.0}, true},
      {"minutes", {.sustain_minutes = 5}, true},
      {"cooldown kept", {.cooldown_minutes = -3}, true},
      {"switch off wins", {.sustain_enabled = false, .sustain_mbps = 200.0}, false},
      {"switch on alone", {.sustain_enabled = true}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(applyAlertOptions(stored(), c.options).net_sustain_enabled, c.enabled) << c.name;
  }
}

TEST(AlertOptionsTest, SustainedRuleValues) {
  // List entries are trimmed and empty ones dropped, so "net0, vm ," gives two names. The 0
  // minutes keep the stored 10.
  auto p = applyAlertOptions(stored(), {.sustain_iface = "  br0 ",
                                        .include_csv = "net0, vm ,",
                                        .exclude_csv = "lo",
                                        .sustain_mbps = 250.0,
                                        .sustain_minutes = 0,
                                        .cooldown_minutes = 45});
  EXPECT_EQ(p.net_sustain_iface, "br0");
  EXPECT_EQ(p.net_sustain_include, (cluster::StringList{"net0", "vm"}));
  EXPECT_EQ(p.net_sustain_exclude, (cluster::StringList{"lo"}));
  EXPECT_EQ(p.net_sustain_mbps, 250);
  EXPECT_EQ(p.net_sustain_minutes, 10);
  EXPECT_EQ(p.net_sustain_cooldown_mins, 45);
  EXPECT_TRUE(p.net_sustain_enabled);

  // For texts and lists an empty value clears, whereas leaving the option out keeps what is
  // stored.
  auto cleared = applyAlertOptions(stored(), {.sustain_iface = "", .include_csv = ""});
  EXPECT_EQ(cleared.net_sustain_iface, "");
  EXPECT_TRUE(cleared.net_sustain_include.empty());
}

}  // namespace
}  // namespace tarvik::cli
