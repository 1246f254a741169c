// Work on a node over an open SSH connection: shell commands with combined
// output, uploads through the remote shell, the remote home directory, and
// the record of an SSH reachability probe. Every command reaches the node
// as "sh -lc " and the command text quoted as one shell word.
//
// Each call opens and closes one channel of its own on a connection the
// caller owns; several may run on one connection at once. Every wait is
// raced against the caller's context: when it ends first, its error comes
// back and the channel is closed; a remote command is then ended on the
// node (RemoteStop::end), unless its caller leaves it to run on there
// (RemoteStop::leave).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/budget.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json_codec.h"
#include "base/json_writer.h"
#include "base/time.h"
#include "net/ssh/client.h"

namespace tarvik::cluster {

// The outcome of an SSH probe (`cluster ping`, registration).
struct SSHProbeResult {
  bool reachable = false;
  std::string address;          // "user@host:port", the host never bracketed
  std::int64_t latency_ms = 0;  // to the authenticated connection; 0 when unreachable
  std::string error;            // the dial error's text when unreachable
  base::Time checked_at;        // when the probe started, UTC
  bool operator==(const SSHProbeResult&) const = default;
};
[[nodiscard]] base::Status readJson(base::json::Value v, SSHProbeResult& out, std::string_view key);
void writeJson(base::JsonWriter& w, const SSHProbeResult& value);

// The text as one single-quoted shell word: each "'" becomes '"'"'.
[[nodiscard]] std::string shellQuote(std::string_view text);
// "sh -lc " and the quoted command.
[[nodiscard]] std::string loginShellCommand(std::string_view command);
// Traps that end a remote shell with the signal's status on HUP, INT, PIPE
// and TERM, so that its EXIT trap runs then too: a shell killed by a signal
// runs none, and a closed channel kills it at its next write.
inline constexpr std::string_view kExitOnStopSignals =
    "trap 'exit 129' HUP; trap 'exit 130' INT; trap 'exit 141' PIPE; trap 'exit 143' TERM";

// Where a node's output goes as it comes (a shell's, a remote command's).
// Called from one thread per sink; a failure ends the copy.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  [[nodiscard]] virtual base::Status write(std::string_view data) = 0;
};

// How much of a command's output runRemoteCommand holds, which end, and
// what it does past that (base::Bound): stops the command (ErrOutputCut),
// or reads on to the command's end and says what it dropped
// (leftOutLine()). The bounds are stated in base/budget.h.
using OutputLimit = base::Bound;
using base::kReportOutput;
using base::kRunOutput;
using base::kStepOutput;

// Carried by a command stopped because its output passed what its caller
// holds: "output cut: the node sent more than 16384 bytes; the rest was
// not read".
inline const base::Error ErrOutputCut = base::Error::sentinel("output cut");

using base::leftOutLine;

// What a remote command whose caller's context ends first is left as.
// A command is ended unless its caller says why it must not be.
enum class RemoteStop {
  // Its channel closed: it runs on as the node decides (a closed channel
  // ends a command only at its next write). For a command that must
  // survive the tool's stop: one that brings itself to a settled end.
  leave,
  // Ended on the node: the command runs in a process group of its own
  // under a wrapper that ends the whole group, TERM and after 2 s KILL,
  // once the channel's input ends, which the tool sends at the stop and a
  // closed channel or a dropped connection sends as well. The tool waits
  // for the wrapper's word, 5 s at most, and adds it to the context's
  // error: "; the command was ended on the node", "; the command was not
  // ended on the node: it still runs there (pid N)" (the group's id) or,
  // without word, "; the command may still run on the node". A command
  // that had ended by itself leaves the error as it was. The default.
  end,
};
// How long a stopped command's caller waits for the wrapper's word
// (RemoteStop::end), past the stop: its TERM grace, its KILL grace and a
// round trip.
inline constexpr auto kStopWordWait = std::chrono::seconds(5);
// How every note of RemoteStop::end begins, after the cause's text.
inline constexpr std::string_view kStopNoteStart = "; the command ";

// Runs a command and returns standard output and standard error together in
// arrival order, untrimmed; the command reads end of input at once. A
// failed command (exit status other than 0) gives "<exit error>: <trimmed
// output>", or the exit error alone when there was no output. Output is
// held as far as `limit` says.
[[nodiscard]] base::Result<std::string> runRemoteCommand(const base::Context& ctx,
                                                         net::ssh::Client& client,
                                                         std::string_view command,
                                                         OutputLimit limit = kStepOutput,
                                                         RemoteStop stop = RemoteStop::end);

// Where streamRemoteCommand sends a command's streams: `err` null joins
// standard error to standard output in arrival order.
struct RemoteSinks {
  ByteSink& out;
  ByteSink* err = nullptr;
};

// Runs a command and hands each stream's bytes to its sink as they come,
// holding no more than the channel's bounded queues; the command reads end
// of input at once. The status is the command's exit report
// (net::ssh::exitError), the channel's or the context's error, or a
// sink's failure as the sink gave it, which ends the command at once (its
// channel closed). A context that ends first leaves the command as `stop`
// says.
[[nodiscard]] base::Status streamRemoteCommand(const base::Context& ctx, net::ssh::Client& client,
                                               std::string_view command, RemoteSinks sinks,
                                               RemoteStop stop = RemoteStop::end);

// The remote user's home directory ("$HOME" on the node), which must be
// absolute: "unexpected HOME value: %q" otherwise.
[[nodiscard]] base::Result<std::string> remoteHomeDir(const base::Context& ctx,
                                                      net::ssh::Client& client);

// A source of bytes for uploads. Read from a worker thread that may outlive
// the caller, so it is shared.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Up to `n` bytes into `buf`; 0 at the end.
  [[nodiscard]] virtual base::Result<std::size_t> read(char* buf, std::size_t n) = 0;
};

// A source reading a local file (its open error is returned as is), and
// one of bytes in memory.
[[nodiscard]] base::Result<std::shared_ptr<ByteSource>> fileSource(const std::string& local_path);
[[nodiscard]] std::shared_ptr<ByteSource> bytesSource(std::string data);

// Writes everything the source gives to `remote_path` on the node (created
// under umask 077 or truncated), then sets its permission bits to
// `mode & 0777`. Errors: "upload stream failed: %w[: stderr]" when reading
// the source or sending failed; "<exit error>[: stderr]" when the remote
// command failed; the context's error when it ended first. The node's
// standard error is in the message whenever it said something. A cut-short
// upload leaves what had arrived, unless `only_while` names a path: then
// the file is created only while that path exists, and removed when the
// upload fails, is stopped by a signal, or finds the path gone at its end.
[[nodiscard]] base::Status uploadReader(const base::Context& ctx, net::ssh::Client& client,
                                        std::shared_ptr<ByteSource> source,
                                        std::string_view remote_path, mode_t mode,
                                        std::string_view only_while = {});
// uploadReader with a local file (its open error is returned as is).
[[nodiscard]] base::Status uploadFile(const base::Context& ctx, net::ssh::Client& client,
                                      const std::string& local_path, std::string_view remote_path,
                                      mode_t mode);
// uploadReader with bytes in memory.
[[nodiscard]] base::Status uploadBytes(const base::Context& ctx, net::ssh::Client& client,
                                       std::string data, std::string_view remote_path, mode_t mode);

}  // namespace tarvik::cluster
