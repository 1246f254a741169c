#include "cluster/remote.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <thread>

#include "base/json_decode.h"
#include "base/quote.h"
#include "base/text.h"
#include "cluster/remote_output.h"
#include "net/ssh/slot.h"

namespace tarvik::cluster {

namespace json = base::json;
using base::fail;
using base::Result;
using base::Status;

namespace {

constexpr auto kProbeFields = std::to_array<json::Field<SSHProbeResult>>({
    json::field<&SSHProbeResult::reachable>("reachable"),
    json::field<&SSHProbeResult::address>("address"),
    json::field<&SSHProbeResult::latency_ms>("latency_ms"),
    json::optional<&SSHProbeResult::error>("error"),
    json::field<&SSHProbeResult::checked_at>("checked_at"),
});

// "<err>: <detail>" keeping the identity of `err`.
base::Error withDetail(const base::Error& err, std::string_view detail) {
  base::Error out(fmt::format("{}: {}", err.message(), detail));
  out.alsoIs(err);
  return out;
}

class FileSource final : public ByteSource {
 public:
  explicit FileSource(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~FileSource() override { ::close(fd_); }
  Result<std::size_t> read(char* buf, std::size_t n) override {
    for (;;) {
      ssize_t got = ::read(fd_, buf, n);
      if (got >= 0) return static_cast<std::size_t>(got);
      if (errno != EINTR) return fail(base::pathError("read", path_, errno));
    }
  }

 private:
  int fd_;
  std::string path_;
};

class BytesSource final : public ByteSource {
 public:
  explicit BytesSource(std::string data) : data_(std::move(data)) {}
  Result<std::size_t> read(char* buf, std::size_t n) override {
    std::size_t k = std::min(n, data_.size() - at_);
    data_.copy(buf, k, at_);
    at_ += k;
    return k;
  }

 private:
  std::string data_;
  std::size_t at_ = 0;
};

Status copyInto(const base::Context& ctx, ByteSource& source, net::ssh::Channel& ch) {
  std::string buf(64 * 1024, '\0');
  for (;;) {
    auto n = source.read(buf.data(), buf.size());
    if (!n) return fail(n.error());
    if (*n == 0) return {};
    if (auto st = ch.write(ctx, std::string_view(buf.data(), *n)); !st) return st;
  }
}

}  // namespace

Status readJson(json::Value v, SSHProbeResult& out, std::string_view key) {
  return json::readObject(v, out, kProbeFields, key);
}

void writeJson(base::JsonWriter& w, const SSHProbeResult& value) {
  json::writeObject(w, value, kProbeFields);
}

std::string shellQuote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\"'\"'";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

std::string loginShellCommand(std::string_view command) { return "sh -lc " + shellQuote(command); }

Status HeldOutput::write(std::string_view data) {
  const OutputLimit limit = held_.bound();
  held_.append(data);
  if (!limit.stop || held_.leftOut() == 0) return {};
  base::Error e(fmt::format("output cut: the node sent more than {} bytes; the rest was not read",
                            limit.bytes));
  return fail(std::move(e.alsoIs(ErrOutputCut)));
}

namespace {

// The word the stop wrapper gives on standard error once it has ended, or
// failed to end, the command's process group.
constexpr std::string_view kStopWord = "tarvik-stop: ";

// The wrapper of RemoteStop::end, run as "sh -c <wrapper> tarvik <command>".
// The command runs as "sh -lc" would run it, but in the background with
// its input from /dev/null (it reads end of input at once, as without the
// wrapper) and, where setsid(1) is there, in a session and process group
// of its own, which a watcher ends once the channel's input (kept on
// descriptor 3) ends. The watcher ignores TERM once it has started, so
// that the wrapper's own end of it after a command that finished cannot
// cut its word short; a command killed by a signal is reported so.
constexpr std::string_view kStopWrapper =
    "exec 3<&0 </dev/null\n"
    "if command -v setsid >/dev/null 2>&1; then setsid sh -lc \"$1\" 3<&- &\n"
    "else sh -lc \"$1\" 3<&- &\n"
    "fi\n"
    "tarvik_c=$!\n"
    "tarvik_alive() {\n"
    "  if kill -s 0 -- \"-$tarvik_c\" 2>/dev/null; then\n"
    "    cat /proc/[0-9]*/stat 2>/dev/null | awk -v g=\"$tarvik_c\" "
    "'{ sub(/.*\\) /, \"\"); if ($3 == g && $1 != \"Z\") f = 1 } END { exit !f }'\n"
    "  else kill -s 0 \"$tarvik_c\" 2>/dev/null; fi\n"
    "}\n"
    "tarvik_end() { kill -s \"$1\" -- \"-$tarvik_c\" 2>/dev/null || kill -s \"$1\" "
    "\"$tarvik_c\" 2>/dev/null; }\n"
    "tarvik_wait() { tarvik_n=0; while tarvik_alive && [ \"$tarvik_n\" -lt \"$1\" ]; do "
    "sleep 0.1; tarvik_n=$((tarvik_n+1)); done; }\n"
    "(\n"
    "  while read -r tarvik_l <&3; do :; done\n"
    "  trap '' TERM\n"
    "  tarvik_end TERM; tarvik_wait 20\n"
    "  if tarvik_alive; then tarvik_end KILL; tarvik_wait 10; fi\n"
    "  if tarvik_alive; then echo \"tarvik-stop: still runs $tarvik_c\" >&2\n"
    "  else echo \"tarvik-stop: ended\" >&2; fi\n"
    ") &\n"
    "tarvik_w=$!\n"
    "exec 3<&-\n"
    "wait \"$tarvik_c\" 2>/dev/null; tarvik_rc=$?\n"
    "kill \"$tarvik_w\" 2>/dev/null\n"
    "wait \"$tarvik_w\" 2>/dev/null\n"
    "if [ \"$tarvik_rc\" -gt 128 ]; then kill -s \"$((tarvik_rc - 128))\" \"$$\" 2>/dev/null; fi\n"
    "exit \"$tarvik_rc\"\n";

std::string stopWrappedCommand(std::string_view command) {
  return fmt::format("sh -c {} tarvik {}", shellQuote(kStopWrapper), shellQuote(command));
}

// What the wrapper said in the last bytes of the stream its standard error
// went to: the note added to the stop's cause.
std::string stopNote(std::string_view tail) {
  const auto at = tail.rfind(kStopWord);
  if (at == std::string_view::npos) return std::string(kStopNoteStart) + "may still run on the node";
  std::string_view word = base::trimSpace(tail.substr(at + kStopWord.size()));
  word = word.substr(0, word.find('\n'));
  if (word == "ended") return std::string(kStopNoteStart) + "was ended on the node";
  constexpr std::string_view still = "still runs ";
  if (word.starts_with(still)) {
    return fmt::format("{}was not ended on the node: it still runs there (pid {})", kStopNoteStart,
                       word.substr(still.size()));
  }
  return std::string(kStopNoteStart) + "may still run on the node";
}

// Ends the wrapped command of `ch` after its caller's context ended with
// `cause`: the channel's input ends, which sets the wrapper's watcher off,
// and its word is read from what the channel still sends.
base::Error endOnNode(net::ssh::Channel& ch, const base::Error& cause, bool merged) {
  ch.closeWrite();
  auto ctx = base::Context::withTimeout(base::Context::background(), kStopWordWait);
  auto done = ch.wait(ctx, 256);
  ch.close();
  const std::string_view tail = done ? std::string_view(merged ? done->output : done->errors)
                                     : std::string_view();
  // A wrapper that exited without a word had seen its command end first.
  if (done && tail.find(kStopWord) == std::string_view::npos &&
      (done->exit_status || !done->exit_signal.empty()))
    return cause;
  base::Error out(cause.message() + stopNote(tail));
  out.alsoIs(cause);
  return out;
}

}  // namespace

Status streamRemoteCommand(const base::Context& ctx, net::ssh::Client& client,
                           std::string_view command, RemoteSinks sinks, RemoteStop stop) {
  const bool merged = sinks.err == nullptr;
  const bool ending = stop == RemoteStop::end;
  auto opened = client.exec(ctx, ending ? stopWrappedCommand(command) : loginShellCommand(command),
                            merged, /*with_input=*/ending);
  if (!opened) return fail(opened.error());
  std::shared_ptr<net::ssh::Channel> ch = std::move(*opened);
  // A failure of the context's making leaves the command as `stop` says.
  auto stopped = [&](const base::Error& err) {
    if (ending && ctx.done()) return endOnNode(*ch, err, merged);
    ch->close();
    return err;
  };
  std::string buf(256 * 1024, '\0');
  for (;;) {
    auto piece = ch->readEither(ctx, buf.data(), buf.size());
    if (!piece) return fail(stopped(piece.error()));
    if (piece->size == 0) break;
    ByteSink& to = piece->is_stderr && sinks.err != nullptr ? *sinks.err : sinks.out;
    if (auto st = to.write(std::string_view(buf.data(), piece->size)); !st) {
      // A sink stopped by the context is the stop's; otherwise the node's
      // command sees its output closed at its next write, and a wrapped
      // one is ended when its channel closes.
      if (ending && ctx.done()) return fail(endOnNode(*ch, st.error(), merged));
      ch->close();
      return st;
    }
  }
  auto done = ch->waitExit(ctx);
  if (!done) return fail(stopped(done.error()));
  ch->close();
  return net::ssh::exitError(*done);
}

Result<std::string> runRemoteCommand(const base::Context& ctx, net::ssh::Client& client,
                                     std::string_view command, OutputLimit limit,
                                     RemoteStop stop) {
  HeldOutput held(limit);
  auto st = streamRemoteCommand(ctx, client, command, {.out = held}, stop);
  std::string text = held.takeText();
  if (!st) {
    // Only the exit report carries the output; a connection's or a
    // context's error does not.
    if (!base::is(st.error(), net::ssh::ErrExitReport)) return fail(st.error());
    auto out = base::trimSpace(text);
    return fail(out.empty() ? st.error() : withDetail(st.error(), out));
  }
  return text;
}

Result<std::string> remoteHomeDir(const base::Context& ctx, net::ssh::Client& client) {
  auto out = runRemoteCommand(ctx, client, "printf %s \"$HOME\"");
  if (!out) return fail(out.error());
  std::string home(base::trimSpace(*out));
  if (!home.starts_with("/"))
    return fail(fmt::format("unexpected HOME value: {}", base::quote(home)));
  return home;
}

namespace {

// The upload's shell text: the plain copy, or with `only_while` the same
// guarded by that path (the file is made, and kept, only while it exists).
std::string uploadScript(std::string_view remote_path, mode_t mode, std::string_view only_while) {
  const std::string path = shellQuote(remote_path);
  if (only_while.empty())
    return fmt::format("umask 077 && cat > {} && chmod {:o} -- {}", path, mode & 0777, path);
  return fmt::format(
      "{}\n"
      "tarvik_f={}; tarvik_m={}\n"
      "tarvik_gone() {{ echo \"$tarvik_f: the deployment no longer holds the node's lock\" >&2; "
      "exit 1; }}\n"
      "[ -e \"$tarvik_m\" ] || tarvik_gone\n"
      "trap 'rm -f -- \"$tarvik_f\"' EXIT\n"
      "umask 077 && cat >\"$tarvik_f\" && chmod {:o} -- \"$tarvik_f\" || exit\n"
      "[ -e \"$tarvik_m\" ] || tarvik_gone\n"
      "trap - EXIT\n",
      kExitOnStopSignals, path, shellQuote(only_while), mode & 0777);
}

// What the node wrote on standard error of a finished channel, as far as
// it arrived.
std::string finishedErrors(net::ssh::Channel& ch) {
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = ch.readStderr(base::Context::background(), buf, sizeof buf);
    if (!n || *n == 0) return out;
    out.append(buf, *n);
  }
}

}  // namespace

Result<std::shared_ptr<ByteSource>> fileSource(const std::string& local_path) {
  int fd = ::open(local_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(base::pathError("open", local_path, errno));
  return std::make_shared<FileSource>(fd, local_path);
}

std::shared_ptr<ByteSource> bytesSource(std::string data) {
  return std::make_shared<BytesSource>(std::move(data));
}

Status uploadReader(const base::Context& ctx, net::ssh::Client& client,
                    std::shared_ptr<ByteSource> source, std::string_view remote_path, mode_t mode,
                    std::string_view only_while) {
  const std::string script = uploadScript(remote_path, mode, only_while);
  auto opened =
      client.exec(ctx, loginShellCommand(script), /*merge_stderr=*/false, /*with_input=*/true);
  if (!opened) return fail(opened.error());
  std::shared_ptr<net::ssh::Channel> ch = std::move(*opened);

  // The copy runs on a worker so that a source that blocks cannot hold the
  // caller past its context; the worker stops when `copy_ctx` is cancelled.
  auto slot = std::make_shared<net::ssh::Slot<Status>>();
  auto copy_ctx = base::Context::withCancel(ctx);
  std::thread([ch, source, slot, copy_ctx] {
    Status copied = copyInto(copy_ctx, *source, *ch);
    ch->closeWrite();
    slot->put(copied);
  }).detach();
  auto copied = slot->take(ctx);
  if (!copied) {
    copy_ctx.cancel();
    ch->close();
    return fail(copied.error());
  }
  auto done = ch->wait(ctx);
  // A channel that failed (a write after the node closed it) still holds
  // what the node said before it closed: that is why the upload failed.
  const std::string failed_errors = !done && !ctx.done() ? finishedErrors(*ch) : std::string();
  ch->close();
  const std::string_view errors =
      base::trimSpace(done ? std::string_view(done->errors) : std::string_view(failed_errors));
  if (!*copied) {
    base::Error err = base::wrap("upload stream failed", copied->error());
    return fail(errors.empty() ? err : withDetail(err, errors));
  }
  if (!done) return fail(errors.empty() ? done.error() : withDetail(done.error(), errors));
  if (auto st = net::ssh::exitError(*done); !st) {
    return fail(errors.empty() ? st.error() : withDetail(st.error(), errors));
  }
  return {};
}

Status uploadFile(const base::Context& ctx, net::ssh::Client& client, const std::string& local_path,
                  std::string_view remote_path, mode_t mode) {
  auto source = fileSource(local_path);
  if (!source) return fail(source.error());
  return uploadReader(ctx, client, std::move(*source), remote_path, mode);
}

Status uploadBytes(const base::Context& ctx, net::ssh::Client& client, std::string data,
                   std::string_view remote_path, mode_t mode) {
  return uploadReader(ctx, client, bytesSource(std::move(data)), remote_path, mode);
}

}  // namespace tarvik::cluster
