// Our reader of OpenSSH known_hosts files. We check host keys ourselves
// rather than through libssh, whose checker ignores "@revoked" lines and
// stops at very long lines without saying so.
//
// Understood: comma-separated host patterns with "*" and "?" wildcards and
// "!" negation, "[host]:port" names for ports other than 22, hashed names
// ("|1|salt|hash", HMAC-SHA1), the "@revoked" marker (the key is refused for
// every host) and the "@cert-authority" marker (the host counts as listed,
// though no plain key is accepted through it). Names match without regard
// to case. Blank lines and "#" comments are skipped; any other line that
// cannot be read makes the whole file unreadable, so a damaged file never
// lets a key through.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "net/ssh/host_key.h"

namespace tarvik::net::ssh {

// The name a host is listed under: `host` for port 22 (also an IPv6
// literal), else "[host]:port".
[[nodiscard]] std::string knownHostName(std::string_view host, int port);

enum class HostKeyMatch {
  kKnown,    // the file lists this key for the host
  kUnknown,  // the file does not list the host at all
  kChanged,  // the file lists the host, with other keys only
  kRevoked,  // the key is marked revoked
};

class KnownHosts {
 public:
  // Parses a whole file. `name` (the path) prefixes errors:
  // "knownhosts: <name>:<line>: <reason>".
  [[nodiscard]] static base::Result<KnownHosts> parse(std::string_view text, std::string_view name);

  // The verdict for a key presented under a known-hosts name.
  [[nodiscard]] HostKeyMatch check(std::string_view host_name, const HostKey& key) const;
  // The key types listed (without a marker) for a name, in file order,
  // without repeats.
  [[nodiscard]] std::vector<std::string> keyTypes(std::string_view host_name) const;

  struct Entry {
    enum class Marker { kNone, kRevoked, kCertAuthority };
    Marker marker = Marker::kNone;
    std::vector<std::string> patterns;  // lower-cased; "!" kept in front
    std::string salt, hash;             // a hashed name, when patterns is empty
    HostKey key;
    std::size_t line = 0;  // 1-based, in the parsed text
  };
  // The line that lists a name, for telling the operator which one to
  // remove: the first with a plain key, else the first @cert-authority
  // line; null when the name is not listed.
  [[nodiscard]] const Entry* listing(std::string_view host_name) const;

 private:
  bool matches(const Entry& e, std::string_view lower_name) const;
  std::vector<Entry> entries_;
};

// OpenSSH-style wildcard match: "*" any run, "?" one byte; exact bytes
// otherwise. Both sides are taken as given (callers lower-case).
[[nodiscard]] bool wildcardMatch(std::string_view pattern, std::string_view text);

}  // namespace tarvik::net::ssh
