/*
 * Checks how the monitor's starting model is put together from the node registry, the command's
 * options, the settings file and the locker state. Each test changes what is stored through the
 * fixture, builds a fresh model and reads its fields. Within a test the builds share one service
 * and one temp directory, so a later build sees what earlier steps left behind and the order of
 * steps matters.
 */
#include "monitor/entry.h"

#include <gtest/gtest.h>

#include "cluster/service.h"
#include "monitor/monitor_fixture.h"

namespace tarvik::monitor {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

class EntryTest : public MonitorTest {
 protected:
  base::Result<MonitorModel> build(std::string selector, base::Duration interval = seconds(2),
                                   std::string view = "overview") {
    // The interface name is fixed so that a test can check it reaches the model's runtime state.
    cli::monitorOptions options{.Interval = interval, .Iface = "eth1", .InitialView = view};
    return buildMonitorModel(service_, selector, options);
  }
  void settings(const std::string& text) { tmp_.write("cfg/tui_settings.json", text); }
};

// Names match whatever their case, and spaces around them are dropped, as "Clusters" and "Network
// " show. An empty name means the overview.
TEST_F(EntryTest, ParseView) {
  const std::pair<const char*, View> cases[] = {
      {"cluster", View::clusters},
      {"Clusters", View::clusters},
      {"cluster-overview", View::clusters},
      {"net", View::network},
      {"Network ", View::network},
      {"cfg", View::settings},
      {"config", View::settings},
      {"settings", View::settings},
      {"doc", View::docs},
      {"docs", View::docs},
      {"help", View::docs},
      {"manual", View::docs},
      {"usage", View::overview},
      {"live", View::overview},
      {"overview", View::overview},
      {"", View::overview},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(parseView(name), want) << name;
}

TEST_F(EntryTest, NodeResolution) {
  // The second argument is the id of the active node. Ids follow the order of the names, so "web"
  // is clu_0 and "db" is clu_1.
  seed({"web", "db"}, "clu_0");
  auto active = build("");
  ASSERT_TRUE(active);
  EXPECT_TRUE(active->has_cluster);
  EXPECT_TRUE(active->loading);
  EXPECT_EQ(active->cluster.name, "web");
  EXPECT_EQ(active->runtime.selected_iface, "eth1");
  auto named = build("db", seconds(2), "network");
  ASSERT_TRUE(named);
  EXPECT_EQ(named->cluster.id, "clu_1");
  EXPECT_EQ(named->view, View::network);
  EXPECT_FALSE(build("nosuch"));

  // Seeding again without an active id leaves no node chosen. The build still succeeds, with a
  // placeholder name and nothing marked as loading.
  seed({"web"});
  auto none = build("");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_cluster);
  EXPECT_FALSE(none->loading);
  EXPECT_EQ(none->cluster.name, "(none)");
  // A selector without an active node is still an error.
  EXPECT_FALSE(build("nosuch"));
}

// An option interval of 100 ms is raised to 500 ms, and zero becomes 2 s. A valid refresh_millis
// replaces the option, but 400 is ignored, not raised, so the option's 5 s stays. Page sizes 5 and
// 50 are accepted while 4 and 51 give the default 8. Each field is judged alone: a bad page size
// does not discard the interval or range beside it.
TEST_F(EntryTest, IntervalAndSettingsFile) {
  seed({"web"}, "clu_0");
  const struct {
    const char* file;  // nullptr: no settings file
    base::Duration interval;
    base::Duration want_interval;
    int want_page_size;
    const char* want_range;
  } cases[] = {
      {nullptr, milliseconds(100), milliseconds(500), 8, "30d"},
      {nullptr, base::Duration::zero(), seconds(2), 8, "30d"},
      {nullptr, seconds(5), seconds(5), 8, "30d"},
      {R"({"refresh_millis": 1000, "page_size": 4, "history_range": "7D"})", seconds(5), seconds(1),
       8, "7d"},
      {R"({"refresh_millis": 400, "page_size": 51, "history_range": "2h"})", seconds(5), seconds(5),
       8, "30d"},
      {R"({"refresh_millis": 0, "page_size": 5, "history_range": " all "})", seconds(3), seconds(3),
       5, "all"},
      {R"({"page_size": 50})", seconds(3), seconds(3), 50, "30d"},
      {R"({"refresh_millis": 1000, )", seconds(5), seconds(5), 8, "30d"},  // broken JSON: defaults
  };
  for (const auto& c : cases) {
    // The cases share one path, so the file of the case before must go first. A failed removal, as
    // when no file exists, does not matter.
    std::remove(tmp_.file("cfg/tui_settings.json").c_str());
    if (c.file) settings(c.file);
    auto m = build("", c.interval);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->interval, c.want_interval) << (c.file ? c.file : "-");
    EXPECT_EQ(m->page_size, c.want_page_size) << (c.file ? c.file : "-");
    EXPECT_EQ(m->history_range.label, c.want_range) << (c.file ? c.file : "-");
    EXPECT_EQ(m->settings_path, tmp_.file("cfg/tui_settings.json"));
  }
}

// Having a locker and being locked are separate: setting a password enables the locker but leaves
// the session open, and only LockNow makes the next model start locked.
TEST_F(EntryTest, LockAndTelegram) {
  seed({"web"}, "clu_0");
  auto plain = build("");
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->locker_enabled);
  EXPECT_FALSE(plain->locked);

  ASSERT_TRUE(service_.SetLockerPassword("open sesame"));
  auto unlocked = build("");  // the new password's session is valid
  ASSERT_TRUE(unlocked);
  EXPECT_TRUE(unlocked->locker_enabled);
  EXPECT_FALSE(unlocked->locked);
  EXPECT_FALSE(unlocked->locker_hash.empty());

  ASSERT_TRUE(service_.LockNow());
  auto locked = build("");
  ASSERT_TRUE(locked);
  EXPECT_TRUE(locked->locked);

  // Enabled with a blank hash counts as disabled.
  auto reg = stored();
  // The build just before this was locked, so the blank hash must clear both flags, not only the
  // enabled one.
  reg.locker.password_hash = "  ";
  ASSERT_TRUE(service_.store()->Replace(reg));
  auto blank = build("");
  ASSERT_TRUE(blank);
  EXPECT_FALSE(blank->locker_enabled);
  EXPECT_FALSE(blank->locked);

  ASSERT_TRUE(service_.SetTelegram({.enabled = true, .token = "123:abc", .allowed_user_ids = {7}}));
  auto tg = build("");
  ASSERT_TRUE(tg);
  EXPECT_EQ(tg->telegram.token, "123:abc");
}

}  // namespace
}  // namespace tarvik::monitor
