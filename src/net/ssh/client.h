// An authenticated SSH connection and the two ways to make one: dial()
// (handshake, host-key check, authentication) and scanHostKey() (key
// exchange only, to learn a host's key without sending any credential).
//
// Every connection has one owner thread that alone touches the libssh
// session; Client and Channel are thread-safe handles on it. Several
// channels may be open on one connection at once.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/way_out.h"
#include "net/ssh/auth.h"
#include "net/ssh/channel.h"
#include "net/ssh/host_key.h"

namespace tarvik::net::ssh {

class Loop;

// Carried (alongside the message) by failures of the TCP connection step,
// so callers can tell them from handshake failures.
inline const base::Error ErrTcpDial = base::Error::sentinel("tcp dial failed");
// Carried (alongside ErrDeadlineExceeded) by a deadline met while a step of
// the connection waited for the server: the message names the step.
inline const base::Error ErrNoReply = base::Error::sentinel("ssh: no reply");

struct DialRequest {
  std::string host;
  int port = 22;
  std::string user;
  std::vector<AuthMethod> auth;  // tried in this order
  HostKeyPolicy host_key;        // check must be set
  // Limit of the TCP connection attempt (the context limits it too). The
  // handshake and authentication are limited by the context only.
  std::chrono::nanoseconds connect_limit = std::chrono::seconds(8);
  // What the connection's channels call it when a step of theirs gets no
  // reply ("ssh n3 (10.0.0.3:22)"); blank: the step alone.
  std::string label;
};

// The pseudo-terminal of an interactive session.
struct PtyRequest {
  std::string term;  // terminal type, sent as given
  int cols = 0;
  int rows = 0;
};

class Client {
 public:
  // `owner` is the thread that dialled the connection and serves it.
  // `label` as DialRequest::label.
  Client(std::shared_ptr<Loop> loop, HostKey host_key,
         std::shared_ptr<base::Worker> owner = nullptr, std::string label = "");
  // Closes the connection.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Closes every channel and the connection; waits for the owner thread to
  // let go of the session and to end (unless called on it). Idempotent.
  void close();
  // False once closed or once the connection dropped.
  bool alive() const;
  const HostKey& hostKey() const { return host_key_; }

  // Runs `command` on a new session channel, without a pseudo-terminal.
  // With `merge_stderr` standard error joins standard output in arrival
  // order. Without `with_input` the command gets end of input as soon as it
  // starts, as with `ssh -n`; with it the caller writes standard input and
  // ends it with Channel::closeWrite(). When the context ends before the
  // channel is open, its error comes back at once and the channel is closed
  // when it opens; a deadline met then names the connection and the step
  // that got no reply: "ssh n3 (10.0.0.3:22): channel open: no reply in
  // 30s" (or "command start", "pty request", "shell start", "subsystem
  // start", "forward open"), still ErrDeadlineExceeded, and ErrNoReply.
  [[nodiscard]] base::Result<std::shared_ptr<Channel>> exec(const base::Context& ctx,
                                                            std::string command,
                                                            bool merge_stderr = true,
                                                            bool with_input = false);
  // A session channel with a pseudo-terminal running `command`, or the
  // user's login shell when it is empty. Standard error is kept apart
  // (Channel::readStderr). A refused pseudo-terminal carries ErrPtyRequest,
  // a refused shell or command ErrStartRequest; any other failure is the
  // channel's opening. The context bounds the opening as for exec().
  [[nodiscard]] base::Result<std::shared_ptr<Channel>> shell(const base::Context& ctx,
                                                             PtyRequest pty,
                                                             std::string command = "");
  // A session channel running the server's subsystem `name` ("sftp"), its
  // standard output and input a byte stream; standard error kept apart.
  [[nodiscard]] base::Result<std::shared_ptr<Channel>> subsystem(const base::Context& ctx,
                                                                 std::string name);
  // A TCP connection from the node to host:port (direct-tcpip), as a
  // byte stream.
  [[nodiscard]] base::Result<std::shared_ptr<Channel>> directTcpip(const base::Context& ctx,
                                                                   std::string host, int port);

 private:
  std::shared_ptr<Loop> loop_;
  HostKey host_key_;
  std::shared_ptr<base::Worker> owner_;
  std::string label_;
};

// TCP connection (bounded by connect_limit and the context), handshake with
// curve25519-sha256 preferred, host-key check, authentication. libssh's own
// configuration files and known_hosts are never read. Errors: the TCP
// step's (carrying ErrTcpDial), "ssh: handshake failed: <reason>" (the host
// key policy's error or the authentication failure wrapped), or the
// context's error, in which case nothing is left open; a deadline reads
// "<step>: no reply in <time given>" ("connect", "handshake" or
// "authentication"; still ErrDeadlineExceeded, and ErrNoReply).
[[nodiscard]] base::Result<std::shared_ptr<Client>> dial(const base::Context& ctx,
                                                         DialRequest request);

// The key a server presents: TCP connection and key exchange, then
// disconnect before any authentication. Errors as dial().
[[nodiscard]] base::Result<HostKey> scanHostKey(
    const base::Context& ctx, std::string host, int port,
    std::chrono::nanoseconds connect_limit = std::chrono::seconds(8));

}  // namespace tarvik::net::ssh
