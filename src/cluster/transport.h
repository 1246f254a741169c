// How the system reaches a node over SSH: address forms, the credential
// fingerprint of the connection pool, the user's known_hosts file (trust,
// learning), the authentication methods a node record asks for, and TCP
// connections forwarded through an SSH connection. The Service operations
// built on these (dialSSH, acquireTunnelClient …) are in service.h.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "cluster/model.h"
#include "net/ssh/auth.h"
#include "net/ssh/channel.h"
#include "net/ssh/client.h"
#include "net/ssh/host_key.h"

namespace tarvik::cluster {

// A node's open SSH connection; shared by the pool and its users.
using SSHClient = std::shared_ptr<net::ssh::Client>;

// "host:port", with an IPv6 host (one holding a colon) in brackets.
[[nodiscard]] std::string sshConnectionAddress(std::string_view host, std::int64_t port);
// The name a host is listed under in known_hosts: the host as stored on
// port 22 (an IPv6 host bare too), else "[host]:port".
[[nodiscard]] std::string knownHostAddress(std::string_view host, std::int64_t port);

// 16 hex digits of SHA-256 over host|port|user|auth_method|password|
// key_path|key_passphrase|key_passphrase_file. Transport and the insecure
// flag are not part of it: changing them keeps a pooled connection.
[[nodiscard]] std::string credentialFingerprint(const Cluster& c);

// $HOME/.ssh/known_hosts; "resolve home directory: %w" without a home.
[[nodiscard]] base::Result<std::string> knownHostsPath();
// Creates the directory (0700, parents too; "create ~/.ssh directory: %w")
// and the file (0600 when new; "create known_hosts: %w"). An existing file
// keeps its content and mode.
[[nodiscard]] base::Status ensureKnownHostsFile(const std::string& path);
// The trust policy of one known_hosts file, read now: a listed key passes;
// otherwise net::ssh::ErrHostKeyUnknown, ErrHostKeyMismatch or
// ErrHostKeyRevoked. A mismatch's text goes on with the host's name, the
// file and line that list it, and the ssh-keygen call that removes it. "parse known_hosts: %w" when the file cannot be read
// or holds a damaged line.
[[nodiscard]] base::Result<net::ssh::HostKeyPolicy> knownHostsPolicy(const std::string& path);
// Whether a dial failed because known_hosts does not list the host at all
// (not for a changed or revoked key).
[[nodiscard]] bool isKnownHostsError(const base::Error& err);

// The line known_hosts learns for a host: address, algorithm, Base64 key
// (no line feed).
[[nodiscard]] std::string knownHostLine(std::string_view host, std::int64_t port,
                                        const net::ssh::HostKey& key);
// Appends `line` unless its text already occurs in the file, first
// repairing a missing final line feed. Errors "read known_hosts: %w",
// "open known_hosts for update: %w", "write known_hosts newline: %w",
// "append host key to known_hosts: %w".
[[nodiscard]] base::Status appendKnownHostLine(const std::string& path, std::string_view line);
// The key a host presents, learnt without authenticating: "dial host for
// key scan: %w" when the TCP connection fails, "fetch host key: %w" when
// the key exchange does.
[[nodiscard]] base::Result<net::ssh::HostKey> fetchHostKey(const base::Context& ctx,
                                                           std::string_view host,
                                                           std::int64_t port);

// The passphrase in a file ("~" expanded): every trailing "\r" and "\n"
// cut. "read key passphrase file: %w", "key passphrase file is empty".
[[nodiscard]] base::Result<std::string> readStoredKeyPassphraseFile(std::string_view path);
// The methods a node's auth_method asks for: "key" gives public key only;
// "password" gives password, then keyboard-interactive answering with the
// password; anything else fails with "unsupported auth method %q".
[[nodiscard]] base::Result<std::vector<net::ssh::AuthMethod>> sshAuthMethods(
    std::string_view password, std::string_view passphrase, const Cluster& c);

// A TCP connection from the node to `address` ("host:port", as the node
// sees it) through an SSH connection; `network` must be "tcp". When the
// context ends first its error comes back at once and the late connection
// is closed.
[[nodiscard]] base::Result<std::shared_ptr<net::ssh::Channel>> sshDialWithContext(
    const base::Context& ctx, net::ssh::Client& client, std::string_view network,
    std::string_view address);

}  // namespace tarvik::cluster
