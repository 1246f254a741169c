// The owner thread of one libssh session. libssh sessions are not
// thread-safe, so everything that touches a session or its channels runs
// here: the loop waits on the socket and on a wake-up descriptor, runs the
// channels' state machines in non-blocking mode, and exchanges data with
// Channel handles only through each ChannelCore's locked fields.
// Internal to the SSH layer.
#pragma once

#include <libssh/callbacks.h>
#include <libssh/libssh.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/byte_queue.h"
#include "base/error.h"
#include "net/ssh/channel.h"
#include "net/ssh/slot.h"

namespace tarvik::net::ssh {

class Loop;

struct ChannelCore {
  // How much of one stream's output waits here for a reader before the
  // node is made to wait: with libssh's own window (about 1.9 MB at most)
  // this bounds what an unread channel holds.
  static constexpr std::size_t kQueueLimit = 1 << 20;

  // kShell: a session with a pseudo-terminal running `command`, or the
  // login shell when it is empty.
  // kSubsystem: a session running the server's subsystem `command`
  // ("sftp"), its standard output a plain byte stream.
  enum class Kind { kExec, kDirectTcpip, kShell, kSubsystem };
  enum class Stage { kOpening, kPty, kRequesting, kOpen };

  Kind kind = Kind::kExec;
  std::string command;  // kExec, kShell; the subsystem's name for kSubsystem
  std::string host;     // kDirectTcpip
  int port = 0;
  std::string term;  // kShell: terminal type and size of the pseudo-terminal
  int cols = 0;
  int rows = 0;
  bool merge_stderr = true;
  std::weak_ptr<Loop> loop;
  // Filled once with the outcome of opening; the opener may abandon it.
  std::shared_ptr<Slot<base::Status>> opened;

  std::mutex mu;
  std::condition_variable_any cv;
  base::ByteQueue out;  // guarded by mu: in blocks, never moved as it grows
  base::ByteQueue err;  // guarded by mu
  // Bytes libssh still holds for standard output [0] and standard error
  // [1] because the queue they go to was full (kQueueLimit): taken over by
  // the owner thread once a reader makes room. While libssh holds them it
  // does not widen the channel's window, so the node waits.
  std::size_t held_by_libssh[2] = {0, 0};  // guarded by mu
  std::string pending;                     // guarded by mu: queued for sending
  bool eof_requested = false;              // guarded by mu
  bool close_requested = false;            // guarded by mu
  bool remote_eof = false;                 // guarded by mu
  bool finished = false;                   // guarded by mu: the channel is gone
  std::optional<int> exit_status;          // guarded by mu
  std::string exit_signal;                 // guarded by mu
  std::optional<base::Error> failure;      // guarded by mu
  // Requests without a reply, sent in order once the channel is open.
  std::vector<std::pair<int, int>> resizes;  // guarded by mu: columns, rows
  std::vector<std::string> signals;          // guarded by mu: names without "SIG"

  // Written by the owner thread only; read by an opener that gives up, to
  // name the step that got no reply.
  std::atomic<Stage> stage = Stage::kOpening;

  // Owner thread only.
  ssh_channel ch = nullptr;
  bool eof_sent = false;
  bool remote_closed = false;
  ssh_channel_callbacks_struct callbacks{};

  // Wakes the owner thread to act on a change made through the handle.
  void wake();
  // The queue a stream's bytes go to (standard error joins standard output
  // when merged), and what libssh still holds for that queue. Under mu.
  base::ByteQueue& queueOf(bool is_stderr) { return is_stderr && !merge_stderr ? err : out; }
  std::size_t heldFor(const base::ByteQueue& q) const {
    if (&q == &err) return held_by_libssh[1];
    return held_by_libssh[0] + (merge_stderr ? held_by_libssh[1] : 0);
  }
};

class Loop : public std::enable_shared_from_this<Loop> {
 public:
  // Takes ownership of an authenticated blocking session (which owns its
  // socket); to be called on the thread that will then call run().
  explicit Loop(ssh_session session);
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  // Serves the session until stop() or until the connection drops, then
  // frees it. Owner thread.
  void run();

  // Thread-safe. Queues a channel to open; false when the loop has stopped
  // or is stopping.
  [[nodiscard]] bool submit(std::shared_ptr<ChannelCore> core);
  void wake();
  void stop();
  // Waits for run() to finish, except on the owner thread itself.
  void waitStopped();
  bool alive() const;

 private:
  void adopt(const std::shared_ptr<ChannelCore>& c);
  bool step(ChannelCore& c);
  bool pump(ChannelCore& c);
  bool takeHeld(ChannelCore& c, bool all);
  void sendRequests(ChannelCore& c);
  void release(ChannelCore& c, std::optional<base::Error> failure);
  void shutdown(const base::Error& why);

  ssh_session session_;
  std::thread::id owner_;
  int wake_fd_ = -1;  // guarded by mu_ once run() has started (closed when stopped)
  std::vector<std::shared_ptr<ChannelCore>> channels_;  // owner thread only

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<ChannelCore>> incoming_;  // guarded by mu_
  bool stop_requested_ = false;                         // guarded by mu_
  bool stopped_ = false;                                // guarded by mu_
};

}  // namespace tarvik::net::ssh
