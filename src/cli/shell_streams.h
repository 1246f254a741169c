// The user's terminal as the pass-through shell's streams: standard input
// as a source that can be told to stop (so no keystroke typed after the
// shell ended is swallowed by a reader still waiting for it), and the
// App's streams as sinks; the process's own descriptors as sinks for a
// node's bytes that flow through as they come.
#pragma once

#include <ostream>
#include <string>

#include "base/context.h"
#include "base/output_gate.h"
#include "cluster/interactive_shell.h"

namespace tarvik::cli {

// Reads a descriptor (not owned) until its end, an error or stop().
class StoppableFdSource final : public cluster::ByteSource {
 public:
  explicit StoppableFdSource(int fd);
  ~StoppableFdSource() override;
  StoppableFdSource(const StoppableFdSource&) = delete;
  StoppableFdSource& operator=(const StoppableFdSource&) = delete;

  // Waits for input; 0 at the descriptor's end or once stopped.
  base::Result<std::size_t> read(char* buf, std::size_t n) override;
  // Ends a read under way and every later one. Thread-safe.
  void stop();

 private:
  int fd_;
  int stop_[2] = {-1, -1};
};

// Writes and flushes every piece at once. The stream must outlive the sink.
class StreamSink final : public cluster::ByteSink {
 public:
  explicit StreamSink(std::ostream& out) : out_(out) {}
  base::Status write(std::string_view data) override;

 private:
  std::ostream& out_;
};

// Carried by the failures of FdSink, so a caller tells a failed write of
// ours from the node's own failure.
inline const base::Error ErrLocalWrite = base::Error::sentinel("local write failed");

// Writes each piece whole to a descriptor (not owned) as it comes, as fast
// as its reader takes it. A short or failed write is "write <name>:
// <reason>" ("write standard output: no space left on device"), carrying
// ErrLocalWrite and the errno (EPIPE for a reader that went away). A reader
// that stops reading does not hold the write past `ctx`: at its end the
// write returns the context's error as it is (the command's time limit, or
// the stop that ended it).
class FdSink final : public cluster::ByteSink {
 public:
  FdSink(int fd, std::string name, base::Context ctx);
  base::Status write(std::string_view data) override;

 private:
  int fd_;
  std::string name_;
  base::Context ctx_;
  std::size_t room_;
};

// A node's text for a person, cleaned as it comes: one cleaner that keeps
// no escape at all (a node's colours included) across pieces, so a
// sequence split between two is judged whole; finish() lets out what an
// unfinished character or sequence left. The stream's own gate still
// stands behind it. The stream must outlive the sink.
class CleanTextSink final : public cluster::ByteSink {
 public:
  explicit CleanTextSink(std::ostream& out) : out_(out) {}
  base::Status write(std::string_view data) override;
  void finish();

 private:
  std::ostream& out_;
  base::OutputGate clean_;
  std::string text_;
};

}  // namespace tarvik::cli
