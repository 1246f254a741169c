#include "net/ssh/session_loop.h"

#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

#include "net/ssh/handshake.h"

namespace tarvik::net::ssh {
namespace {

void rearmQuickAck(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
}

// How much of a channel's queue goes out per turn of the loop, so one busy
// upload does not starve the others.
constexpr std::size_t kWritePerTurn = 1 << 20;

ChannelCore& coreOf(void* userdata) { return *static_cast<ChannelCore*>(userdata); }

// libssh hands over everything it holds for the stream each time; what is
// not taken stays with it, in order, and it widens the window again only
// once that is taken (by a read of ours: takeHeld).
int onData(ssh_session, ssh_channel, void* data, uint32_t len, int is_stderr, void* userdata) {
  auto& c = coreOf(userdata);
  std::lock_guard lock(c.mu);
  base::ByteQueue& to = c.queueOf(is_stderr != 0);
  const std::size_t room =
      to.size() < ChannelCore::kQueueLimit ? ChannelCore::kQueueLimit - to.size() : 0;
  const std::size_t take = std::min<std::size_t>(len, room);
  to.append(std::string_view(static_cast<const char*>(data), take));
  c.held_by_libssh[is_stderr != 0 ? 1 : 0] = len - take;
  if (take > 0) c.cv.notify_all();
  return static_cast<int>(take);
}

void onEof(ssh_session, ssh_channel, void* userdata) {
  auto& c = coreOf(userdata);
  std::lock_guard lock(c.mu);
  c.remote_eof = true;
  c.cv.notify_all();
}

void onClose(ssh_session, ssh_channel, void* userdata) { coreOf(userdata).remote_closed = true; }

void onExitStatus(ssh_session, ssh_channel, int status, void* userdata) {
  auto& c = coreOf(userdata);
  std::lock_guard lock(c.mu);
  c.exit_status = status;
}

void onExitSignal(ssh_session, ssh_channel, const char* signal, int, const char*, const char*,
                  void* userdata) {
  auto& c = coreOf(userdata);
  std::lock_guard lock(c.mu);
  c.exit_signal = signal != nullptr ? signal : "";
}

int onWake(socket_t fd, int, void*) {
  std::uint64_t n = 0;
  while (::read(fd, &n, sizeof n) > 0) {
  }
  return 0;
}

void deliverOpen(ChannelCore& c, base::Status st) {
  if (!c.opened) return;
  bool taken = c.opened->put(st);
  c.opened.reset();
  if (!taken) {
    // The opener gave up waiting: nobody will ever use this channel.
    std::lock_guard lock(c.mu);
    c.close_requested = true;
  }
}

}  // namespace

void ChannelCore::wake() {
  if (auto l = loop.lock()) l->wake();
}

Loop::Loop(ssh_session session)
    : session_(session),
      owner_(std::this_thread::get_id()),
      wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Loop::~Loop() {
  // Only when run() never ran.
  if (session_ != nullptr) discard(session_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

bool Loop::submit(std::shared_ptr<ChannelCore> core) {
  {
    std::lock_guard lock(mu_);
    if (stop_requested_ || stopped_) return false;
    incoming_.push_back(std::move(core));
  }
  wake();
  return true;
}

void Loop::wake() {
  std::lock_guard lock(mu_);
  if (stopped_) return;
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
}

void Loop::stop() {
  {
    std::lock_guard lock(mu_);
    stop_requested_ = true;
  }
  wake();
}

void Loop::waitStopped() {
  if (std::this_thread::get_id() == owner_) return;
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return stopped_; });
}

bool Loop::alive() const {
  std::lock_guard lock(mu_);
  return !stop_requested_ && !stopped_;
}

void Loop::adopt(const std::shared_ptr<ChannelCore>& c) {
  c->ch = ssh_channel_new(session_);
  if (c->ch == nullptr) {
    deliverOpen(*c, base::fail(fmt::format("ssh: open channel: {}", ssh_get_error(session_))));
    return;
  }
  ssh_callbacks_init(&c->callbacks);
  c->callbacks.userdata = c.get();
  c->callbacks.channel_data_function = onData;
  c->callbacks.channel_eof_function = onEof;
  c->callbacks.channel_close_function = onClose;
  c->callbacks.channel_exit_status_function = onExitStatus;
  c->callbacks.channel_exit_signal_function = onExitSignal;
  ssh_set_channel_callbacks(c->ch, &c->callbacks);
  channels_.push_back(c);
}

void Loop::release(ChannelCore& c, std::optional<base::Error> failure) {
  if (c.ch != nullptr) {
    ssh_remove_channel_callbacks(c.ch, &c.callbacks);
    if (c.stage == ChannelCore::Stage::kOpen && ssh_is_connected(session_) != 0) {
      ssh_channel_close(c.ch);
    }
    ssh_channel_free(c.ch);
    c.ch = nullptr;
  }
  if (failure) deliverOpen(c, base::fail(*failure));
  std::lock_guard lock(c.mu);
  if (failure && !c.failure) c.failure = std::move(failure);
  c.finished = true;
  c.cv.notify_all();
}

// One turn of a channel's state machine; false once it is gone.
bool Loop::step(ChannelCore& c) {
  using Stage = ChannelCore::Stage;
  using Kind = ChannelCore::Kind;
  if (c.stage == Stage::kOpening) {
    int rc = c.kind == Kind::kDirectTcpip
                 ? ssh_channel_open_forward(c.ch, c.host.c_str(), c.port, "127.0.0.1", 0)
                 : ssh_channel_open_session(c.ch);
    if (rc == SSH_AGAIN) return true;
    if (rc != SSH_OK) {
      release(c, base::Error(fmt::format("ssh: open channel: {}", ssh_get_error(session_))));
      return false;
    }
    c.stage = c.kind == Kind::kExec || c.kind == Kind::kSubsystem ? Stage::kRequesting
              : c.kind == Kind::kShell                               ? Stage::kPty
                                                                     : Stage::kOpen;
    if (c.stage == Stage::kOpen) deliverOpen(c, {});
  }
  if (c.stage == Stage::kPty) {
    // libssh 0.10 has no way to send terminal modes: its pty-req carries an
    // empty mode list, and OpenSSH's sshd then keeps the pseudo-terminal's
    // defaults, which are what we would ask for anyway (ECHO, ICANON,
    // ISIG, ICRNL, OPOST on, 38400 baud).
    int rc = ssh_channel_request_pty_size(c.ch, c.term.c_str(), c.cols, c.rows);
    if (rc == SSH_AGAIN) return true;
    if (rc != SSH_OK) {
      base::Error e(fmt::format("ssh: pty request failed: {}", ssh_get_error(session_)));
      release(c, std::move(e.alsoIs(ErrPtyRequest)));
      return false;
    }
    c.stage = Stage::kRequesting;
  }
  if (c.stage == Stage::kRequesting) {
    const bool login_shell = c.kind == Kind::kShell && c.command.empty();
    const bool subsystem = c.kind == Kind::kSubsystem;
    int rc = login_shell ? ssh_channel_request_shell(c.ch)
             : subsystem ? ssh_channel_request_subsystem(c.ch, c.command.c_str())
                         : ssh_channel_request_exec(c.ch, c.command.c_str());
    if (rc == SSH_AGAIN) return true;
    c.stage = Stage::kOpen;
    if (rc != SSH_OK) {
      base::Error e(fmt::format("ssh: {} request failed: {}",
                                login_shell ? "shell" : subsystem ? "subsystem" : "exec",
                                ssh_get_error(session_)));
      if (c.kind == Kind::kShell) e.alsoIs(ErrStartRequest);
      release(c, std::move(e));
      return false;
    }
    deliverOpen(c, {});
  }
  return pump(c);
}

// Window changes and signals want no reply, so they go out at once.
void Loop::sendRequests(ChannelCore& c) {
  std::vector<std::pair<int, int>> resizes;
  std::vector<std::string> signals;
  {
    std::lock_guard lock(c.mu);
    resizes.swap(c.resizes);
    signals.swap(c.signals);
  }
  if (c.remote_closed) return;
  for (auto [cols, rows] : resizes) ssh_channel_change_pty_size(c.ch, cols, rows);
  for (const auto& name : signals) ssh_channel_request_send_signal(c.ch, name.c_str());
}

// Moves what libssh holds into the queues: each stream's whole held part
// at once, and only when its queue has room for all of it (or `all`, when
// the channel is closing). libssh widens the window by a fixed amount on
// every read while the window is low, so reading a held part piecemeal
// would let the node send more each time; emptied whole, libssh holds at
// most one window's worth. False when the read failed (released then).
bool Loop::takeHeld(ChannelCore& c, bool all) {
  std::string buf;
  for (int s = 0; s < 2; ++s) {
    for (;;) {
      std::size_t held = 0;
      {
        std::lock_guard lock(c.mu);
        held = c.held_by_libssh[s];
        const base::ByteQueue& q = c.queueOf(s == 1);
        if (held == 0 || (!all && !q.empty() && q.size() + held > ChannelCore::kQueueLimit)) break;
      }
      buf.resize(std::min<std::size_t>(held, 256 * 1024));
      int n =
          ssh_channel_read_nonblocking(c.ch, buf.data(), static_cast<std::uint32_t>(buf.size()), s);
      if (n == SSH_ERROR) {
        release(c, base::Error(fmt::format("ssh: read: {}", ssh_get_error(session_))));
        return false;
      }
      if (n <= 0) {
        // Nothing there after all (libssh's view wins).
        std::lock_guard lock(c.mu);
        c.held_by_libssh[s] = 0;
        c.cv.notify_all();
        break;
      }
      std::lock_guard lock(c.mu);
      c.queueOf(s == 1).append(std::string_view(buf.data(), static_cast<std::size_t>(n)));
      c.held_by_libssh[s] -= std::min(held, static_cast<std::size_t>(n));
      c.cv.notify_all();
    }
  }
  return true;
}

bool Loop::pump(ChannelCore& c) {
  sendRequests(c);
  if (!c.remote_closed && !takeHeld(c, /*all=*/false)) return false;
  bool want_close = false, want_eof = false;
  std::size_t sent = 0;
  for (;;) {
    std::string chunk;
    {
      std::lock_guard lock(c.mu);
      want_close = c.close_requested;
      want_eof = c.eof_requested && c.pending.empty();
      if (want_close || c.pending.empty() || sent >= kWritePerTurn) break;
      std::size_t window = ssh_channel_window_size(c.ch);
      if (window == 0) break;
      chunk = c.pending.substr(0, std::min<std::size_t>({c.pending.size(), window, 32768}));
    }
    int n = ssh_channel_write(c.ch, chunk.data(), static_cast<std::uint32_t>(chunk.size()));
    if (n < 0 && n != SSH_AGAIN) {
      release(c, base::Error(fmt::format("ssh: write: {}", ssh_get_error(session_))));
      return false;
    }
    if (n <= 0) break;
    std::lock_guard lock(c.mu);
    c.pending.erase(0, static_cast<std::size_t>(n));
    sent += static_cast<std::size_t>(n);
    c.cv.notify_all();
  }
  if (want_close) {
    // A signal queued just before the close (the HUP of a cancelled shell)
    // may have missed this turn's first look; it still goes out first.
    sendRequests(c);
    release(c, std::nullopt);
    return false;
  }
  if (want_eof && !c.eof_sent && !c.remote_closed) {
    ssh_channel_send_eof(c.ch);
    c.eof_sent = true;
  }
  if (c.remote_closed) {
    // The node is done: what libssh still holds is the end of the output.
    if (!takeHeld(c, /*all=*/true)) return false;
    release(c, std::nullopt);
    return false;
  }
  return true;
}

void Loop::shutdown(const base::Error& why) {
  std::vector<std::shared_ptr<ChannelCore>> queued;
  {
    std::lock_guard lock(mu_);
    stop_requested_ = true;
    queued.swap(incoming_);
  }
  for (auto& c : queued) deliverOpen(*c, base::fail(why));
  for (auto& c : channels_) {
    // A channel its holder closed already ends cleanly, not as a failure.
    bool closed_by_holder = false;
    {
      std::lock_guard lock(c->mu);
      closed_by_holder = c->close_requested;
    }
    release(*c, closed_by_holder ? std::nullopt : std::optional<base::Error>(why));
  }
  channels_.clear();
}

void Loop::run() {
  ssh_set_blocking(session_, 0);
  ssh_event event = ssh_event_new();
  ssh_event_add_session(event, session_);
  ssh_event_add_fd(event, wake_fd_, POLLIN, onWake, this);
  base::Error why("ssh: connection closed");
  for (;;) {
    std::vector<std::shared_ptr<ChannelCore>> fresh;
    {
      std::lock_guard lock(mu_);
      if (stop_requested_) break;
      fresh.swap(incoming_);
    }
    for (auto& c : fresh) adopt(c);
    bool busy = false;
    std::erase_if(channels_, [&](const std::shared_ptr<ChannelCore>& c) {
      bool keep = step(*c);
      if (keep && c->stage != ChannelCore::Stage::kOpen) busy = true;
      return !keep;
    });
    // Progress normally comes with socket activity or a wake-up; the
    // timeouts are a safety net for libssh states that need another poke.
    int timeout = channels_.empty() ? -1 : (busy ? 10 : 250);
    ssh_event_dopoll(event, timeout);
    // A lost connection's socket is closed already (libssh closes it on
    // the error), so it is checked first.
    if (ssh_is_connected(session_) == 0 ||
        (ssh_get_status(session_) & (SSH_CLOSED | SSH_CLOSED_ERROR)) != 0) {
      why = base::Error(fmt::format("ssh: connection lost: {}", ssh_get_error(session_)));
      break;
    }
    // Linux turns quick acknowledgements off again after a while; a delayed
    // ACK on our side makes sshd's next small reply wait up to 40 ms.
    rearmQuickAck(ssh_get_fd(session_));
  }
  shutdown(why);
  ssh_event_remove_fd(event, wake_fd_);
  ssh_event_remove_session(event, session_);
  ssh_event_free(event);
  discard(session_);
  session_ = nullptr;
  std::lock_guard lock(mu_);
  stopped_ = true;
  ::close(wake_fd_);
  wake_fd_ = -1;
  cv_.notify_all();
}

}  // namespace tarvik::net::ssh
