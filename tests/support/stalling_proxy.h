// A relay (support/counting_proxy.h) in front of an SSH server that stops
// passing the client's packets on from a given one, as a peer that stalls
// after authentication does: the server never hears of the channel open
// (or the command's start) and so never answers it. It reads the client's
// packet boundaries, which needs a cipher that leaves the packet length in
// the clear: the server restricted to aes128-gcm@openssh.com.
#pragma once

#include "support/counting_proxy.h"

namespace tarvik::testing {

// From the client's `stall_at`-th encrypted packet (1-based) on, nothing
// the client sends reaches the server. With libssh and key authentication:
// 1 asks for the auth service, 2 and 3 authenticate, 4 opens the channel,
// 5 starts the command.
class StallingProxy : public CountingProxy {
 public:
  StallingProxy(int target_port, int stall_at);
};

}  // namespace tarvik::testing
