// The operator's hello tags: made with the secret for a minute in the
// window, taken once, and read from a real ClientHello's ALPN extension
// before any handshake.
#include "tarvik-agent/hello_tag.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <string>

#include "agentapi/signing.h"
#include "tarvik-agent/client_hello.h"

namespace tarvik::agent {
namespace {

// A multiple of 60, so it is the first second of minute 30000000 and the window cases below come
// out in whole minutes.
constexpr std::int64_t kNow = 1'800'000'000;

TEST(AgentHelloTagTest, ATagOfTheSecretWithinTheWindowIsKnownOnce) {
  const std::int64_t minute = kNow / 60;
  struct Case {
    const char* name;
    std::string tag;
    bool known;
  };
  const std::string good = agentapi::helloTag("s3cret", minute, "0123abcd");
  std::string spoiled = good;
  // Picks a digit that differs from the present one, so the tag is spoiled whatever its last digit
  // was.
  spoiled.back() = spoiled.back() == '0' ? '1' : '0';
  std::string upper = good;
  upper[upper.size() - 1] = 'A';
  // The order matters, as one HelloTags sees all the cases: the second is refused only because the
  // first used the tag up. Taken minutes run from 29999998 to 30000002 here, two either side of
  // the present one; 29999996 and 30000003 are refused.
  const Case cases[] = {
      {"this minute", good, true},
      {"the same tag again", good, false},
      {"another nonce", agentapi::helloTag("s3cret", minute, "0123abce"), true},
      {"secret with blanks around it", agentapi::helloTag(" s3cret\n", minute, "77"), true},
      {"another secret", agentapi::helloTag("other", minute, "0123abcf"), false},
      {"spoiled mac", spoiled, false},
      {"upper-case mac", upper, false},
      // A clock 120 s behind, in the last second of its minute; or ahead.
      {"oldest minute taken", agentapi::helloTag("s3cret", (kNow - 180) / 60 + 1, "1"), true},
      {"older", agentapi::helloTag("s3cret", (kNow - 180) / 60 - 1, "2"), false},
      {"newest minute taken", agentapi::helloTag("s3cret", (kNow + 120) / 60, "3"), true},
      {"newer", agentapi::helloTag("s3cret", (kNow + 120) / 60 + 1, "4"), false},
      {"no prefix", good.substr(4), false},
      {"empty nonce", agentapi::helloTag("s3cret", minute, ""), false},
      {"nonce not hex", agentapi::helloTag("s3cret", minute, "xyz"), false},
      {"nonce too long", agentapi::helloTag("s3cret", minute, std::string(33, 'a')), false},
      {"h2", "h2", false},
      {"empty", "", false},
  };
  HelloTags tags("s3cret");
  for (const auto& c : cases) EXPECT_EQ(tags.known(c.tag, kNow), c.known) << c.name;
  HelloTags none("");
  EXPECT_FALSE(none.known(agentapi::helloTag("", minute, "5"), kNow));
}

TEST(AgentHelloTagTest, AFullMemoryOfTagsKnowsNoNewOne) {
  // Room for two tags. The third is refused though its secret and minute are right: old tags are
  // not dropped for it, as they could then be used again.
  HelloTags tags("s3cret", 2);
  const std::int64_t minute = kNow / 60;
  EXPECT_TRUE(tags.known(agentapi::helloTag("s3cret", minute, "1"), kNow));
  EXPECT_TRUE(tags.known(agentapi::helloTag("s3cret", minute, "2"), kNow));
  EXPECT_FALSE(tags.known(agentapi::helloTag("s3cret", minute, "3"), kNow));
  // Room again once that minute has left the window.
  EXPECT_TRUE(tags.known(agentapi::helloTag("s3cret", minute + 4, "4"), kNow + 240));
}

// A real client's first flight, offering `alpn` (wire form) when given.
std::string clientHello(const std::string& alpn) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  // Without this call the client sends no ALPN extension at all, which the "no ALPN" case needs.
  if (!alpn.empty()) {
    // This OpenSSL function returns 0 on success, unlike most of the library.
    EXPECT_EQ(SSL_CTX_set_alpn_protos(ctx, reinterpret_cast<const unsigned char*>(alpn.data()),
                                      static_cast<unsigned>(alpn.size())),
              0);
  }
  SSL* ssl = SSL_new(ctx);
  // The handshake runs against memory instead of a socket: it writes its ClientHello to `out`,
  // then finds `in` empty and stops, so its result is not checked.
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  // The SSL object owns both BIOs from here on, and SSL_free releases them.
  SSL_set_bio(ssl, in, out);
  SSL_set_connect_state(ssl);
  (void)SSL_do_handshake(ssl);
  std::string hello(static_cast<std::size_t>(BIO_pending(out)), '\0');
  (void)BIO_read(out, hello.data(), static_cast<int>(hello.size()));
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  return hello;
}

TEST(AgentHelloTagTest, TheFirstProtocolIsReadFromAWholeClientHello) {
  const std::string tag = agentapi::helloTag("s3cret", kNow / 60, "0123abcd");
  // In wire form each name follows a byte with its length. "h2" is thus 02 68 32, and the tag's
  // length has to fit in that one byte.
  const std::string tagged = clientHello(std::string(1, static_cast<char>(tag.size())) + tag);
  const std::string two = clientHello("\x02h2\x08http/1.1");
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<std::string> first;
  };
  const Case cases[] = {
      {"tagged", tagged, tag},
      {"two protocols", two, "h2"},
      {"no ALPN", clientHello(""), std::nullopt},
      {"cut short", tagged.substr(0, tagged.size() - 1), std::nullopt},
      {"only the record header", tagged.substr(0, 5), std::nullopt},
      {"an HTTP request", "GET / HTTP/1.1\r\n\r\n", std::nullopt},
      {"nothing", "", std::nullopt},
  };
  // One reader takes all the cases in turn, so nothing of an earlier hello may show in a later
  // answer. A hello short by a single byte yields no name, even if the name itself had arrived.
  HelloReader reader;
  for (const auto& c : cases) EXPECT_EQ(reader.firstProtocol(c.bytes), c.first) << c.name;
}

}  // namespace
}  // namespace tarvik::agent
