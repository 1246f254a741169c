#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>

#include "base/context.h"
#include "base/env.h"
#include "base/json_writer.h"
#include "base/sanitize.h"
#include "base/text.h"
#include "cli/app.h"
#include "cli/command_exec.h"
#include "cli/content_out.h"
#include "cli/node_flags.h"
#include "cli/option_set.h"
#include "cli/output.h"
#include "cli/shell_streams.h"
#include "cli/terminal.h"
#include "cli/winch.h"
#include "cluster/remote_output.h"

namespace tarvik::cli {
namespace {

constexpr auto kExecLimit = std::chrono::seconds(30);
constexpr auto kPingLimit = std::chrono::seconds(12);
constexpr int kDefaultCols = 120;
constexpr int kDefaultRows = 32;
constexpr int kResizeSlots = 4;
constexpr std::string_view kExecUsage = "usage: tarvik cluster exec <name-or-id> -- <command>\n";
constexpr std::string_view kOpenSSHUsage = "usage: tarvik cluster openssh [name-or-id]\n";
constexpr std::string_view kPingUsage = "usage: tarvik cluster ping [name-or-id] [--agent]\n";

// Where the last character of `text` starts when its bytes do not all
// stand there yet; the size of `text` otherwise.
std::size_t wholeCharacters(std::string_view text) {
  for (std::size_t back = 1; back <= std::min<std::size_t>(3, text.size()); ++back) {
    const auto c = static_cast<unsigned char>(text[text.size() - back]);
    if ((c & 0xC0) == 0x80) continue;
    const std::size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    return need > back ? text.size() - back : text.size();
  }
  return text.size();
}

// `cluster exec`'s JSON document, {"output": "..."} as writeJSON words it,
// escaped onto `out` a block at a time as the held output is taken out of
// its queue: the output is never held twice, nor the document whole. A
// character split between two blocks is escaped whole with the later one.
void writeExecJson(std::ostream& out, base::ByteQueue& held) {
  out << "{\n  \"output\": \"";
  std::string chunk;
  char buf[base::ByteQueue::kBlockSize];
  for (;;) {
    const std::size_t n = held.read(buf, sizeof buf);
    chunk.append(buf, n);
    const std::size_t cut = n == 0 ? chunk.size() : wholeCharacters(chunk);
    base::JsonWriter w;
    w.string(std::string_view(chunk).substr(0, cut));
    const std::string& quoted = w.text();
    out.write(quoted.data() + 1, static_cast<std::streamsize>(quoted.size() - 2));
    chunk.erase(0, cut);
    if (n == 0) break;
  }
  out << "\"\n}\n";
}

cluster::InteractiveShellSize startSize() {
  auto size = terminalSize(STDIN_FILENO);
  if (!size || size->width <= 0 || size->height <= 0) return {kDefaultCols, kDefaultRows};
  return {size->width, size->height};
}

}  // namespace

int App::runClusterOpenSSH(cluster::Service& service, const Words& words, bool /*json*/) {
  // One node at most and no options: anything else is refused before a
  // shell opens.
  auto node = readNodeWord(err, words, kOpenSSHUsage, {.refuse_options = true});
  if (!node) return 2;
  const std::string selector = std::move(*node);
  auto c = service.Get(selector);
  if (!c) {
    if (base::is(c.error(), cluster::ErrNoActiveClusterSelected)) {
      err << "no active cluster; pass name or run `cluster use <name>` first\n";
    } else {
      err << "openssh: " << c.error().message() << "\n";
    }
    return 1;
  }
  if (!isTerminal(STDIN_FILENO)) {
    err << "openssh: stdin is not a terminal; interactive shell requires a tty\n";
    return 1;
  }
  out << fmt::format("{} {}\r\n", colorLabel("Opening SSH:"),
                     colorAccent(fmt::format("{}@{}:{}", c->user, c->host, c->port)));
  out.flush();
  const auto size = startSize();
  auto raw = RawModeGuard::enter(STDIN_FILENO);
  if (!raw) {
    return printFailure(err, "openssh: raw mode", raw.error());
  }
  // The first size goes out as a window change as soon as the shell runs.
  auto resizes = std::make_shared<ResizeQueue>(kResizeSlots);
  resizes->tryPush(size);
  auto watcher = installWinchHandler(STDIN_FILENO, resizes);
  auto input = std::make_shared<StoppableFdSource>(STDIN_FILENO);
  auto ctx = base::Context::withCancel(ambientContext());
  // The shell's bytes are the remote terminal's own: they go around the
  // output gate, after what the gate holds.
  out.flush();
  err.flush();
  std::ostream& shell_out = terminal_out != nullptr ? *terminal_out : out;
  std::ostream& shell_err = terminal_err != nullptr ? *terminal_err : err;
  cluster::InteractiveShellOptions options{.Stdin = input,
                                           .Stdout = std::make_shared<StreamSink>(shell_out),
                                           .Stderr = std::make_shared<StreamSink>(shell_err),
                                           .Term = base::env::get("TERM"),
                                           .Width = size.Width,
                                           .Height = size.Height,
                                           .Resize = resizes};
  auto st = service.OpenInteractiveShell(ctx, *c, options);
  ctx.cancel();
  closeWinchHandler(std::move(watcher), resizes);
  input->stop();
  raw->restore();
  if (!st) {
    // Part of the session: from the column the shell left, cleaned here.
    shell_err << "\r\nopenssh: " << base::sanitizeNodeText(st.error().message()) << "\r\n";
    return 1;
  }
  return 0;
}

namespace {

// To a file or a pipe the node's streams go apart, each to its own as it
// comes, exactly; standard error to a terminal is cleaned as it comes. A
// reader that went away ends the command quietly, as with `cat`.
int execToByteSink(App& app, cluster::Service& service, const base::Context& ctx,
                   const std::string& selector, const std::string& command) {
  app.out.flush();
  app.err.flush();
  FdSink out(app.result_fd, "standard output", ctx);
  std::optional<FdSink> err_fd;
  CleanTextSink err_text(app.err);
  cluster::ByteSink* err = &err_text;
  if (app.error_fd >= 0) err = &err_fd.emplace(app.error_fd, "standard error", ctx);
  auto st = cluster::streamRemoteShell(service, ctx, selector, command, {.out = out, .err = err},
                                       cluster::RemoteStop::end);
  err_text.finish();
  if (st) return 0;
  if (base::is(st.error(), ErrLocalWrite) && st.error().sysErrno() == EPIPE) return 1;
  return printRemoteFailure(app.err, "exec", st.error());
}

// To a terminal the node's streams go apart as they come, each cleaned as
// it comes (a sequence split between two pieces judged whole), standard
// error to the tool's; the failure follows them. Nothing is held but the
// channel's bounded queues.
int execToTerminal(App& app, cluster::Service& service, const base::Context& ctx,
                   const std::string& selector, const std::string& command) {
  CleanTextSink out(app.out);
  CleanTextSink err(app.err);
  auto st = cluster::streamRemoteShell(service, ctx, selector, command, {.out = out, .err = &err},
                                       cluster::RemoteStop::end);
  out.finish();
  err.finish();
  if (!st) return printRemoteFailure(app.err, "exec", st.error());
  return 0;
}

// For JSON or a text channel the output is held, up to a bound, then
// shown; a command that fails or runs out of time still shows
// what it printed, and the failure follows on the error stream alone.
int execHeld(App& app, cluster::Service& service, const base::Context& ctx,
             const std::string& selector, const std::string& command, bool json) {
  const std::size_t bound = json ? cluster::kJsonResultLimit : cluster::kTextResultLimit;
  cluster::HeldOutput held({.bytes = bound, .stop = false});
  auto st = cluster::streamRemoteShell(service, ctx, selector, command, {.out = held},
                                       cluster::RemoteStop::end);
  // Nothing reached the node's command: nothing to show.
  const bool ran = st || base::is(st.error(), net::ssh::ErrExitReport) || !held.kept().empty() ||
                   held.leftOut() > 0;
  if (ran) {
    if (json) {
      writeExecJson(app.out, held.kept());
    } else {
      writeContent(app, held.kept());
    }
    app.out.flush();
    if (held.leftOut() > 0) app.err << "exec: " << cluster::leftOutLine(held.leftOut()) << "\n";
  }
  if (!st) return printRemoteFailure(app.err, "exec", st.error());
  return 0;
}

}  // namespace

int App::runClusterExec(cluster::Service& service, const Words& words, bool json) {
  auto [selector, rest] = splitLeadingSelector(words);
  if (!rest.empty() && rest.front() == "--") rest.erase(rest.begin());
  if (selector.empty() || rest.empty()) {
    err << kExecUsage;
    return 2;
  }
  auto ctx = base::Context::withTimeout(ambientContext(), kExecLimit);
  const std::string command = fmt::format("{}", fmt::join(rest, " "));
  if (!json && result_fd >= 0) return execToByteSink(*this, service, ctx, selector, command);
  if (!json && !in_process) return execToTerminal(*this, service, ctx, selector, command);
  return execHeld(*this, service, ctx, selector, command, json);
}

namespace {

int pingAgent(App& app, cluster::Service& service, const base::Context& ctx,
              const std::string& selector, bool json) {
  auto r = service.PingAgent(ctx, selector);
  if (!r) {
    return printFailure(app.err, "agent ping", r.error());
  }
  if (json) return writeJSONResult(app.out, app.err, "agent ping", *r);
  if (!r->reachable || r->status_code > 399) {
    const bool blank = base::trimSpace(r->error).empty();
    app.err << fmt::format("{} {}\n", colorCrit("AGENT FAILED"),
                           colorWarn(blank ? "unknown error" : r->error));
    return 1;
  }
  app.out << fmt::format("{} {} {}\n", colorOK("AGENT OK"), colorBlue(r->endpoint),
                         colorMuted(fmt::format("[{}]", r->status_code)));
  return 0;
}

int pingSSH(App& app, cluster::Service& service, const base::Context& ctx,
            const std::string& selector, const std::string& password, const std::string& passphrase,
            bool json) {
  auto r = service.ProbeSSH(ctx, selector, password, passphrase);
  if (!r) {
    return printFailure(app.err, "ssh ping", r.error());
  }
  if (json) return writeJSONResult(app.out, app.err, "ssh ping", *r);
  if (!r->reachable) {
    app.err << fmt::format("{} {}\n", colorCrit("SSH FAILED"), colorWarn(r->error));
    return 1;
  }
  app.out << fmt::format("{} {} {}\n", colorOK("SSH OK"), colorBlue(r->address),
                         colorMuted(fmt::format("({}ms)", r->latency_ms)));
  return 0;
}

}  // namespace

int App::runClusterPing(cluster::Service& service, const Words& words, bool json) {
  OptionSet set("cluster ping", err);
  auto& password = set.secret(base::SecretOption::kPassword, "", "Password override for SSH auth");
  auto& passphrase =
      set.secret(base::SecretOption::kKeyPassphrase, "", "Key passphrase override for SSH auth");
  auto& passphrase_file = set.localPath("key-passphrase-file", "",
                                        "File containing key passphrase override for SSH auth");
  auto& agent = set.toggle("agent", false, "Ping tarvik-agent instead of SSH");
  auto node_word = readNodeWord(err, set, words, kPingUsage);
  if (!node_word) return 2;
  const std::string& selector = *node_word;
  auto secret = readSecretValueFileFlag("key passphrase", passphrase, passphrase_file);
  if (!secret) {
    err << "ssh ping: " << secret.error().message() << "\n";
    return 2;
  }
  auto ctx = base::Context::withTimeout(ambientContext(), kPingLimit);
  if (agent) return pingAgent(*this, service, ctx, selector, json);
  return pingSSH(*this, service, ctx, selector, password, *secret, json);
}

}  // namespace tarvik::cli
