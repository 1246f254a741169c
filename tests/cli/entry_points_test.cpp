/*
 * Checks that App::Run passes the dashboard words on to a callback set by its owner, instead of
 * running a dashboard itself. A recording callback shows which view and options arrive, and its
 * return value must come back as the exit code. Without a callback the word fails with a message.
 */
#include "cli/entry_points.h"

#include <gtest/gtest.h>

#include <sstream>

#include "cli/app.h"
#include "support/temp_dir.h"

namespace tarvik::cli {
namespace {

using tarvik::testing::TempDir;

// What the recording callback saw; the count tells a call with default values from no call at all.
struct DashboardCall {
  int calls = 0;
  std::string selector;
  monitorOptions options;
};

// The dashboard words reach the entry the process handed over, with the
// options the words parsed; without one they answer "not available".
TEST(EntryPointsTest, DashboardWordsReachTheEntry) {
  TempDir dir;
  const std::string config = dir.file("clusters.enc");
  const struct {
    Words args;
    std::string view;
  } cases[] = {
      {{"--config", config, "tui", "--interval", "5s", "--iface", " eth0 "}, "overview"},
      {{"--config", config, "network"}, "network"},
      {{"--config", config, "clusters"}, "clusters"},
  };
  for (const auto& c : cases) {
    std::ostringstream out, err;
    App app(out, err);
    DashboardCall seen;
    // The callback must get the same App that parsed the words, not a copy, hence the comparison
    // of addresses.
    app.entries.dashboard = [&](App& a, cluster::Service&, const std::string& selector,
                                const monitorOptions& options) {
      EXPECT_EQ(&a, &app);
      ++seen.calls;
      seen.selector = selector;
      seen.options = options;
      return 7;
    };
    // Code 7 is used because neither success nor the usual failures 1 and 2 could be mistaken for
    // it.
    EXPECT_EQ(app.Run(c.args), 7) << err.str();
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.selector, "");
    EXPECT_EQ(seen.options.InitialView, c.view);
    // Only the first case gives options: 5s is parsed to five seconds and " eth0 " arrives
    // trimmed.
    if (c.view == "overview") {
      EXPECT_EQ(seen.options.Interval, std::chrono::seconds(5));
      EXPECT_EQ(seen.options.Iface, "eth0");
    }
  }
}

TEST(EntryPointsTest, WithoutAnEntryTheWordIsNotAvailable) {
  TempDir dir;
  std::ostringstream out, err;
  App app(out, err);
  EXPECT_EQ(app.Run({"--config", dir.file("clusters.enc"), "network"}), 1);
  EXPECT_EQ(err.str(), "network: not available in this build\n");
}

}  // namespace
}  // namespace tarvik::cli
