// The agent's request head parser over any bytes, read as a pipelined
// connection would be: head after head while they parse. A parsed head
// consumes no more than is there, ends with the blank line, parses alike
// when it is all there is, and is incomplete while its end is missing.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "tarvik-agent/http_request.h"

namespace agent = tarvik::agent;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view buf(reinterpret_cast<const char*>(data), size);
  for (int heads = 0; heads < 16; ++heads) {
    agent::HttpRequest req;
    std::size_t consumed = 0;
    const auto st = agent::parseRequestHead(buf, req, consumed);
    if (st != agent::ParseStatus::kDone) break;
    FUZZ_CHECK(consumed >= 4 && consumed <= buf.size());
    FUZZ_CHECK(buf.substr(consumed - 4, 4) == "\r\n\r\n");
    FUZZ_CHECK(!req.path.empty() && req.path.front() == '/');
    FUZZ_CHECK(req.target == (req.query.empty() && req.target.find('?') == std::string::npos
                                  ? req.path
                                  : req.path + "?" + req.query));
    (void)req.params();
    (void)req.header("host");

    agent::HttpRequest alone;
    std::size_t alone_consumed = 0;
    FUZZ_CHECK(agent::parseRequestHead(buf.substr(0, consumed), alone, alone_consumed) ==
               agent::ParseStatus::kDone);
    FUZZ_CHECK(alone_consumed == consumed && alone.target == req.target &&
               alone.headers == req.headers && alone.keep_alive == req.keep_alive);
    agent::HttpRequest cut;
    std::size_t cut_consumed = 0;
    FUZZ_CHECK(agent::parseRequestHead(buf.substr(0, consumed - 1), cut, cut_consumed) ==
               agent::ParseStatus::kIncomplete);
    buf.remove_prefix(consumed);
  }
  return 0;
}
