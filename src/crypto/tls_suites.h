// What the tool and its agent speak with each other, both ends being ours:
// TLS 1.3, or TLS 1.2 with an ephemeral key exchange and an AEAD cipher.
// The CBC suites with SHA-1 or SHA-2 MACs, and static RSA key exchange,
// are offered by neither. The names are OpenSSL's.
#pragma once

namespace tarvik::crypto {

// For SSL_CTX_set_cipher_list (CURLOPT_SSL_CIPHER_LIST): TLS 1.2 only.
inline constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-CHACHA20-POLY1305";
// For SSL_CTX_set_ciphersuites (CURLOPT_TLS13_CIPHERS).
inline constexpr const char* kTls13Suites =
    "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";

}  // namespace tarvik::crypto
