#include "net/ssh/client.h"

#include "net/ssh/handshake.h"
#include "net/ssh/init.h"
#include "net/ssh/session_loop.h"

namespace tarvik::net::ssh {
namespace {

template <class T>
struct Pending {
  Slot<base::Result<T>> slot;
  AbortHandle abort;
  std::shared_ptr<base::Worker> thread = std::make_shared<base::Worker>();
};

// Runs `work` on a thread of its own and waits for its result or the end
// of the context. On the context's end the handshake is aborted (its
// socket shut down, so the thread leaves libssh at once), the thread is
// abandoned to the process's way out, and the worker disposes of whatever
// it makes afterwards. With a result, the thread is joined unless it goes
// on serving a connection (`serves` and a successful result): then the
// connection's close joins it. A deadline met names the step that got no
// reply and the time it was given: "handshake: no reply in 30s".
template <class T, class Work>
base::Result<T> raceWorker(const base::Context& ctx, bool serves, Work work) {
  const auto limit = ctx.remaining();
  auto pending = std::make_shared<Pending<T>>();
  pending->thread->start([pending, work = std::move(work)]() mutable { work(*pending); });
  auto r = pending->slot.take(ctx);
  const std::string step = pending->abort.step();
  // The deadline is met here or, a moment earlier, inside the worker.
  auto named = [&](const base::Error& e) {
    if (limit && base::is(e, base::ErrDeadlineExceeded)) {
      return base::limitMet(step + ": no reply in", *limit).alsoIs(ErrNoReply);
    }
    return e;
  };
  if (!r) {
    pending->abort.abort();
    pending->thread->abandon();
    return base::fail(named(r.error()));
  }
  if (!serves || !*r) pending->thread->join();
  if (!*r) return base::fail(named(r->error()));
  return std::move(*r);
}

}  // namespace

Client::Client(std::shared_ptr<Loop> loop, HostKey host_key, std::shared_ptr<base::Worker> owner,
               std::string label)
    : loop_(std::move(loop)),
      host_key_(std::move(host_key)),
      owner_(std::move(owner)),
      label_(std::move(label)) {}

Client::~Client() { close(); }

void Client::close() {
  loop_->stop();
  loop_->waitStopped();
  if (owner_) owner_->join();
}

bool Client::alive() const { return loop_->alive(); }

namespace {

// The step of opening a channel that waits for the server now.
std::string_view waitingStep(const ChannelCore& core) {
  using Kind = ChannelCore::Kind;
  switch (core.stage.load()) {
    case ChannelCore::Stage::kOpening:
      return core.kind == Kind::kDirectTcpip ? "forward open" : "channel open";
    case ChannelCore::Stage::kPty:
      return "pty request";
    case ChannelCore::Stage::kRequesting:
      return core.kind == Kind::kSubsystem                         ? "subsystem start"
             : core.kind == Kind::kShell && core.command.empty() ? "shell start"
                                                                   : "command start";
    case ChannelCore::Stage::kOpen:
      break;
  }
  return "channel open";
}

base::Result<std::shared_ptr<Channel>> openChannel(const base::Context& ctx,
                                                   const std::shared_ptr<Loop>& loop,
                                                   const std::string& label,
                                                   std::shared_ptr<ChannelCore> core) {
  if (auto err = ctx.err()) return base::fail(*err);
  const auto limit = ctx.remaining();
  core->loop = loop;
  core->opened = std::make_shared<Slot<base::Status>>();
  auto opened = core->opened;
  if (!loop->submit(core)) return base::fail("ssh: connection closed");
  auto st = opened->take(ctx);
  if (!st) {
    // The owner thread closes the channel once it opens: its put() fails.
    core->wake();
    if (limit && base::is(st.error(), base::ErrDeadlineExceeded)) {
      const std::string step(waitingStep(*core));
      base::Error named = base::limitMet(step + ": no reply in", *limit).alsoIs(ErrNoReply);
      return base::fail(label.empty() ? named : base::wrap(label, named));
    }
    return base::fail(st.error());
  }
  if (!*st) return base::fail(st->error());
  return std::make_shared<Channel>(std::move(core));
}

}  // namespace

base::Result<std::shared_ptr<Channel>> Client::exec(const base::Context& ctx, std::string command,
                                                    bool merge_stderr, bool with_input) {
  auto core = std::make_shared<ChannelCore>();
  core->kind = ChannelCore::Kind::kExec;
  core->command = std::move(command);
  core->merge_stderr = merge_stderr;
  // The owner thread sends EOF right after the exec request: nothing is queued.
  core->eof_requested = !with_input;
  return openChannel(ctx, loop_, label_, std::move(core));
}

base::Result<std::shared_ptr<Channel>> Client::shell(const base::Context& ctx, PtyRequest pty,
                                                     std::string command) {
  auto core = std::make_shared<ChannelCore>();
  core->kind = ChannelCore::Kind::kShell;
  core->command = std::move(command);
  core->term = std::move(pty.term);
  core->cols = pty.cols;
  core->rows = pty.rows;
  core->merge_stderr = false;
  return openChannel(ctx, loop_, label_, std::move(core));
}

base::Result<std::shared_ptr<Channel>> Client::subsystem(const base::Context& ctx,
                                                         std::string name) {
  auto core = std::make_shared<ChannelCore>();
  core->kind = ChannelCore::Kind::kSubsystem;
  core->command = std::move(name);
  core->merge_stderr = false;
  return openChannel(ctx, loop_, label_, std::move(core));
}

base::Result<std::shared_ptr<Channel>> Client::directTcpip(const base::Context& ctx,
                                                           std::string host, int port) {
  auto core = std::make_shared<ChannelCore>();
  core->kind = ChannelCore::Kind::kDirectTcpip;
  core->host = std::move(host);
  core->port = port;
  return openChannel(ctx, loop_, label_, std::move(core));
}

base::Result<std::shared_ptr<Client>> dial(const base::Context& ctx, DialRequest request) {
  ensureInitialized();
  using Out = std::shared_ptr<Client>;
  return raceWorker<Out>(
      ctx, /*serves=*/true, [ctx, request = std::move(request)](Pending<Out>& p) {
        auto hs = handshake(ctx, request, /*authenticate=*/true, p.abort);
        if (!hs) {
          base::Result<Out> r = base::fail(hs.error());
          p.slot.put(r);
          return;
        }
        // This thread becomes the connection's owner thread.
        p.abort.release();
        auto loop = std::make_shared<Loop>(hs->session);
        base::Result<Out> r =
            std::make_shared<Client>(loop, std::move(hs->key), p.thread, request.label);
        if (!p.slot.put(r)) r = base::fail("abandoned");  // closes the client: stop requested
        loop->run();
      });
}

base::Result<HostKey> scanHostKey(const base::Context& ctx, std::string host, int port,
                                  std::chrono::nanoseconds connect_limit) {
  ensureInitialized();
  DialRequest request{.host = std::move(host),
                      .port = port,
                      .user = "tarvik-keyscan",
                      .host_key = HostKeyPolicy::acceptAny(),
                      .connect_limit = connect_limit};
  return raceWorker<HostKey>(ctx, /*serves=*/false,
                             [ctx, request = std::move(request)](Pending<HostKey>& p) {
                               auto hs = handshake(ctx, request, /*authenticate=*/false, p.abort);
                               base::Result<HostKey> r = base::fail(base::Error("no key"));
                               if (hs) {
                                 p.abort.release();
                                 discard(hs->session);
                                 r = std::move(hs->key);
                               } else {
                                 r = base::fail(hs.error());
                               }
                               p.slot.put(r);
                             });
}

}  // namespace tarvik::net::ssh
