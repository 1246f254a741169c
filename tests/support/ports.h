// Loopback ports for the servers tests start. They come from below the
// kernel's ephemeral range, which bind(0) listeners and outgoing
// connections draw from: a number handed to a server to bind later cannot
// be taken meanwhile by another test's listener, and a listener found this
// way is never the target of another test's probe of its own port.
#pragma once

#include <netinet/in.h>

namespace tarvik::testing {

// A TCP port on 127.0.0.1 that was free a moment ago.
int freePort();

// The address 127.0.0.1:port.
sockaddr_in loopbackAddress(int port);

// The port a socket is bound to, or 0.
int boundPort(int fd);

// Binds the TCP socket `fd` to a free such port of 127.0.0.1.
bool bindFreePort(int fd);

}  // namespace tarvik::testing
