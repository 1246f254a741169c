#include "net/ssh/known_hosts.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>

#include "base/encoding.h"
#include "base/text.h"
#include "crypto/hmac_sha1.h"

namespace tarvik::net::ssh {
namespace {

using Entry = KnownHosts::Entry;

std::string lowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    auto pos = s.find(sep);
    out.push_back(s.substr(0, pos));
    if (pos == std::string_view::npos) return out;
    s.remove_prefix(pos + 1);
  }
}

// The algorithm name a key blob starts with (an SSH string), if it has one.
std::optional<std::string> blobType(std::string_view blob) {
  if (blob.size() < 4) return std::nullopt;
  std::uint32_t n = 0;
  for (int i = 0; i < 4; ++i) n = (n << 8) | static_cast<unsigned char>(blob[i]);
  if (n == 0 || n > blob.size() - 4) return std::nullopt;
  return std::string(blob.substr(4, n));
}

base::Status parseHosts(std::string_view field, Entry& e) {
  if (field.starts_with("|")) {
    auto parts = split(field, '|');
    if (parts.size() != 4 || parts[1] != "1") return base::fail("invalid hashed host entry");
    auto salt = base::base64Decode(parts[2]);
    auto hash = base::base64Decode(parts[3]);
    if (!salt || !hash || hash->size() != 20) return base::fail("invalid hashed host entry");
    e.salt = std::move(*salt);
    e.hash = std::move(*hash);
    return {};
  }
  for (auto p : split(field, ',')) {
    if (p.empty() || p == "!") return base::fail("empty host pattern");
    e.patterns.push_back(lowerAscii(p));
  }
  return {};
}

base::Result<Entry> parseLine(std::string_view line) {
  auto f = base::asciiFields(line);
  Entry e;
  std::size_t at = 0;
  if (f[0].starts_with("@")) {
    if (f[0] == "@revoked") {
      e.marker = Entry::Marker::kRevoked;
    } else if (f[0] == "@cert-authority") {
      e.marker = Entry::Marker::kCertAuthority;
    } else {
      return base::fail(fmt::format("unknown marker {}", f[0]));
    }
    at = 1;
  }
  if (f.size() < at + 3) return base::fail("missing fields");
  if (auto st = parseHosts(f[at], e); !st) return base::fail(st.error());
  e.key.type = std::string(f[at + 1]);
  auto blob = base::base64Decode(f[at + 2]);
  if (!blob) return base::fail(blob.error());
  auto inner = blobType(*blob);
  if (!inner) return base::fail("invalid key data");
  if (*inner != e.key.type) {
    return base::fail(fmt::format("key type {} does not match its data ({})", e.key.type, *inner));
  }
  e.key.blob = std::move(*blob);
  return e;
}

}  // namespace

std::string knownHostName(std::string_view host, int port) {
  if (port == 22) return std::string(host);
  return fmt::format("[{}]:{}", host, port);
}

bool wildcardMatch(std::string_view pattern, std::string_view text) {
  // Iterative matcher with one backtrack point: the last "*" seen.
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

base::Result<KnownHosts> KnownHosts::parse(std::string_view text, std::string_view name) {
  KnownHosts db;
  std::size_t line_no = 0;
  while (!text.empty()) {
    ++line_no;
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    std::size_t start = 0;
    while (start < line.size() && isBlank(line[start])) ++start;
    line.remove_prefix(start);
    if (line.empty() || line.front() == '#') continue;
    auto entry = parseLine(line);
    if (!entry) {
      return base::fail(
          fmt::format("knownhosts: {}:{}: {}", name, line_no, entry.error().message()));
    }
    entry->line = line_no;
    db.entries_.push_back(std::move(*entry));
  }
  return db;
}

bool KnownHosts::matches(const Entry& e, std::string_view lower_name) const {
  if (e.patterns.empty()) {
    return crypto::asText(crypto::hmacSha1(e.salt, lower_name)) == e.hash;
  }
  // A matching negated pattern vetoes the line whatever else matches.
  bool positive = false;
  for (const auto& p : e.patterns) {
    if (p.front() == '!') {
      if (wildcardMatch(std::string_view(p).substr(1), lower_name)) return false;
    } else if (!positive && wildcardMatch(p, lower_name)) {
      positive = true;
    }
  }
  return positive;
}

HostKeyMatch KnownHosts::check(std::string_view host_name, const HostKey& key) const {
  for (const auto& e : entries_) {
    if (e.marker == Entry::Marker::kRevoked && e.key.blob == key.blob)
      return HostKeyMatch::kRevoked;
  }
  std::string name = lowerAscii(host_name);
  bool listed = false;
  for (const auto& e : entries_) {
    if (e.marker == Entry::Marker::kRevoked || !matches(e, name)) continue;
    if (e.marker == Entry::Marker::kNone && e.key.blob == key.blob) return HostKeyMatch::kKnown;
    listed = true;
  }
  return listed ? HostKeyMatch::kChanged : HostKeyMatch::kUnknown;
}

std::vector<std::string> KnownHosts::keyTypes(std::string_view host_name) const {
  std::string name = lowerAscii(host_name);
  std::vector<std::string> out;
  for (const auto& e : entries_) {
    if (e.marker != Entry::Marker::kNone || !matches(e, name)) continue;
    if (std::find(out.begin(), out.end(), e.key.type) == out.end()) out.push_back(e.key.type);
  }
  return out;
}

const Entry* KnownHosts::listing(std::string_view host_name) const {
  std::string name = lowerAscii(host_name);
  const Entry* authority = nullptr;
  for (const auto& e : entries_) {
    if (e.marker == Entry::Marker::kRevoked || !matches(e, name)) continue;
    if (e.marker == Entry::Marker::kNone) return &e;
    if (authority == nullptr) authority = &e;
  }
  return authority;
}

}  // namespace tarvik::net::ssh
