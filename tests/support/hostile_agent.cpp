/*
 * Serves TLS on a loopback port with a self-signed certificate made at construction, and answers a
 * request with one of four oversized or unending replies. The constructor makes, loads and hashes
 * the certificate and then listens; the first step that fails sets failure_ and leaves the
 * acceptor thread unstarted. The acceptor starts one worker thread per connection, which reads a
 * single request head, writes the reply and closes. The destructor ends them through stop_, which
 * the loops read, and through the list of open sockets, which it shuts down to wake blocked
 * workers.
 */
#include "support/hostile_agent.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>

#include "base/encoding.h"
#include "support/process.h"

namespace tarvik::testing {
namespace {

constexpr std::size_t kGiB = std::size_t{1} << 30;
constexpr std::size_t kChunk = 64u << 10;
constexpr std::size_t kLongLine = 10'000'000;

SSL_CTX* sslCtx(void* p) { return static_cast<SSL_CTX*>(p); }

// Writes all of `data`; false once the client has gone or stop is set.
bool writeAll(SSL* ssl, std::string_view data, const std::atomic<bool>& stop) {
  while (!data.empty()) {
    if (stop.load()) return false;
    // The cap keeps the length within SSL_write's int and lets stop be looked at again after at
    // most 64 KiB.
    int n = SSL_write(ssl, data.data(), static_cast<int>(std::min<std::size_t>(data.size(), kChunk)));
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The same `piece` over and over, `total` bytes in all (endless at 0).
bool writeRepeated(SSL* ssl, const std::string& piece, std::size_t total,
                   const std::atomic<bool>& stop) {
  std::size_t sent = 0;
  while (total == 0 || sent < total) {
    // The last piece is cut to what is left: 10,000,000 bytes in pieces of 65,536 make 152 whole
    // pieces and one of 38,528.
    std::size_t n = total == 0 ? piece.size() : std::min(piece.size(), total - sent);
    if (!writeAll(ssl, std::string_view(piece).substr(0, n), stop)) return false;
    sent += n;
  }
  return true;
}

}  // namespace

const char* hostileReplyName(HostileReply reply) {
  switch (reply) {
    case HostileReply::kHugeBody:
      return "huge body";
    case HostileReply::kEndlessChunked:
      return "endless chunked body";
    case HostileReply::kLongHeaderLine:
      return "long header line";
    case HostileReply::kEndlessHeaders:
      return "endless headers";
  }
  return "?";
}

HostileAgent::HostileAgent(HostileReply reply) : reply_(reply) {
  // The client hangs up mid-reply on purpose; a write after that must fail
  // rather than end the test process.
  std::signal(SIGPIPE, SIG_IGN);
  std::string cert = dir_.file("cert.pem"), key = dir_.file("key.pem");
  auto made = runProcess({"/usr/bin/openssl", "req", "-x509", "-newkey", "ed25519", "-nodes",
                          "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=tarvik-agent"});
  if (made.code != 0) {
    failure_ = "openssl could not make a certificate: " + made.err;
    return;
  }
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  // Stored before the checks, so the destructor also frees it after a failure below; SSL_CTX_free
  // accepts null.
  ctx_ = ctx;
  if (ctx == nullptr || SSL_CTX_use_certificate_file(ctx, cert.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1) {
    failure_ = "cannot load the certificate";
    return;
  }
  // A null pointer makes i2d_X509 allocate the buffer, which is then ours to free on both paths.
  // The certificate itself stays owned by the context.
  unsigned char* der = nullptr;
  int der_len = i2d_X509(SSL_CTX_get0_certificate(ctx), &der);
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned sum_len = 0;
  if (der_len <= 0 ||
      EVP_Digest(der, static_cast<std::size_t>(der_len), sum, &sum_len, EVP_sha256(), nullptr) != 1) {
    OPENSSL_free(der);
    failure_ = "cannot hash the certificate";
    return;
  }
  OPENSSL_free(der);
  fingerprint_ = base::hexEncode(std::string_view(reinterpret_cast<const char*>(sum), sum_len));

  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays 0 in the zeroed address, so the system picks a free one and getsockname reads
  // it back.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
      ::listen(listen_fd_, 16) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    failure_ = "cannot listen on 127.0.0.1";
    return;
  }
  port_ = ntohs(a.sin_port);
  // Started last, because the thread uses the context and the listening socket without further
  // checks.
  acceptor_ = std::thread([this] { acceptLoop(); });
}

HostileAgent::~HostileAgent() {
  stop_ = true;
  // The acceptor goes first, so that no worker is added after the list is taken. The workers are
  // joined outside mu_, since each one locks it at the end of serve() and would otherwise wait
  // forever. The listening socket and the context are released only once no thread uses them.
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    // Wakes a worker blocked in a read or a write.
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  SSL_CTX_free(sslCtx(ctx_));
}

void HostileAgent::acceptLoop() {
  while (!stop_) {
    pollfd p{.fd = listen_fd_, .events = POLLIN, .revents = 0};
    // The 50 ms limit bounds how long a set stop_ goes unnoticed while nobody connects.
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mu_);
    // Listed before its thread starts, so serve() finds the entry it erases at its end.
    open_fds_.push_back(fd);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

void HostileAgent::serve(int fd) {
  SSL* ssl = SSL_new(sslCtx(ctx_));
  if (ssl != nullptr && SSL_set_fd(ssl, fd) == 1 && SSL_accept(ssl) == 1) {
    std::string head;
    char buf[4096];
    // The size is checked before each read of up to 4,096 bytes, so a head may end slightly over
    // 64 KiB. A client that leaves before the blank line, or has not sent it by then, gets no
    // reply and is not counted.
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < kChunk) {
      int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) break;
      head.append(buf, static_cast<std::size_t>(n));
    }
    if (head.find("\r\n\r\n") != std::string::npos) {
      ++requests_;
      switch (reply_) {
        case HostileReply::kHugeBody:
          if (writeAll(ssl, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                                std::to_string(kGiB) + "\r\n\r\n",
                       stop_)) {
            (void)writeRepeated(ssl, std::string(kChunk, ' '), kGiB, stop_);
          }
          break;
        case HostileReply::kEndlessChunked: {
          char size_line[32];
          // Chunk sizes are written in hexadecimal, so 65,536 becomes "10000". Each repeated piece
          // is then one complete chunk: size line, data and line break.
          std::snprintf(size_line, sizeof size_line, "%zx\r\n", kChunk);
          if (writeAll(ssl,
                       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                       "Transfer-Encoding: chunked\r\n\r\n",
                       stop_)) {
            (void)writeRepeated(ssl, size_line + std::string(kChunk, ' ') + "\r\n", 0, stop_);
          }
          break;
        }
        case HostileReply::kLongHeaderLine:
          // The filler holds no line break, so this header line ends only with the write that
          // follows all 10,000,000 bytes.
          if (writeAll(ssl, "HTTP/1.1 200 OK\r\nX-Filler: ", stop_) &&
              writeRepeated(ssl, std::string(kChunk, 'a'), kLongLine, stop_)) {
            (void)writeAll(ssl, "\r\nContent-Length: 2\r\n\r\n{}", stop_);
          }
          break;
        case HostileReply::kEndlessHeaders:
          if (writeAll(ssl, "HTTP/1.1 200 OK\r\n", stop_)) {
            // Many lines to a write, as a server's buffered writes come. A
            // record for each line cost the sanitized client about 0.2 s
            // of CPU more to reach the header limit.
            std::string lines;
            while (lines.size() < kChunk) lines += "X-Filler: aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\r\n";
            (void)writeRepeated(ssl, lines, 0, stop_);
          }
          break;
      }
    }
  }
  SSL_free(ssl);
  // Erasing and closing happen under one lock. Closed earlier, the number could be given to a new
  // connection while still listed, and the destructor or this erase would hit the wrong socket.
  std::lock_guard lock(mu_);
  std::erase(open_fds_, fd);
  ::close(fd);
}

}  // namespace tarvik::testing
