#include "base/way_out.h"

#include <condition_variable>
#include <list>

namespace tarvik::base {

// Set by the thread once its function and everything the function owned
// are gone; what remains of the thread then is its exit.
struct WorkerEnding {
  std::mutex mu;
  std::condition_variable cv;
  bool ended = false;  // guarded by mu

  void mark() {
    std::lock_guard lock(mu);
    ended = true;
    cv.notify_all();
  }
  bool waitUntil(std::chrono::steady_clock::time_point until) {
    std::unique_lock lock(mu);
    return cv.wait_until(lock, until, [&] { return ended; });
  }
  bool done() {
    std::lock_guard lock(mu);
    return ended;
  }
};

namespace {

struct Abandoned {
  std::thread thread;
  std::shared_ptr<WorkerEnding> ending;
};

// The one list of abandoned workers in the process. Never destroyed: a
// worker still running past the way out's limit must not meet the list's
// destructor (a joinable std::thread there ends the process).
class AbandonedList {
 public:
  static AbandonedList& get() {
    static auto* list = new AbandonedList;
    return *list;
  }

  void add(Abandoned a) {
    std::list<Abandoned> ended;
    {
      std::lock_guard lock(mu_);
      // Joined as they end, so a long-lived worker process keeps no dead
      // threads; the joins happen outside the lock.
      for (auto it = entries_.begin(); it != entries_.end();) {
        auto next = std::next(it);
        if (it->ending->done()) ended.splice(ended.end(), entries_, it);
        it = next;
      }
      entries_.push_back(std::move(a));
    }
    for (auto& e : ended) e.thread.join();
  }

  bool await(std::chrono::nanoseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    bool all = true;
    for (;;) {
      std::list<Abandoned> taken;
      {
        std::lock_guard lock(mu_);
        if (entries_.empty()) return all;
        taken.splice(taken.end(), entries_);
      }
      std::list<Abandoned> running;
      for (auto it = taken.begin(); it != taken.end();) {
        auto next = std::next(it);
        if (it->ending->waitUntil(until)) {
          it->thread.join();
        } else {
          running.splice(running.end(), taken, it);
        }
        it = next;
      }
      if (!running.empty()) {
        std::lock_guard lock(mu_);
        entries_.splice(entries_.end(), running);
        return false;
      }
    }
  }

 private:
  std::mutex mu_;
  std::list<Abandoned> entries_;  // guarded by mu_
};

}  // namespace

Worker::~Worker() { abandon(); }

void Worker::start(std::function<void()> fn) {
  auto ending = std::make_shared<WorkerEnding>();
  // Held while the thread starts: a thread whose function owns this worker
  // may end (and abandon it) before the handle is stored.
  std::lock_guard lock(mu_);
  thread_ = std::thread([ending, fn = std::move(fn)]() mutable {
    struct Mark {
      std::shared_ptr<WorkerEnding> ending;
      std::function<void()>& fn;
      // Also when `fn` throws: the function's captures first, so a worker
      // whose last owner is its own function is abandoned before it counts
      // as ended.
      ~Mark() {
        fn = nullptr;
        ending->mark();
      }
    } mark{ending, fn};
    fn();
  });
  ending_ = std::move(ending);
}

void Worker::join() {
  std::thread t;
  {
    std::lock_guard lock(mu_);
    if (!thread_.joinable() || thread_.get_id() == std::this_thread::get_id()) return;
    t = std::move(thread_);
    ending_.reset();
  }
  t.join();
}

void Worker::abandon() {
  Abandoned a;
  {
    std::lock_guard lock(mu_);
    if (!thread_.joinable()) return;
    a = {std::move(thread_), std::move(ending_)};
  }
  AbandonedList::get().add(std::move(a));
}

bool awaitAbandonedWorkers(std::chrono::nanoseconds limit) {
  return AbandonedList::get().await(limit);
}

}  // namespace tarvik::base
