// The known_hosts reader and matcher. Input: a host name line, a key line
// ("type base64", the type ignored), then the file. The verdict agrees with the key types the
// file lists for the name, and the wildcard matcher takes the first two
// lines as pattern and text.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/encoding.h"
#include "fuzz_check.h"
#include "net/ssh/known_hosts.h"

namespace {

namespace ssh = tarvik::net::ssh;

std::string_view takeLine(std::string_view& in) {
  const auto nl = in.find('\n');
  std::string_view line = in.substr(0, nl);
  in.remove_prefix(nl == std::string_view::npos ? in.size() : nl + 1);
  return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string_view host = takeLine(in);
  const std::string_view key_line = takeLine(in);

  (void)ssh::wildcardMatch(host, key_line);

  // A key as a handshake presents it: its type is the one its blob names.
  ssh::HostKey key;
  if (auto blob = tarvik::base::base64Decode(key_line.substr(key_line.find(' ') + 1))) {
    key.blob = *blob;
  }
  if (key.blob.size() >= 4) {
    std::size_t n = 0;
    for (int i = 0; i < 4; ++i) n = (n << 8) | static_cast<unsigned char>(key.blob[i]);
    if (n <= key.blob.size() - 4) key.type = key.blob.substr(4, n);
  }

  auto file = ssh::KnownHosts::parse(in, "fuzz");
  if (!file) return 0;
  const std::string name(host);
  const auto verdict = file->check(name, key);
  const auto types = file->keyTypes(name);
  if (verdict == ssh::HostKeyMatch::kKnown) {
    FUZZ_CHECK(std::find(types.begin(), types.end(), key.type) != types.end());
  }
  if (!types.empty()) FUZZ_CHECK(verdict != ssh::HostKeyMatch::kUnknown);
  return 0;
}
