#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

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
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int len = 0;
  if (HMAC(EVP_sha256(), bytesOf(key.data(), key.size()), static_cast<int>(key.size()),
           bytesOf(message.data(), message.size()), message.size(), out.data(), &len) == nullptr) {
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
