#include "cluster/remote.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <cerrno>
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

Status streamRemoteCommand(const base::Context& ctx, net::ssh::Client& client,
                           std::string_view command, RemoteSinks sinks) {
  auto opened = client.exec(ctx, loginShellCommand(command), /*merge_stderr=*/sinks.err == nullptr);
  if (!opened) return fail(opened.error());
  std::shared_ptr<net::ssh::Channel> ch = std::move(*opened);
  std::string buf(256 * 1024, '\0');
  for (;;) {
    auto piece = ch->readEither(ctx, buf.data(), buf.size());
    if (!piece) {
      ch->close();
      return fail(piece.error());
    }
    if (piece->size == 0) break;
    ByteSink& to = piece->is_stderr && sinks.err != nullptr ? *sinks.err : sinks.out;
    if (auto st = to.write(std::string_view(buf.data(), piece->size)); !st) {
      // The node's command sees its output closed at its next write.
      ch->close();
      return st;
    }
  }
  auto done = ch->waitExit(ctx);
  ch->close();
  if (!done) return fail(done.error());
  return net::ssh::exitError(*done);
}

Result<std::string> runRemoteCommand(const base::Context& ctx, net::ssh::Client& client,
                                     std::string_view command, OutputLimit limit) {
  HeldOutput held(limit);
  auto st = streamRemoteCommand(ctx, client, command, {.out = held});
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
