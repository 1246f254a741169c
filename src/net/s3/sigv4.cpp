/*
 * Builds the text to be signed for a request and turns it into the header value. authorization()
 * calls stringToSign(), which hashes the result of canonicalRequest(); both it and authorization()
 * take their header names from signedHeaders(), so the hashed text and the SignedHeaders list
 * agree. No state is kept between calls. The x-amz-date header comes from the caller and has to
 * equal amzDate() of the same `at`.
 */
#include "net/s3/sigv4.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "base/encoding.h"
#include "base/text.h"
#include "crypto/crypto.h"

namespace tarvik::net::s3 {
namespace {

struct SignedHeaders {
  std::string canonical;  // "name:value\n" each
  std::string names;      // "a;b;c"
};

SignedHeaders signedHeaders(const SigningRequest& r) {
  std::vector<std::pair<std::string, std::string>> hs;
  for (const auto& [name, value] : r.headers) {
    // Values trimmed, inner runs of blanks folded to one.
    std::string folded;
    bool blank = false;
    for (char c : base::trimSpace(value)) {
      if (c == ' ' || c == '\t') {
        blank = true;
        continue;
      }
      // A blank is written only once another character follows, so "a \t b" becomes "a b".
      if (blank) folded.push_back(' ');
      blank = false;
      folded.push_back(c);
    }
    hs.emplace_back(base::toLower(name), std::move(folded));
  }
  // Sorted after lower-casing, because in byte order "X-Amz-Date" would come before "host".
  std::stable_sort(hs.begin(), hs.end(), [](auto& a, auto& b) { return a.first < b.first; });
  SignedHeaders out;
  std::vector<std::string> names;
  for (const auto& [name, value] : hs) {
    out.canonical += fmt::format("{}:{}\n", name, value);
    names.push_back(name);
  }
  out.names = fmt::format("{}", fmt::join(names, ";"));
  return out;
}

std::string hexSha256(std::string_view text) {
  return base::hexEncode(crypto::asText(crypto::sha256(text)));
}

std::string scope(const Credentials& c, base::Time at) {
  // With region us-east-1 this gives "20130524/us-east-1/s3/aws4_request".
  return fmt::format("{}/{}/{}/aws4_request", amzDate(at).substr(0, 8), c.region, c.service);
}

}  // namespace

std::string uriEncode(std::string_view text, bool keep_slash) {
  std::string out;
  // Unsigned, so bytes from 0x80 up stay positive and print as two digits: "é" in UTF-8 becomes
  // %C3%A9.
  for (unsigned char c : text) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_' || c == '.' || c == '~';
    if (unreserved || (keep_slash && c == '/')) {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string amzDate(base::Time t) { return t.compactUtc(); }

std::string canonicalRequest(const SigningRequest& r) {
  std::vector<std::pair<std::string, std::string>> q;
  for (const auto& [k, v] : r.query) q.emplace_back(uriEncode(k, false), uriEncode(v, false));
  // Sorts encoded pairs rather than joined text: "a" must precede "a-b", but "a=" would sort after
  // "a-b=" since '-' is below '='.
  std::sort(q.begin(), q.end());
  std::vector<std::string> parts;
  for (const auto& [k, v] : q) parts.push_back(k + "=" + v);
  SignedHeaders h = signedHeaders(r);
  // h.canonical already ends in a newline, so the one after it yields the blank line the format
  // requires before the names.
  return fmt::format("{}\n{}\n{}\n{}\n{}\n{}", r.method, r.canonical_uri, fmt::join(parts, "&"),
                     h.canonical, h.names, r.payload_sha256_hex);
}

std::string stringToSign(const SigningRequest& r, const Credentials& c, base::Time at) {
  return fmt::format("AWS4-HMAC-SHA256\n{}\n{}\n{}", amzDate(at), scope(c, at),
                     hexSha256(canonicalRequest(r)));
}

std::string authorization(const SigningRequest& r, const Credentials& c, base::Time at) {
  crypto::Bytes key = crypto::asBytes("AWS4" + c.secret_key);
  // Kept in a variable because the loop's first view points into it.
  const std::string day = amzDate(at).substr(0, 8);
  for (std::string_view part : {std::string_view(day),
                                std::string_view(c.region), std::string_view(c.service),
                                std::string_view("aws4_request")}) {
    // Each digest keys the next step, in the same order as scope(): day, region, service,
    // terminator.
    key = crypto::hmacSha256(key, part);
  }
  std::string signature =
      base::hexEncode(crypto::asText(crypto::hmacSha256(key, stringToSign(r, c, at))));
  return fmt::format("AWS4-HMAC-SHA256 Credential={}/{}, SignedHeaders={}, Signature={}",
                     c.access_key, scope(c, at), signedHeaders(r).names, signature);
}

}  // namespace tarvik::net::s3
