// The blocking part of making a connection, run on the connection's future
// owner thread: TCP connect, libssh session set-up, key exchange, host-key
// check and authentication. The caller's thread can abort it at any point
// through an AbortHandle. Internal to the SSH layer.
#pragma once

#include <libssh/libssh.h>

#include <mutex>

#include "base/context.h"
#include "base/error.h"
#include "net/ssh/client.h"

namespace tarvik::net::ssh {

// Lets another thread cut a blocking handshake short by shutting the socket
// down. It shuts it down through a duplicate descriptor of its own: the
// socket's number belongs to libssh once the handshake has begun, and
// libssh may close it at any moment, after which the number can already be
// another thread's file.
class AbortHandle {
 public:
  AbortHandle() = default;
  ~AbortHandle();
  AbortHandle(const AbortHandle&) = delete;
  AbortHandle& operator=(const AbortHandle&) = delete;

  // Keeps a duplicate of the socket to shut down. Fails when already
  // aborted ("ssh: dial abandoned") or when no duplicate can be made; the
  // caller then closes the socket.
  [[nodiscard]] base::Status arm(int fd);
  void abort();
  // Whether abort() was called.
  bool aborted();
  // Closes the duplicate; once the handshake is over.
  void release();

  // The step the handshake is at ("connect", "handshake",
  // "authentication"), for the caller that gives up on it to name.
  void enter(const char* step);
  const char* step();

 private:
  std::mutex mu_;
  int dup_ = -1;                  // guarded by mu_
  bool aborted_ = false;          // guarded by mu_
  const char* step_ = "connect";  // guarded by mu_
};

// A connected, key-exchanged blocking session with the server's key; with
// `authenticate` also checked against the policy and authenticated. The
// session owns its socket.
struct Handshaken {
  ssh_session session = nullptr;
  HostKey key;
};

// The socket belongs to libssh from ssh_connect on, on every path: libssh
// closes it itself on a socket error, and discard() has ssh_free close it.
[[nodiscard]] base::Result<Handshaken> handshake(const base::Context& ctx,
                                                 const DialRequest& request, bool authenticate,
                                                 AbortHandle& abort);

// Frees a session from handshake(), which closes its socket unless libssh
// has closed it already.
void discard(ssh_session session);

}  // namespace tarvik::net::ssh
