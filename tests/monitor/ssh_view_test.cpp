// The embedded SSH terminal's pure parts: key bytes, scrollback, colours,
// rows, sizes and the handling of messages without a session.
#include <gtest/gtest.h>

#include "monitor/monitor_fixture.h"
#include "monitor/ssh_keys.h"
#include "monitor/ssh_render.h"
#include "monitor/ssh_scrollback.h"
#include "monitor/ssh_session.h"
#include "monitor/update.h"
#include "tui/measure.h"

namespace tarvik::monitor {
namespace {

// Each key is encoded against a fresh 80x24 terminal, so no mode can carry over from one case to
// the next; the last part keeps one terminal and shows that its modes change the bytes.
TEST(SSHKeysTest, KeyBytesThroughTheEncoder) {
  struct Case {
    tui::Key key;
    // Empty where the key must send nothing, as for shift+up, ctrl+left and ctrl+@. Alt is dropped
    // on up and pgdown, but puts an ESC byte in front of a printable key: alt+é is ESC followed by
    // the UTF-8 bytes of é.
    std::string want;
  };
  const Case cases[] = {
      {keyNamed("ctrl+a"), "\x01"},
      {keyNamed("ctrl+c"), "\x03"},
      {keyNamed("ctrl+z"), "\x1a"},
      {keyNamed("tab"), "\t"},
      {keyNamed("enter"), "\r"},
      {keyNamed("backspace"), "\x7f"},
      {keyNamed("esc"), "\x1b"},
      {keyNamed(" "), " "},
      {keyNamed("up"), "\x1b[A"},
      {keyNamed("down"), "\x1b[B"},
      {keyNamed("right"), "\x1b[C"},
      {keyNamed("left"), "\x1b[D"},
      {keyNamed("home"), "\x1b[H"},
      {keyNamed("end"), "\x1b[F"},
      {keyNamed("shift+tab"), "\x1b[Z"},
      {tui::Key{.kind = tui::KeyKind::Insert}, "\x1b[2~"},
      {keyNamed("delete"), "\x1b[3~"},
      {keyNamed("pgup"), "\x1b[5~"},
      {keyNamed("alt+pgdown"), "\x1b[6~"},
      {keyNamed("alt+up"), "\x1b[A"},
      {keyNamed("x"), "x"},
      {keyNamed("é"), "é"},
      {keyNamed("alt+x"), "\x1bx"},
      {keyNamed("alt+é"), "\x1bé"},
      {keyNamed("shift+up"), ""},
      {tui::Key{.kind = tui::KeyKind::Left, .ctrl_held = true}, ""},
      {keyNamed("ctrl+@"), ""},
      {keyNamed("ctrl+\\"), ""},
      {keyNamed("ctrl+^"), ""},
      {keyNamed("ctrl+_"), ""},
      {tui::Key{.runes = "a\rb", .paste = true}, "a\rb"},
  };
  for (const auto& c : cases) {
    tui::VTerminal vt(80, 24);
    EXPECT_EQ(keyMsgToPTY(vt, c.key), c.want) << c.key.name();
  }
  // The modes the remote program sets hold.
  tui::VTerminal vt(80, 24);
  // ?1h turns on application cursor keys, which changes up from ESC [ A to ESC O A; ?2004h turns
  // on bracketed paste, which puts markers round pasted text.
  vt.write("\x1b[?1h\x1b[?2004h");
  EXPECT_EQ(keyMsgToPTY(vt, keyNamed("up")), "\x1bOA");
  EXPECT_EQ(keyMsgToPTY(vt, keyNamed("home")), "\x1bOH");
  // The carriage return stays as it is between the markers, so the remote program can tell it from
  // a typed Enter.
  EXPECT_EQ(keyMsgToPTY(vt, tui::Key{.runes = "a\rb", .paste = true}), "\x1b[200~a\rb\x1b[201~");
}

TEST(SSHScrollbackTest, Capture) {
  struct Case {
    // Some chunks are cut in the middle of a sequence on purpose: "\x1b[3" and "1m" must still
    // vanish as one colour code, and \xe6 must join \x96\x87 from the next chunk to give 文.
    std::vector<std::string> chunks;
    std::vector<std::string> lines;
    // What is left after the last newline; "partial" waits here and does not count as a line yet.
    std::string pending;
  };
  // A carriage return before more text drops what the line held, so "abc\rX" gives "X" and not
  // "Xbc"; before a newline it just disappears, even when the two arrive in separate chunks. A tab
  // fills up to the next multiple of eight columns, hence seven spaces after "a".
  const Case cases[] = {
      {{"abc\rX\n"}, {"X"}, ""},
      {{"one\r\ntw", "o\r", "\n"}, {"one", "two"}, ""},
      {{"partial"}, {}, "partial"},
      {{"\x1b[31mred\x1b[0m\n"}, {"red"}, ""},
      {{"\x1b[3", "1mred\n"}, {"red"}, ""},
      {{"\x1b]52;c;SGVsbG8=\x07t\x1b]0;title\x07\x01x\n"}, {"tx"}, ""},
      {{"a\tb\n"}, {"a       b"}, ""},
      {{"中\xe6", "\x96\x87\n"}, {"中文"}, ""},
  };
  for (const auto& c : cases) {
    // A new state per case keeps an unfinished line or escape from running into the next case.
    SSHState s;
    for (const auto& chunk : c.chunks) captureSSHScrollback(s, chunk);
    EXPECT_EQ(std::vector<std::string>(s.scrollback.begin(), s.scrollback.end()), c.lines)
        << c.chunks[0];
    EXPECT_EQ(s.pending, c.pending) << c.chunks[0];
  }

  // The row count matters for scrolling: the largest offset is the number of kept lines less the
  // rows.
  SSHState s{.rows = 5};
  std::string many;
  // Lines "0" to "5002" are three more than the 5000 that are kept, so the oldest three fall out
  // and "3" becomes the front.
  for (int i = 0; i < 5003; ++i) many += std::to_string(i) + "\n";
  captureSSHScrollback(s, many);
  ASSERT_EQ(s.scrollback.size(), 5000u);
  EXPECT_EQ(s.scrollback.front(), "3");
  EXPECT_EQ(s.scrollback.back(), "5002");

  // Scrolled back, the window stays on its lines; bounded at the oldest page.
  s.offset = 10;
  // Offset counts lines up from the newest, so three new lines must raise it from 10 to 13 to keep
  // the same text in view.
  captureSSHScrollback(s, "a\nb\nc\n");
  EXPECT_EQ(s.offset, 13);
  // 4994 + 3 would be 4997, but 5000 lines less 5 rows allow 4995 at most.
  s.offset = 4994;
  captureSSHScrollback(s, "d\ne\nf\n");
  EXPECT_EQ(s.offset, 4995);
  // A negative step moves towards the newest line and stops at 0, however large it is.
  scrollSSH(s, -5000);
  EXPECT_EQ(s.offset, 0);
}

TEST(SSHScrollbackTest, WindowCutAndPaddedByWidth) {
  SSHState s{.cols = 20, .rows = 3};
  captureSSHScrollback(s, "one\ntwo\n中中中中中中中中中中中中\nfour\n");
  // Of four lines the newest, "four", is now below the window, so the three rows show the first
  // three. Short lines are padded to 20 columns, and the long one is cut to ten characters of two
  // columns each.
  s.offset = 1;
  EXPECT_EQ(renderScrollbackBody(s),
            "one                 \n"
            "two                 \n"
            "中中中中中中中中中中");
  s.offset = 3;  // fewer lines than rows at the start
  clampSSHScroll(s);
  // Four lines less three rows leave 1 as the largest offset.
  EXPECT_EQ(s.offset, 1);
  SSHState empty;  // 20 x 5 while no size is known
  const std::string blank(20, ' ');
  EXPECT_EQ(renderScrollbackBody(empty),
            blank + "\n" + blank + "\n" + blank + "\n" + blank + "\n" + blank);
}

TEST(SSHRenderTest, ColoursToTerminalColours) {
  // Values up to 255 are palette numbers and are written in decimal, larger ones are RGB and are
  // written in hex. The default markers give no value, which lets a style leave that colour out.
  const std::pair<tui::VTColor, std::optional<std::string>> cases[] = {
      {0, "0"},
      {9, "9"},
      {255, "255"},
      {0x123456, "#123456"},
      {0xFFFFFF, "#ffffff"},
      {tui::kVTDefaultFg, std::nullopt},
      {tui::kVTDefaultBg, std::nullopt},
      {tui::kVTDefaultCursor, std::nullopt},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(vtColorToTermColor(in), want) << in;
  EXPECT_EQ(styleForColors(9, tui::kVTDefaultBg), "38;5;9");
  // 0x12, 0x34 and 0x56 are 18, 52 and 86 in decimal. The default foreground adds nothing, so only
  // the background part is written.
  EXPECT_EQ(styleForColors(tui::kVTDefaultFg, 0x123456), "48;2;18;52;86");
  EXPECT_EQ(styleForColors(tui::kVTDefaultFg, tui::kVTDefaultBg), "");
}

TEST(SSHRenderTest, RowRunsAttributesCursorAndWideCells) {
  tui::VTerminal vt(8, 2);
  // Two red letters, a bold reversed one and a wide character that takes two cells: five of the
  // eight columns are used and three blanks must follow. The line break then leaves the cursor at
  // the start of row 1.
  vt.write("\x1b[31mab\x1b[0;1;7mc\x1b[0m中\r\n");
  const tui::VTCursor hidden{.visible = false};
  // Each styled run begins with 0, a reset, so it never inherits anything from the run before it.
  EXPECT_EQ(renderVTRow(vt, 0, 8, hidden), "\x1b[0;38;5;1mab\x1b[0;1;7mc\x1b[0m中   ");
  EXPECT_EQ(tui::visibleLen(renderVTRow(vt, 0, 8, hidden)), 8);
  const tui::VTCursor at{.col = 1, .row = 0, .visible = true};
  // The cursor look replaces the cell's own, red included. It splits the red run: "a" keeps its
  // style, "b" gets the cursor's, and "c" has to set its own again after the reset.
  EXPECT_EQ(renderVTRow(vt, 0, 8, at),
            "\x1b[0;38;5;1ma\x1b[0;1;38;2;16;16;16;48;2;217;119;87mb\x1b[0m"
            "\x1b[0;1;7mc\x1b[0m中   ");
  // Row 1 holds no text, yet the cursor must still be visible there, so it is drawn on a blank.
  EXPECT_EQ(renderVTRow(vt, 1, 8, vt.cursor()),
            "\x1b[0;1;38;2;16;16;16;48;2;217;119;87m \x1b[0m       ");
}

// A style change is written only where the look changes: not for a look
// the row already has, nor for attributes the row does not show (italic),
// and again after the cursor cell.
TEST(SSHRenderTest, RowStylesOnlyWhereTheLookChanges) {
  const std::string cursor_on = "\x1b[0;1;38;2;16;16;16;48;2;217;119;87m";
  const struct {
    std::string name, bytes;
    int cursor_col;  // -1: no cursor on the row
    // Always eight columns of text, blanks included. In the italic case "c" is bold italic and "d"
    // only bold; both show as bold, so they share one run.
    std::string want;
  } cases[] = {
      {"one run", "\x1b[31mabc", -1, "\x1b[0;38;5;1mabc\x1b[0m     "},
      {"cursor inside a run", "\x1b[31mabc", 1,
       "\x1b[0;38;5;1ma" + cursor_on + "b\x1b[0m\x1b[0;38;5;1mc\x1b[0m     "},
      {"cursor before plain cells", "ab", 0, cursor_on + "a\x1b[0mb      "},
      {"cursor before a styled cell", "a\x1b[4mb", 0,
       cursor_on + "a\x1b[0m\x1b[0;4mb\x1b[0m      "},
      {"back to plain", "\x1b[31ma\x1b[0mb", -1, "\x1b[0;38;5;1ma\x1b[0mb      "},
      {"italic is not shown", "\x1b[3ma\x1b[23mb\x1b[1;3mc\x1b[23md", -1,
       "ab\x1b[0;1mcd\x1b[0m    "},
      {"an earlier look again", "\x1b[1ma\x1b[22;4mb\x1b[24;1mc", -1,
       "\x1b[0;1ma\x1b[0;4mb\x1b[0;1mc\x1b[0m     "},
      {"same colour, other attribute", "\x1b[48;2;1;2;3ma\x1b[7mb", -1,
       "\x1b[0;48;2;1;2;3ma\x1b[0;7;48;2;1;2;3mb\x1b[0m      "},
      {"wide characters", "\x1b[32m中中\x1b[0m中", -1, "\x1b[0;38;5;2m中中\x1b[0m中  "},
  };
  for (const auto& c : cases) {
    tui::VTerminal vt(8, 1);
    vt.write(c.bytes);
    const tui::VTCursor cursor{.col = c.cursor_col, .row = 0, .visible = c.cursor_col >= 0};
    EXPECT_EQ(renderVTRow(vt, 0, 8, cursor), c.want) << c.name;
  }
}

TEST(SSHViewTest, SizesAndMessagesWithoutASession) {
  const struct {
    // Four columns and four rows go to the surroundings. 20 x 8 would leave 16 x 4 and is raised
    // to the minimum of 20 x 5. A width or height of zero or less is replaced on its own, so -1 x
    // 50 gives 116 x 46.
    int w, h, cols, rows;
  } sizes[] = {{120, 40, 116, 36}, {20, 8, 20, 5}, {0, 0, 116, 28}, {-1, 50, 116, 46}};
  for (const auto& c : sizes) {
    MonitorModel m;
    m.width = c.w;
    m.height = c.h;
    EXPECT_EQ(sshEmbeddedDims(m), std::make_pair(c.cols, c.rows)) << c.w << "x" << c.h;
  }

  MonitorModel m;
  // A read of no open view is dropped and starts no read.
  EXPECT_TRUE(update(m, SSHChunkMsg{.data = "x"}).empty());
  EXPECT_TRUE(m.ssh.scrollback.empty() && m.ssh.pending.empty());

  Cmds failed = update(m, SSHStartedMsg{.err = base::Error("ssh dial: refused")});
  EXPECT_TRUE(failed.empty());
  EXPECT_EQ(m.status_msg, "openssh: ssh dial: refused");
  EXPECT_FALSE(m.ssh_mode);
  EXPECT_FALSE(m.term_mode);

  // Without a service the node cannot be looked up.
  auto start = startEmbeddedSSHCmd(m, "clu_x");
  ASSERT_TRUE(start.has(kCmdSSHStart));
  // The command is run by hand. The failed lookup must come back as the same message a finished
  // start sends, so that one handler in update deals with both; only the message type is checked.
  EXPECT_TRUE(
      start.get(kCmdSSHStart).functions()[0](base::Context::background()).is<SSHStartedMsg>());
}

TEST(SSHViewTest, ScrollKeysAndDetachWithAnIdleSession) {
  MonitorModel m;
  m.width = 40;
  m.height = 12;  // 36 x 8
  // The start asks for the first read and each accepted chunk for the next one; if either left it
  // out, the output would stop. The test looks for the command by name and never runs it, so the
  // idle session is enough.
  ASSERT_TRUE(update(m, SSHStartedMsg{.session = std::make_shared<cluster::InteractiveSession>(),
                                      .cluster = {.name = "n1"},
                                      .cols = 36,
                                      .rows = 8})
                  .has(kCmdSSHRead));
  EXPECT_TRUE(m.ssh_mode);
  EXPECT_EQ(m.status_msg, "ssh connected: n1");
  std::string many;
  for (int i = 0; i < 100; ++i) many += std::to_string(i) + "\n";
  ASSERT_TRUE(
      update(m, SSHChunkMsg{.session_seq = m.ssh.session_seq, .data = many}).has(kCmdSSHRead));
  // The steps build on each other, each starting from the offset before. A page is 7, one less
  // than the 8 rows, alt with an arrow moves 1 and alt+shift 10. The oldest page is at 100 - 8 =
  // 92, and typing "x" jumps back to the newest output.
  const std::pair<const char*, int> steps[] = {
      {"pgup", 7},           {"pgup", 14},     {"pgdown", 7},
      {"alt+up", 8},         {"alt+down", 7},  {"alt+shift+up", 17},
      {"alt+shift+down", 7}, {"alt+home", 92}, {"alt+end", 0},
      {"pgup", 7},           {"x", 0},
  };
  for (const auto& [key, offset] : steps) {
    (void)update(m, tui::KeyMsg{keyNamed(key)});
    EXPECT_EQ(m.ssh.offset, offset) << key;
  }
  (void)update(m, tui::KeyMsg{keyNamed("pgup")});
  EXPECT_NE(renderSSHView(m).find("↑ scrolled +7 (alt+end to follow)"), std::string::npos);

  // A window change of the same size resizes nothing.
  (void)update(m, tui::WindowSizeMsg{40, 12});
  EXPECT_EQ(m.ssh.vt->cols(), 36);
  (void)update(m, tui::WindowSizeMsg{50, 20});
  EXPECT_EQ(m.ssh.vt->cols(), 46);
  EXPECT_EQ(m.ssh.vt->rows(), 16);

  // A read of an earlier session changes nothing.
  EXPECT_TRUE(update(m, SSHChunkMsg{.session_seq = m.ssh.session_seq - 1, .err = ErrSSHEndOfStream})
                  .empty());
  // Taken as current, that end of stream would have closed the running session.
  EXPECT_TRUE(m.ssh_mode);

  (void)update(m, tui::KeyMsg{keyNamed("ctrl+]")});
  EXPECT_FALSE(m.ssh_mode);
  // Leaving the view lets go of both the session and the terminal, while the captured lines stay
  // in the model.
  EXPECT_FALSE(m.ssh.sess);
  EXPECT_FALSE(m.ssh.vt);
  EXPECT_TRUE(m.term_mode);
  EXPECT_FALSE(m.term_full);
  EXPECT_EQ(m.status_msg, "ssh closed (n1)");
  ASSERT_FALSE(m.term_lines.empty());
  EXPECT_NE(m.term_lines.back().find("ssh session closed (n1)"), std::string::npos);
  EXPECT_EQ(m.ssh.scrollback.size(), 100u);  // kept for the next session
}

TEST(SSHViewTest, BytesWithTheEndOfTheStreamAreShownFirst) {
  // The end of the output is a shell that exited, not an error; a broken
  // read names its reason.
  const struct {
    base::Error err;
    std::string status;
  } cases[] = {
      {ErrSSHEndOfStream, "ssh closed (n1)"},
      {base::Error("ssh: connection reset"), "ssh closed (n1): ssh: connection reset"},
  };
  for (const auto& c : cases) {
    MonitorModel m;
    (void)update(m, SSHStartedMsg{.session = std::make_shared<cluster::InteractiveSession>(),
                                  .cluster = {.name = "n1"},
                                  .cols = 20,
                                  .rows = 5});
    // Chunks have to carry the number the model holds now, or update drops them as reads of
    // another session.
    const std::uint64_t seq = m.ssh.session_seq;
    (void)update(m, SSHChunkMsg{.session_seq = seq, .data = "bye\xe4\xb8"});
    // The first chunk stops after two of the three bytes of 中 and the last byte comes along with
    // the error. The data must therefore be captured before the session is closed, and no further
    // read may be asked for.
    EXPECT_TRUE(update(m, SSHChunkMsg{.session_seq = seq, .data = "\xad\n", .err = c.err}).empty());
    EXPECT_FALSE(m.ssh_mode);
    EXPECT_EQ(m.status_msg, c.status);
    EXPECT_EQ(m.ssh.scrollback.back(), "bye中");
    // Cuts the leading "ssh " from the status, so "ssh closed (n1)" becomes "ssh session closed
    // (n1)" in the console.
    const std::string line = "ssh session " + c.status.substr(4);
    EXPECT_TRUE(m.term_lines.back().ends_with(line)) << m.term_lines.back();
  }
}

}  // namespace
}  // namespace tarvik::monitor
