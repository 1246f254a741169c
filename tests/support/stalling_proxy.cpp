#include "support/stalling_proxy.h"

#include <cstdint>
#include <memory>
#include <string>

namespace tarvik::testing {
namespace {

constexpr std::uint8_t kNewKeys = 21;  // SSH_MSG_NEWKEYS
constexpr std::size_t kGcmTag = 16;

// Splits the client's byte stream into what may pass and what is held:
// the banner line, plain packets up to NEWKEYS, then aes-gcm packets
// (clear length, body, tag), counted.
class ClientStream {
 public:
  explicit ClientStream(int stall_at) : stall_at_(stall_at) {}

  // The bytes of `data` that may go on to the server.
  std::string pass(const char* data, std::size_t n) {
    pending_.append(data, n);
    std::string out;
    for (;;) {
      if (stalled_) {
        pending_.clear();
        return out;
      }
      std::size_t whole = nextWhole();
      if (whole == 0) return out;
      out += pending_.substr(0, whole);
      pending_.erase(0, whole);
    }
  }

 private:
  // The size of the next whole unit at the head of pending_, 0 when it is
  // not all there yet (or held back).
  std::size_t nextWhole() {
    if (!banner_done_) {
      auto eol = pending_.find('\n');
      if (eol == std::string::npos) return 0;
      banner_done_ = true;
      return eol + 1;
    }
    if (pending_.size() < 6) return 0;
    const auto* b = reinterpret_cast<const unsigned char*>(pending_.data());
    const std::size_t len = (std::size_t{b[0]} << 24) | (std::size_t{b[1]} << 16) |
                            (std::size_t{b[2]} << 8) | b[3];
    const std::size_t size = 4 + len + (encrypted_ ? kGcmTag : 0);
    if (pending_.size() < size) return 0;
    if (!encrypted_) {
      if (b[5] == kNewKeys) encrypted_ = true;
      return size;
    }
    if (++sealed_ >= stall_at_) {
      stalled_ = true;
      return 0;
    }
    return size;
  }

  int stall_at_;
  std::string pending_;
  bool banner_done_ = false;
  bool encrypted_ = false;
  int sealed_ = 0;
  bool stalled_ = false;
};

}  // namespace

StallingProxy::StallingProxy(int target_port, int stall_at)
    : CountingProxy(target_port, [stall_at]() -> ClientFilter {
        auto stream = std::make_shared<ClientStream>(stall_at);
        return [stream](const char* data, std::size_t n) { return stream->pass(data, n); };
      }) {}

}  // namespace tarvik::testing
