#include "net/s3/sigv4.h"

#include <gtest/gtest.h>

#include "net/s3/client.h"

namespace tarvik::net::s3 {
namespace {

// The examples AWS publishes for signing S3 requests with header
// authentication (bucket examplebucket, 24 May 2013).
const Credentials kExampleCreds{"AKIAIOSFODNN7EXAMPLE",
                                "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", "us-east-1", "s3"};

base::Time exampleTime() { return base::Time::parseRfc3339("2013-05-24T00:00:00Z").value(); }

TEST(SigV4Test, PublishedGetObjectExample) {
  SigningRequest r;
  r.method = "GET";
  r.canonical_uri = "/test.txt";
  r.payload_sha256_hex = std::string(kEmptyPayloadSha256);
  r.headers = {{"Host", "examplebucket.s3.amazonaws.com"},
               {"Range", "bytes=0-9"},
               {"x-amz-content-sha256", std::string(kEmptyPayloadSha256)},
               {"x-amz-date", "20130524T000000Z"}};
  EXPECT_EQ(canonicalRequest(r),
            "GET\n/test.txt\n\nhost:examplebucket.s3.amazonaws.com\nrange:bytes=0-9\n"
            "x-amz-content-sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\n"
            "x-amz-date:20130524T000000Z\n\nhost;range;x-amz-content-sha256;x-amz-date\n"
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(stringToSign(r, kExampleCreds, exampleTime()),
            "AWS4-HMAC-SHA256\n20130524T000000Z\n20130524/us-east-1/s3/aws4_request\n"
            "7344ae5b7ee6c3e7e6b0fe0640412a37625d1fbfff95c48bbb2dc43964946972");
  EXPECT_EQ(authorization(r, kExampleCreds, exampleTime()),
            "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, "
            "SignedHeaders=host;range;x-amz-content-sha256;x-amz-date, "
            "Signature=f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
}

TEST(SigV4Test, PublishedPutObjectExample) {
  SigningRequest r;
  r.method = "PUT";
  r.canonical_uri = "/" + uriEncode("test$file.text", true);
  r.payload_sha256_hex = "44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072";
  r.headers = {{"Host", "examplebucket.s3.amazonaws.com"},
               {"Date", "Fri, 24 May 2013 00:00:00 GMT"},
               {"x-amz-date", "20130524T000000Z"},
               {"x-amz-storage-class", "REDUCED_REDUNDANCY"},
               {"x-amz-content-sha256", r.payload_sha256_hex}};
  EXPECT_EQ(authorization(r, kExampleCreds, exampleTime()),
            "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, "
            "SignedHeaders=date;host;x-amz-content-sha256;x-amz-date;x-amz-storage-class, "
            "Signature=98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd");
}

TEST(SigV4Test, PublishedListObjectsExampleSortsAndEncodesTheQuery) {
  SigningRequest r;
  r.method = "GET";
  r.canonical_uri = "/";
  r.query = {{"prefix", "J"}, {"max-keys", "2"}};
  r.payload_sha256_hex = std::string(kEmptyPayloadSha256);
  r.headers = {{"Host", "examplebucket.s3.amazonaws.com"},
               {"x-amz-date", "20130524T000000Z"},
               {"x-amz-content-sha256", std::string(kEmptyPayloadSha256)}};
  EXPECT_EQ(authorization(r, kExampleCreds, exampleTime()),
            "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, "
            "SignedHeaders=host;x-amz-content-sha256;x-amz-date, "
            "Signature=34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7");
}

TEST(SigV4Test, UriEncodingKeepsUnreservedAndSlashes) {
  EXPECT_EQ(uriEncode("a/b c+d~e_f.g-h", true), "a/b%20c%2Bd~e_f.g-h");
  EXPECT_EQ(uriEncode("a/b", false), "a%2Fb");
  EXPECT_EQ(uriEncode("\xc3\xa9", true), "%C3%A9");
}

TEST(S3ClientTest, AddressingAndEndpointChecks) {
  struct Case {
    Config config;
    std::string key;
    std::string url;
  };
  const Case cases[] = {
      {{.endpoint = "s3.example.com", .bucket = "backups"}, "a/b/x.tar.gz",
       "https://backups.s3.example.com/a/b/x.tar.gz"},
      {{.endpoint = "s3.example.com", .bucket = "my.backups"}, "x", "https://s3.example.com/my.backups/x"},
      {{.endpoint = "127.0.0.1:9000", .bucket = "backups", .use_ssl = false}, "x",
       "http://127.0.0.1:9000/backups/x"},
      {{.endpoint = "[::1]:9000", .bucket = "backups", .use_ssl = false}, "x",
       "http://[::1]:9000/backups/x"},
      {{.endpoint = "s3.example.com", .bucket = "backups", .path_style = true}, "a b",
       "https://s3.example.com/backups/a%20b"},
  };
  for (const auto& c : cases) {
    auto client = Client::make(c.config);
    ASSERT_TRUE(client) << c.config.endpoint << ": " << client.error().message();
    EXPECT_EQ(client->address(c.key).url, c.url);
  }
  for (std::string bad : {"https://s3.example.com", "s3.example.com/path", "h?x", "h#x", "u@h", "",
                          "h:port"}) {
    auto client = Client::make({.endpoint = bad, .bucket = "b"});
    ASSERT_FALSE(client) << bad;
    EXPECT_EQ(client.error().message(), "s3 endpoint must be host[:port]") << bad;
  }
  EXPECT_EQ(Client::make({.endpoint = "h", .bucket = "a/b"}).error().message(),
            "s3 bucket must be letters, digits, '.', '_' or '-'");
  EXPECT_EQ(errorSummary("<Error><Code>SignatureDoesNotMatch</Code><Message>bad sig</Message></Error>"),
            "SignatureDoesNotMatch: bad sig");
}

}  // namespace
}  // namespace tarvik::net::s3
