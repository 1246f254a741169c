#include "monitor/ssh_reader.h"

#include <thread>

#include "cluster/interactive_shell.h"
#include "monitor/ssh_session.h"

namespace tarvik::monitor {

namespace {

// How far the thread reads ahead before it waits for the view: enough for
// a few messages, little enough that Ctrl+C's effect shows soon.
constexpr std::size_t kReadAhead = 64 * 1024;
constexpr std::size_t kPiece = 16384;

}  // namespace

struct SSHReader::State {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> pieces;  // guarded by mu
  std::size_t queued = 0;          // bytes in pieces; guarded by mu
  // The stream's end; the thread sets only these, never the shared end
  // error, which may already be gone when a detached reader finishes after
  // the program has begun to exit.
  bool ended = false;                  // guarded by mu
  std::optional<base::Error> failure;  // guarded by mu
};

SSHReader::SSHReader(std::shared_ptr<cluster::InteractiveSession> session)
    : state_(std::make_shared<State>()) {
  std::thread([state = state_, session = std::move(session)] {
    for (;;) {
      std::string buf(kPiece, '\0');
      auto n = session->Read(buf.data(), buf.size());
      std::unique_lock lock(state->mu);
      if (!n || *n == 0) {
        state->ended = true;
        if (!n) state->failure = n.error();
        state->cv.notify_all();
        return;
      }
      buf.resize(*n);
      state->queued += buf.size();
      state->pieces.push_back(std::move(buf));
      state->cv.notify_all();
      state->cv.wait(lock, [&] { return state->queued < kReadAhead; });
    }
  }).detach();
}

SSHOutput SSHReader::next(std::size_t max) {
  State& s = *state_;
  std::unique_lock lock(s.mu);
  s.cv.wait(lock, [&] { return !s.pieces.empty() || s.ended; });
  SSHOutput out;
  while (!s.pieces.empty() && out.data.size() < max) {
    std::string& piece = s.pieces.front();
    const std::size_t take = std::min(piece.size(), max - out.data.size());
    out.data.append(piece, 0, take);
    s.queued -= take;
    if (take == piece.size()) {
      s.pieces.pop_front();
    } else {
      piece.erase(0, take);
    }
  }
  if (s.pieces.empty() && s.ended) out.err = s.failure ? *s.failure : ErrSSHEndOfStream;
  s.cv.notify_all();
  return out;
}

}  // namespace tarvik::monitor
