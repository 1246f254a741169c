#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/text.h"
#include "cluster/interactive_shell.h"
#include "cluster/service.h"

namespace tarvik::cluster {

using base::fail;

namespace {

// How often the resize watcher looks for the end of the call while its
// queue is quiet; a window change waits at most this long.
constexpr auto kResizePoll = std::chrono::milliseconds(20);
constexpr std::size_t kCopySize = 4096;
// How long a cancelled pass-through shell waits for the remote command to
// end on its HUP before closing the channel anyway.
constexpr auto kHupGrace = std::chrono::seconds(1);

// The step of opening a shell channel that failed, for its message.
base::Error openError(const base::Error& err, bool command) {
  if (base::is(err, net::ssh::ErrPtyRequest)) return base::wrap("ssh pty", err);
  if (base::is(err, net::ssh::ErrStartRequest)) {
    return base::wrap(command ? "ssh start" : "ssh shell", err);
  }
  return base::wrap("ssh session", err);
}

// Closes the connection on every way out.
struct ClientCloser {
  SSHClient client;
  ~ClientCloser() { client->close(); }
};

// Copies one output stream of the channel into a sink until the channel
// ends. A failing sink stops receiving, but the stream is still drained so
// the remote side is never held back by it.
void copyOut(std::shared_ptr<net::ssh::Channel> ch, bool stderr_stream,
             std::shared_ptr<ByteSink> sink) {
  std::string buf(kCopySize, '\0');
  const auto ctx = base::Context::background();
  for (;;) {
    auto n = stderr_stream ? ch->readStderr(ctx, buf.data(), buf.size())
                           : ch->read(ctx, buf.data(), buf.size());
    if (!n || *n == 0) return;
    if (sink && !sink->write(std::string_view(buf.data(), *n))) sink.reset();
  }
}

// Detached: the source may block until the user types again, long after
// the call has returned; it owns what it touches.
void startInputCopier(std::shared_ptr<ByteSource> src, std::shared_ptr<net::ssh::Channel> ch) {
  std::thread([src = std::move(src), ch = std::move(ch)] {
    std::string buf(kCopySize, '\0');
    for (;;) {
      auto n = src->read(buf.data(), buf.size());
      if (!n || *n == 0) break;
      if (!ch->write(base::Context::background(), std::string_view(buf.data(), *n))) break;
    }
    ch->closeWrite();
  }).detach();
}

class ResizeWatcher {
 public:
  ResizeWatcher(std::shared_ptr<InteractiveShellResizes> q, std::shared_ptr<net::ssh::Channel> ch)
      : q_(std::move(q)), ch_(std::move(ch)) {
    if (q_) thread_ = std::thread([this] { run(); });
  }
  ~ResizeWatcher() { stop(); }
  void stop() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void drain() {
    while (auto s = q_->tryPop()) {
      if (s->Width > 0 && s->Height > 0) (void)ch_->resize(s->Width, s->Height);
    }
  }
  // base::Channel offers no timed wait, so the queue is looked at between
  // short waits for the end of the call.
  void run() {
    for (;;) {
      drain();
      if (q_->closed()) {
        drain();
        return;
      }
      std::unique_lock lock(mu_);
      if (cv_.wait_for(lock, kResizePoll, [&] { return stop_; })) return;
    }
  }

  std::shared_ptr<InteractiveShellResizes> q_;
  std::shared_ptr<net::ssh::Channel> ch_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;  // guarded by mu_
  std::thread thread_;
};

}  // namespace

base::Status Service::OpenInteractiveShell(const base::Context& ctx, std::string_view selector,
                                           const InteractiveShellOptions& o) const {
  auto c = Get(selector);
  if (!c) return fail(c.error());
  return OpenInteractiveShell(ctx, *c, o);
}

base::Status Service::OpenInteractiveShell(const base::Context& ctx, const Cluster& node,
                                           const InteractiveShellOptions& o) const {
  auto client = dialSSH(ctx, "", "", node);
  if (!client) return fail(base::wrap("ssh dial", client.error()));
  ClientCloser closer{*client};
  const bool has_command = !base::trimSpace(o.Command).empty();
  auto opened = (*client)->shell(ctx, passThroughPty(o), has_command ? o.Command : "");
  if (!opened) return fail(openError(opened.error(), has_command));
  std::shared_ptr<net::ssh::Channel> ch = *opened;

  std::thread out(copyOut, ch, false, o.Stdout);
  std::thread err(copyOut, ch, true, o.Stderr);
  ResizeWatcher resizes(o.Resize, ch);
  if (o.Stdin) startInputCopier(o.Stdin, ch);

  auto done = ch->waitExit(ctx);
  std::optional<base::Error> cancelled;
  if (!done && ctx.done()) {
    cancelled = *ctx.err();
    // The HUP is the remote command's cue to end; it gets a moment to
    // arrive and act before the channel closes under it.
    if (ch->signal("HUP")) {
      auto grace = base::Context::withTimeout(base::Context::background(), kHupGrace);
      (void)ch->waitExit(grace);
      grace.cancel();
    }
    ch->close();
    done = ch->waitExit(base::Context::background());
  }
  resizes.stop();
  ch->close();
  // Everything the shell printed reaches the sinks before the call returns.
  out.join();
  err.join();
  if (cancelled) return fail(*cancelled);
  if (!done) return fail(done.error());
  // Any exit status or signal is a normal end; a channel that closed
  // without either is not.
  if (!done->exit_status && done->exit_signal.empty()) return net::ssh::exitError(*done);
  return {};
}

base::Result<std::shared_ptr<InteractiveSession>> Service::StartInteractiveShell(
    const base::Context& ctx, std::string_view selector, int cols, int rows,
    std::string_view term) const {
  auto c = Get(selector);
  if (!c) return fail(c.error());
  auto client = dialSSH(ctx, "", "", *c);
  if (!client) return fail(base::wrap("ssh dial", client.error()));
  auto ch = (*client)->shell(ctx, embeddedPty(term, cols, rows));
  if (!ch) {
    (*client)->close();
    return fail(openError(ch.error(), false));
  }
  return std::make_shared<InteractiveSession>(*client, *ch);
}

}  // namespace tarvik::cluster
