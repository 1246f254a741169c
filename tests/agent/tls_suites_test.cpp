// The agent's TLS on a real loopback socket, against an OpenSSL client
// that offers one suite at a time: TLS 1.3, and on TLS 1.2 only an
// ephemeral key exchange with an AEAD cipher.
#include <arpa/inet.h>
#include <signal.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "crypto/certificate.h"
#include "support/temp_dir.h"
#include "tarvik-agent/server.h"

namespace tarvik::agent {
namespace {

class TlsServer {
 public:
  TlsServer() {
    auto cert = crypto::selfSignedEd25519({.common_name = "agent",
                                           .serial = 1,
                                           .not_before_unix = 0,
                                           .not_after_unix = 4102444800,
                                           .ip_addresses = {"127.0.0.1"}});
    EXPECT_TRUE(cert) << cert.error().message();
    auto server = Server::listen({.listen_addr = "127.0.0.1:0",
                                  .tls = true,
                                  .cert_path = dir_.write("cert.pem", cert->pem),
                                  .key_path = dir_.write("key.pem", cert->key_pem)});
    EXPECT_TRUE(server) << server.error().message();
    server_ = std::move(*server);
    port_ = std::stoi(server_->address().substr(server_->address().rfind(':') + 1));
    thread_ = std::thread([this] {
      server_->serve(
          [](const HttpRequest&, const std::string&) { return HttpReply{.status = 200}; }, stop_);
    });
  }
  ~TlsServer() {
    stop_ = true;
    thread_.join();
  }
  int port() const { return port_; }

 private:
  testing::TempDir dir_;
  std::unique_ptr<Server> server_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct Offer {
  int version;         // TLS1_2_VERSION or TLS1_3_VERSION, the only one offered
  const char* suites;  // a TLS 1.2 cipher list or TLS 1.3 suites
};

// Whether a client offering only `offer` completes a handshake with the
// server on `port`.
bool handshakes(int port, const Offer& offer) {
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()),
                                                        SSL_CTX_free);
  SSL_CTX_set_min_proto_version(ctx.get(), offer.version);
  SSL_CTX_set_max_proto_version(ctx.get(), offer.version);
  // Level 0, so that the client offers whatever it is told to.
  SSL_CTX_set_security_level(ctx.get(), 0);
  const bool set = offer.version == TLS1_3_VERSION
                       ? SSL_CTX_set_ciphersuites(ctx.get(), offer.suites) == 1
                       : SSL_CTX_set_cipher_list(ctx.get(), offer.suites) == 1;
  EXPECT_TRUE(set) << offer.suites;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval guard{.tv_sec = 10, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof(guard));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  SSL* ssl = SSL_new(ctx.get());
  SSL_set_fd(ssl, fd);
  const bool ok = SSL_connect(ssl) == 1;
  if (ok) SSL_shutdown(ssl);
  SSL_free(ssl);
  ::close(fd);
  return ok;
}

TEST(AgentTlsTest, OnlyAeadSuitesWithAnEphemeralKeyExchangeAreAccepted) {
  // The client's handshake writes to a connection the server has closed.
  ::signal(SIGPIPE, SIG_IGN);
  TlsServer server;
  struct Case {
    Offer offer;
    bool accepted;
  };
  const Case cases[] = {
      {{TLS1_3_VERSION, "TLS_AES_128_GCM_SHA256"}, true},
      {{TLS1_3_VERSION, "TLS_AES_256_GCM_SHA384"}, true},
      {{TLS1_3_VERSION, "TLS_CHACHA20_POLY1305_SHA256"}, true},
      {{TLS1_2_VERSION, "ECDHE-ECDSA-AES128-GCM-SHA256"}, true},
      {{TLS1_2_VERSION, "ECDHE-ECDSA-AES256-GCM-SHA384"}, true},
      {{TLS1_2_VERSION, "ECDHE-ECDSA-CHACHA20-POLY1305"}, true},
      // CBC with SHA-1 and with SHA-2 MACs.
      {{TLS1_2_VERSION, "ECDHE-ECDSA-AES256-SHA"}, false},
      {{TLS1_2_VERSION, "ECDHE-ECDSA-AES128-SHA"}, false},
      {{TLS1_2_VERSION, "ECDHE-ECDSA-AES128-SHA256"}, false},
      {{TLS1_2_VERSION, "ECDHE-ECDSA-AES256-SHA384"}, false},
      {{TLS1_2_VERSION,
        "ECDHE-ECDSA-AES256-SHA:ECDHE-ECDSA-AES128-SHA256:ECDHE-ECDSA-AES256-SHA384:AES128-SHA:"
        "AES256-SHA256"},
       false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(handshakes(server.port(), c.offer), c.accepted) << c.offer.suites;
  }
}

}  // namespace
}  // namespace tarvik::agent
