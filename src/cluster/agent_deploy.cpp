/*
 * Turns a node's platform into a build target, builds the agent locally for it, makes and
 * fingerprints its TLS certificate, and converts its configuration to and from JSON. The helpers
 * hand failures back as Result values whose message the caller can show. The build is the longest
 * path: buildAgentBinary settles the build directory, has judgeBuildTree check who may change the
 * tree, clears what ended builds left, makes a temporary directory and then runs build.sh. The
 * checks must come before the run because the script executes with this user's rights. On success
 * the caller takes over the temporary directory and ends it through BuiltAgent's cleanup.
 */
#include "cluster/agent_deploy.h"

#include <fmt/format.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <limits>
#include <system_error>

#include "base/encoding.h"
#include "base/fs.h"
#include "base/env.h"
#include "base/host_port.h"
#include "base/json_decode.h"
#include "base/path.h"
#include "base/process.h"
#include "base/quote.h"
#include "base/text.h"
#include "base/time.h"
#include "base/value_range.h"
#include "crypto/certificate.h"
#include "crypto/crypto.h"

namespace tarvik::cluster {

namespace json = base::json;
using base::fail;
using base::quote;
using base::Result;

namespace {

// One table serves both readJson and writeJson, so a field keeps the same key in both directions,
// and a member left out here is neither read nor written.
constexpr auto kBootstrapResultFields = std::to_array<json::Field<BootstrapResult>>({
    json::field<&BootstrapResult::remote_os>("remote_os"),
    json::field<&BootstrapResult::remote_arch>("remote_arch"),
    json::field<&BootstrapResult::pid>("pid"),
    json::field<&BootstrapResult::agent_ping>("agent_ping"),
});

// Sorted by key, which is the order the file is written in.
constexpr auto kAgentConfigFields = std::to_array<json::Field<AgentConfigFile>>({
    json::field<&AgentConfigFile::listen_addr>("listen_addr"),
    json::field<&AgentConfigFile::request_secret>("request_secret"),
    json::field<&AgentConfigFile::tls_cert_path>("tls_cert_path"),
    json::field<&AgentConfigFile::tls_enabled>("tls_enabled"),
    json::field<&AgentConfigFile::tls_key_path>("tls_key_path"),
    json::field<&AgentConfigFile::token>("token"),
});

// A decimal integer with an optional sign, as strconv reads one.
std::optional<std::int64_t> parseDecimal(std::string_view s) {
  // A lone sign leaves an empty text, which the length check refuses, and a second sign fails the
  // digit test: "-5" gives -5, "+-5" gives nothing.
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // Eighteen digits reach at most 999999999999999999, below the int64 limit of about 9.22e18, so
  // neither the loop nor the negation can overflow. Leading zeros count towards the eighteen.
  if (s.empty() || s.size() > 18) return std::nullopt;
  std::int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return negative ? -v : v;
}

// The type is the label from the BEGIN line, such as CERTIFICATE, and bytes is the decoded body,
// which for a certificate is its DER.
struct PemBlock {
  std::string type;
  std::string bytes;
};

// The first well-formed PEM block: a "-----BEGIN T-----" line, base64
// lines (optional headers are not expected in certificates and make the
// block unreadable), and "-----END T-----". Malformed blocks are skipped.
std::optional<PemBlock> firstPemBlock(std::string_view text) {
  constexpr std::string_view kBegin = "-----BEGIN ";
  constexpr std::string_view kDashes = "-----";
  std::size_t from = 0;
  while (true) {
    auto begin = text.find(kBegin, from);
    if (begin == std::string_view::npos) return std::nullopt;
    // The next search starts after this BEGIN whichever check below fails, so every retry begins
    // further on and the loop comes to an end.
    from = begin + kBegin.size();
    if (begin != 0 && text[begin - 1] != '\n') continue;
    auto line_end = text.find('\n', from);
    // With no line feed after this BEGIN there can be no body, and a later BEGIN would lack one
    // too, so the search stops instead of continuing.
    if (line_end == std::string_view::npos) return std::nullopt;
    // Trimming also drops a carriage return, so files with CRLF line ends are read. For a
    // certificate, head is "CERTIFICATE-----" and the type is what precedes the dashes.
    std::string_view head = base::trimSpace(text.substr(from, line_end - from));
    if (!head.ends_with(kDashes)) continue;
    std::string type(head.substr(0, head.size() - kDashes.size()));
    // The END label must repeat the BEGIN label exactly. Appending kDashes.data() works because
    // the view covers a whole literal, which ends in a null character.
    const std::string end_line = "-----END " + type + kDashes.data();
    auto end = text.find(end_line, line_end);
    if (end == std::string_view::npos) continue;
    std::string body;
    // The END line begins with a dash while line_end is a line feed, so end is at least line_end +
    // 1 and the length cannot wrap below zero. Whitespace is dropped so that the line breaks do
    // not reach the decoder.
    for (char c : text.substr(line_end + 1, end - line_end - 1))
      if (!std::isspace(static_cast<unsigned char>(c))) body += c;
    auto bytes = base::base64Decode(body);
    if (!bytes) continue;
    return PemBlock{std::move(type), std::move(*bytes)};
  }
}

}  // namespace

base::Status readJson(json::Value v, BootstrapResult& out, std::string_view key) {
  return json::readObject(v, out, kBootstrapResultFields, key);
}

void writeJson(base::JsonWriter& w, const BootstrapResult& value) {
  json::writeObject(w, value, kBootstrapResultFields);
}

Result<RuntimeTarget> mapRuntime(std::string_view uname_s, std::string_view uname_m) {
  RuntimeTarget t;
  // Both texts are trimmed and lower-cased before they are compared, so "Darwin\n" from a
  // command's output matches darwin.
  const std::string os = base::toLower(base::trimSpace(uname_s));
  if (os == "linux" || os == "darwin") {
    t.os = os;
  } else {
    return fail("unsupported remote OS " + quote(uname_s));
  }
  const std::string arch = base::toLower(base::trimSpace(uname_m));
  if (arch == "x86_64" || arch == "amd64") {
    t.arch = "amd64";
  } else if (arch == "aarch64" || arch == "arm64") {
    t.arch = "arm64";
  } else if (arch == "armv6l" || arch == "armv7l" || arch == "arm") {
    // The ARM level is not carried further: armv6l and armv7l give the same target, and the build
    // is not told which one the node has.
    t.arch = "arm";
  } else if (arch == "i386" || arch == "i686" || arch == "386") {
    t.arch = "386";
  } else {
    return fail("unsupported remote architecture " + quote(uname_m));
  }
  return t;
}

Result<std::int64_t> parsePortFromListen(std::string_view listen) {
  const std::string_view t = base::trimSpace(listen);
  if (t.empty()) return kDefaultAgentPort;
  std::optional<std::string_view> port_text;
  if (auto hp = base::splitHostPort(t)) port_text = hp->port;
  if (!port_text) {
    // This is the fallback for text splitHostPort refuses. With exactly one colon, what follows it
    // is taken as the port; none or several leave no single place to cut.
    if (std::count(t.begin(), t.end(), ':') != 1)
      return fail(fmt::format("invalid listen address {}, expected host:port", quote(t)));
    port_text = t.substr(t.find(':') + 1);
  }
  auto port = parseDecimal(*port_text);
  // parseDecimal accepts a sign, so a port of "-1" parses and is refused by the range, while an
  // empty port text does not parse at all. The default is therefore kept for a wholly blank
  // address.
  if (!port || !base::kPortRange.holds(*port)) return fail("invalid listen port in " + quote(t));
  return *port;
}

Result<AgentTLSMaterial> generateAgentTLSMaterial() {
  auto random = crypto::randomBytes(8);
  if (!random) return fail(random.error());
  std::uint64_t serial = 0;
  // The bytes are packed with the first one highest: 0x12 and then 0x34 give 0x1234. The cast to
  // an unsigned byte keeps a value such as 0xff from being sign-extended over the bytes already
  // shifted in.
  for (auto b : *random) serial = (serial << 8) | static_cast<std::uint8_t>(b);
  serial &= (std::uint64_t{1} << 62) - 1;  // uniform below 2^62
  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  // Starting ten minutes in the past lets a peer whose clock is up to that far behind accept the
  // certificate at once. The end lies 3650 days, or 315,360,000 seconds, ahead.
  crypto::CertificateRequest request{
      .common_name = "tarvik-agent",
      .serial = serial,
      .not_before_unix = now - 10 * 60,
      .not_after_unix = now + std::int64_t{3650} * 24 * 3600,
      .dns_names = {"tarvik-agent", "localhost"},
      .ip_addresses = {"127.0.0.1", "::1"},
  };
  auto cert = crypto::selfSignedEd25519(request);
  if (!cert) return fail(cert.error());
  // The hash covers the DER, which is also what firstPemBlock decodes from the PEM, so
  // fingerprintCertPEM gives the same text for this certificate.
  return AgentTLSMaterial{cert->pem, cert->key_pem,
                          base::hexEncode(crypto::asText(crypto::sha256(cert->der)))};
}

Result<std::string> fingerprintCertPEM(std::string_view pem) {
  auto block = firstPemBlock(pem);
  if (!block) return fail("decode remote agent TLS cert: no PEM block found");
  // Only the first block is considered: a file with a key ahead of its certificate is refused
  // here, not searched further.
  if (block->type != "CERTIFICATE")
    return fail("decode remote agent TLS cert: unexpected PEM type " + quote(block->type));
  auto digest = crypto::sha256(block->bytes);
  return base::hexEncode(crypto::asText(digest));
}

namespace {

constexpr std::string_view kAgentBinWayOut = "build it beforehand and pass --agent-bin <path>";
// The mkdtemp pattern and the clean-up both use this prefix. Directories made under another prefix
// would not be found by removeAbandonedBuilds.
constexpr std::string_view kBuildDirPrefix = "tarvik-agent-build-";
// In each build's directory, the number of the process that made it.
constexpr std::string_view kBuildOwnerFile = "owner.pid";

// Removes what builds of processes that have since ended left in `tmp`: a
// directory of ours (named as buildAgentBinary names it, not a link, owned
// by this user) whose owner file names a process that no longer runs. One
// without that file is kept, as is one whose owner runs: it may be a build
// that is being made right now.
void removeAbandonedBuilds(const std::string& tmp) {
  std::error_code ec;
  // If the directory cannot be opened, the error goes to ec and the loop has nothing to visit, so
  // the build still goes ahead.
  for (const auto& entry : std::filesystem::directory_iterator(tmp, ec)) {
    const std::string dir = entry.path().string();
    if (!entry.path().filename().string().starts_with(kBuildDirPrefix)) continue;
    struct stat st {};
    // lstat does not follow links, so a link with a fitting name fails S_ISDIR and its target is
    // left alone. The owner is compared because a temporary directory is usually shared between
    // accounts.
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
      continue;
    auto owner = base::fs::readAdmitted(
        base::path::join({dir, kBuildOwnerFile}), [](const struct stat& f) -> base::Status {
          if (!S_ISREG(f.st_mode) || f.st_uid != ::geteuid()) return fail("not the tool's");
          return {};
        });
    if (!owner) continue;
    auto pid = parseDecimal(base::trimSpace(*owner));
    // The range is checked before the cast because eighteen digits can exceed pid_t, and a cut-off
    // number would name some other process. If the number has since been reused by a running
    // process, the directory is merely kept for a later build to remove.
    if (!pid || *pid <= 0 || *pid > std::numeric_limits<pid_t>::max() ||
        base::process::running(static_cast<pid_t>(*pid)))
      continue;
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
}

base::Error buildTreeRefusal(const std::string& shown, const std::string& why) {
  return base::Error(
      fmt::format("refusing to build the agent: {} {}; {}", shown, why, kAgentBinWayOut));
}

// Whether `path` of the build tree (`shown` in a refusal) is the operator's
// or root's and writable by nobody else, and so is a link standing there.
// The build runs what the tree holds as this user: a tree another account
// may change is that account's program.
base::Status judgeBuildPath(const std::string& path, const std::string& shown) {
  const uid_t us = ::geteuid();
  auto owner_ok = [us](const struct stat& st) { return st.st_uid == us || st.st_uid == 0; };
  struct stat st {};
  // The link itself is looked at first, since its owner can point it elsewhere at will, however
  // well its present target is protected.
  if (::lstat(path.c_str(), &st) != 0) return fail(base::pathError("stat", shown, errno));
  if (S_ISLNK(st.st_mode)) {
    if (!owner_ok(st)) {
      return fail(buildTreeRefusal(shown, fmt::format("is a link owned by {}, another user",
                                                      base::env::accountName(st.st_uid))));
    }
    // From here st describes the link's target, so the owner and mode tests below apply to what
    // would be used. The link's own mode is not tested, as Linux reports 0777 for links.
    if (::stat(path.c_str(), &st) != 0) return fail(base::pathError("stat", shown, errno));
  }
  if (!owner_ok(st)) {
    return fail(buildTreeRefusal(
        shown, fmt::format("is owned by {}, another user", base::env::accountName(st.st_uid))));
  }
  // 022 is the write bit for group and for others: 0755 passes, while 0775 and 0757 are refused.
  if ((st.st_mode & 022) != 0) {
    return fail(buildTreeRefusal(
        shown, fmt::format("may be written by other users (mode {:04o})", st.st_mode & 07777)));
  }
  return {};
}

// The build directory build.sh uses, by its own rule: TARVIK_BUILD_DIR,
// else the tree's configured build/, else build-agent/. It is handed to the
// script by name, so the directory judged is the one built in.
std::string agentBuildDir(const std::string& root) {
  if (auto given = base::env::get("TARVIK_BUILD_DIR"); !given.empty()) {
    // A relative value is resolved against the root, so with root /src the value out gives
    // /src/out. An empty variable counts as unset.
    return given.starts_with('/') ? given : base::path::join({root, given});
  }
  const std::string configured = base::path::join({root, "build"});
  std::error_code ec;
  // CMake leaves CMakeCache.txt in a directory it has configured, so a build/ that merely exists
  // is passed over.
  if (std::filesystem::exists(base::path::join({configured, "CMakeCache.txt"}), ec)) {
    return configured;
  }
  return base::path::join({root, "build-agent"});
}

// The working directory, the script's directories, the script and the
// build directory (its parent while it is not made yet) each pass
// judgeBuildPath.
base::Status judgeBuildTree(const std::string& root, const std::string& build_dir) {
  std::error_code ec;
  std::string build_judged = build_dir;
  // Whoever may write to the parent could create the missing directory first. Just one level is
  // tried: if the parent is missing too, judgeBuildPath fails on it and there is no build.
  if (!std::filesystem::exists(build_judged, ec)) build_judged = base::path::dir(build_dir);
  // Each pair is the path examined and the name shown in messages. The directories are listed
  // along with the script because write access to a directory is enough to replace the entries in
  // it, whatever their own modes.
  const std::pair<std::string, std::string> parts[] = {
      {".", root},
      {"./cmd", "cmd"},
      {"./cmd/tarvik-agent", "cmd/tarvik-agent"},
      {"./cmd/tarvik-agent/build.sh", "cmd/tarvik-agent/build.sh"},
      {build_judged, build_judged},
  };
  for (const auto& [path, shown] : parts) {
    if (auto st = judgeBuildPath(path, shown); !st) return st;
  }
  return {};
}

}  // namespace

Result<BuiltAgent> buildAgentBinary(const base::Context& ctx, std::string_view os,
                                    std::string_view arch, std::chrono::nanoseconds limit) {
  std::error_code ec;
  // These two checks give a helpful message when the command is run from the wrong directory;
  // judgeBuildTree alone would report a bare stat error.
  if (!std::filesystem::exists("./cmd/tarvik-agent", ec))
    return fail(
        "cmd/tarvik-agent not found; run bootstrap from project root or provide --agent-bin");
  if (!std::filesystem::is_regular_file("./cmd/tarvik-agent/build.sh", ec))
    return fail(
        "cmd/tarvik-agent/build.sh not found; run bootstrap from project root or provide "
        "--agent-bin");
  const std::string root = std::filesystem::current_path(ec).string();
  if (ec) return fail(fmt::format("build agent: {}; {}", ec.message(), kAgentBinWayOut));
  const std::string build_dir = agentBuildDir(root);
  if (auto judged = judgeBuildTree(root, build_dir); !judged) return fail(judged.error());
  std::string tmp = std::filesystem::temp_directory_path(ec).string();
  if (ec) tmp = "/tmp";
  // This comes before mkdtemp, so the scan does not meet this build's own directory, which has no
  // owner file at first.
  removeAbandonedBuilds(tmp);
  std::string pattern = base::path::join({tmp, std::string(kBuildDirPrefix) + "XXXXXX"});
  // mkdtemp writes the chosen letters over the X characters in place, which is why it needs a
  // mutable string, and makes the directory with mode 0700.
  if (::mkdtemp(pattern.data()) == nullptr)
    return fail(base::pathError("mkdirtemp", pattern, errno));
  const std::string dir = pattern;
  // The path is captured by value because the returned cleanup outlives this function. Every
  // failure return below must call this first, as the caller gets no cleanup then.
  auto remove_dir = [dir] {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  };
  // The owner's number lets a later build remove the directory should
  // this process end (a KILL) before its own clean-up runs.
  if (auto st = base::fs::replaceFile(base::path::join({dir, kBuildOwnerFile}),
                                      std::to_string(::getpid()) + "\n");
      !st) {
    remove_dir();
    return fail(st.error());
  }
  const std::string out = base::path::join({dir, "tarvik-agent"});
  // The target words replace any variables of the same names already set,
  // so the build cannot pick up a stale one.
  auto env =
      base::process::environmentWith({"GOOS", "GOARCH", "CGO_ENABLED", "TARVIK_BUILD_DIR"},
                                     {"GOOS=" + std::string(os), "GOARCH=" + std::string(arch),
                                      "CGO_ENABLED=0", "TARVIK_BUILD_DIR=" + build_dir});
  auto building = base::Context::withTimeout(ctx, limit);
  // Running the script through sh means it needs no execute permission. Its one argument is where
  // the executable is to be put.
  auto run =
      base::process::runCollectingUntil(building, {"sh", "./cmd/tarvik-agent/build.sh", out}, env);
  if (!run) {
    remove_dir();
    // The end of ctx also ends building, so ctx has to be asked first; in the other order a stop
    // by the user would be reported as the build's time limit.
    if (ctx.done()) return fail(base::wrap("build agent", run.error()));
    if (building.done())
      return fail(fmt::format("build agent: no result in {} ({}); {}", base::formatDuration(limit),
                              run.error().message(), kAgentBinWayOut));
    return fail(fmt::format("build agent failed: {}; {}", run.error().message(), kAgentBinWayOut));
  }
  if (run->failure) {
    remove_dir();
    std::string output(base::trimSpace(run->output));
    if (run->left_out > 0)
      output = fmt::format("\u2026 {} earlier bytes of its output left out\n{}", run->left_out,
                           output);
    return fail(fmt::format("build agent failed: {}{}{}; {}", run->failure->message(),
                            output.empty() ? "" : ": ", output, kAgentBinWayOut));
  }
  // Copies of a std::function copy its captures, so the flag is held through a shared pointer:
  // once one copy has cleaned up, the others do nothing. It is a plain bool, so calls must not
  // overlap.
  auto done = std::make_shared<bool>(false);
  return BuiltAgent{out, [remove_dir, done] {
                      if (*done) return;
                      *done = true;
                      remove_dir();
                    }};
}

base::Context nodeLimitAfterAgent(const base::Context& ctx, const base::Context& first, bool built,
                                  std::chrono::nanoseconds limit) {
  // With a limit of 120 s and 20 s already spent, a prebuilt executable leaves 100 s under first,
  // while a local build is followed by a new 120 s.
  return built ? base::Context::withTimeout(ctx, limit) : first;
}

AgentPaths agentPaths(std::string_view home) {
  AgentPaths p;
  const std::string base_dir = base::path::join({home, ".tarvik"});
  p.bin_dir = base::path::join({base_dir, "bin"});
  p.run_dir = base::path::join({base_dir, "run"});
  p.log_dir = base::path::join({base_dir, "log"});
  p.binary = base::path::join({p.bin_dir, "tarvik-agent"});
  p.cert = base::path::join({p.run_dir, "agent-cert.pem"});
  p.key = base::path::join({p.run_dir, "agent-key.pem"});
  p.config = base::path::join({p.run_dir, "agent.json"});
  p.pid_file = base::path::join({p.run_dir, "agent.pid"});
  p.log = base::path::join({p.log_dir, "agent.log"});
  // agentDeployScript takes the directory of this path as the tree it closes to other accounts, so
  // moving the lock also changes what is closed.
  p.lock = base::path::join({base_dir, "deploy.lock"});
  p.result = base::path::join({p.run_dir, "deploy.result"});
  return p;
}

std::string encodeAgentConfig(const AgentConfigFile& config) {
  base::JsonWriter w(base::JsonStyle{.indent = "  "});
  json::writeObject(w, config, kAgentConfigFields);
  return w.take() + "\n";
}

Result<AgentConfigFile> decodeAgentConfig(std::string_view text) {
  // The parser owns the memory that doc points into, so it must live as long as doc is used. The
  // config holds strings of its own and can be returned.
  simdjson::dom::parser parser;
  auto doc = json::parse(parser, text);
  if (!doc) return fail(doc.error());
  AgentConfigFile config;
  // The struct starts with TLS on, which suits writing a new file. When reading, a file without
  // the key has to come out as TLS off.
  config.tls_enabled = false;
  if (doc->is_null() || !doc->is_object())
    return fail(json::typeError(*doc, "agent config", "object"));
  if (auto st = json::readObject(*doc, config, kAgentConfigFields, ""); !st) return fail(st.error());
  return config;
}

}  // namespace tarvik::cluster
