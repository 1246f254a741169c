// What the TLS flood tests share: a real client's first flight, and signed
// pings from the tool's side in parallel streams.
#pragma once

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "cluster/agent_client.h"
#include "cluster/model.h"
#include "net/http/client.h"

namespace tarvik::cluster {

// The first flight of a real TLS client: OpenSSL's ClientHello.
inline std::string clientHello() {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(ctx);
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl, in, out);
  SSL_set_connect_state(ssl);
  (void)SSL_do_handshake(ssl);
  std::string hello(static_cast<std::size_t>(BIO_pending(out)), '\0');
  (void)BIO_read(out, hello.data(), static_cast<int>(hello.size()));
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  return hello;
}

// `count` signed pings to `node` in `streams` parallel streams, each on a
// connection of its own and tried once: how many were answered within
// 2 s, and what became of the others.
struct Pings {
  int served = 0;
  std::string misses;
};
inline Pings signedPings(const Cluster& node, int count, int streams) {
  auto verify = agentTLSConfig(node);
  EXPECT_TRUE(verify) << verify.error().message();
  Pings p;
  std::mutex mu;
  std::atomic<int> next{0};
  auto ping = [&] {
    for (int i; (i = next++) < count;) {
      net::http::Request req{.url = agentBaseURL(node) + "/api/v1/ping",
                             .timeout = std::chrono::seconds(2),
                             .verify_peer = verify ? *verify : nullptr};
      EXPECT_TRUE(applyAgentRequestAuth(req, node));
      auto start = std::chrono::steady_clock::now();
      auto resp = net::http::perform(base::Context::background(), req);
      auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - start);
      std::lock_guard lock(mu);
      if (resp && resp->status == 200 && took <= std::chrono::seconds(2)) {
        ++p.served;
      } else if (p.misses.size() < 2000) {
        p.misses += "\n" + std::to_string(i) + ": " +
                    (resp ? "HTTP " + std::to_string(resp->status) : resp.error().message()) +
                    " after " + std::to_string(took.count()) + " ms";
      }
    }
  };
  std::vector<std::thread> pingers;
  for (int t = 0; t < streams; ++t) pingers.emplace_back(ping);
  for (auto& t : pingers) t.join();
  return p;
}

}  // namespace tarvik::cluster
