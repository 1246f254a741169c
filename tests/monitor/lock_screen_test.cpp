/*
 * Checks the lock screen: which keys edit the password, what Enter does with it, and how the box
 * is drawn. The lock exists twice, as a flag in the model and as a state in the service, so the
 * fixture sets both and a real unlock must clear both. Keys go through update, as they do in the
 * other views, to show that none of the tested ones acts on the view behind the lock.
 */
#include "monitor/lock_screen.h"

#include <gtest/gtest.h>

#include "monitor/monitor_fixture.h"
#include "monitor/update.h"
#include "tui/measure.h"

namespace tarvik::monitor {
namespace {

using Names = std::vector<std::string>;

class LockScreenTest : public MonitorTest {
 protected:
  // A model behind the lock screen of a lock with password "s3cret".
  MonitorModel lockedModel() {
    auto m = model();
    auto locker = service_.SetLockerPassword("s3cret");
    EXPECT_TRUE(locker);
    EXPECT_TRUE(service_.LockNow());
    m.locker_enabled = true;
    // Enter depends on this copy of the hash: a model without one lets go of the lock screen
    // whatever was typed.
    m.locker_hash = locker->password_hash;
    m.locked = true;
    return m;
  }
  // The paste mark matters: a typed space is ignored, but the space inside a pasted "c d" is kept.
  static tui::Key pasted(std::string text) {
    return {.kind = tui::KeyKind::Runes, .runes = std::move(text), .paste = true};
  }
};

TEST_F(LockScreenTest, KeysEditTheInputAndOnlyCtrlCQuits) {
  const struct {
    std::string before;
    tui::Key key;
    std::string after;
    bool quits;
  } cases[] = {
      {"", keyNamed("q"), "q", false},           {"ab", keyNamed("esc"), "ab", false},
      {"ab", keyNamed("tab"), "ab", false},      {"ab", keyNamed(" "), "ab", false},
      {"ab", keyNamed("alt+x"), "ab", false},    {"ab", keyNamed("up"), "ab", false},
      {"ab", keyNamed("ctrl+t"), "ab", false},   {"ab", pasted("c d"), "abc d", false},
      {"ab", keyNamed("backspace"), "a", false}, {"aé", keyNamed("backspace"), "a", false},
      {"", keyNamed("backspace"), "", false},    {"ab", keyNamed("ctrl+c"), "ab", true},
  };
  for (const auto& c : cases) {
    auto m = lockedModel();
    m.lock_input = c.before;
    auto cmds = update(m, tui::KeyMsg{c.key});
    EXPECT_EQ(m.lock_input, c.after) << c.key.name();
    EXPECT_EQ(cmds.has(kCmdQuit), c.quits) << c.key.name();
    EXPECT_TRUE(m.locked);
    EXPECT_EQ(m.view, View::overview);
  }
}

TEST_F(LockScreenTest, UnlockAttempts) {
  auto m = lockedModel();
  m.lock_input = "wrong";
  (void)update(m, tui::KeyMsg{keyNamed("enter")});
  EXPECT_TRUE(m.locked);
  // A failed attempt empties the input, so the next one does not continue the wrong password.
  EXPECT_EQ(m.lock_input, "");
  EXPECT_EQ(m.lock_err, "invalid password");
  EXPECT_TRUE(service_.IsLocked().value().locked);

  m.lock_input = "s3cret";
  m.status_msg.clear();
  (void)update(m, tui::KeyMsg{keyNamed("enter")});
  EXPECT_FALSE(m.locked);
  EXPECT_EQ(m.lock_input, "");
  EXPECT_EQ(m.lock_err, "");
  EXPECT_EQ(m.status_msg, "unlocked");
  EXPECT_FALSE(service_.IsLocked().value().locked);

  // Without a known password hash any Enter leaves the lock screen.
  auto blank = lockedModel();
  // Blanks alone count as no hash, and nothing has been typed either.
  blank.locker_hash = "  ";
  blank.lock_err = "session locked: enter password";
  (void)update(blank, tui::KeyMsg{keyNamed("enter")});
  EXPECT_FALSE(blank.locked);
  EXPECT_EQ(blank.lock_err, "");
}

TEST_F(LockScreenTest, TheBoxIsAtLeast68WideAndShowsStars) {
  auto m = lockedModel();
  m.lock_input = "pä55";
  for (int w : {40, 68, 118}) {
    const std::string view = renderLockedView(m, w);
    EXPECT_NE(view.find("Password: ****"), std::string::npos);
    // "pä55" has four characters but five bytes, so a fifth star would mean that bytes were
    // counted.
    EXPECT_EQ(view.find("Password: *****"), std::string::npos);
    EXPECT_EQ(view.find("Error: "), std::string::npos);
    EXPECT_EQ(view.find("p\xc3\xa4"), std::string::npos);
    for (const char* line :
         {"Session locked.", "Enter locker password and press Enter.", "Press Ctrl+C to quit."}) {
      EXPECT_NE(view.find(line), std::string::npos) << line;
    }
    const auto first = view.substr(0, view.find('\n'));
    // Widths 40 and 68 both give 70 columns, and 118 gives 120.
    EXPECT_EQ(tui::visibleLen(first), std::max(w, 68) + 2) << w;  // with its borders
  }
  m.lock_err = "invalid password";
  EXPECT_NE(renderLockedView(m, 118).find("Error: invalid password"), std::string::npos);
}

}  // namespace
}  // namespace tarvik::monitor
