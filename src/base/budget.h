// Every bound on what the tool holds of a node's output, and the one holder
// that keeps it. A bound names how many bytes are kept and which end of
// the output: the first bytes of a result a person pages through or a
// program parses, the last of a step whose end matters (a package install,
// a deployment step, a backup's error text). What is past it is dropped and
// counted, the kept part is cut only where a character starts, and the
// text shown says what was left out (leftOutLine).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/byte_queue.h"

namespace tarvik::base {

// Which end of an output a holder keeps.
enum class Keeps { first, last };

// `bytes` of one end of an output. With `stop` (first bytes only) the
// holder's user ends the output at the bound instead of reading on: what
// it would parse or show is no longer what it asked for.
struct Bound {
  std::size_t bytes = 0;
  bool stop = true;
  Keeps keeps = Keeps::first;
};

// The steps the tool reads itself (software detection, drift's probes, the
// deployment's lock line, a remote file of a few lines, `uname`): a word, a
// few lines or an error's text.
inline constexpr Bound kStepOutput{.bytes = 16 << 10, .stop = true};
// A short report a person reads (repo-tunnel status, enable, disable; a
// plugin action's listing).
inline constexpr Bound kReportOutput{.bytes = 1 << 20, .stop = true};
// The output of a long run a person reads afterwards (a package install
// through the repo tunnel, a gateway's setup, a scheduled shell task): its
// end says how it went, so it is read to the end and its last bytes kept.
inline constexpr Bound kRunOutput{.bytes = 1 << 20, .stop = false, .keeps = Keeps::last};
// What a remote step read to its end keeps of each stream (a deployment
// step's report, a backup's error text): the end, where the outcome is.
inline constexpr Bound kStepEnd{.bytes = 64 << 10, .stop = false, .keeps = Keeps::last};

// `cluster exec`'s own result held for JSON (a terminal, a file and a pipe
// get the output as it comes): what a program may still parse; the
// document's text escapes a control byte in six, so it may grow to six
// times this, and is written as it is escaped, never held whole.
inline constexpr std::size_t kJsonResultLimit = 16 << 20;
// The same on a text channel (the console, the chat, a task, the bot and
// scheduler workers, which live long and run many lines): a screenful's
// worth many times over; the chat cuts its reply shorter still.
inline constexpr std::size_t kTextResultLimit = 1 << 20;
// What one run of several in-process lines (a runbook's steps, the due
// tasks run together) holds of their results in all, first come first
// kept: no more than one line holds, as the bot and scheduler workers run
// them in their long-lived processes.
inline constexpr std::size_t kRunResultLimit = kTextResultLimit;
// What each line of such a run keeps whatever the run has spent: its first
// bytes (a later step's short result) and the end of its last line, where
// a failed line says why ("no result within 30s"). So a run of n lines holds at
// most kRunResultLimit + n × (kRunLineKeeps + kRunLineLastKeeps + a
// left-out line).
inline constexpr std::size_t kRunLineKeeps = 4 << 10;
inline constexpr std::size_t kRunLineLastKeeps = 1 << 10;

// What the dashboard's console keeps of one line of the results it shows,
// its cut's reset and "…" included: with its 800 lines this bounds the
// console in bytes, whatever width the lines take (monitor/console.h).
inline constexpr std::size_t kConsoleLineBytes = 4 << 10;

// The most each call to a node's agent reads of a reply body (the rest is
// refused, never held): a ping carries a version, the others one record of
// statistics, processes or directory sizes.
inline constexpr std::size_t kAgentPingReplyLimit = 64u << 10;
inline constexpr std::size_t kAgentStatsReplyLimit = 4u << 20;
inline constexpr std::size_t kAgentTopReplyLimit = 4u << 20;
inline constexpr std::size_t kAgentDUReplyLimit = 4u << 20;

// What the console's "!" escape keeps of its local shell's output (its
// standard output and error together): the newest part, from a whole line.
inline constexpr Bound kShellEscapeOutput{.bytes = 1 << 20, .stop = false, .keeps = Keeps::last};

// The free space a backup's local spool leaves on its file system (under
// $TMPDIR, else /tmp): a node that keeps streaming stops there, so it never
// fills the workstation's disk.
inline constexpr std::uint64_t kSpoolFreeFloor = 256ull << 20;  // 256 MiB

// The line that says what a holder left out (no line feed): "… output cut:
// <n> more bytes left out" after the first bytes, "… output cut: <n>
// earlier bytes left out" before the last.
[[nodiscard]] std::string leftOutLine(std::size_t left_out, Keeps kept = Keeps::first);

// Holds one end of the bytes appended to it under `bound`, in blocks, and
// counts the rest; the kept bytes begin and end where characters do (a
// UTF-8 character cut by the bound is left out whole). Not thread-safe.
class HeldBytes {
 public:
  explicit HeldBytes(Bound bound) : bound_(bound) {}
  void append(std::string_view data);

  [[nodiscard]] Bound bound() const { return bound_; }
  [[nodiscard]] const ByteQueue& kept() const { return kept_; }
  [[nodiscard]] ByteQueue& kept() { return kept_; }
  // Bytes dropped past the bound.
  [[nodiscard]] std::size_t leftOut() const { return left_out_; }
  // The kept text, and leftOutLine() on a line of its own at the end cut
  // (after the first bytes, before the last) when something was left out.
  [[nodiscard]] std::string takeText();

 private:
  Bound bound_;
  ByteQueue kept_;
  std::size_t left_out_ = 0;
};

// Shares one run's budget (kRunResultLimit) out among its lines' results.
// Not thread-safe.
class ResultBudget {
 public:
  explicit ResultBudget(std::size_t bytes = kRunResultLimit) : left_(bytes) {}
  // The text whole while it fits in what is left (or in kRunLineKeeps);
  // else as much of its front as fits in the larger of the two, cut where
  // a character starts, then leftOutLine(the bytes cut) on a line of its
  // own and the text's last line (its last kRunLineLastKeeps bytes).
  [[nodiscard]] std::string keep(std::string text);

 private:
  std::size_t left_;
};

}  // namespace tarvik::base
