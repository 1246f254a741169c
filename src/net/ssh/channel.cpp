#include "net/ssh/channel.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <map>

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
    return base::fail("wait: remote command exited without exit status or exit signal");
  }
  int status = r.exit_status ? *r.exit_status : 128 + signalNumber(r.exit_signal);
  std::string text = fmt::format("Process exited with status {}", status);
  if (!r.exit_signal.empty()) text += fmt::format(" from signal {}", r.exit_signal);
  return base::fail(std::move(text));
}

Channel::~Channel() { close(); }

namespace {

base::Result<std::size_t> readFrom(const base::Context& ctx, ChannelCore& c, base::ByteQueue& from,
                                   char* buf, std::size_t n) {
  std::unique_lock lock(c.mu);
  auto st =
      waitWithContext(ctx, lock, c.cv, [&] { return !from.empty() || c.remote_eof || c.finished; });
  if (!st) return base::fail(st.error());
  if (from.empty()) {
    if (c.remote_eof || !c.failure) return std::size_t{0};
    return base::fail(*c.failure);
  }
  return from.read(buf, n);
}

}  // namespace

base::Result<std::size_t> Channel::read(const base::Context& ctx, char* buf, std::size_t n) {
  return readFrom(ctx, *core_, core_->out, buf, n);
}

base::Result<std::size_t> Channel::readStderr(const base::Context& ctx, char* buf, std::size_t n) {
  return readFrom(ctx, *core_, core_->err, buf, n);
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

base::Result<ChannelResult> Channel::wait(const base::Context& ctx) {
  auto& c = *core_;
  std::unique_lock lock(c.mu);
  auto st = waitWithContext(ctx, lock, c.cv, [&] { return c.finished; });
  if (!st) return base::fail(st.error());
  if (c.failure) return base::fail(*c.failure);
  return ChannelResult{.output = c.out.take(),
                       .errors = c.err.take(),
                       .exit_status = c.exit_status,
                       .exit_signal = c.exit_signal};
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
