// What the tool holds of a node's output, and the one sink that holds it:
// every remote command whose output the tool keeps (a step's word, a
// report, `cluster exec` for JSON or a text channel) keeps it
// in a HeldOutput under a bound stated here or in remote.h, never whole.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/byte_queue.h"
#include "base/context.h"
#include "base/error.h"
#include "cluster/remote.h"
#include "cluster/service.h"

namespace tarvik::cluster {

// `cluster exec`'s own result held for JSON (a terminal, a file and a pipe
// get the output as it comes): what a program may still parse; the
// document's text escapes a control byte in six, so it may grow to six
// times this, and is written as it is escaped, never held whole.
inline constexpr std::size_t kJsonResultLimit = 16 << 20;
// The same on a text channel (the console, the chat, a task, the bot and
// scheduler workers, which live long and run many lines): a screenful's
// worth many times over; the chat cuts its reply shorter still.
inline constexpr std::size_t kTextResultLimit = 1 << 20;
// What one run of several in-process lines holds of their results in all
// (a runbook's steps, the due tasks run together): no more than one line
// holds, as a runbook may have any number of steps and the bot and
// scheduler workers run them in their long-lived processes.
inline constexpr std::size_t kRunResultLimit = kTextResultLimit;

// Shares one run's budget out among its lines' results, first come first
// kept. Not thread-safe.
class ResultBudget {
 public:
  explicit ResultBudget(std::size_t bytes = kRunResultLimit) : left_(bytes) {}
  // The text whole while it fits in what is left; else the part that
  // fits, cut where a character starts, and on a line of its own
  // leftOutLine(the bytes cut), which every later text then is alone.
  [[nodiscard]] std::string keep(std::string text);

 private:
  std::size_t left_;
};

// Keeps the first `limit` bytes written to it, in blocks, and counts the
// rest: with `stop` the write past the limit fails with ErrOutputCut (and
// the copy ends), else it is dropped and counted. Not thread-safe.
class HeldOutput final : public ByteSink {
 public:
  explicit HeldOutput(OutputLimit limit) : limit_(limit) {}
  base::Status write(std::string_view data) override;

  [[nodiscard]] const base::ByteQueue& kept() const { return kept_; }
  [[nodiscard]] base::ByteQueue& kept() { return kept_; }
  // Bytes dropped past the limit (0 with `stop`, which drops none).
  [[nodiscard]] std::size_t leftOut() const { return left_out_; }

 private:
  OutputLimit limit_;
  base::ByteQueue kept_;
  std::size_t left_out_ = 0;
};

// Service::RunRemoteShell with the output handed to the sinks as it comes
// (streamRemoteCommand); errors as RunRemoteShell, a time limit met with
// what the stop did on the node after it.
[[nodiscard]] base::Status streamRemoteShell(const Service& service, const base::Context& ctx,
                                             std::string_view selector, std::string_view command,
                                             RemoteSinks sinks,
                                             RemoteStop stop = RemoteStop::leave);

// Service::RunRemoteShell for a command a person asked for (a scheduled
// shell task), which a stop or its limit ends on the node
// (RemoteStop::end).
[[nodiscard]] base::Result<std::string> runRemoteShellEnding(const Service& service,
                                                             const base::Context& ctx,
                                                             std::string_view selector,
                                                             std::string_view command,
                                                             OutputLimit limit = kRunOutput);

}  // namespace tarvik::cluster
