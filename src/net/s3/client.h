// A small S3 client: does a bucket exist, and put one object from a
// stream of known length and SHA-256. Requests are signed with SigV4 and
// sent through the HTTP client; HTTPS is verified against the system's CA
// store.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace tarvik::net::s3 {

struct Config {
  std::string endpoint;  // host[:port], no scheme
  std::string region = "us-east-1";
  std::string bucket;
  std::string access_key;
  std::string secret_key;
  bool use_ssl = true;
  bool path_style = false;  // else chosen: see addressing below
};

// The request target of a bucket or an object: virtual-host style
// ("bucket.endpoint/key") when path style is not asked for, the bucket is a
// DNS label without dots and the endpoint is a DNS name; path style
// ("endpoint/bucket/key") otherwise.
struct Address {
  std::string host;  // the Host header
  std::string uri;   // URI-encoded path, "/" first
  std::string url;   // scheme, host and uri
};

class Client {
 public:
  // Checks the endpoint ("s3 endpoint must be host[:port]") and the bucket
  // ("s3 bucket must be letters, digits, '.', '_' or '-'").
  [[nodiscard]] static base::Result<Client> make(Config config,
                                                 std::shared_ptr<const base::Clock> clock = nullptr);

  [[nodiscard]] Address address(std::string_view key) const;
  // HEAD of the bucket: true for 2xx, false for 404/403/301; other replies
  // are errors with the server's code.
  [[nodiscard]] base::Result<bool> bucketExists(const base::Context& ctx) const;
  using Reader = std::function<base::Result<std::size_t>(char* buf, std::size_t n)>;
  // PUT of one object. A non-2xx reply gives "s3 put <key>: <Code>: <Message>"
  // from the server's error document (the status when it has none).
  [[nodiscard]] base::Status putObject(const base::Context& ctx, std::string_view key,
                                       const Reader& read, std::int64_t size,
                                       std::string_view content_type,
                                       std::string_view payload_sha256_hex) const;

 private:
  Client(Config config, std::shared_ptr<const base::Clock> clock)
      : config_(std::move(config)), clock_(std::move(clock)) {}
  Config config_;
  std::shared_ptr<const base::Clock> clock_;
};

// The Code and Message of an S3 XML error document, "Code: Message", or ""
// when it has neither.
[[nodiscard]] std::string errorSummary(std::string_view body);

}  // namespace tarvik::net::s3
