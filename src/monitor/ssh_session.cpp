/*
 * Carries an embedded SSH session from start to end as a chain of commands and messages on the
 * monitor model. The start command ends in a message that either reports a failure or enters the
 * view and issues the first read. Each chunk feeds the emulator and the scrollback and then issues
 * the next read, so a session has one read under way at a time, until an error ends the chain.
 * Keys and size changes go to the session directly from their handlers. A session number, raised
 * on entry, tells a late chunk of an earlier session from the current one's.
 */
#include "monitor/ssh_session.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/context.h"
#include "cluster/interactive_shell.h"
#include "cluster/service.h"
#include "monitor/console.h"
#include "monitor/ssh_keys.h"
#include "monitor/ssh_reader.h"
#include "monitor/ssh_scrollback.h"
#include "monitor/view_privacy.h"
#include "tui/vterm.h"

namespace tarvik::monitor {

namespace {

constexpr int kMinCols = 20;
constexpr int kMinRows = 5;

// Wraps a finished message in a command, so a failure found before the start reaches onSSHStarted
// by the same path as the result of a real start.
Cmds yield(SSHStartedMsg msg) {
  return {std::string(kCmdSSHStart),
          tui::Cmd([msg = std::move(msg)](const base::Context&) -> tui::Msg { return msg; })};
}

void closeWithConsoleLine(MonitorModel& m, const std::string& status, const std::string& line) {
  exitEmbeddedSSH(m, status);
  appendConsoleOutput(m, line);
}

}  // namespace

// The reader is given session_ because s has been moved from by then. This relies on session_
// being declared before reader_.
SSHSessionHandle::SSHSessionHandle(std::shared_ptr<cluster::InteractiveSession> s)
    : session_(std::move(s)), reader_(std::make_shared<SSHReader>(session_)) {}

SSHSessionHandle::~SSHSessionHandle() { close(); }

// Runs twice on a normal exit, from exitEmbeddedSSH and again from the destructor, so the
// session's Close has to bear a repeated call.
void SSHSessionHandle::close() {
  if (session_) (void)session_->Close();
}

std::pair<int, int> sshEmbeddedDims(const MonitorModel& m) {
  const int cols = m.width > 0 ? m.width - 4 : 116;
  const int rows = m.height > 0 ? m.height - 4 : 28;
  // A window of 22 x 8 leaves 18 x 4, which is raised to 20 x 5; the frame is then larger than the
  // window.
  return {std::max(cols, kMinCols), std::max(rows, kMinRows)};
}

Cmds startEmbeddedSSHCmd(MonitorModel& m, const std::string& node_id) {
  const auto [cols, rows] = sshEmbeddedDims(m);
  if (m.svc == nullptr)
    return yield({.cols = cols, .rows = rows, .err = base::Error("no service")});
  auto node = m.svc->Get(node_id);
  if (!node) return yield({.cols = cols, .rows = rows, .err = node.error()});
  cluster::Service* svc = m.svc;
  // The command runs after this function has returned, so it carries copies of the node, its id
  // and the size. The service is held as a bare pointer and must outlive the command.
  return {std::string(kCmdSSHStart),
          tui::Cmd([svc, node = std::move(*node), node_id, cols, rows,
                    hold = commandToken(m)](const base::Context& ctx) -> tui::Msg {
            SSHStartedMsg msg{.cluster = node, .cols = cols, .rows = rows};
            auto setup = base::Context::withTimeout(ctx, kSSHSetupTimeout);
            auto session = svc->StartInteractiveShell(setup, node_id, cols, rows, "xterm-256color");
            // The limited context serves the set-up alone; later reads and writes do not use it,
            // so the session can outlast the limit.
            setup.cancel();
            if (session) {
              msg.session = std::move(*session);
            } else {
              msg.err = session.error();
            }
            return msg;
          })};
}

Cmds readSSHChunkCmd(const MonitorModel& m) {
  if (!m.ssh.sess) return {};
  // The shared reader stays alive for a read still waiting when exitEmbeddedSSH drops the handle.
  // The number is taken now, so the chunk names the session it was asked of, not the one open when
  // it arrives.
  return {std::string(kCmdSSHRead),
          tui::Cmd([reader = m.ssh.sess->reader(),
                    seq = m.ssh.session_seq](const base::Context&) -> tui::Msg {
            SSHOutput out = reader->next(kSSHReadSize);
            return SSHChunkMsg{.session_seq = seq, .data = std::move(out.data), .err = out.err};
          })};
}

Cmds onSSHStarted(MonitorModel& m, const SSHStartedMsg& msg) {
  if (msg.err || !msg.session) {
    const std::string text =
        "openssh: " + (msg.err ? msg.err->message() : std::string("no session"));
    setStatus(m, text);
    appendConsoleOutput(m, text);
    return {};
  }
  enterEmbeddedSSH(m, msg);
  return readSSHChunkCmd(m);
}

Cmds onSSHChunk(MonitorModel& m, const SSHChunkMsg& msg) {
  // After a detach and a new start, a chunk numbered 1 can arrive while session 2 is open.
  // Returning no command also ends the old session's chain of reads.
  if (!m.ssh_mode || !m.ssh.sess || msg.session_seq != m.ssh.session_seq) return {};
  // Data is handled before the error, since the last bytes and the end of the stream can share one
  // message.
  if (!msg.data.empty() && m.ssh.vt) {
    {
      // Held for the write alone; the emulator's answers are sent after its release, so a slow
      // session write does not block drawing.
      auto held = m.ssh.vt->lock();
      m.ssh.vt->write(msg.data);
    }
    // Device-attribute and cursor-position questions wait for an answer.
    writeSSHInput(m, m.ssh.vt->takeOutput());
    captureSSHScrollback(m.ssh, msg.data);
  }
  if (!msg.err) return readSSHChunkCmd(m);
  const std::string& name = m.ssh.cluster.name;
  // The end of the output is how a shell that exited ends: no error.
  if (base::is(*msg.err, ErrSSHEndOfStream)) {
    closeWithConsoleLine(m, fmt::format("ssh closed ({})", name),
                         fmt::format("ssh session closed ({})", name));
    return {};
  }
  const std::string why = msg.err->message();
  closeWithConsoleLine(m, fmt::format("ssh closed ({}): {}", name, why),
                       fmt::format("ssh session closed ({}): {}", name, why));
  return {};
}

void enterEmbeddedSSH(MonitorModel& m, const SSHStartedMsg& msg) {
  m.ssh.cols = std::max(msg.cols, kMinCols);
  m.ssh.rows = std::max(msg.rows, kMinRows);
  m.ssh.vt = std::make_shared<tui::VTerminal>(m.ssh.cols, m.ssh.rows);
  m.ssh.sess = std::make_shared<SSHSessionHandle>(msg.session);
  // Raised before onSSHStarted issues the first read, which must carry the new number to be
  // accepted.
  ++m.ssh.session_seq;
  m.ssh.cluster = msg.cluster;
  m.ssh_mode = true;
  setStatus(m, "ssh connected: " + msg.cluster.name);
}

void exitEmbeddedSSH(MonitorModel& m, std::string_view status) {
  // Closed explicitly, because the destructor waits for the last holder of the handle. With sess
  // and vt gone, later chunks, input and resizes do nothing.
  if (m.ssh.sess) m.ssh.sess->close();
  m.ssh.sess.reset();
  m.ssh.vt.reset();
  m.ssh_mode = false;
  m.term_mode = true;
  m.term_full = false;
  if (!status.empty()) setStatus(m, status);
}

void writeSSHInput(MonitorModel& m, std::string_view bytes) {
  if (bytes.empty() || !m.ssh.sess) return;
  (void)m.ssh.sess->session()->Write(bytes);
}

Cmds handleSSHKey(MonitorModel& m, const tui::Key& key) {
  SSHState& s = m.ssh;
  if (key.isCtrl(']')) {
    const std::string& name = s.cluster.name;
    closeWithConsoleLine(m, fmt::format("ssh closed ({})", name),
                         fmt::format("ssh session closed ({})", name));
    return {};
  }
  const std::string k = key.name();
  // A page is one row less than the screen, so one line stays in view: 28 rows scroll by 27.
  const int page = std::max(s.rows - 1, 1);
  if (k == "pgup") {
    scrollSSH(s, page);
  } else if (k == "pgdown") {
    scrollSSH(s, -page);
  } else if (k == "alt+up") {
    scrollSSH(s, 1);
  } else if (k == "alt+down") {
    scrollSSH(s, -1);
  } else if (k == "alt+shift+up") {
    scrollSSH(s, 10);
  } else if (k == "alt+shift+down") {
    scrollSSH(s, -10);
  } else if (k == "alt+home") {
    // The same upper bound as in clampSSHScroll: 100 lines on 28 rows give 72, which puts the
    // oldest line at the top.
    s.offset = std::max(static_cast<int>(s.scrollback.size()) - s.rows, 0);
  } else if (k == "alt+end") {
    s.offset = 0;
  } else if (k == "alt+p") {
    toggleViewPrivacy(m);
  } else {
    // Any other key goes back to the live screen first, so the shell's response to it is visible.
    s.offset = 0;
    if (s.vt) writeSSHInput(m, keyMsgToPTY(*s.vt, key));
  }
  return {};
}

void handleSSHResize(MonitorModel& m) {
  if (!m.ssh_mode || !m.ssh.vt || !m.ssh.sess) return;
  const auto [cols, rows] = sshEmbeddedDims(m);
  // Different windows can give the same size: widths 22 and 24 both end at 20 columns, and nothing
  // needs to be sent.
  if (cols == m.ssh.cols && rows == m.ssh.rows) return;
  m.ssh.cols = cols;
  m.ssh.rows = rows;
  {
    auto held = m.ssh.vt->lock();
    m.ssh.vt->resize(cols, rows);
  }
  (void)m.ssh.sess->session()->Resize(cols, rows);
  // More rows lower the largest offset: with 100 lines, 72 fits 28 rows, but 40 rows allow only
  // 60.
  clampSSHScroll(m.ssh);
}

}  // namespace tarvik::monitor
