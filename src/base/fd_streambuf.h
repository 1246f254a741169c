// A stream buffer on one of the process's own descriptors (standard output
// or error) that never loses a failed write: the first write the descriptor
// refuses or takes short ends the stream, is kept as an error for whoever
// ends the process to report, and is told to a listener at once, so a
// command that writes into a full disk or a closed pipe can stop instead of
// going on into nothing.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <streambuf>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace tarvik::base {

class FdStreamBuf final : public std::streambuf {
 public:
  // Bytes wait here until this many are held or the stream is synced.
  static constexpr std::size_t kBufferSize = 64 * 1024;

  // `fd` is not owned. `name` names the stream in the failure ("standard
  // output"). `line_buffered` (a terminal's reader) lets bytes out at each
  // line feed as well.
  FdStreamBuf(int fd, std::string name, bool line_buffered);
  // Writes what is still held.
  ~FdStreamBuf() override;
  FdStreamBuf(const FdStreamBuf&) = delete;
  FdStreamBuf& operator=(const FdStreamBuf&) = delete;

  // The first failed write, "write <name>: <reason>" with its errno
  // (sysErrno: EPIPE for a reader that is gone); nothing while none failed.
  [[nodiscard]] std::optional<Error> failure() const;
  // Called once, with the failure, on the thread whose write failed; it
  // may use this stream's failure() and other streams, never write here.
  void onFailure(std::function<void(const Error&)> listener);
  // From now on every write is dropped without being tried and without
  // failing (for an error stream whose reader went with the result's).
  void mute() { muted_.store(true); }
  // From now on a write whose reader has no room waits for it only while
  // `ctx` lives (the command's context: a reader that stopped reading must
  // not outlast the command's stop); at its end the stream fails with
  // "write <name>: <the context's error>", keeping that error's identity.
  // Until then the wait has no end, as a plain blocking write.
  void waitWithin(Context ctx);

 protected:
  int_type overflow(int_type c) override;
  std::streamsize xsputn(const char* s, std::streamsize n) override;
  int sync() override;

 private:
  // Both with mu_ held; false once the stream failed.
  bool writeOut(const char* data, std::size_t size);
  bool flushHeld();
  bool put(const char* s, std::size_t n);

  const int fd_;
  const std::string name_;
  const bool line_buffered_;
  const std::size_t room_;
  std::atomic<bool> muted_{false};
  mutable std::mutex mu_;
  std::string held_;                            // guarded by mu_
  std::optional<Error> failure_;                // guarded by mu_
  std::function<void(const Error&)> listener_;  // guarded by mu_
  Context ctx_ = Context::background();         // guarded by mu_
};

}  // namespace tarvik::base
