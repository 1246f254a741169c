#include "net/ssh/handshake.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/encoding.h"
#include "net/ssh/tcp_dial.h"

namespace tarvik::net::ssh {
namespace {

constexpr const char* kKeyExchange =
    "curve25519-sha256,curve25519-sha256@libssh.org,ecdh-sha2-nistp256,ecdh-sha2-nistp384,"
    "ecdh-sha2-nistp521,diffie-hellman-group16-sha512,diffie-hellman-group18-sha512,"
    "diffie-hellman-group14-sha256";

// libssh's default host-key algorithms, strongest first, without SHA-1 RSA.
constexpr std::string_view kHostKeyAlgorithms[] = {"ssh-ed25519",         "ecdsa-sha2-nistp521",
                                                   "ecdsa-sha2-nistp384", "ecdsa-sha2-nistp256",
                                                   "rsa-sha2-512",        "rsa-sha2-256"};

// The host-key algorithms with those of the listed key types first: a
// server with several keys then presents the one the user already trusts.
std::string hostKeyOrder(const std::vector<std::string>& listed_types) {
  std::vector<std::string_view> order;
  auto add = [&](std::string_view a) {
    if (std::find(order.begin(), order.end(), a) == order.end()) order.push_back(a);
  };
  for (const auto& t : listed_types) {
    if (t == "ssh-rsa") {
      add("rsa-sha2-512");
      add("rsa-sha2-256");
    } else if (std::find(std::begin(kHostKeyAlgorithms), std::end(kHostKeyAlgorithms), t) !=
               std::end(kHostKeyAlgorithms)) {
      add(t);
    }
  }
  for (auto a : kHostKeyAlgorithms) add(a);
  return fmt::format("{}", fmt::join(order, ","));
}

base::Result<HostKey> serverKey(ssh_session s) {
  ssh_key key = nullptr;
  if (ssh_get_server_publickey(s, &key) != SSH_OK || key == nullptr) {
    return base::fail("ssh: handshake failed: server sent no host key");
  }
  HostKey out;
  out.type = ssh_key_type_to_char(ssh_key_type(key));
  char* b64 = nullptr;
  if (ssh_pki_export_pubkey_base64(key, &b64) == SSH_OK && b64 != nullptr) {
    if (auto blob = base::base64Decode(b64)) out.blob = std::move(*blob);
    ssh_string_free_char(b64);
  }
  ssh_key_free(key);
  if (out.blob.empty()) return base::fail("ssh: handshake failed: unreadable host key");
  return out;
}

bool configure(ssh_session s, const base::Context& ctx, const DialRequest& r) {
  long timeout = 24L * 3600;
  if (auto left = ctx.remaining()) {
    timeout = std::chrono::duration_cast<std::chrono::seconds>(*left).count() + 1;
  }
  int port = r.port;
  int verbosity = SSH_LOG_NOLOG;
  int no = 0;
  std::vector<std::string> listed;
  if (r.host_key.preferred_types) listed = r.host_key.preferred_types(r.host, r.port);
  std::string hostkeys = hostKeyOrder(listed);
  bool ok = ssh_options_set(s, SSH_OPTIONS_LOG_VERBOSITY, &verbosity) == 0 &&
            ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no) == 0 &&
            // Nothing is read from it. Unset, ssh_connect looks up a home
            // directory, and a failure there comes before it takes the
            // socket: nobody would close it.
            ssh_options_set(s, SSH_OPTIONS_SSH_DIR, "/dev/null") == 0 &&
            ssh_options_set(s, SSH_OPTIONS_HOST, r.host.c_str()) == 0 &&
            ssh_options_set(s, SSH_OPTIONS_PORT, &port) == 0 &&
            ssh_options_set(s, SSH_OPTIONS_KNOWNHOSTS, "/dev/null") == 0 &&
            ssh_options_set(s, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null") == 0 &&
            ssh_options_set(s, SSH_OPTIONS_KEY_EXCHANGE, kKeyExchange) == 0 &&
            ssh_options_set(s, SSH_OPTIONS_HOSTKEYS, hostkeys.c_str()) == 0 &&
            ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &timeout) == 0;
  if (ok && !r.user.empty()) ok = ssh_options_set(s, SSH_OPTIONS_USER, r.user.c_str()) == 0;
  return ok;
}

// libssh's own wait for one authentication reply. It cannot be woken: once
// libssh has closed its socket on an error it polls nothing until this
// runs out. Short, so that a dial given up on leaves libssh at once; the
// call is made again while the dial goes on.
constexpr long kAuthReplyWaitMicros = 100'000;

bool shortenWaits(ssh_session s) {
  long seconds = 0, micros = kAuthReplyWaitMicros;
  return ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &seconds) == 0 &&
         ssh_options_set(s, SSH_OPTIONS_TIMEOUT_USEC, &micros) == 0;
}

}  // namespace

AbortHandle::~AbortHandle() { release(); }

base::Status AbortHandle::arm(int fd) {
  std::lock_guard lock(mu_);
  if (aborted_) return base::fail("ssh: dial abandoned");
  dup_ = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (dup_ < 0) return base::fail(base::sysError("dup", errno));
  return {};
}

void AbortHandle::abort() {
  std::lock_guard lock(mu_);
  aborted_ = true;
  if (dup_ >= 0) ::shutdown(dup_, SHUT_RDWR);
}

bool AbortHandle::aborted() {
  std::lock_guard lock(mu_);
  return aborted_;
}

void AbortHandle::release() {
  std::lock_guard lock(mu_);
  if (dup_ >= 0) ::close(dup_);
  dup_ = -1;
}

void AbortHandle::enter(const char* step) {
  std::lock_guard lock(mu_);
  step_ = step;
}

const char* AbortHandle::step() {
  std::lock_guard lock(mu_);
  return step_;
}

void discard(ssh_session s) {
  // Not ssh_disconnect: libssh 0.10 hands a socket given with SSH_OPTIONS_FD
  // back unclosed there, while a socket error has closed it already, so
  // after it nobody would know whether to close it. ssh_free closes it
  // exactly when libssh still holds it.
  if (s != nullptr) ssh_free(s);
}

base::Result<Handshaken> handshake(const base::Context& ctx, const DialRequest& r,
                                   bool authenticate_too, AbortHandle& abort) {
  auto limit = r.connect_limit;
  if (auto left = ctx.remaining()) limit = std::min(limit, *left);
  auto fd = dialTcp(ctx, r.host, r.port, limit);
  if (!fd) {
    base::Error err = fd.error();
    return base::fail(std::move(err.alsoIs(ErrTcpDial)));
  }
  if (auto armed = abort.arm(*fd); !armed) {
    ::close(*fd);
    return base::fail(ctx.err().value_or(armed.error()));
  }
  ssh_session s = ssh_new();
  if (s == nullptr || !configure(s, ctx, r) || ssh_options_set(s, SSH_OPTIONS_FD, &*fd) != 0) {
    abort.release();
    // Still ours: libssh takes the socket in ssh_connect, ssh_free alone
    // would leave it open.
    ::close(*fd);
    if (s != nullptr) ssh_free(s);
    return base::fail("ssh: cannot set up session");
  }
  auto failed = [&](base::Error err) -> base::Result<Handshaken> {
    abort.release();
    discard(s);
    if (auto cerr = ctx.err()) return base::fail(*cerr);
    return base::fail(base::wrap("ssh: handshake failed", err));
  };
  abort.enter("handshake");
  if (ssh_connect(s) != SSH_OK) return failed(base::Error(ssh_get_error(s)));
  auto key = serverKey(s);
  if (!key) {
    abort.release();
    discard(s);
    return base::fail(key.error());
  }
  if (authenticate_too) {
    if (auto st = r.host_key.check(r.host, r.port, *key); !st) return failed(st.error());
    abort.enter("authentication");
    if (!shortenWaits(s)) return failed(base::Error("cannot set up session"));
    auto go_on = [&] { return !ctx.err() && !abort.aborted(); };
    if (auto st = authenticate(s, r.auth, go_on); !st) return failed(st.error());
  }
  return Handshaken{.session = s, .key = std::move(*key)};
}

}  // namespace tarvik::net::ssh
