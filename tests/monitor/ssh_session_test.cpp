// The embedded SSH terminal against a real sshd: the model's own commands
// run here one at a time, as the program loop would run them.
#include "monitor/ssh_session.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "cluster/interactive_shell.h"
#include "cluster/normalize.h"
#include "monitor/ssh_render.h"
#include "monitor/update.h"
#include "net/ssh_fixture.h"
#include "tui/measure.h"
#include "tui/style.h"

namespace tarvik::monitor {
namespace {

using namespace std::chrono_literals;

std::string screenText(const MonitorModel& m) {
  std::string out;
  if (!m.ssh.vt) return out;
  for (int r = 0; r < m.ssh.vt->rows(); ++r) {
    std::string row;
    for (int c = 0; c < m.ssh.vt->cols(); ++c) {
      auto cell = m.ssh.vt->cell(c, r);
      if (cell.width > 0) row += cell.text.empty() ? " " : cell.text;
    }
    out += row.substr(0, row.find_last_not_of(' ') + 1) + "\n";
  }
  return out;
}

class SSHSessionTest : public net::SshTest {
 protected:
  void SetUp() override {
    SshTest::SetUp();
    if (IsSkipped()) return;
    home_.write(".ssh/known_hosts", hostLine());
    auto reg = cluster::newRegistry();
    reg.clusters.push_back(commandNode());
    ASSERT_TRUE(service_.store()->Replace(reg));
    m_.svc = &service_;
    m_.width = 120;
    m_.height = 40;
  }

  // The first command of `cmds` run on a thread of its own, its message
  // given to update; false when no message came within the limit.
  bool step(const Cmds& cmds, std::string_view name, std::chrono::seconds limit = 15s) {
    tui::Cmd cmd = cmds.get(name);
    if (cmd.empty()) return false;
    auto task = std::make_shared<std::packaged_task<tui::Msg()>>(
        [fn = cmd.functions()[0]] { return fn(base::Context::background()); });
    auto result = task->get_future();
    std::thread([task] { (*task)(); }).detach();
    if (result.wait_for(limit) != std::future_status::ready) return false;
    next_ = update(m_, result.get());
    return true;
  }
  void open() {
    ASSERT_TRUE(step(startEmbeddedSSHCmd(m_, commandNode().id), kCmdSSHStart, 25s));
    ASSERT_TRUE(m_.ssh_mode) << m_.status_msg;
  }
  // Reads until the screen (or the rendered body) satisfies `ok`.
  bool readUntil(const std::function<bool(const std::string&)>& ok) {
    const auto until = std::chrono::steady_clock::now() + 15s;
    while (!ok(screenText(m_) + renderVTBody(m_))) {
      if (std::chrono::steady_clock::now() > until || !next_.has(kCmdSSHRead)) return false;
      if (!step(next_, kCmdSSHRead)) return false;
    }
    return true;
  }
  bool readUntil(const std::string& text) {
    return readUntil([&](const std::string& s) { return s.find(text) != std::string::npos; });
  }
  void type(std::string_view text) {
    for (char c : text) {
      tui::Key k =
          c == '\r' ? tui::Key{.kind = tui::KeyKind::Enter} : tui::Key{.runes = std::string(1, c)};
      (void)update(m_, tui::KeyMsg{k});
    }
  }
  void press(tui::Key k) { (void)update(m_, tui::KeyMsg{std::move(k)}); }
  bool noSessionLeft() {
    for (int i = 0; i < 100; ++i) {
      if (sshd()->children() == 0) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  MonitorModel m_;
  Cmds next_;
};

TEST_F(SSHSessionTest, ShellSizeColoursModesAndPaste) {
  open();
  EXPECT_EQ(m_.status_msg, "ssh connected: local");
  const cluster::Cluster node = commandNode();
  EXPECT_NE(renderSSHView(m_).find("ssh://" + node.user +
                                   "@127.0.0.1:" + std::to_string(node.port) + " (local)"),
            std::string::npos);

  type("stty size\r");
  ASSERT_TRUE(readUntil("36 116")) << screenText(m_);
  (void)update(m_, tui::WindowSizeMsg{100, 30});
  type("stty size\r");
  ASSERT_TRUE(readUntil("26 96")) << screenText(m_);

  type("printf '\\033[31mred\\033[0m|\\n'\r");
  ASSERT_TRUE(readUntil("\x1b[0;38;5;1mred\x1b[0m|")) << renderVTBody(m_);

  // Cursor keys follow the application mode the remote program sets.
  type("printf '\\033[?1h%s\\n' M$((1+1)); od -c\r");
  ASSERT_TRUE(readUntil("M2\n")) << screenText(m_);
  press(tui::Key{.kind = tui::KeyKind::Up});
  type("\r");
  press(tui::Key{.kind = tui::KeyKind::Ctrl, .ctrl = 'd'});
  ASSERT_TRUE(readUntil("033   O   A")) << screenText(m_);

  // Paste markers only once bracketed paste is on. The marker is printed
  // only once the shell runs the line: typed ahead of it, the paste would
  // reach the shell instead of cat.
  type("echo C$((1+1)); cat -v\r");
  ASSERT_TRUE(readUntil("C2\n")) << screenText(m_);
  press(tui::Key{.runes = "one\r", .paste = true});
  ASSERT_TRUE(readUntil("one\none")) << screenText(m_);
  EXPECT_EQ(screenText(m_).find("^[[200~"), std::string::npos);
  press(tui::Key{.kind = tui::KeyKind::Ctrl, .ctrl = 'd'});
  type("printf '\\033[?2004h%s\\n' P$((1+1)); cat -v\r");
  ASSERT_TRUE(readUntil("P2\n")) << screenText(m_);
  press(tui::Key{.runes = "two", .paste = true});
  type("\r");
  ASSERT_TRUE(readUntil("\n^[[200~two^[[201~\n")) << screenText(m_);
  press(tui::Key{.kind = tui::KeyKind::Ctrl, .ctrl = 'd'});

  // Clipboard and title sequences stop at the emulator; wide characters
  // keep the box's right edge in place.
  type("printf '\\033]52;c;SGVsbG8=\\007\\033]0;title\\007中文😀%s|\\n' x$((1+1))\r");
  ASSERT_TRUE(readUntil("x2|")) << screenText(m_);
  const std::string frame = renderSSHView(m_);
  EXPECT_EQ(frame.find("\x1b]"), std::string::npos);
  auto lines = tui::splitLines(frame);
  for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
    std::string_view line = lines[i];
    line = line.substr(0, line.find_last_not_of(' ') + 1);  // the frame's own padding
    EXPECT_EQ(tui::visibleLen(line), 100) << line;
  }

  // ctrl+c reaches the remote foreground program.
  type("sh -c 'echo S$((1+1)); exec sleep 100'\r");
  ASSERT_TRUE(readUntil("S2\n")) << screenText(m_);
  press(tui::Key{.kind = tui::KeyKind::Ctrl, .ctrl = 'c'});
  type("echo done$((40+2))\r");
  ASSERT_TRUE(readUntil("done42")) << screenText(m_);

  type("exit\r");
  ASSERT_TRUE(readUntil([&](const std::string&) { return !m_.ssh_mode; }));
  // The shell's own end is no error.
  EXPECT_EQ(m_.status_msg, "ssh closed (local)");
  EXPECT_TRUE(m_.term_mode);
  EXPECT_TRUE(m_.term_lines.back().ends_with("ssh session closed (local)")) << m_.term_lines.back();
  EXPECT_TRUE(noSessionLeft());
}

TEST_F(SSHSessionTest, DetachClosesTheSessionAndScrollbackRunsOn) {
  open();
  type("seq 1 100\r");
  ASSERT_TRUE(readUntil("\n100\n")) << screenText(m_);
  press(tui::Key{.kind = tui::KeyKind::PgUp});
  EXPECT_EQ(m_.ssh.offset, 35);
  EXPECT_NE(renderSSHView(m_).find("↑ scrolled +35"), std::string::npos);
  press(tui::Key{.kind = tui::KeyKind::End, .alt = true});
  EXPECT_EQ(m_.ssh.offset, 0);
  press(tui::Key{.kind = tui::KeyKind::Ctrl, .ctrl = ']'});
  EXPECT_FALSE(m_.ssh_mode);
  EXPECT_EQ(m_.status_msg, "ssh closed (local)");
  EXPECT_NE(m_.term_lines.back().find("ssh session closed (local)"), std::string::npos);
  // The read still outstanding ends with the session, and is dropped.
  ASSERT_TRUE(step(next_, kCmdSSHRead));
  EXPECT_TRUE(next_.empty());
  EXPECT_TRUE(noSessionLeft());
  EXPECT_GE(m_.ssh.scrollback.size(), 100u);

  ASSERT_TRUE(step(startEmbeddedSSHCmd(m_, "no-such-node"), kCmdSSHStart));
  EXPECT_EQ(m_.status_msg, "openssh: cluster not found");
}

}  // namespace
}  // namespace tarvik::monitor
