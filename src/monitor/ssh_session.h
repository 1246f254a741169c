// The embedded SSH terminal: `cluster openssh <node>` in the console opens
// a login shell on the node on a pseudo-terminal and shows it full screen;
// its output feeds an emulator and a plain-text scrollback, keys go to the
// shell, Ctrl+] detaches and the docked console comes back.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "monitor/commands.h"
#include "monitor/model.h"
#include "tui/key.h"

namespace tarvik::monitor {

inline constexpr std::string_view kCmdSSHStart = "sshStart";
inline constexpr std::string_view kCmdSSHRead = "sshRead";
inline constexpr auto kSSHSetupTimeout = std::chrono::seconds(20);
inline constexpr std::size_t kSSHReadSize = 16384;

// The error of a read at the end of the session's output.
inline const base::Error ErrSSHEndOfStream = base::Error::sentinel("EOF");

// Columns and rows of the session: the window less the frame's 4 columns
// and 4 rows (116 x 28 before the first size report), at least 20 x 5.
[[nodiscard]] std::pair<int, int> sshEmbeddedDims(const MonitorModel& m);

// Looks the node up at once (a failure is the message's error), then starts
// the shell ("xterm-256color") under a 20 s limit for the set-up only.
[[nodiscard]] Cmds startEmbeddedSSHCmd(MonitorModel& m, const std::string& node_id);
// The open session's output that has arrived, up to 16384 bytes (waits
// for some).
[[nodiscard]] Cmds readSSHChunkCmd(const MonitorModel& m);

// The two messages (update's dispatch).
[[nodiscard]] Cmds onSSHStarted(MonitorModel& m, const SSHStartedMsg& msg);
[[nodiscard]] Cmds onSSHChunk(MonitorModel& m, const SSHChunkMsg& msg);

void enterEmbeddedSSH(MonitorModel& m, const SSHStartedMsg& msg);
// Closes the session, drops the emulator, opens the docked console; a
// non-empty status becomes the status line.
void exitEmbeddedSSH(MonitorModel& m, std::string_view status);

// Every key while the view is shown (scrolling, detach, privacy; the rest
// goes to the shell).
[[nodiscard]] Cmds handleSSHKey(MonitorModel& m, const tui::Key& key);
// Writes to the session when there is one; errors are ignored (the end of
// the session shows on the next read).
void writeSSHInput(MonitorModel& m, std::string_view bytes);
// After a window-size change while the view is shown: a new size goes to
// the emulator and the remote pseudo-terminal.
void handleSSHResize(MonitorModel& m);

}  // namespace tarvik::monitor
