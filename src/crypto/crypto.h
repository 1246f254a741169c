// Thin wrappers over OpenSSL and libxcrypt. Every function returns an error
// value instead of throwing; none keeps state between calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

// OpenSSL's digest context, declared here so that this header does not pull
// in OpenSSL's (it is EVP_MD_CTX).
struct evp_md_ctx_st;

namespace tarvik::crypto {

using Bytes = std::vector<std::uint8_t>;

inline std::string_view asText(const Bytes& b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}
inline Bytes asBytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// n bytes from the system's secure random source.
[[nodiscard]] base::Result<Bytes> randomBytes(std::size_t n);

// AES-GCM with a 16, 24 or 32-byte key: the 12-byte random nonce first, then
// the ciphertext with the 16-byte tag appended; no associated data.
[[nodiscard]] base::Result<Bytes> sealGcm(std::string_view plaintext, const Bytes& key);
// The reverse of sealGcm. A blob of 12 bytes or fewer fails with
// "ciphertext too short"; a wrong key or damaged blob with
// "cipher: message authentication failed".
[[nodiscard]] base::Result<std::string> openGcm(const Bytes& blob, const Bytes& key);
// openGcm where the blob lies: the plaintext replaces the ciphertext and is
// the returned part of `blob`, just after the nonce. Errors as openGcm's; a
// failed check leaves zeros where the plaintext would be.
[[nodiscard]] base::Result<std::span<std::uint8_t>> openGcmInPlace(std::span<std::uint8_t> blob,
                                                                   const Bytes& key);

// scrypt key derivation (N a power of two). Parameters needing more than
// 1 GiB of memory are refused with "scrypt: parameters are too large".
[[nodiscard]] base::Result<Bytes> scrypt(std::string_view password, const Bytes& salt,
                                         std::uint64_t n, std::uint32_t r, std::uint32_t p,
                                         std::size_t key_len);

[[nodiscard]] Bytes hmacSha256(const Bytes& key, std::string_view message);
[[nodiscard]] Bytes sha256(std::string_view data);
// SHA-256 of data given in pieces (a file read block by block).
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view data);
  [[nodiscard]] Bytes finish();

 private:
  ::evp_md_ctx_st* ctx_;
};
// Equality in time that depends only on the lengths.
[[nodiscard]] bool constantTimeEqual(std::string_view a, std::string_view b);

// bcrypt "$2a$" hash. Passwords longer than 72 bytes are refused with
// "bcrypt: password length exceeds 72 bytes" instead of being truncated, and
// so are passwords holding a NUL byte. A cost below 4 means 10.
[[nodiscard]] base::Result<std::string> bcryptHash(std::string_view password, int cost = 10);
// Whether `password` matches `hash`; a malformed hash is an error. As in
// bcrypt itself, only a password's first 72 bytes count here.
[[nodiscard]] base::Result<bool> bcryptCheck(std::string_view hash, std::string_view password);

}  // namespace tarvik::crypto
