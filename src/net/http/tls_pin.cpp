#include "net/http/tls_pin.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <string>

#include "crypto/tls_suites.h"
#include "net/http/curl_api.h"

namespace tarvik::net::http {
namespace {

std::optional<std::string> leafDer(X509_STORE_CTX* store) {
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  if (leaf == nullptr) return std::nullopt;
  int len = i2d_X509(leaf, nullptr);
  if (len <= 0) return std::nullopt;
  std::string der(static_cast<std::size_t>(len), '\0');
  auto* p = reinterpret_cast<unsigned char*>(der.data());
  if (i2d_X509(leaf, &p) != len) return std::nullopt;
  return der;
}

// Runs instead of X509_verify_cert, so the chain is never built against a
// trust store: the verifier alone decides.
int verifyLeaf(X509_STORE_CTX* store, void* arg) {
  auto* state = static_cast<PinState*>(arg);
  auto der = leafDer(store);
  std::optional<std::string_view> view;
  if (der) view = *der;
  auto st = (*state->verify)(view);
  if (st) return 1;
  state->refused = st.error();
  X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
  return 0;
}

// The index of the SSL_CTX's pointer to its PinState.
int pinStateIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// Called as the handshake returns, before libcurl reads its error: a
// failure with no TLS error of its own (the socket's end or error), or
// OpenSSL's report of an end in the middle, is the peer going away.
void noteHandshakeEnd(const SSL* ssl, int where, int ret) {
  if ((where & SSL_CB_EXIT) == 0 || ret > 0) return;
  auto* state = static_cast<PinState*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), pinStateIndex()));
  if (state == nullptr) return;
  int e = SSL_get_error(ssl, ret);
  if (e == SSL_ERROR_SYSCALL || (e == SSL_ERROR_SSL && ERR_GET_REASON(ERR_peek_last_error()) ==
                                                           SSL_R_UNEXPECTED_EOF_WHILE_READING)) {
    state->closed_in_handshake = true;
  }
}

CURLcode configureContext(CURL*, void* ssl_ctx, void* arg) {
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) return CURLE_SSL_CIPHER;
  // libcurl has already set its own verify mode (none, since its checks are
  // off); the handshake only fails on our callback's verdict in peer mode.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx, verifyLeaf, arg);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  if (pinStateIndex() < 0 || SSL_CTX_set_ex_data(ctx, pinStateIndex(), arg) != 1) {
    return CURLE_OUT_OF_MEMORY;
  }
  SSL_CTX_set_info_callback(ctx, noteHandshakeEnd);
  auto* state = static_cast<PinState*>(arg);
  if (state->hello_tag) {
    // libcurl makes a context for each connection, so each gets its own tag.
    const std::string tag = state->hello_tag();
    if (tag.empty() || tag.size() > 255) return CURLE_SSL_CONNECT_ERROR;
    std::string wire(1, static_cast<char>(tag.size()));
    wire += tag;
    // 0 is success here.
    if (SSL_CTX_set_alpn_protos(ctx, reinterpret_cast<const unsigned char*>(wire.data()),
                                static_cast<unsigned>(wire.size())) != 0) {
      return CURLE_OUT_OF_MEMORY;
    }
  }
  return CURLE_OK;
}

}  // namespace

base::Status installPin(CURL* curl, PinState* state) {
  bool ok = setopt(curl, CURLOPT_SSLVERSION, long{CURL_SSLVERSION_TLSv1_2}) == CURLE_OK &&
            setopt(curl, CURLOPT_SSL_CIPHER_LIST, crypto::kTls12Ciphers) == CURLE_OK &&
            setopt(curl, CURLOPT_TLS13_CIPHERS, crypto::kTls13Suites) == CURLE_OK &&
            // A resumed session skips certificate verification altogether.
            setopt(curl, CURLOPT_SSL_SESSIONID_CACHE, 0L) == CURLE_OK &&
            setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L) == CURLE_OK &&
            setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L) == CURLE_OK &&
            setopt(curl, CURLOPT_SSL_CTX_FUNCTION, configureContext) == CURLE_OK &&
            setopt(curl, CURLOPT_SSL_CTX_DATA, state) == CURLE_OK &&
            setopt(curl, CURLOPT_SSL_ENABLE_ALPN, state->hello_tag ? 0L : 1L) == CURLE_OK;
  if (!ok) return base::fail("http: libcurl cannot pin TLS certificates");
  return {};
}

}  // namespace tarvik::net::http
