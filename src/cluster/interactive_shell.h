// Types of the interactive shells on a node: the options of the
// pass-through shell (Service::OpenInteractiveShell, which wires the
// caller's streams to a remote shell on a pseudo-terminal and returns when
// it ends) and the embedded session (Service::StartInteractiveShell, which
// returns at once with a session the holder reads, types into, resizes and
// closes).
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/channel.h"
#include "base/error.h"
#include "cluster/combined_reader.h"
#include "cluster/remote.h"
#include "cluster/transport.h"
#include "net/ssh/channel.h"

namespace tarvik::cluster {

// What Write of a session over no connection fails with.
inline const base::Error ErrClosedPipe = base::Error::sentinel("io: read/write on closed pipe");

// A terminal size in columns and rows.
struct InteractiveShellSize {
  int Width = 0;
  int Height = 0;
  bool operator==(const InteractiveShellSize&) const = default;
};

// Window-size changes for a shell; the shell only reads it.
using InteractiveShellResizes = base::Channel<InteractiveShellSize>;

// The pass-through shell's arguments.
struct InteractiveShellOptions {
  // What is typed, copied to the remote shell until it ends (then the
  // remote input is closed). Read from a thread that may outlive the call,
  // hence shared. Optional.
  std::shared_ptr<ByteSource> Stdin;
  // Remote standard output and standard error; a missing sink discards.
  std::shared_ptr<ByteSink> Stdout;
  std::shared_ptr<ByteSink> Stderr;
  // Terminal type; blank: the TERM environment variable, then
  // "xterm-256color".
  std::string Term;
  // Pseudo-terminal size; 0 or less: 120 columns, 32 rows.
  int Width = 0;
  int Height = 0;
  // Window-size changes, optional; sizes with a side of 0 or less are
  // skipped. Read until the call ends or the queue is closed.
  std::shared_ptr<InteractiveShellResizes> Resize;
  // When not blank, started (untrimmed) instead of the login shell.
  std::string Command;
};

// The pseudo-terminal of a pass-through shell for these options: the type
// rule above, and the size with its defaults.
[[nodiscard]] net::ssh::PtyRequest passThroughPty(const InteractiveShellOptions& o);

// The pseudo-terminal of an embedded shell: the type as given unless it
// is blank ("xterm-256color"; the environment is not consulted), 120 by 32
// for sides of 0 or less.
[[nodiscard]] net::ssh::PtyRequest embeddedPty(std::string_view term, int cols, int rows);

// An embedded shell: a pseudo-terminal session on a connection of its own,
// which the session owns. Read is for one consumer thread at a time;
// Write, Resize and Close may come from any thread. The holder must call
// Close to release the connection; it acts once and may be called any
// number of times.
class InteractiveSession {
 public:
  // Takes over an open shell channel and its connection; reading starts
  // at once.
  InteractiveSession(SSHClient client, std::shared_ptr<net::ssh::Channel> session);
  // A session over no connection (its Read reports end of stream at once).
  InteractiveSession() = default;
  ~InteractiveSession();
  InteractiveSession(const InteractiveSession&) = delete;
  InteractiveSession& operator=(const InteractiveSession&) = delete;

  // Remote standard output and standard error merged, in arrival order per
  // stream; 0 at end of stream (after the shell ended and everything was
  // read), an error when one stream failed.
  [[nodiscard]] base::Result<std::size_t> Read(char* buf, std::size_t n);
  // Types into the shell; fails once its input is closed.
  [[nodiscard]] base::Result<std::size_t> Write(std::string_view data);
  // A window change, only when both numbers are above 0.
  [[nodiscard]] base::Status Resize(int cols, int rows);
  // Closes the shell's input, the session and the connection, once; every
  // call returns the result of the first.
  [[nodiscard]] base::Status Close();

  // Receives the shell's end status once, then is closed: nothing for exit
  // status 0, else the exit error (net::ssh::exitError) or the
  // connection's failure. Null for a session over no connection.
  std::shared_ptr<base::Channel<base::Status>> Done() const { return done_; }

 private:
  SSHClient client_;
  std::shared_ptr<net::ssh::Channel> session_;
  std::unique_ptr<CombinedReader> stdout_;
  std::shared_ptr<base::Channel<base::Status>> done_;
  std::once_flag close_once_;
  base::Status close_err_;
};

}  // namespace tarvik::cluster
