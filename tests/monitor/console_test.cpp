// The command dock and the console's output buffer.
#include "monitor/console.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/text.h"
#include "monitor/console_view.h"
#include "monitor/frame.h"
#include "monitor/monitor_fixture.h"
#include "tui/measure.h"
#include "tui/package_styles.h"

namespace tarvik::monitor {
namespace {

std::vector<std::string> consoleLines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (true) {
    auto nl = text.find('\n', at);
    out.push_back(text.substr(at, nl - at));
    if (nl == std::string::npos) return out;
    at = nl + 1;
  }
}

std::string plainConsole(std::string_view text) { return plainText(text); }

bool containsPlain(std::string_view text, std::string_view part) {
  return plainConsole(text).find(part) != std::string::npos;
}

using ConsoleTest = MonitorTest;

TEST_F(ConsoleTest, BufferKeepsTheNewest800AndFollowsTheEnd) {
  auto m = model();
  m.term_scroll = 7;
  for (int i = 1; i <= 805; ++i) pushTerminalLine(m, fmt::format("line {}", i));
  ASSERT_EQ(m.term_lines.size(), 800u);
  EXPECT_EQ(m.term_lines.front(), "line 6");
  EXPECT_EQ(m.term_lines.back(), "line 805");
  EXPECT_EQ(m.term_scroll, 0);
}

TEST_F(ConsoleTest, OutputBlocks) {
  const struct {
    const char* text;
    std::vector<std::string> want;  // plain text of the lines added
  } cases[] = {
      {"a\r\nb\r\n\n  \n", {"  ⎿  a", "     b"}},
      {"  \n\t\n", {}},
      {"", {}},
      {"one\n\ntwo", {"  ⎿  one", "     ", "     two"}},
      {"10%\r20%", {"  ⎿  10%", "     20%"}},
      {"a\tb", {"  ⎿  a       b"}},
      // Escapes that move the cursor, clear the screen or set a title go.
      {"x\x1b[2J\x1b[Hy\x1b]0;t\x07z\x1b]52;c;SGVsbG8=\x07!", {"  ⎿  xyz!"}},
  };
  for (const auto& c : cases) {
    auto m = model();
    appendConsoleOutput(m, c.text);
    std::vector<std::string> got;
    for (const auto& l : m.term_lines) got.push_back(plainConsole(l));
    EXPECT_EQ(got, c.want) << c.text;
  }
}

// A block longer than the buffer leaves its newest 800 lines, as if each
// line had been added, also when blank lines end it.
TEST_F(ConsoleTest, LongBlocks) {
  std::string text;
  for (int i = 1; i <= 30000; ++i) text += fmt::format("line {}\r\n", i);
  auto m = model();
  appendConsoleOutput(m, text);
  ASSERT_EQ(m.term_lines.size(), 800u);
  EXPECT_EQ(m.term_lines.front(), "     line 29201");
  EXPECT_EQ(m.term_lines.back(), "     line 30000");

  auto blanks = model();
  appendConsoleOutput(blanks, text + std::string(70000, '\n'));
  ASSERT_EQ(blanks.term_lines.size(), 800u);
  EXPECT_EQ(blanks.term_lines.back(), "     line 30000");

  auto progress = model();
  appendConsoleOutput(progress, std::string(100000, 'x') + "\r" + "done");
  ASSERT_EQ(progress.term_lines.size(), 2u);
  EXPECT_EQ(progress.term_lines.back(), "     done");
}

// A line's result may be a MiB on one line: the buffer keeps as many
// columns of each line as a window could show, so its 800 lines stay small.
TEST_F(ConsoleTest, ALineWiderThanAnyWindowIsCutInTheBuffer) {
  auto m = model();
  appendConsoleOutput(m, std::string(1 << 20, 'x') + "\nshort");
  ASSERT_EQ(m.term_lines.size(), 2u);
  const std::string first = plainConsole(m.term_lines.front());
  EXPECT_EQ(tui::visibleLen(m.term_lines.front()), kMaxTermLineColumns);
  EXPECT_LE(m.term_lines.front().size(), static_cast<std::size_t>(kMaxTermLineColumns) + 64);
  EXPECT_TRUE(first.starts_with("  ⎿  xxx")) << first.substr(0, 20);
  EXPECT_TRUE(first.ends_with("x…")) << first.substr(first.size() - 20);
  EXPECT_EQ(m.term_lines.back(), "     short");
}

// Columns bound nothing for text that takes none: a flood of combining marks
// or zero-width characters is held to the bytes the header states, each
// line and the whole buffer.
TEST_F(ConsoleTest, FloodsThatTakeNoColumnsStayWithinTheStatedBytes) {
  const auto repeat = [](std::string_view what, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += what;
    return out;
  };
  const std::string marks = repeat("\xcc\x81", 10000);
  for (const std::string& flood :
       {"a" + marks, "b" + repeat("\xe2\x80\x8b", 10000), marks, "c" + marks + marks}) {
    auto m = model();
    for (std::size_t i = 0; i < kMaxTermLines + 10; ++i) appendConsoleOutput(m, flood + "\n");
    ASSERT_EQ(m.term_lines.size(), kMaxTermLines);
    std::size_t held = 0;
    for (const std::string& line : m.term_lines) {
      EXPECT_LE(line.size(), kMaxTermLineBytes);
      EXPECT_TRUE(line.ends_with("\xe2\x80\xa6"));
      held += line.size();
    }
    EXPECT_LE(held, kMaxTermBufferBytes);
    // Cut where a character starts: the line is valid UTF-8 to its end.
    std::string_view rest = m.term_lines.back();
    while (!rest.empty()) {
      std::size_t size = 0;
      const char32_t rune = base::decodeRune(rest, size);
      ASSERT_FALSE(rune == base::kRuneError && size == 1);
      rest.remove_prefix(size);
    }
  }
  // One line of half a million accents on one letter, as a command printed it.
  auto m = model();
  appendConsoleOutput(m, "a" + repeat("\xcc\x81", 500000));
  ASSERT_EQ(m.term_lines.size(), 1u);
  EXPECT_LE(m.term_lines.front().size(), kMaxTermLineBytes);
  EXPECT_LE(kMaxTermBufferBytes, std::size_t{3200} * 1024);  // the header's "3.125 MiB"
}

// A node's colours (concealed text, black on black) never reach the
// console: its lines carry the console's own styles alone.
TEST_F(ConsoleTest, OnlyTheConsolesOwnStylesColourItsLines) {
  auto m = model();
  appendConsoleOutput(m, "\x1b[1;32mgreen\x1b[5A \x1b[8mhidden\x1b[30;40m dark\x1b[0m\u202e!");
  ASSERT_EQ(m.term_lines.size(), 1u);
  EXPECT_EQ(m.term_lines[0], tui::packageStyles().dim.render("  ⎿  ") + "green hidden dark!");
}

TEST_F(ConsoleTest, CaretForm) {
  EXPECT_EQ(caretForm("a\x1b[2Jb"), "a^[[2Jb");
  EXPECT_EQ(caretForm("\x7f\x01\t"), "^?^A^I");
  EXPECT_EQ(caretForm("\xc2\x9b"
                      "1m"),
            "^[[1m");
  EXPECT_EQ(caretForm("\xff"), "\uFFFD");
  EXPECT_EQ(caretForm("grüße ✓"), "grüße ✓");
}

TEST_F(ConsoleTest, OutputHeight) {
  const struct {
    int height;
    bool full;
    int want;
  } cases[] = {{40, false, 8}, {40, true, 25}, {20, false, 4}, {20, true, 10},
               {18, false, 3}, {0, false, 8},  {0, true, 10},  {100, false, 8}};
  for (const auto& c : cases) {
    auto m = model();
    m.height = c.height;
    m.term_full = c.full;
    EXPECT_EQ(dockOutputHeight(m), c.want) << c.height << " " << c.full;
  }
}

TEST_F(ConsoleTest, ScrolledWindow) {
  auto m = model();
  m.height = 40;
  for (int i = 1; i <= 20; ++i) pushTerminalLine(m, fmt::format("line {}", i));
  m.term_scroll = 5;
  auto rows = consoleLines(renderDockOutput(m, 8, 60, ""));
  ASSERT_EQ(rows.size(), 8u);
  EXPECT_EQ(rows[0], "line 8");
  EXPECT_EQ(rows[6], "line 14");
  EXPECT_TRUE(containsPlain(rows[7], "↑ scrolled +5 (alt+↓ to follow)"));
  EXPECT_EQ(tui::visibleLen(rows[7]), 59);  // right-aligned, one column short
  scrollConsole(m, 45);
  EXPECT_EQ(m.term_scroll, 12);
  scrollConsole(m, -40);
  EXPECT_EQ(m.term_scroll, 0);
}

TEST_F(ConsoleTest, ReadyLineAndBusyRow) {
  auto m = model();
  auto empty = consoleLines(renderDockOutput(m, 4, 60, ""));
  ASSERT_EQ(empty.size(), 4u);
  EXPECT_TRUE(containsPlain(empty[0], "Brannoc console ready — type `help` or `cluster list`."));
  EXPECT_EQ(empty[1], "");
  EXPECT_TRUE(renderDockOutput(m, 0, 60, "").empty());

  for (int i = 1; i <= 10; ++i) pushTerminalLine(m, fmt::format("line {}", i));
  auto busy = consoleLines(renderDockOutput(m, 4, 60, "BUSY"));
  ASSERT_EQ(busy.size(), 4u);
  EXPECT_EQ(busy[0], "line 8");
  EXPECT_EQ(busy[2], "line 10");
  EXPECT_EQ(busy[3], "BUSY");
}

TEST_F(ConsoleTest, InputLine) {
  auto m = model();
  m.term_partial = "cluster use web";
  m.term_cursor = 99;
  auto end = renderConsoleInput(m);
  EXPECT_EQ(plainConsole(end), "> cluster use web ");
  EXPECT_NE(end.find("\x1b[7m"), std::string::npos);  // the cursor cell
  m.term_cursor = 8;
  auto mid = renderConsoleInput(m);
  EXPECT_EQ(plainConsole(mid), "> cluster use web");
  // Plain text around the reverse-video "u".
  EXPECT_NE(mid.find("cluster "), std::string::npos);
  EXPECT_NE(mid.find("se web"), std::string::npos);
  m.term_cont = "ls";
  EXPECT_TRUE(plainConsole(renderConsoleInput(m)).starts_with("CONT> "));
  // A pasted escape shows in caret form.
  m.term_cont.clear();
  m.term_partial = "a\x1b[2Jb";
  m.term_cursor = 0;
  EXPECT_EQ(plainConsole(renderConsoleInput(m)), "> a^[[2Jb");
  m.term_cursor = 5;
  EXPECT_EQ(renderConsoleInput(m).find("\x1b[2J"), std::string::npos);
  EXPECT_EQ(plainConsole(renderConsoleInput(m)), "> a^[[2Jb");
}

TEST_F(ConsoleTest, DockFaces) {
  auto m = model();
  m.height = 40;
  m.term_history = {"a", "b"};
  auto standby = renderCommandDock(m, 100);
  EXPECT_TRUE(containsPlain(standby, "Command Console"));
  EXPECT_FALSE(containsPlain(standby, "(ACTIVE)"));
  EXPECT_TRUE(containsPlain(standby, "state: STANDBY · history: 2"));
  EXPECT_TRUE(containsPlain(standby, "> press `t` to activate command console"));
  EXPECT_EQ(consoleLines(standby).size(), 6u);

  m.input_mode = InputMode::search;
  m.input_buf = "eth";
  EXPECT_TRUE(containsPlain(renderCommandDock(m, 100), "> /eth"));
  m.input_mode = InputMode::lock_confirm;
  m.input_buf = "pä55";
  EXPECT_TRUE(containsPlain(renderCommandDock(m, 100), "> locker password: ****"));
  EXPECT_FALSE(containsPlain(renderCommandDock(m, 100), "pä55"));
  m.input_mode = InputMode::none;

  m.term_mode = true;
  auto active = consoleLines(renderCommandDock(m, 100));
  EXPECT_TRUE(containsPlain(active[1], "Command Console (ACTIVE)"));
  EXPECT_TRUE(containsPlain(active[2], "state: ACTIVE"));
  EXPECT_EQ(active.size(), 2u + 1 + 1 + 8 + 1 + 1);  // borders, title, state, window, input, status
  m.term_full = true;
  EXPECT_EQ(consoleLines(renderCommandDock(m, 100)).size(), 2u + 1 + 1 + 25 + 1 + 1);
}

// Full screen, the header and the whole dock fit: input and status lines
// stay on screen.
TEST_F(ConsoleTest, FullScreenFrameShowsTheWholeDock) {
  for (int height : {40, 30, 25}) {
    auto m = model();
    m.width = 120;
    m.height = height;
    m.term_mode = m.term_full = true;
    m.status_msg = "console fullscreen";
    auto frame = consoleLines(view(m));
    ASSERT_EQ(frame.size(), static_cast<std::size_t>(height));
    EXPECT_TRUE(
        containsPlain(frame[static_cast<std::size_t>(height - 2)], "status: console fullscreen"))
        << height;
    EXPECT_TRUE(containsPlain(frame[static_cast<std::size_t>(height - 3)], "> ")) << height;
    EXPECT_TRUE(containsPlain(frame[static_cast<std::size_t>(height - 1)], "╰")) << height;
  }
}

TEST_F(ConsoleTest, StatusLineCutToTheInnerWidth) {
  auto m = model();
  m.status_msg = std::string(200, 'x');
  auto dock = consoleLines(renderCommandDock(m, 60));
  const std::string& status = dock[dock.size() - 2];
  const std::string text = plainConsole(status);
  EXPECT_NE(text.find("status: xxx"), std::string::npos);
  EXPECT_NE(text.find("x…"), std::string::npos);
  const auto start = text.find("status:");
  const auto end = text.find("…");
  EXPECT_EQ(tui::visibleLen(text.substr(start, end - start + std::string("…").size())), 54);
  m.status_msg.clear();
  EXPECT_TRUE(containsPlain(renderCommandDock(m, 200), "status: keys:"));
}

// Wide characters take two columns each: the status is cut by columns and
// stays on its one line.
TEST_F(ConsoleTest, StatusLineOfWideCharactersStaysOneLine) {
  auto m = model();
  const std::size_t height = consoleLines(renderCommandDock(m, 100)).size();
  std::string wide;
  for (int i = 0; i < 70; ++i) wide += "中";
  m.status_msg = "cluster show " + wide;
  auto dock = consoleLines(renderCommandDock(m, 100));
  ASSERT_EQ(dock.size(), height);
  for (const auto& l : dock)
    EXPECT_EQ(tui::visibleLen(l), tui::visibleLen(dock.front())) << plainConsole(l);
  const std::string status = plainConsole(dock[dock.size() - 2]);
  EXPECT_NE(status.find("status: cluster show 中中"), std::string::npos) << status;
  EXPECT_NE(status.find("中…"), std::string::npos) << status;
}

TEST_F(ConsoleTest, BusyLineWhileClosed) {
  auto m = model();
  m.term_busy = true;
  m.spinner_start = m.now();
  auto dock = renderCommandDock(m, 100);
  EXPECT_TRUE(containsPlain(dock, "esc to interrupt"));
  EXPECT_EQ(consoleLines(dock).size(), 7u);
}

}  // namespace
}  // namespace tarvik::monitor
