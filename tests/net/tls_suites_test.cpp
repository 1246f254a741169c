// The pinned HTTPS client (how the tool reaches its agent) against a
// one-connection OpenSSL server that accepts only the suites it is given:
// the client offers TLS 1.3 and, on TLS 1.2, only an ephemeral key
// exchange with an AEAD cipher.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <memory>
#include <string>
#include <thread>

#include "crypto/certificate.h"
#include "net/http/client.h"

namespace tarvik::net::http {
namespace {

// Serves one connection over TLS 1.2 with `ciphers` alone: answers 200 when
// the handshake succeeds. Its future tells whether it did.
class OneShotTlsServer {
 public:
  explicit OneShotTlsServer(const char* ciphers) {
    auto cert = crypto::selfSignedEd25519({.common_name = "peer",
                                           .serial = 1,
                                           .not_before_unix = 0,
                                           .not_after_unix = 4102444800,
                                           .ip_addresses = {"127.0.0.1"}});
    EXPECT_TRUE(cert) << cert.error().message();
    ctx_.reset(SSL_CTX_new(TLS_server_method()));
    SSL_CTX_set_security_level(ctx_.get(), 0);
    SSL_CTX_set_max_proto_version(ctx_.get(), TLS1_2_VERSION);
    EXPECT_EQ(SSL_CTX_set_cipher_list(ctx_.get(), ciphers), 1) << ciphers;
    BIO* cert_bio = BIO_new_mem_buf(cert->pem.data(), static_cast<int>(cert->pem.size()));
    X509* x509 = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr);
    BIO* key_bio = BIO_new_mem_buf(cert->key_pem.data(), static_cast<int>(cert->key_pem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
    EXPECT_EQ(SSL_CTX_use_certificate(ctx_.get(), x509), 1);
    EXPECT_EQ(SSL_CTX_use_PrivateKey(ctx_.get(), key), 1);
    X509_free(x509);
    EVP_PKEY_free(key);
    BIO_free(cert_bio);
    BIO_free(key_bio);

    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    EXPECT_EQ(::listen(listen_fd_, 1), 0);
    socklen_t len = sizeof(a);
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { handshook_.set_value(serveOne()); });
  }
  ~OneShotTlsServer() {
    thread_.join();
    ::close(listen_fd_);
  }
  int port() const { return port_; }
  bool handshook() { return handshook_.get_future().get(); }

 private:
  bool serveOne() {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return false;
    timeval guard{.tv_sec = 10, .tv_usec = 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof(guard));
    SSL* ssl = SSL_new(ctx_.get());
    SSL_set_fd(ssl, fd);
    const bool ok = SSL_accept(ssl) == 1;
    if (ok) {
      std::string head;
      char buf[1024];
      while (head.find("\r\n\r\n") == std::string::npos) {
        const int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
      }
      const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      SSL_write(ssl, reply.data(), static_cast<int>(reply.size()));
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    ::close(fd);
    return ok;
  }

  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx_{nullptr, SSL_CTX_free};
  int listen_fd_ = -1;
  int port_ = 0;
  std::promise<bool> handshook_;
  std::thread thread_;
};

TEST(PinnedTlsTest, TheClientOffersOnlyAeadSuitesOnTls12) {
  struct Case {
    const char* server_ciphers;
    bool connects;
  };
  const Case cases[] = {
      {"ECDHE-ECDSA-AES128-GCM-SHA256", true}, {"ECDHE-ECDSA-CHACHA20-POLY1305", true},
      {"ECDHE-ECDSA-AES256-SHA", false},       {"ECDHE-ECDSA-AES128-SHA256", false},
      {"ECDHE-ECDSA-AES256-SHA384", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server_ciphers);
    OneShotTlsServer server(c.server_ciphers);
    Request req{.url = "https://127.0.0.1:" + std::to_string(server.port()) + "/api/v1/ping",
                .timeout = std::chrono::seconds(10),
                .verify_peer = [](std::optional<std::string_view>) -> base::Status { return {}; }};
    auto reply = perform(base::Context::background(), req);
    EXPECT_EQ(server.handshook(), c.connects);
    EXPECT_EQ(reply.has_value(), c.connects) << (reply ? "" : reply.error().message());
    if (reply) {
      EXPECT_EQ(reply->status, 200);
    }
  }
}

}  // namespace
}  // namespace tarvik::net::http
