// Threads that may be inside a library (libssh, OpenSSL, libcurl) when
// whoever started them stops waiting for them. Such a thread is never
// detached: it is abandoned to the process's way out, which waits for it,
// bounded, before the process ends, because a library's exit-time clean-up
// (OpenSSL's frees its locks and per-thread state) must not run while one
// of our threads is still inside that library. Whoever abandons a worker
// first makes it end soon (shuts its socket down, cancels its context).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace tarvik::base {

struct WorkerEnding;

class Worker {
 public:
  Worker() = default;
  // Abandons a thread that nobody joined.
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Runs `fn` on a new thread; once per worker. What `fn` owns is
  // destroyed on that thread before the way out counts it as ended.
  void start(std::function<void()> fn);
  // Waits for the thread to end; does nothing on the thread itself, before
  // start, or once joined or abandoned.
  void join();
  // Hands the thread to the way out without waiting for it; idempotent.
  void abandon();

 private:
  std::mutex mu_;
  std::thread thread_;                    // guarded by mu_
  std::shared_ptr<WorkerEnding> ending_;  // guarded by mu_
};

// The way out: waits until every abandoned worker has ended, at most
// `limit`, and joins those that did. False when some are still running
// (they are left to the end of the process). Thread-safe.
bool awaitAbandonedWorkers(std::chrono::nanoseconds limit);

// How long the process's way out waits for abandoned workers: a worker
// whose socket is shut down leaves its library within milliseconds, so
// this is met only by one stuck outside our reach (a name lookup).
inline constexpr std::chrono::seconds kWayOutLimit{3};

}  // namespace tarvik::base
