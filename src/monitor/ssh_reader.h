// The embedded SSH session's output read ahead on a thread of its own, so
// that one message of the view can carry all that has arrived (up to its
// limit) and a burst of output is drawn in few frames, not one per piece.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/error.h"

namespace tarvik::cluster {
class InteractiveSession;
}

namespace tarvik::monitor {

struct SSHOutput {
  std::string data;
  std::optional<base::Error> err;  // the end of the stream or the read error
};

class SSHReader {
 public:
  // Starts reading at once; the thread ends with the session's output
  // (its end, its error, or the session's Close).
  explicit SSHReader(std::shared_ptr<cluster::InteractiveSession> session);
  SSHReader(const SSHReader&) = delete;
  SSHReader& operator=(const SSHReader&) = delete;

  // Waits for output, then takes everything queued up to `max` bytes; the
  // error comes with the last bytes once the stream has ended.
  [[nodiscard]] SSHOutput next(std::size_t max);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tarvik::monitor
