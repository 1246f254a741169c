#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/params.h>

#include <memory>
#include <new>

#include "crypto/crypto.h"

namespace tarvik::crypto {
namespace {

// OpenSSL treats a null pointer as "no key" even with a zero length, so an
// empty input is passed as a pointer to this byte instead.
constexpr unsigned char kEmpty = 0;

const unsigned char* bytesOf(const void* p, std::size_t n) {
  return n == 0 ? &kEmpty : static_cast<const unsigned char*>(p);
}

}  // namespace

// Both can only fail when OpenSSL cannot allocate or its default provider is
// missing; that is reported the way C++ reports running out of memory.
Bytes hmacSha256(const Bytes& key, std::string_view message) {
  // The algorithm is looked up once: a lookup per call (what HMAC() does)
  // costs more than a short message's MAC.
  static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (mac == nullptr) throw std::bad_alloc();
  std::unique_ptr<EVP_MAC_CTX, void (*)(EVP_MAC_CTX*)> ctx(EVP_MAC_CTX_new(mac), EVP_MAC_CTX_free);
  char digest[] = "SHA256";
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digest, 0),
                               OSSL_PARAM_construct_end()};
  Bytes out(EVP_MAX_MD_SIZE);
  std::size_t len = 0;
  if (!ctx || EVP_MAC_init(ctx.get(), bytesOf(key.data(), key.size()), key.size(), params) != 1 ||
      EVP_MAC_update(ctx.get(), bytesOf(message.data(), message.size()), message.size()) != 1 ||
      EVP_MAC_final(ctx.get(), out.data(), &len, out.size()) != 1) {
    throw std::bad_alloc();
  }
  out.resize(len);
  return out;
}

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr || EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1) throw std::bad_alloc();
}

Sha256::~Sha256() { EVP_MD_CTX_free(ctx_); }

void Sha256::update(std::string_view data) {
  if (EVP_DigestUpdate(ctx_, data.data(), data.size()) != 1) throw std::bad_alloc();
}

Bytes Sha256::finish() {
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx_, out.data(), &len) != 1) throw std::bad_alloc();
  out.resize(len);
  return out;
}

Bytes sha256(std::string_view data) {
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int len = 0;
  if (EVP_Digest(bytesOf(data.data(), data.size()), data.size(), out.data(), &len, EVP_sha256(),
                 nullptr) != 1) {
    throw std::bad_alloc();
  }
  out.resize(len);
  return out;
}

bool constantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace tarvik::crypto
