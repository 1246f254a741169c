// AWS Signature Version 4 for S3 requests: the canonical request, the
// string to sign, the derived key and the Authorization header value.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/time.h"

namespace tarvik::net::s3 {

struct SigningRequest {
  std::string method;
  std::string canonical_uri;  // already URI-encoded, starting with "/"
  // Query parameters, not encoded; sorted and encoded when signing.
  std::vector<std::pair<std::string, std::string>> query;
  // Headers to sign (host, x-amz-date and x-amz-content-sha256 at least);
  // names in any case, values as sent.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string payload_sha256_hex;
};

struct Credentials {
  std::string access_key;
  std::string secret_key;
  std::string region;
  std::string service = "s3";
};

// RFC 3986 encoding: unreserved characters kept, every other byte %XX in
// upper case; "/" kept when `keep_slash`.
[[nodiscard]] std::string uriEncode(std::string_view text, bool keep_slash);
// "20130524T000000Z" and "20130524".
[[nodiscard]] std::string amzDate(base::Time t);
[[nodiscard]] std::string canonicalRequest(const SigningRequest& r);
[[nodiscard]] std::string stringToSign(const SigningRequest& r, const Credentials& c,
                                       base::Time at);
// The Authorization header's value.
[[nodiscard]] std::string authorization(const SigningRequest& r, const Credentials& c,
                                        base::Time at);
// The hex SHA-256 of an empty payload.
inline constexpr std::string_view kEmptyPayloadSha256 =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

}  // namespace tarvik::net::s3
