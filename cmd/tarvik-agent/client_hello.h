// Reads the ALPN protocol a TLS ClientHello offers first, from a copy of a
// connection's first bytes, before any handshake: OpenSSL parses the
// ClientHello, and its ClientHello callback takes the extension and stops
// there. Thread-compatible: one reader per thread.
#pragma once

#include <openssl/ssl.h>

#include <optional>
#include <string>
#include <string_view>

namespace tarvik::agent {

class HelloReader {
 public:
  HelloReader();
  ~HelloReader();
  HelloReader(const HelloReader&) = delete;
  HelloReader& operator=(const HelloReader&) = delete;

  // The first protocol of the ALPN extension of the ClientHello that
  // `bytes` begin with; nothing when they hold no whole ClientHello in one
  // record, or it offers none. Costs a parse of at most `bytes`.
  [[nodiscard]] std::optional<std::string> firstProtocol(std::string_view bytes);

 private:
  SSL_CTX* ctx_ = nullptr;  // owned; null when OpenSSL could not make one
};

}  // namespace tarvik::agent
