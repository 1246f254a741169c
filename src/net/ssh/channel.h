// One SSH channel (a remote command or a forwarded TCP connection) seen
// from any thread. The channel itself lives on its connection's owner
// thread; this handle only exchanges data with it, so every call is
// thread-safe and every wait is raced against the caller's context.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/budget.h"
#include "base/context.h"
#include "base/error.h"

namespace tarvik::net::ssh {

struct ChannelCore;

// Carried by the failures of the pseudo-terminal request and of the
// shell or command start of Client::shell(), so callers can tell the step.
inline const base::Error ErrPtyRequest = base::Error::sentinel("ssh: pty request failed");
inline const base::Error ErrStartRequest = base::Error::sentinel("ssh: start request failed");

// What a remote command left when its channel closed.
struct ChannelResult {
  std::string output;  // standard output (and standard error when merged), unread part
  std::string errors;  // standard error when not merged
  std::optional<int> exit_status;
  std::string exit_signal;  // signal name without "SIG", when killed by one
  // Bytes of each stream that wait() did not keep (its front part).
  std::size_t output_left_out = 0;
  std::size_t errors_left_out = 0;
};

// The exit report as an error, the way Go's SSH client words it: nothing
// for status 0, "Process exited with status 3", "Process exited with status
// 137 from signal KILL", or "wait: remote command exited without exit status
// or exit signal". Each carries ErrExitReport.
[[nodiscard]] base::Status exitError(const ChannelResult& r);
inline const base::Error ErrExitReport = base::Error::sentinel("remote command failed");

class Channel {
 public:
  explicit Channel(std::shared_ptr<ChannelCore> core) : core_(std::move(core)) {}
  // Closes the channel.
  ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Up to `n` bytes of standard output (merged output for commands opened
  // so); 0 once the remote side has sent EOF and everything was read. Each
  // stream waits in a bounded queue (about 1 MB, then libssh's window):
  // past that the node waits until the holder reads, so a holder that
  // wants both streams of an unmerged channel reads both (readEither).
  [[nodiscard]] base::Result<std::size_t> read(const base::Context& ctx, char* buf, std::size_t n);
  // The same for standard error of a channel opened without merging.
  [[nodiscard]] base::Result<std::size_t> readStderr(const base::Context& ctx, char* buf,
                                                     std::size_t n);
  // Queues `data` for sending; waits while too much is queued already.
  [[nodiscard]] base::Status write(const base::Context& ctx, std::string_view data);
  // Sends EOF once everything queued has gone out.
  void closeWrite();
  // A piece of either stream, as readEither() gives it.
  struct Piece {
    std::size_t size = 0;
    bool is_stderr = false;
  };
  // Up to `n` bytes of whichever stream has some (standard output first
  // when both have); size 0 once both have ended and everything was read.
  // For a reader that wants the two streams apart, each as it comes.
  [[nodiscard]] base::Result<Piece> readEither(const base::Context& ctx, char* buf, std::size_t n);
  // Waits until the remote side closes the channel, reading meanwhile what
  // is unread: the result keeps the last `hold` bytes of each stream (cut
  // where a character starts; base/budget.h states the default) and
  // counts the rest (ChannelResult::output_left_out). A failed channel
  // leaves what it still holds unread for read() and readStderr().
  [[nodiscard]] base::Result<ChannelResult> wait(const base::Context& ctx,
                                                 std::size_t hold = base::kStepEnd.bytes);
  // Like wait(), but leaves the unread output to read() and readStderr():
  // the result holds only the exit report.
  [[nodiscard]] base::Result<ChannelResult> waitExit(const base::Context& ctx);
  // Pseudo-terminal window change (columns, rows), sent without waiting.
  // "ssh: channel closed" (or the connection's failure) once it is gone.
  [[nodiscard]] base::Status resize(int cols, int rows);
  // Sends a signal by name without "SIG" ("HUP"), without waiting; errors
  // as resize().
  [[nodiscard]] base::Status signal(std::string name);
  // Closes the channel; idempotent. A command still running is left to the
  // remote side.
  void close();

 private:
  std::shared_ptr<ChannelCore> core_;
};

}  // namespace tarvik::net::ssh
