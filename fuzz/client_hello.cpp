// What the agent reads of a connection's first bytes before any place:
// the first ALPN protocol of a ClientHello, over any bytes, and the hello
// tag check over any protocol. A protocol read is one ALPN allows; a tag
// known is exactly the one the secret makes for its minute and nonce, and
// it is known once.
#include "tarvik-agent/client_hello.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "agentapi/signing.h"
#include "fuzz_check.h"
#include "tarvik-agent/hello_tag.h"

namespace agent = tarvik::agent;
namespace agentapi = tarvik::agentapi;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static agent::HelloReader reader;
  constexpr std::int64_t kNow = 1'800'000'000;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto protocol = reader.firstProtocol(bytes);
  if (protocol) FUZZ_CHECK(!protocol->empty() && protocol->size() <= 255);
  agent::HelloTags tags("fuzz-secret");
  const std::string_view first = protocol ? std::string_view(*protocol) : std::string_view();
  for (std::string_view offered : {bytes, first}) {
    if (!tags.known(offered, kNow)) continue;
    auto parts = agentapi::splitHelloTag(offered);
    FUZZ_CHECK(parts && offered == agentapi::helloTag("fuzz-secret", parts->minute, parts->nonce));
    FUZZ_CHECK(!tags.known(offered, kNow));
  }
  return 0;
}
