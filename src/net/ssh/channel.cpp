#include "net/ssh/channel.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <map>

#include "base/budget.h"
#include "net/ssh/session_loop.h"

namespace tarvik::net::ssh {
namespace {

// Above this much queued output a writer waits for the owner thread to
// send some, so a fast source cannot fill memory.
constexpr std::size_t kMaxPending = 1 << 20;

// Signal numbers as Go's SSH client adds them to 128 for a command killed
// by a signal.
int signalNumber(const std::string& name) {
  static const std::map<std::string, int> kSignals = {
      {"ABRT", 6},  {"ALRM", 14}, {"FPE", 8},   {"HUP", 1},  {"ILL", 4},
      {"INT", 2},   {"KILL", 9},  {"PIPE", 13}, {"QUIT", 3}, {"SEGV", 11},
      {"TERM", 15}, {"USR1", 10}, {"USR2", 12}};
  auto it = kSignals.find(name);
  return it == kSignals.end() ? 0 : it->second;
}

base::Error closedError(const ChannelCore& c) {
  return c.failure ? *c.failure : base::Error("ssh: channel closed");
}

}  // namespace

base::Status exitError(const ChannelResult& r) {
  if (r.exit_status && *r.exit_status == 0 && r.exit_signal.empty()) return {};
  if (!r.exit_status && r.exit_signal.empty()) {
    base::Error e("wait: remote command exited without exit status or exit signal");
    return base::fail(std::move(e.alsoIs(ErrExitReport)));
  }
  int status = r.exit_status ? *r.exit_status : 128 + signalNumber(r.exit_signal);
  std::string text = fmt::format("Process exited with status {}", status);
  if (!r.exit_signal.empty()) text += fmt::format(" from signal {}", r.exit_signal);
  base::Error e(std::move(text));
  return base::fail(std::move(e.alsoIs(ErrExitReport)));
}

Channel::~Channel() { close(); }

namespace {

// Whether the queue has seen its last byte: the node sent EOF (or the
// channel is gone) and libssh holds nothing more for it.
bool ended(const ChannelCore& c, const base::ByteQueue& q) {
  return c.finished || (c.remote_eof && c.heldFor(q) == 0);
}

// Takes up to `n` bytes from `q`; wakes the owner thread when libssh holds
// more for a queue that now has room. Under c.mu, released on return.
std::size_t takeFrom(ChannelCore& c, std::unique_lock<std::mutex>& lock, base::ByteQueue& q,
                     char* buf, std::size_t n) {
  const std::size_t got = q.read(buf, n);
  const bool refill = c.held_by_libssh[0] + c.held_by_libssh[1] > 0;
  lock.unlock();
  if (refill) c.wake();
  return got;
}

base::Result<std::size_t> readFrom(const base::Context& ctx, ChannelCore& c, base::ByteQueue& from,
                                   char* buf, std::size_t n) {
  std::unique_lock lock(c.mu);
  auto st = waitWithContext(ctx, lock, c.cv, [&] { return !from.empty() || ended(c, from); });
  if (!st) return base::fail(st.error());
  if (from.empty()) {
    if (c.remote_eof || !c.failure) return std::size_t{0};
    return base::fail(*c.failure);
  }
  return takeFrom(c, lock, from, buf, n);
}

}  // namespace

base::Result<std::size_t> Channel::read(const base::Context& ctx, char* buf, std::size_t n) {
  return readFrom(ctx, *core_, core_->out, buf, n);
}

base::Result<std::size_t> Channel::readStderr(const base::Context& ctx, char* buf, std::size_t n) {
  return readFrom(ctx, *core_, core_->err, buf, n);
}

base::Result<Channel::Piece> Channel::readEither(const base::Context& ctx, char* buf,
                                                 std::size_t n) {
  auto& c = *core_;
  std::unique_lock lock(c.mu);
  auto st = waitWithContext(ctx, lock, c.cv, [&] {
    return !c.out.empty() || !c.err.empty() || (ended(c, c.out) && ended(c, c.err));
  });
  if (!st) return base::fail(st.error());
  if (c.out.empty() && c.err.empty()) {
    if (c.remote_eof || !c.failure) return Piece{};
    return base::fail(*c.failure);
  }
  const bool is_stderr = c.out.empty();
  const std::size_t got = takeFrom(c, lock, is_stderr ? c.err : c.out, buf, n);
  return Piece{.size = got, .is_stderr = is_stderr};
}

base::Status Channel::write(const base::Context& ctx, std::string_view data) {
  auto& c = *core_;
  while (!data.empty()) {
    {
      std::unique_lock lock(c.mu);
      auto st = waitWithContext(ctx, lock, c.cv, [&] {
        return c.pending.size() < kMaxPending || c.finished || c.close_requested;
      });
      if (!st) return st;
      if (c.finished || c.close_requested || c.eof_requested) return base::fail(closedError(c));
      std::size_t k = std::min(data.size(), kMaxPending - c.pending.size());
      c.pending.append(data.substr(0, k));
      data.remove_prefix(k);
    }
    c.wake();
  }
  return {};
}

void Channel::closeWrite() {
  {
    std::lock_guard lock(core_->mu);
    core_->eof_requested = true;
  }
  core_->wake();
}

base::Result<ChannelResult> Channel::wait(const base::Context& ctx, std::size_t hold) {
  auto& c = *core_;
  const base::Bound end{.bytes = hold, .stop = false, .keeps = base::Keeps::last};
  base::HeldBytes out(end), errors(end);
  std::string buf(64 * 1024, '\0');
  std::unique_lock lock(c.mu);
  // A full queue is read here meanwhile: a channel whose output nobody
  // reads makes the node wait, and would never close. What is unread when
  // it fails stays for read() and readStderr().
  // (An empty queue whose stream libssh still holds is being refilled: the
  // read that emptied it woke the owner thread.)
  auto full = [&](const base::ByteQueue& q) {
    return q.size() >= ChannelCore::kQueueLimit || (!q.empty() && c.heldFor(q) > 0);
  };
  for (;;) {
    auto st =
        waitWithContext(ctx, lock, c.cv, [&] { return c.finished || full(c.out) || full(c.err); });
    if (!st) return base::fail(st.error());
    if (c.finished) break;
    for (auto* q : {&c.out, &c.err}) {
      if (!full(*q)) continue;
      const std::size_t got = takeFrom(c, lock, *q, buf.data(), buf.size());
      (q == &c.out ? out : errors).append(std::string_view(buf.data(), got));
      lock.lock();
    }
  }
  if (c.failure) return base::fail(*c.failure);
  c.out.forEachBlock([&](std::string_view b) { out.append(b); });
  c.err.forEachBlock([&](std::string_view b) { errors.append(b); });
  c.out = {};
  c.err = {};
  return ChannelResult{.output = out.kept().take(),
                       .errors = errors.kept().take(),
                       .exit_status = c.exit_status,
                       .exit_signal = c.exit_signal,
                       .output_left_out = out.leftOut(),
                       .errors_left_out = errors.leftOut()};
}

base::Result<ChannelResult> Channel::waitExit(const base::Context& ctx) {
  auto& c = *core_;
  std::unique_lock lock(c.mu);
  auto st = waitWithContext(ctx, lock, c.cv, [&] { return c.finished; });
  if (!st) return base::fail(st.error());
  if (c.failure) return base::fail(*c.failure);
  return ChannelResult{.exit_status = c.exit_status, .exit_signal = c.exit_signal};
}

base::Status Channel::resize(int cols, int rows) {
  {
    std::lock_guard lock(core_->mu);
    if (core_->finished || core_->close_requested) return base::fail(closedError(*core_));
    core_->resizes.emplace_back(cols, rows);
  }
  core_->wake();
  return {};
}

base::Status Channel::signal(std::string name) {
  {
    std::lock_guard lock(core_->mu);
    if (core_->finished || core_->close_requested) return base::fail(closedError(*core_));
    core_->signals.push_back(std::move(name));
  }
  core_->wake();
  return {};
}

void Channel::close() {
  {
    std::lock_guard lock(core_->mu);
    if (core_->finished || core_->close_requested) return;
    core_->close_requested = true;
  }
  core_->wake();
}

}  // namespace tarvik::net::ssh
