/*
 * Checks that a status text is trimmed and that the model's settings come back unchanged after a
 * save and a load.
 */
#include "monitor/model.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "support/temp_dir.h"

namespace tarvik::monitor {
namespace {

using tarvik::testing::TempDir;

TEST(ModelTest, SetStatusTrims) {
  MonitorModel m;
  setStatus(m, "  ok: cluster list \n");
  EXPECT_EQ(m.status_msg, "ok: cluster list");
}

TEST(ModelTest, SaveSettingsOfTheModel) {
  TempDir dir;
  MonitorModel m;
  EXPECT_TRUE(saveTUISettings(m));  // no path: nothing written

  // The folder "sub" does not exist in the new directory, so saving has to create it.
  m.settings_path = dir.file("sub/tui_settings.json");
  m.interval = std::chrono::milliseconds(1500);
  m.page_size = 12;
  m.history_range.label = "7d";
  ASSERT_TRUE(saveTUISettings(m));
  auto loaded = loadTUISettings(m.settings_path);
  ASSERT_TRUE(loaded) << loaded.error().message();
  // The interval is stored as a count of milliseconds.
  EXPECT_EQ(*loaded, (TuiSettings{1500, 12, "7d"}));
}

}  // namespace
}  // namespace tarvik::monitor
