// The agent's server is our own rather than a library's. The agent ships
// as one fully static executable, and Debian carries cpp-httplib only as
// a shared library; the agent also needs little of HTTP: GET without
// bodies, heads bounded in size and time, limits on the connections that
// strangers can hold, and waits that give way to stop.
// That is this file, on OpenSSL, which the agent links anyway.
#include "server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <link.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <exception>
#include <list>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "agentapi/signing.h"
#include "base/value_range.h"
#include "client_hello.h"
#include "crypto/tls_suites.h"
#include "standing.h"

namespace tarvik::agent {

using Clock = std::chrono::steady_clock;

namespace {

// Connections of one stage (waiting or pending) in the order they came,
// counted per source, with the rule of who gives way when a newcomer finds
// no room (see server.h).
template <class T>
class FairSet {
 public:
  struct Item {
    Source source;
    bool tagged;  // its ClientHello carried the operator's tag
    T value;
  };
  using List = std::list<Item>;

  FairSet(int cap, int per_source_cap) : cap_(cap), per_source_cap_(per_source_cap) {}

  List& items() { return items_; }
  int size() const { return static_cast<int>(items_.size()); }

  // Makes room for a newcomer from `source` when the set, or the newcomer's
  // source, is at its cap (or `full` says that room is short elsewhere):
  // `evict` is called on the one that gives way before it leaves. False
  // when nobody can give way, and the newcomer is refused. `standing_of`
  // tells a source's standing, which decides who may give way (server.h).
  // A tagged connection gives way to tagged newcomers only; to a tagged
  // newcomer, untagged ones give way first, whoever they are.
  template <class Evict, class StandingOf>
  bool makeRoom(const Source& source, bool tagged, bool full, Evict&& evict,
                StandingOf&& standing_of) {
    using Standing = Standings::Standing;
    const int own = count(source.group);
    auto own_untagged = [&](const Item& i) { return i.source.group == source.group && !i.tagged; };
    auto own_oldest = [&](const Item& i) {
      return i.source.group == source.group && (tagged || !i.tagged);
    };
    if (own >= per_source_cap_) {
      return (tagged && evictFirst(own_untagged, evict)) || evictFirst(own_oldest, evict);
    }
    if (!full && size() < cap_) return true;
    // Each holder's standing, looked up once.
    std::vector<std::pair<typename List::iterator, Standings::Record>> held;
    held.reserve(items_.size());
    for (auto it = items_.begin(); it != items_.end(); ++it) {
      held.emplace_back(it, standing_of(it->source));
    }
    auto giveWay = [&](typename List::iterator it) {
      evict(it->source, it->value);
      erase(it);
      return true;
    };
    for (const auto& [it, record] : held) {
      if (record.standing == Standing::kPenalised && (tagged || !it->tagged)) return giveWay(it);
    }
    if (tagged) {
      // Strangers before sources in good standing, then the source holding
      // most, then the most strikes; the oldest of equals.
      auto victim = held.end();
      auto rank = [&](const auto& h) {
        return std::tuple(h.second.standing != Standing::kGood, count(h.first->source.group),
                          h.second.strikes);
      };
      for (auto h = held.begin(); h != held.end(); ++h) {
        if (!h->first->tagged && (victim == held.end() || rank(*h) > rank(*victim))) victim = h;
      }
      if (victim != held.end()) return giveWay(victim->first);
    }
    const auto newcomer = standing_of(source);
    // Only strangers give way to a stranger; to a newcomer in good
    // standing, strangers give way first, and only when none holds a place
    // do its own or other good sources' connections.
    const bool strangers_only = newcomer.standing != Standing::kGood ||
                                std::any_of(held.begin(), held.end(), [](const auto& h) {
                                  return h.second.standing != Standing::kGood;
                                });
    auto candidate = [&](typename List::iterator it, const Standings::Record& r) {
      return (tagged || !it->tagged) && (!strangers_only || r.standing != Standing::kGood);
    };
    int most = 0;
    for (const auto& [it, record] : held) {
      if (it->source.group != source.group && candidate(it, record)) {
        most = std::max(most, count(it->source.group));
      }
    }
    if (own > 0 && own >= most) {
      for (const auto& [it, record] : held) {
        if (it->source.group == source.group && candidate(it, record)) return giveWay(it);
      }
    }
    // Of the sources holding most, the one with the most strikes; the
    // oldest of its connections.
    auto victim = items_.end();
    int victim_strikes = -1;
    for (const auto& [it, record] : held) {
      if (it->source.group == source.group || count(it->source.group) != most ||
          !candidate(it, record)) {
        continue;
      }
      if (record.strikes > victim_strikes) {
        victim = it;
        victim_strikes = record.strikes;
      }
    }
    // A source with a worse record does not displace the only connection
    // of one with a better.
    if (victim == items_.end() || (most == 1 && victim_strikes < newcomer.strikes)) return false;
    return giveWay(victim);
  }

  typename List::iterator add(Source source, bool tagged, T value) {
    auto it = items_.insert(items_.end(), Item{std::move(source), tagged, std::move(value)});
    try {
      ++counts_[it->source.group];
    } catch (...) {
      items_.erase(it);
      throw;
    }
    return it;
  }

  void erase(typename List::iterator it) {
    auto c = counts_.find(it->source.group);
    if (--c->second == 0) counts_.erase(c);
    items_.erase(it);
  }

 private:
  int count(const std::string& source) const {
    auto it = counts_.find(source);
    return it == counts_.end() ? 0 : it->second;
  }

  // The oldest item that `gives_way` picks leaves, through `evict`.
  template <class Pick, class Evict>
  bool evictFirst(Pick&& gives_way, Evict&& evict) {
    for (auto it = items_.begin(); it != items_.end(); ++it) {
      if (gives_way(*it)) {
        evict(it->source, it->value);
        erase(it);
        return true;
      }
    }
    return false;
  }

  int cap_;
  int per_source_cap_;
  List items_;                                   // oldest first
  std::unordered_map<std::string, int> counts_;  // of items_, per group; none at 0
};

struct PendingConn {
  std::uint64_t id;
  int fd;  // open while the connection is in the set
};

}  // namespace

struct Server::Shared {
  explicit Shared(const ServerOptions& o)
      : options(o), pending(o.max_pending, o.max_pending_per_source) {
    // Never more than the threads that may run, so that a thread's last
    // step cannot fail for want of memory.
    finished.reserve(static_cast<std::size_t>(o.max_connections + o.max_pending));
    reaping.reserve(finished.capacity());
  }
  ServerOptions options;
  SSL_CTX* tls = nullptr;  // owned; freed with the last connection
  Handler handler;
  std::atomic<bool> stop{false};
  std::mutex mu;
  FairSet<PendingConn> pending;  // guarded by mu
  Standings standings;           // its own lock, taken inside mu, never around it
  int served = 0;                // guarded by mu
  // Connection threads, displaced ones that are ending included: raised
  // as a place is taken, lowered once its thread has been joined, so that
  // it is never below the threads that exist.
  int threads = 0;            // guarded by mu
  std::uint64_t last_id = 0;  // guarded by mu
  // Threads whose last step is done, to be joined.
  std::vector<pthread_t> finished;  // guarded by mu
  std::vector<pthread_t> reaping;   // the accepting thread's
  int joined_since_trim = 0;        // the accepting thread's
  // Since when no connection thread has been running, while some joined
  // since memory was last handed back. The accepting thread's.
  std::optional<Clock::time_point> idle_since;
  ~Shared() {
    // Threads still running at the end of serve() hold this state: the
    // last of them lets itself and the others go unjoined.
    for (pthread_t t : finished) pthread_detach(t);
    if (tls != nullptr) SSL_CTX_free(tls);
  }

  Standings::Record standingOf(const Source& source) const {
    return standings.of(source, Clock::now());
  }
  // How a connection from `source` ended: with a reply below 400, or not.
  void ended(const Source& source, bool served);
  // Joins the threads that have finished and gives back their count. The
  // accepting thread's.
  void reap();
};

namespace {

// Said on the agent's log for a step that threw (a connection's, or the
// accepting thread's look at one): the step ends, the agent goes on. Out
// of memory is the one it expects; anything else is named as it came.
void logThrown(const char* step) noexcept {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "tarvik-agent: %s: out of memory\n", step);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tarvik-agent: %s: %s\n", step, e.what());
  } catch (...) {
    std::fprintf(stderr, "tarvik-agent: %s: an exception of no standard type\n", step);
  }
}

// Connections joined since the heap was last given back: once every
// connection thread has gone, a burst's worth is handed back to the system
// (one malloc_trim per so many connections keeps its cost per request
// small).
constexpr int kTrimAfterConnections = 64;
// Idle time after which what fewer connections took is handed back too:
// longer than the tool's refresh, whose reads keep a connection anyway.
constexpr auto kReleaseAfterIdle = std::chrono::seconds(5);

constexpr int kSliceMs = 200;
// Connections accepted in one go before the waiting ones are looked at
// again.
constexpr int kAcceptBurst = 64;
// Room for a burst of connections while the accepting thread is busy: a
// connection that finds the queue full waits a second for its SYN to be
// sent again.
constexpr int kListenBacklog = 1024;
// Seconds the kernel holds a connection that has sent nothing before it
// can be accepted, so that the tool's connections arrive with their first
// bytes and a silent one costs nothing for a while.
constexpr int kDeferAcceptSeconds = 1;
// Of a connection's first bytes, what is looked at for the operator's tag:
// the tool's ClientHello is a few hundred bytes.
constexpr std::size_t kHelloPeekBytes = 2048;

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
  if (SSL_CTX_set_cipher_list(ctx, crypto::kTls12Ciphers) != 1 ||
      SSL_CTX_set_ciphersuites(ctx, crypto::kTls13Suites) != 1) {
    return failWith("tls ciphers");
  }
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
  if (ec != std::errc() || p != port_text.data() + port_text.size() || port < 0 ||
      port > base::kPortRange.max) {  // 0: a port the system picks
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
  ::setsockopt(fd, IPPROTO_TCP, TCP_DEFER_ACCEPT, &kDeferAcceptSeconds,
               sizeof(kDeferAcceptSeconds));
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&ss), len) != 0 ||
      ::listen(fd, kListenBacklog) != 0) {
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
// wait cut into short slices so that stop is noticed quickly. The socket
// is its place's to close.
class Conn {
 public:
  Conn(int fd, Server::Shared& sh) : fd_(fd), sh_(sh) {}
  ~Conn() {
    if (ssl_ != nullptr) {
      SSL_shutdown(ssl_);  // one attempt; the peer may be gone
      SSL_free(ssl_);
    }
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

std::string peerText(const sockaddr_storage& ss) {
  std::string a = addressText(ss);
  auto colon = a.rfind(':');
  a = a.substr(0, colon);
  if (a.starts_with("[::ffff:")) return a.substr(8, a.size() - 9);
  return a;
}

// The source a connection is counted under (standing.h): an IPv4 address
// (also when mapped into IPv6), or the /64 and /48 of an IPv6 one; the
// node's own ::1 is a source of its own.
Source sourceOf(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(ss).sin_addr;
    std::string v4(reinterpret_cast<const char*>(&a), sizeof(a));
    return {.key = v4, .group = v4};
  }
  const auto& a = reinterpret_cast<const sockaddr_in6&>(ss).sin6_addr;
  const char* bytes = reinterpret_cast<const char*>(&a);
  if (IN6_IS_ADDR_V4MAPPED(&a)) {
    std::string v4(bytes + 12, 4);
    return {.key = v4, .group = v4};
  }
  if (IN6_IS_ADDR_LOOPBACK(&a)) {
    std::string v6(bytes, 16);
    return {.key = v6, .group = v6};
  }
  return {.key = std::string(bytes, 8) + "/64", .group = std::string(bytes, 6) + "/48"};
}

// The node's own loopback addresses, 127.0.0.1 and ::1 and no other, from
// which the tool's SSH tunnel arrives: never penalised.
bool ownLoopback(const Source& source) {
  static const std::string v4("\x7f\x00\x00\x01", 4);
  static const std::string v6 = std::string(15, '\0') + '\x01';
  return source.key == v4 || source.key == v6;
}

}  // namespace

namespace {

// Lets go of the mappings of the executable's segments that are never
// written (code and constants, not the relocated read-only data), so that
// pages the kernel mapped around each one touched stop counting in the
// resident set. Nothing in them differs from the file.
int releaseImageSegments(dl_phdr_info* info, std::size_t, void*) {
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  std::uintptr_t relro_begin = 0;
  std::uintptr_t relro_end = 0;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_GNU_RELRO) continue;
    relro_begin = info->dlpi_addr + ph.p_vaddr;
    relro_end = relro_begin + ph.p_memsz;
  }
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD || (ph.p_flags & PF_W) != 0) continue;
    const std::uintptr_t start = info->dlpi_addr + ph.p_vaddr;
    const std::uintptr_t begin = start & ~(page - 1);
    const std::uintptr_t end = (start + ph.p_memsz + page - 1) & ~(page - 1);
    if (relro_end > begin && relro_begin < end) continue;
    ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
  }
  return 1;  // the first object is the executable; its libraries stay as they are
}

}  // namespace

void releaseIdleMemory() {
  malloc_trim(0);
  dl_iterate_phdr(releaseImageSegments, nullptr);
}

void Server::Shared::reap() {
  {
    std::lock_guard lock(mu);
    // Nothing ended and nothing left to hand back: the common case under a
    // flood, which reaps after every accept.
    if (finished.empty() && joined_since_trim == 0) {
      idle_since.reset();
      return;
    }
    reaping.swap(finished);
  }
  // Only those that have exited: the accepting thread never waits for one,
  // and the others are joined next time.
  int joined = 0;
  std::erase_if(reaping, [&](pthread_t t) {
    if (pthread_tryjoin_np(t, nullptr) != 0) return false;
    ++joined;
    return true;
  });
  bool idle = false;
  {
    std::lock_guard lock(mu);
    threads -= joined;
    idle = threads == 0;
    // Within the capacity: both lists together never hold more than the
    // threads that may run.
    finished.insert(finished.end(), reaping.begin(), reaping.end());
    reaping.clear();
  }
  // What a burst's connections took (TLS state, buffers) was freed into
  // the heap, which the C library keeps for itself unless asked; with no
  // connection left nothing is in use at its top.
  // The tail of a burst, too few connections to count, is handed back once
  // the agent has been idle a while.
  joined_since_trim += joined;
  if (!idle || joined_since_trim == 0) {
    idle_since.reset();
    return;
  }
  const auto now = Clock::now();
  if (!idle_since) idle_since = now;
  if (joined_since_trim >= kTrimAfterConnections || now - *idle_since >= kReleaseAfterIdle) {
    joined_since_trim = 0;
    idle_since.reset();
    releaseIdleMemory();
  }
}

void Server::Shared::ended(const Source& source, bool served) {
  if (served) {
    standings.served(source, Clock::now());
  } else if (!ownLoopback(source)) {
    standings.unserved(source, Clock::now());
  }
}

namespace {

// A connection's place, pending until promote() and served after, given
// back when the place is destroyed, however the connection ended; the place
// then closes the socket and tells the standings. A pending connection may
// be displaced meanwhile: its socket is shut down (never closed, which is
// the place's alone) and it leaves the pending counts at once. The thread
// that take() counts is given back apart, once it has been joined.
class Place {
 public:
  // None when there is no room and nobody gives way.
  static std::optional<Place> take(std::shared_ptr<Server::Shared> sh, const Source& source,
                                   bool tagged, int fd, std::string peer) {
    const auto& o = sh->options;
    std::lock_guard lock(sh->mu);
    const int most_threads = o.max_connections + o.max_pending;
    if (sh->threads >= most_threads) return std::nullopt;
    // A quarter of the displaced ones' allowance at most, for small caps.
    const int kept = std::min(kThreadsKeptForGoodStanding, o.max_pending / 4);
    if (sh->threads >= most_threads - kept && !tagged &&
        sh->standingOf(source).standing != Standings::Standing::kGood) {
      return std::nullopt;
    }
    bool full = sh->pending.size() + sh->served >= o.max_connections;
    // A displaced connection's source is told when its thread ends.
    auto displace = [](const Source&, const PendingConn& c) { ::shutdown(c.fd, SHUT_RDWR); };
    auto standing_of = [&](const Source& s) { return sh->standingOf(s); };
    if (!sh->pending.makeRoom(source, tagged, full, displace, standing_of)) return std::nullopt;
    std::uint64_t id = ++sh->last_id;
    sh->pending.add(source, tagged, PendingConn{.id = id, .fd = fd});
    Source own_source = source;
    // Nothing from here on can throw; the caller lowers the count again if
    // no thread starts, and reap() once the thread has ended.
    ++sh->threads;
    return Place(std::move(sh), id, fd, std::move(own_source), std::move(peer));
  }
  Place(Place&& other) noexcept
      : sh_(std::move(other.sh_)),
        id_(other.id_),
        fd_(other.fd_),
        served_(other.served_),
        source_(std::move(other.source_)),
        peer_(std::move(other.peer_)) {}
  Place& operator=(Place&&) = delete;
  ~Place() {
    if (sh_ == nullptr) return;
    {
      std::lock_guard lock(sh_->mu);
      if (served_) {
        --sh_->served;
      } else if (auto it = find(); it != sh_->pending.items().end()) {
        sh_->pending.erase(it);
      }
    }
    ::close(fd_);
    // A served connection's end was told with its replies.
    if (!served_) sh_->ended(source_, false);
  }

  // The connection's first head is complete: it counts as served from now
  // on. False when it was displaced first.
  bool promote() {
    std::lock_guard lock(sh_->mu);
    auto it = find();
    if (it == sh_->pending.items().end()) return false;
    sh_->pending.erase(it);
    ++sh_->served;
    served_ = true;
    return true;
  }

  Server::Shared& shared() const { return *sh_; }
  int fd() const { return fd_; }
  const Source& source() const { return source_; }
  const std::string& peer() const { return peer_; }

 private:
  Place(std::shared_ptr<Server::Shared> sh, std::uint64_t id, int fd, Source&& source,
        std::string&& peer) noexcept
      : sh_(std::move(sh)), id_(id), fd_(fd), source_(std::move(source)), peer_(std::move(peer)) {}

  // Under the lock.
  FairSet<PendingConn>::List::iterator find() {
    auto& items = sh_->pending.items();
    return std::find_if(items.begin(), items.end(),
                        [&](const auto& item) { return item.value.id == id_; });
  }

  std::shared_ptr<Server::Shared> sh_;  // null once moved from
  std::uint64_t id_;
  int fd_;
  bool served_ = false;
  Source source_;
  std::string peer_;
};

void serveConnection(Place& place, Clock::time_point accepted) {
  Server::Shared& sh = place.shared();
  const auto& o = sh.options;
  const auto untrusted_end = accepted + o.untrusted_timeout;
  int one = 1;
  ::setsockopt(place.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  Conn conn(place.fd(), sh);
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
    HeadScanner scanner;
    ParseStatus st = scanner.scan(buf);
    while (st == ParseStatus::kIncomplete && buf.size() <= o.max_head_bytes) {
      std::size_t n = conn.readSome(chunk, sizeof(chunk), deadline);
      if (n == 0) return;
      // A request has begun: from here the head must arrive in head_timeout.
      if (buf.empty()) deadline = std::min(deadline, Clock::now() + o.head_timeout);
      buf.append(chunk, n);
      st = scanner.scan(buf);
    }
    HttpRequest req;
    std::size_t consumed = 0;
    if (st == ParseStatus::kDone) st = parseRequestHead(buf, req, consumed);
    // Too large however it arrived: in pieces, or whole in one read.
    bool too_large =
        st == ParseStatus::kIncomplete || (st == ParseStatus::kDone && consumed > o.max_head_bytes);
    if (st != ParseStatus::kDone || too_large) {
      auto reply =
          too_large ? plainError(431, "request head too large") : plainError(400, "bad request");
      (void)conn.writeAll(replyText(reply, false), Clock::now() + o.write_timeout);
      return;
    }
    if (served == 0 && !place.promote()) return;
    buf.erase(0, consumed);
    HttpReply reply = sh.handler(req, place.peer());
    if (reply.stale_stamp) {
      sh.standings.staleStamp(place.source(), Clock::now());
    } else if (reply.status < 400 || !reply.key_holder) {
      sh.ended(place.source(), reply.status < 400);
    }
    // A refused request, above all, must not keep its connection's place.
    bool keep = reply.status < 400 && req.keep_alive &&
                served + 1 < o.max_requests_per_connection && !sh.stop;
    if (!conn.writeAll(replyText(reply, keep), Clock::now() + o.write_timeout) || !keep) return;
  }
}

// An accepted socket that has sent nothing yet.
struct Silent {
  int fd;
  std::string peer;
  Clock::time_point accepted;
};

// What a connection's thread is given, and owns.
struct ThreadStart {
  std::shared_ptr<Server::Shared> sh;
  Place place;
  Clock::time_point accepted;
};

void* connectionThread(void* arg) {
  std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(arg));
  std::shared_ptr<Server::Shared> sh = start->sh;
  try {
    serveConnection(start->place, start->accepted);
  } catch (...) {
    logThrown("connection");
  }
  // The place goes first (the socket closed, the standings told); the
  // thread's count only once it is joined, after its exit.
  start.reset();
  std::lock_guard lock(sh->mu);
  sh->finished.push_back(pthread_self());  // within the capacity reserved
  return nullptr;
}

// Gives the connection that spoke its thread, or closes it when there is
// no room and nobody gives way.
void start(const std::shared_ptr<Server::Shared>& sh, Silent& c, const Source& source,
           bool tagged) {
  sh->reap();
  bool placed = false;
  try {
    auto place = Place::take(sh, source, tagged, c.fd, std::move(c.peer));
    if (!place) {
      ::close(c.fd);
      sh->ended(source, false);
      return;
    }
    placed = true;
    auto owned = std::make_unique<ThreadStart>(
        ThreadStart{.sh = sh, .place = std::move(*place), .accepted = c.accepted});
    pthread_t thread;
    if (pthread_create(&thread, nullptr, connectionThread, owned.get()) == 0) {
      owned.release();
      return;
    }
    // The place goes with `owned`, which gives it back and closes the
    // socket; its thread never ran.
    owned.reset();
    std::lock_guard lock(sh->mu);
    --sh->threads;
  } catch (...) {
    logThrown("start a connection");
    if (!placed) {
      ::close(c.fd);
      return;
    }
    std::lock_guard lock(sh->mu);
    --sh->threads;
  }
}

// While accept fails for want of files or memory, the listener stays
// readable: accepting pauses, from 50 ms doubling to 1.6 s, so that the
// accepting thread waits for sockets to close instead of spinning.
class AcceptPause {
 public:
  bool over(Clock::time_point now) const { return now >= until_; }
  int leftMs(Clock::time_point now, int most) const {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(until_ - now);
    return std::clamp(static_cast<int>(left.count()), 0, most);
  }
  void failed(int error, Clock::time_point now) {
    if (error != EMFILE && error != ENFILE && error != ENOBUFS && error != ENOMEM) return;
    pause_ = pause_.count() == 0 ? kFirst : std::min(pause_ * 2, kLongest);
    until_ = now + pause_;
  }
  void succeeded() { pause_ = std::chrono::milliseconds(0); }

 private:
  static constexpr std::chrono::milliseconds kFirst{50};
  static constexpr std::chrono::milliseconds kLongest{1600};
  std::chrono::milliseconds pause_{0};
  Clock::time_point until_{};
};

// Sockets accepted but silent so far, kept by the accepting thread alone:
// each costs a socket and a line of its poll, and is handed on at its first
// byte or closed at the untrusted limit.
class WaitingRoom {
 public:
  explicit WaitingRoom(Server::Shared& sh)
      : sh_(sh),
        set_(sh.options.max_waiting, sh.options.max_waiting_per_source),
        timeout_(sh.options.untrusted_timeout) {}
  ~WaitingRoom() {
    for (auto& item : set_.items()) ::close(item.value.fd);
  }
  WaitingRoom(const WaitingRoom&) = delete;
  WaitingRoom& operator=(const WaitingRoom&) = delete;

  void add(int fd, Source source, std::string peer) {
    auto give_way = [this](const Source& s, const Silent& c) { closeUnserved(c.fd, s); };
    auto standing_of = [this](const Source& s) { return sh_.standingOf(s); };
    if (!set_.makeRoom(source, false, false, give_way, standing_of)) {
      closeUnserved(fd, source);
      return;
    }
    set_.add(std::move(source), false,
             Silent{.fd = fd, .peer = std::move(peer), .accepted = Clock::now()});
  }

  // Appends a poll line for each socket, in order; returns the ms until the
  // first of them times out, at most `slice`.
  int lines(std::vector<pollfd>& fds, int slice) {
    int wait = slice;
    auto now = Clock::now();
    for (const auto& item : set_.items()) {
      fds.push_back({.fd = item.value.fd, .events = POLLIN, .revents = 0});
      auto left =
          std::chrono::ceil<std::chrono::milliseconds>(item.value.accepted + timeout_ - now);
      wait = std::clamp(static_cast<int>(left.count()), 0, wait);
    }
    return wait;
  }

  // After the poll of the lines from `first` on: a socket with bytes goes
  // to `hand_on(conn, source)`, one that closed or timed out is closed.
  template <class HandOn>
  void sort(const std::vector<pollfd>& fds, std::size_t first, HandOn&& hand_on) {
    auto now = Clock::now();
    auto& items = set_.items();
    std::size_t i = first;
    for (auto it = items.begin(); it != items.end() && i < fds.size(); ++i) {
      auto here = it++;
      if (fds[i].revents != 0) {
        char c;
        ssize_t n = ::recv(here->value.fd, &c, 1, MSG_PEEK);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
        if (n > 0) {
          hand_on(here->value, here->source);
        } else {
          closeUnserved(here->value.fd, here->source);
        }
        set_.erase(here);
      } else if (now >= here->value.accepted + timeout_) {
        closeUnserved(here->value.fd, here->source);
        set_.erase(here);
      }
    }
  }

 private:
  void closeUnserved(int fd, const Source& source) {
    ::close(fd);
    sh_.ended(source, false);
  }

  Server::Shared& sh_;
  FairSet<Silent> set_;
  std::chrono::milliseconds timeout_;
};

}  // namespace

base::Result<std::unique_ptr<Server>> Server::listen(const ServerOptions& options) {
  std::string addr = options.listen_addr.empty() ? ":19090" : options.listen_addr;
  socklen_t len = 0;
  auto ss = parseListen(addr, len);
  if (!ss) return base::fail(ss.error());
  auto shared = std::make_shared<Shared>(options);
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
  WaitingRoom waiting(*shared_);
  AcceptPause pause;
  HelloReader hello_reader;
  // Whether the connection's first bytes, as they stand, are a ClientHello
  // with the operator's tag. A look, not a read: the handshake reads them.
  const auto& known = shared_->options.known_operator;
  auto tagged = [&](int fd) {
    if (shared_->tls == nullptr || !known) return false;
    char head[kHelloPeekBytes];
    ssize_t n = ::recv(fd, head, sizeof(head), MSG_PEEK);
    if (n <= 0) return false;
    const std::string_view bytes(head, static_cast<std::size_t>(n));
    // Most connections offer no tag, and cost no parse.
    if (bytes.find(agentapi::kHelloTagPrefix) == std::string_view::npos) return false;
    try {
      auto protocol = hello_reader.firstProtocol(bytes);
      return protocol && known(*protocol);
    } catch (...) {
      logThrown("hello tag");
      return false;  // served as any connection
    }
  };
  std::vector<pollfd> fds;
  while (!stop) {
    fds.clear();
    const bool accepting = pause.over(Clock::now());
    fds.push_back({.fd = fd_, .events = static_cast<short>(accepting ? POLLIN : 0), .revents = 0});
    int wait = waiting.lines(fds, accepting ? kSliceMs : pause.leftMs(Clock::now(), kSliceMs));
    if (::poll(fds.data(), fds.size(), wait) < 0) continue;
    shared_->reap();
    waiting.sort(fds, 1,
                 [&](Silent& c, const Source& source) { start(shared_, c, source, tagged(c.fd)); });
    if ((fds[0].revents & POLLIN) == 0) continue;
    for (int i = 0; i < kAcceptBurst; ++i) {
      sockaddr_storage peer{};
      socklen_t plen = sizeof(peer);
      int conn =
          ::accept4(fd_, reinterpret_cast<sockaddr*>(&peer), &plen, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (conn < 0) {
        pause.failed(errno, Clock::now());
        break;
      }
      pause.succeeded();
      try {
        Source source = sourceOf(peer);
        // The listener passes on connections that have sent something, so
        // the tool's ClientHello is here already, before any place.
        const bool operator_hello = tagged(conn);
        // Before any TLS, and before it takes a place in the poll.
        if (!operator_hello &&
            shared_->standingOf(source).standing == Standings::Standing::kPenalised) {
          ::close(conn);
          continue;
        }
        if (operator_hello) {
          Silent c{.fd = conn, .peer = peerText(peer), .accepted = Clock::now()};
          start(shared_, c, source, true);
          continue;
        }
        waiting.add(conn, std::move(source), peerText(peer));
      } catch (...) {
        logThrown("accept");
        ::close(conn);  // this connection ends, the agent goes on
      }
    }
  }
  shared_->stop = true;
  auto end = Clock::now() + grace;
  for (;;) {
    shared_->reap();
    {
      std::lock_guard lock(shared_->mu);
      if (shared_->threads == 0) break;
    }
    if (Clock::now() >= end) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace tarvik::agent
