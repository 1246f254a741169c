// The agent's server is our own rather than a library's. The agent ships
// as one fully static executable, and Debian carries cpp-httplib only as
// a shared library; the agent also needs little of HTTP: GET without
// bodies, heads bounded in size and time, a fixed number of connections,
// and waits that give way to stop.
// That is this file, on OpenSSL, which the agent links anyway.
#include "server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

namespace tarvik::agent {

using Clock = std::chrono::steady_clock;

struct Server::Shared {
  ServerOptions options;
  SSL_CTX* tls = nullptr;  // owned; freed with the last connection
  Handler handler;
  std::atomic<bool> stop{false};
  std::atomic<int> active{0};  // raised by the accepting thread only
  std::mutex peers_mu;
  // Open connections per peer address; an address leaves with its last.
  std::unordered_map<std::string, int> peers;  // guarded by peers_mu
  ~Shared() {
    if (tls != nullptr) SSL_CTX_free(tls);
  }
};

namespace {

constexpr int kSliceMs = 200;

base::Error tlsError(std::string_view context) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  return base::Error(std::string(context) + ": " + (reason != nullptr ? reason : "unknown error"));
}

base::Result<SSL_CTX*> loadTls(const ServerOptions& o) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr) return base::fail(tlsError("tls"));
  auto failWith = [&](std::string_view what) {
    base::Error e = tlsError(what);
    SSL_CTX_free(ctx);
    return base::fail(std::move(e));
  };
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) return failWith("tls version");
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
  if (SSL_CTX_use_certificate_chain_file(ctx, o.cert_path.c_str()) != 1) {
    return failWith("load tls certificate " + o.cert_path);
  }
  if (SSL_CTX_use_PrivateKey_file(ctx, o.key_path.c_str(), SSL_FILETYPE_PEM) != 1) {
    return failWith("load tls key " + o.key_path);
  }
  if (SSL_CTX_check_private_key(ctx) != 1) return failWith("tls key does not match certificate");
  return ctx;
}

// "host:port" with a numeric host (the agent is static and resolves no
// names), "localhost", or a blank host for every address.
base::Result<sockaddr_storage> parseListen(const std::string& text, socklen_t& len) {
  std::string host, port_text;
  if (text.starts_with('[')) {
    auto close = text.find("]:");
    if (close == std::string::npos) return base::fail("invalid listen address " + text);
    host = text.substr(1, close - 1);
    port_text = text.substr(close + 2);
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string::npos || text.find(':') != colon) {
      return base::fail("invalid listen address " + text);
    }
    host = text.substr(0, colon);
    port_text = text.substr(colon + 1);
  }
  int port = -1;
  auto [p, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (ec != std::errc() || p != port_text.data() + port_text.size() || port < 0 || port > 65535) {
    return base::fail("invalid listen port in " + text);
  }
  sockaddr_storage ss{};
  if (host == "localhost") host = "127.0.0.1";
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (host.empty()) {
    v6->sin6_family = AF_INET6;
    v6->sin6_addr = in6addr_any;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof(sockaddr_in6);
  } else if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof(sockaddr_in);
  } else if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof(sockaddr_in6);
  } else {
    return base::fail("listen address host must be an IP address: " + text);
  }
  return ss;
}

std::string addressText(const sockaddr_storage& ss) {
  char buf[INET6_ADDRSTRLEN] = {0};
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, buf, sizeof(buf));
    return std::string(buf) + ":" + std::to_string(ntohs(a->sin_port));
  }
  const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
  inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof(buf));
  return "[" + std::string(buf) + "]:" + std::to_string(ntohs(a->sin6_port));
}

base::Result<int> bindSocket(const sockaddr_storage& ss, socklen_t len) {
  int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return base::fail(base::sysError("socket", errno));
  int one = 1, zero = 0;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  if (ss.ss_family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof(zero));
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&ss), len) != 0 || ::listen(fd, 128) != 0) {
    int e = errno;
    ::close(fd);
    return base::fail(base::sysError("listen " + addressText(ss), e));
  }
  return fd;
}

const char* reasonPhrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

// One connection's I/O on a non-blocking socket, plain or TLS, with every
// wait cut into short slices so that stop is noticed quickly.
class Conn {
 public:
  Conn(int fd, Server::Shared& sh) : fd_(fd), sh_(sh) {}
  ~Conn() {
    if (ssl_ != nullptr) {
      SSL_shutdown(ssl_);  // one attempt; the peer may be gone
      SSL_free(ssl_);
    }
    ::close(fd_);
  }

  bool handshake(Clock::time_point deadline) {
    ssl_ = SSL_new(sh_.tls);
    if (ssl_ == nullptr || SSL_set_fd(ssl_, fd_) != 1) return false;
    for (;;) {
      int r = SSL_accept(ssl_);
      if (r == 1) return true;
      if (!waitFor(SSL_get_error(ssl_, r), deadline)) {
        ERR_clear_error();
        return false;
      }
    }
  }

  // Bytes read, or 0 at EOF, error, deadline or stop.
  std::size_t readSome(char* buf, std::size_t n, Clock::time_point deadline) {
    for (;;) {
      if (ssl_ != nullptr) {
        int r = SSL_read(ssl_, buf, static_cast<int>(n));
        if (r > 0) return static_cast<std::size_t>(r);
        if (!waitFor(SSL_get_error(ssl_, r), deadline)) return 0;
        continue;
      }
      ssize_t r = ::recv(fd_, buf, n, 0);
      if (r > 0) return static_cast<std::size_t>(r);
      if (r == 0) return 0;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return 0;
      if (!waitEvents(POLLIN, deadline)) return 0;
    }
  }

  bool writeAll(std::string_view data, Clock::time_point deadline) {
    while (!data.empty()) {
      if (ssl_ != nullptr) {
        int r = SSL_write(ssl_, data.data(), static_cast<int>(data.size()));
        if (r > 0) {
          data.remove_prefix(static_cast<std::size_t>(r));
        } else if (!waitFor(SSL_get_error(ssl_, r), deadline)) {
          return false;
        }
        continue;
      }
      ssize_t r = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (r > 0) {
        data.remove_prefix(static_cast<std::size_t>(r));
      } else if (r < 0 && errno == EINTR) {
        continue;
      } else if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (!waitEvents(POLLOUT, deadline)) return false;
      } else {
        return false;
      }
    }
    return true;
  }

 private:
  bool waitFor(int ssl_error, Clock::time_point deadline) {
    if (ssl_error == SSL_ERROR_WANT_READ) return waitEvents(POLLIN, deadline);
    if (ssl_error == SSL_ERROR_WANT_WRITE) return waitEvents(POLLOUT, deadline);
    return false;
  }

  bool waitEvents(short events, Clock::time_point deadline) {
    for (;;) {
      if (sh_.stop) return false;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return false;
      pollfd p{.fd = fd_, .events = events, .revents = 0};
      int n = ::poll(&p, 1, static_cast<int>(std::min<long>(left.count(), kSliceMs)));
      if (n > 0) return true;
      if (n < 0 && errno != EINTR) return false;
    }
  }

  int fd_;
  Server::Shared& sh_;
  SSL* ssl_ = nullptr;
};

std::string replyText(const HttpReply& r, bool keep_alive) {
  std::string out = "HTTP/1.1 " + std::to_string(r.status) + " " + reasonPhrase(r.status) + "\r\n";
  out += "Content-Type: " + r.content_type + "\r\n";
  out += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
  out += keep_alive ? "Connection: keep-alive\r\n" : "Connection: close\r\n";
  out += "X-Content-Type-Options: nosniff\r\n\r\n";
  out += r.body;
  return out;
}

HttpReply plainError(int status, std::string_view message) {
  return HttpReply{.status = status,
                   .body = "{\"error\":\"" + std::string(message) + "\"}",
                   .content_type = "application/json"};
}

void serveConnection(int fd, const std::string& peer, Server::Shared& sh) {
  const auto& o = sh.options;
  const auto untrusted_end = Clock::now() + o.untrusted_timeout;
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  Conn conn(fd, sh);
  if (sh.tls != nullptr &&
      !conn.handshake(std::min(Clock::now() + o.head_timeout, untrusted_end))) {
    return;
  }
  std::string buf;
  char chunk[4096];
  for (int served = 0; served < o.max_requests_per_connection && !sh.stop; ++served) {
    // A connection goes on only after a reply below 400, so past the first
    // request it has been served and may idle.
    auto deadline = served == 0 ? std::min(Clock::now() + o.head_timeout, untrusted_end)
                                : Clock::now() + o.idle_timeout;
    HttpRequest req;
    std::size_t consumed = 0;
    ParseStatus st = parseRequestHead(buf, req, consumed);
    while (st == ParseStatus::kIncomplete && buf.size() <= o.max_head_bytes) {
      std::size_t n = conn.readSome(chunk, sizeof(chunk), deadline);
      if (n == 0) return;
      // A request has begun: from here the head must arrive in head_timeout.
      if (buf.empty()) deadline = std::min(deadline, Clock::now() + o.head_timeout);
      buf.append(chunk, n);
      st = parseRequestHead(buf, req, consumed);
    }
    if (st != ParseStatus::kDone) {
      bool too_large = st == ParseStatus::kIncomplete;
      auto reply =
          too_large ? plainError(431, "request head too large") : plainError(400, "bad request");
      (void)conn.writeAll(replyText(reply, false), Clock::now() + o.write_timeout);
      return;
    }
    buf.erase(0, consumed);
    HttpReply reply = sh.handler(req, peer);
    // A refused request, above all, must not keep its connection's place.
    bool keep = reply.status < 400 && req.keep_alive &&
                served + 1 < o.max_requests_per_connection && !sh.stop;
    if (!conn.writeAll(replyText(reply, keep), Clock::now() + o.write_timeout) || !keep) return;
  }
}

std::string peerText(const sockaddr_storage& ss) {
  std::string a = addressText(ss);
  auto colon = a.rfind(':');
  a = a.substr(0, colon);
  if (a.starts_with("[::ffff:")) return a.substr(8, a.size() - 9);
  return a;
}

// A connection's place in the counts, in all and for its peer address,
// given back when the place is destroyed, however the connection ended.
class Place {
 public:
  // None when the server or the peer has no place left.
  static std::optional<Place> take(std::shared_ptr<Server::Shared> sh, std::string peer) {
    const auto& o = sh->options;
    std::lock_guard lock(sh->peers_mu);
    if (sh->active.load() >= o.max_connections) return std::nullopt;
    auto it = sh->peers.try_emplace(peer, 0).first;
    if (it->second >= o.max_connections_per_peer) {
      if (it->second == 0) sh->peers.erase(it);
      return std::nullopt;
    }
    // Nothing from here on can throw, so a count raised is always lowered.
    ++it->second;
    sh->active.fetch_add(1);
    return Place(std::move(sh), std::move(peer));
  }
  Place(Place&& other) noexcept : sh_(std::move(other.sh_)), peer_(std::move(other.peer_)) {}
  Place& operator=(Place&&) = delete;
  ~Place() {
    if (sh_ == nullptr) return;
    {
      std::lock_guard lock(sh_->peers_mu);
      auto it = sh_->peers.find(peer_);
      if (--it->second == 0) sh_->peers.erase(it);
    }
    sh_->active.fetch_sub(1);
  }

  Server::Shared& shared() const { return *sh_; }
  const std::string& peer() const { return peer_; }

 private:
  Place(std::shared_ptr<Server::Shared> sh, std::string&& peer) noexcept
      : sh_(std::move(sh)), peer_(std::move(peer)) {}
  std::shared_ptr<Server::Shared> sh_;  // null once moved from
  std::string peer_;
};

}  // namespace

base::Result<std::unique_ptr<Server>> Server::listen(const ServerOptions& options) {
  std::string addr = options.listen_addr.empty() ? ":19090" : options.listen_addr;
  socklen_t len = 0;
  auto ss = parseListen(addr, len);
  if (!ss) return base::fail(ss.error());
  auto shared = std::make_shared<Shared>();
  shared->options = options;
  if (options.tls) {
    auto ctx = loadTls(options);
    if (!ctx) return base::fail(ctx.error());
    shared->tls = *ctx;
  }
  auto fd = bindSocket(*ss, len);
  if (!fd) return base::fail(fd.error());
  sockaddr_storage bound{};
  socklen_t blen = sizeof(bound);
  ::getsockname(*fd, reinterpret_cast<sockaddr*>(&bound), &blen);
  return std::unique_ptr<Server>(new Server(*fd, addressText(bound), std::move(shared)));
}

Server::Server(int fd, std::string address, std::shared_ptr<Shared> shared)
    : fd_(fd), address_(std::move(address)), shared_(std::move(shared)) {}

Server::~Server() { ::close(fd_); }

void Server::serve(Handler handler, const std::atomic<bool>& stop,
                   std::chrono::milliseconds grace) {
  shared_->handler = std::move(handler);
  while (!stop) {
    pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, kSliceMs) <= 0) continue;
    sockaddr_storage peer{};
    socklen_t plen = sizeof(peer);
    int conn =
        ::accept4(fd_, reinterpret_cast<sockaddr*>(&peer), &plen, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (conn < 0) continue;
    try {
      auto taken = Place::take(shared_, peerText(peer));
      if (!taken) {
        ::close(conn);  // over a limit: refuse rather than queue
        continue;
      }
      // The place goes with the thread and is given back as it ends; if
      // the thread cannot start, as the lambda is destroyed here.
      std::thread([conn, place = std::move(*taken)] {
        try {
          serveConnection(conn, place.peer(), place.shared());
        } catch (...) {
          // Out of memory or threads: this connection ends, the agent goes on.
        }
      }).detach();
    } catch (...) {
      ::close(conn);
    }
  }
  shared_->stop = true;
  auto end = Clock::now() + grace;
  while (shared_->active.load() > 0 && Clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace tarvik::agent
