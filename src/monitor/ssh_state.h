// The embedded SSH terminal's part of the monitor model and its messages.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "cluster/model.h"

namespace tarvik::cluster {
class InteractiveSession;
}
namespace tarvik::tui {
class VTerminal;
}

namespace tarvik::monitor {

class SSHReader;

inline constexpr std::size_t kSSHScrollbackLines = 5000;

// The open session and the reader of its output. Closes the session when
// the last holder lets go, so a monitor that ends with the view open
// leaves no session behind.
class SSHSessionHandle {
 public:
  explicit SSHSessionHandle(std::shared_ptr<cluster::InteractiveSession> s);
  ~SSHSessionHandle();
  SSHSessionHandle(const SSHSessionHandle&) = delete;
  SSHSessionHandle& operator=(const SSHSessionHandle&) = delete;
  [[nodiscard]] const std::shared_ptr<cluster::InteractiveSession>& session() const {
    return session_;
  }
  [[nodiscard]] const std::shared_ptr<SSHReader>& reader() const { return reader_; }
  void close();

 private:
  std::shared_ptr<cluster::InteractiveSession> session_;
  std::shared_ptr<SSHReader> reader_;
};

struct SSHState {
  std::shared_ptr<SSHSessionHandle> sess;  // none after exit
  // Raised at every session start; reads of an earlier session are dropped.
  std::uint64_t session_seq = 0;
  cluster::Cluster cluster;
  std::shared_ptr<tui::VTerminal> vt;  // none after exit
  int cols = 0;
  int rows = 0;
  // Plain (sanitized) lines of the output, oldest first; they run on
  // across the sessions of one monitor.
  std::deque<std::string> scrollback;
  std::string pending;  // raw output after the last line break
  int offset = 0;       // lines scrolled back; 0 shows the live screen
};

struct SSHStartedMsg {
  std::shared_ptr<cluster::InteractiveSession> session;  // none on failure
  cluster::Cluster cluster;
  int cols = 0;
  int rows = 0;
  std::optional<base::Error> err;
};

struct SSHChunkMsg {
  std::uint64_t session_seq = 0;
  std::string data;
  std::optional<base::Error> err;  // the end of the stream included
};

}  // namespace tarvik::monitor
