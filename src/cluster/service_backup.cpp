// Backup targets and plans in the registry, target tests and plan runs.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>

#include "base/encoding.h"
#include "base/env.h"
#include "base/fs.h"
#include "base/quote.h"
#include "base/sanitize.h"
#include "base/text.h"
#include "cluster/backup.h"
#include "cluster/key_file.h"
#include "cluster/normalize.h"
#include "cluster/remote_output.h"
#include "cluster/service.h"
#include "cluster/transport.h"
#include "crypto/crypto.h"
#include "net/s3/client.h"
#include "net/ssh/private_key.h"
#include "net/ssh/sftp.h"

namespace tarvik::cluster {
namespace {

using base::fail;
using base::Result;
using base::Status;

// Applied separately to each dial and to learning a host key. An unknown server can therefore use
// it three times, 15 + 15 + 15 = 45 seconds, before the SFTP session is opened under the caller's
// own context.
constexpr auto kSftpDialLimit = std::chrono::seconds(15);
// In bytes. It bounds both the error output held from a remote command and the last_error text
// kept on a plan.
constexpr std::size_t kMaxStoredError = 4096;

// Index of the first record whose id or name equals the selector, ignoring case. An index rather
// than a pointer lets callers erase by it. The selector is compared as given, so trimming is up to
// the caller.
template <class T>
std::optional<std::size_t> selectRecord(const std::vector<T>& list, std::string_view selector) {
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (base::equalFold(list[i].id, selector) || base::equalFold(list[i].name, selector)) return i;
  }
  return std::nullopt;
}

// The last 4 KiB of an error text, cut at a character boundary.
std::string capError(std::string text) {
  if (text.size() <= kMaxStoredError) return text;
  // A 5000-byte text starts at 5000 - 4096 = 904. The loop then steps over UTF-8 continuation
  // bytes (10xxxxxx), so the result can be a few bytes under the limit but does not begin inside a
  // character.
  std::size_t from = text.size() - kMaxStoredError;
  while (from < text.size() && (static_cast<unsigned char>(text[from]) & 0xC0) == 0x80) ++from;
  return text.substr(from);
}

// A local file descriptor, closed at the end of its scope.
struct FileCloser {
  // Below zero means nothing is open, which is also what a failed mkostemp returns. 0 is a valid
  // descriptor, hence the >= 0 test.
  int fd = -1;
  ~FileCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// One read, repeated only when a signal interrupts it. It may return fewer bytes than asked for,
// and 0 means end of file. It moves the descriptor's shared offset, so whoever reads the file a
// second time has to rewind it first.
Result<std::size_t> readSome(int fd, char* buf, std::size_t n) {
  for (;;) {
    ssize_t got = ::read(fd, buf, n);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return fail(base::sysError("read archive", errno));
  }
}

// A single write may take only part of the data, so this loops until nothing is left. After an
// error, part of the data may already be in the file.
Status writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(base::sysError("write archive", errno));
    }
    // If 100 bytes are given and write takes 60, the remaining 40 go into the next round.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// An SFTP session on its own connection; both close with it.
struct SftpTarget {
  // The destructor closes the session before the connection it runs over. Either pointer may be
  // null, as when the connection was made but the session could not be opened.
  std::shared_ptr<net::ssh::Client> client;
  std::unique_ptr<net::ssh::SftpSession> sftp;
  ~SftpTarget() {
    if (sftp) sftp->close();
    if (client) client->close();
  }
};

// Builds the login methods in the order password, then key, and offers both when both are set. A
// key that cannot be read or parsed fails the whole call, even if a password is present.
Result<std::vector<net::ssh::AuthMethod>> sftpAuth(const BackupTarget& t) {
  std::vector<net::ssh::AuthMethod> methods;
  // Trimming only decides whether a password is there. The password itself is sent as stored,
  // since spaces may belong to it.
  if (!base::trimSpace(t.sftp_password).empty()) {
    methods.push_back(net::ssh::AuthMethod::password(t.sftp_password));
  }
  std::string key_path(base::trimSpace(t.sftp_key_path));
  if (!key_path.empty()) {
    auto text = readKeyFile(key_path, kSSHKeyFile);
    if (!text) return fail(base::wrap("read sftp key", text.error()));
    auto key = net::ssh::PrivateKey::parse(*text, "");
    if (!key && base::is(key.error(), net::ssh::ErrPassphraseMissing)) {
      // The target keeps no passphrase: say which key it can use instead.
      base::Error out(fmt::format("parse sftp key: {}: an SFTP target takes a key without a "
                                  "passphrase: add the target again with such a key in "
                                  "--sftp-key, or with --sftp-password",
                                  key.error().message()));
      // Ties the reworded message to the original error, so callers can still test for its kind
      // instead of its text.
      out.alsoIs(key.error());
      return fail(std::move(out));
    }
    if (!key) return fail(base::wrap("parse sftp key", key.error()));
    methods.push_back(net::ssh::AuthMethod::publicKey(*key));
  }
  if (methods.empty()) return fail("sftp auth is required (password or key)");
  return methods;
}

// Connects, learns the server's host key if that was the obstacle, connects once more, then opens
// the SFTP session. The caller owns the result, and dropping it closes both session and
// connection.
Result<std::unique_ptr<SftpTarget>> openSftpTarget(const base::Context& ctx, const Service& svc,
                                                   const BackupTarget& t) {
  auto methods = sftpAuth(t);
  if (!methods) return fail(methods.error());
  // ensureKnownHostEntry takes a Cluster, so the target's address is put into one. Only host and
  // port are filled in.
  Cluster where;
  where.host = std::string(base::trimSpace(t.sftp_host));
  where.port = t.sftp_port > 0 ? t.sftp_port : 22;
  // May run twice, so each call builds what it uses up: the host key policy is moved into the
  // dial, and the time limit starts afresh. The methods are copied and stay usable for the second
  // call.
  auto dial = [&]() -> Result<std::shared_ptr<net::ssh::Client>> {
    auto policy = svc.hostKeyCallback(false);
    if (!policy) return fail(policy.error());
    auto dctx = base::Context::withTimeout(ctx, kSftpDialLimit);
    return net::ssh::dial(dctx, {.host = where.host,
                                 .port = static_cast<int>(where.port),
                                 .user = std::string(base::trimSpace(t.sftp_user)),
                                 .auth = *methods,
                                 .host_key = std::move(*policy),
                                 .connect_limit = kSftpDialLimit});
  };
  auto client = dial();
  // Only a host key error leads to another attempt. A refused login or a timeout goes straight to
  // the check below.
  if (!client && isKnownHostsError(client.error())) {
    // An unknown server is learnt as a node's is; a changed key never is.
    auto dctx = base::Context::withTimeout(ctx, kSftpDialLimit);
    if (auto learnt = svc.ensureKnownHostEntry(dctx, where); !learnt) {
      // Both failures go into the text: why the connection was refused and why the key could not
      // be learnt. The first one stays the error's kind.
      base::Error err(fmt::format("{} (auto host key update failed: {})",
                                  client.error().message(), learnt.error().message()));
      err.alsoIs(client.error());
      return fail(std::move(err));
    }
    // There is no loop: if this second dial fails as well, its error is the one returned.
    client = dial();
  }
  if (!client) return fail(client.error());
  // From here the connection belongs to `out`, so the early return on a failed session open still
  // closes it.
  auto out = std::make_unique<SftpTarget>();
  out->client = std::move(*client);
  auto sftp = net::ssh::SftpSession::open(ctx, *out->client);
  if (!sftp) return fail(sftp.error());
  out->sftp = std::move(*sftp);
  return out;
}

// Checks the four required fields, then builds the client from trimmed values. The region is
// optional here and is passed on even when blank. Adding, testing and uploading all come through
// this function, so they accept the same settings.
Result<net::s3::Client> s3Client(const BackupTarget& t) {
  if (base::trimSpace(t.s3_endpoint).empty() || base::trimSpace(t.s3_bucket).empty() ||
      base::trimSpace(t.s3_access_key).empty() || base::trimSpace(t.s3_secret_key).empty()) {
    return fail("s3 endpoint/bucket/access/secret are required");
  }
  return net::s3::Client::make({.endpoint = std::string(base::trimSpace(t.s3_endpoint)),
                                .region = std::string(base::trimSpace(t.s3_region)),
                                .bucket = std::string(base::trimSpace(t.s3_bucket)),
                                .access_key = std::string(base::trimSpace(t.s3_access_key)),
                                .secret_key = std::string(base::trimSpace(t.s3_secret_key)),
                                .use_ssl = t.s3_use_ssl,
                                .path_style = t.s3_path_style});
}

// Sends the file from its current offset to its end, so the caller must have rewound it. The base
// directory is created first if needed. Returns the URL of the uploaded file.
Result<std::string> uploadBackupSFTP(const base::Context& ctx, const Service& svc,
                                     std::string_view name, int fd, const BackupTarget& t) {
  if (base::trimSpace(t.sftp_host).empty()) return fail("sftp_host is required");
  if (base::trimSpace(t.sftp_user).empty()) return fail("sftp_user is required");
  auto target = openSftpTarget(ctx, svc, t);
  if (!target) return fail(target.error());
  std::string base = sftpBaseDir(t);
  if (auto st = (*target)->sftp->mkdirAll(ctx, base); !st) return fail(st.error());
  std::string path = sftpRemotePath(base, name);
  auto reader = [fd](char* buf, std::size_t n) { return readSome(fd, buf, n); };
  // Mode 0600 leaves the remote archive readable and writable by its owner only.
  if (auto st = (*target)->sftp->upload(ctx, path, reader, 0600); !st) return fail(st.error());
  return sftpURL(t, path);
}

// Reads the file twice, once for the hash and once for the upload, so `fd` must be seekable and
// start at offset 0. The file must not change between the passes, or its content would no longer
// match the hash and `size`.
Result<std::string> uploadBackupS3(const base::Context& ctx, std::string_view name, int fd,
                                   std::int64_t size, const BackupTarget& t) {
  auto client = s3Client(t);
  if (!client) return fail(client.error());
  // The payload is signed by its SHA-256, read from the file first.
  crypto::Sha256 hash;
  // A fixed 64 KiB buffer keeps memory use the same however large the archive is.
  std::string buf(64 * 1024, '\0');
  for (;;) {
    auto n = readSome(fd, buf.data(), buf.size());
    if (!n) return fail(n.error());
    if (*n == 0) break;
    hash.update(std::string_view(buf.data(), *n));
  }
  // Hashing left the offset at the end of the file. Without this rewind the upload would read
  // nothing, while the size and hash announce the full archive.
  if (::lseek(fd, 0, SEEK_SET) < 0) return fail(base::sysError("seek archive", errno));
  std::string key = backupObjectKey(t.s3_prefix, name);
  auto reader = [fd](char* b, std::size_t n) { return readSome(fd, b, n); };
  if (auto st = client->putObject(ctx, key, reader, size, "application/gzip",
                                  base::hexEncode(crypto::asText(hash.finish())));
      !st) {
    return fail(st.error());
  }
  return s3URL(t, key);
}

// Chooses the upload by target type, trimmed and in lower case, so " S3 " counts as s3. An unknown
// type fails before anything is read from the file, and the message quotes the type as stored.
Result<std::string> uploadBackupObject(const base::Context& ctx, const Service& svc,
                                       std::string_view name, int fd, std::int64_t size,
                                       const BackupTarget& t) {
  std::string type = base::toLower(base::trimSpace(t.type));
  if (type == "s3") return uploadBackupS3(ctx, name, fd, size, t);
  if (type == "sftp") return uploadBackupSFTP(ctx, svc, name, fd, t);
  return fail(fmt::format("unsupported backup target type {}", base::quote(t.type)));
}

// Copies a stream into the spool, while its file system keeps the floor
// free.
class SpoolWriter final : public ByteSink {
 public:
  // Borrows both arguments: it does not close the descriptor, and the string behind `path` must
  // outlive the writer.
  SpoolWriter(int fd, std::string_view path) : fd_(fd), path_(path) {}
  Status write(std::string_view data) override {
    // Free space is measured again before each chunk, because other processes may be filling the
    // same file system. When it is short, the chunk is not written and the error becomes the
    // result of this write.
    if (auto room = checkSpoolRoom(fd_, path_); !room) return room;
    return writeAll(fd_, data);
  }

 private:
  int fd_;
  std::string_view path_;
};

// Runs the command and copies its standard output into the spool `fd` at
// `path`. A failure carries the command's trimmed error output, its last
// kMaxStoredError bytes, so no more of it is held.
Status streamRemoteCommandToWriter(const base::Context& ctx, net::ssh::Client& client,
                                   std::string_view command, int fd, std::string_view path) {
  SpoolWriter out(fd, path);
  // With `stop` off, a command that prints more than 4096 bytes of errors is not ended for it. The
  // tail is kept because the last lines usually tell why a command failed.
  HeldOutput errors({.bytes = kMaxStoredError, .stop = false, .keeps = base::Keeps::last});
  Status outcome = streamRemoteCommand(ctx, client, command, {.out = out, .err = &errors});
  // On success any error output is dropped. After a cancel or timeout the outcome is returned
  // unchanged, since what the command printed is not the cause.
  if (outcome || ctx.done()) return outcome;
  const std::string text = errors.kept().take();
  std::string_view trimmed = base::trimSpace(text);
  if (trimmed.empty()) return outcome;
  base::Error e(fmt::format("{}: {}", outcome.error().message(), capError(std::string(trimmed))));
  e.alsoIs(outcome.error());
  return fail(std::move(e));
}

}  // namespace

// Measures through the open descriptor, so the answer is for the file system that really holds the
// file; `path` only serves the messages. Exactly `floor` bytes free is still enough.
Status checkSpoolRoom(int fd, std::string_view path, std::uint64_t floor) {
  struct statvfs fs {};
  if (::fstatvfs(fd, &fs) != 0) return fail(base::pathError("statfs", path, errno));
  // f_bavail counts the blocks open to unprivileged users, in units of f_frsize. For example,
  // 262144 blocks of 4096 bytes are 1073741824 bytes, which the message below prints as 1024 MiB.
  // The cast makes the product 64-bit.
  const std::uint64_t free = static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
  if (free >= floor) return {};
  return fail(fmt::format(
      "backup spool {}: only {} MiB free on its file system, below the floor of {} MiB; set TMPDIR "
      "to a directory with more room",
      path, free >> 20, floor >> 20));
}

// Returns the records as load() gave them, with nothing masked: the password and secret key fields
// are included, so code that displays targets has to leave them out itself.
Result<std::vector<BackupTarget>> Service::BackupListTargets() const {
  auto reg = load();
  if (!reg) return fail(reg.error());
  return reg->backups.targets;
}

Result<std::vector<BackupPlan>> Service::BackupListPlans() const {
  auto reg = load();
  if (!reg) return fail(reg.error());
  return reg->backups.plans;
}

// Checks and insertion run inside one registry update, so the duplicate check sees the same list
// the target is added to. Each refusal returns before the push, leaving that list as it was. `t`
// is normalized in place and used again after the update.
Result<BackupTarget> Service::BackupAddTarget(BackupTarget t) const {
  auto saved = updateRegistry([&](Registry& reg) -> Status {
    t.id = std::string(base::trimSpace(t.id));
    if (t.id.empty()) t.id = newClusterID();
    t.name = std::string(base::trimSpace(t.name));
    if (t.name.empty()) return fail("target name is required");
    if (auto plain = base::requirePlainText({{t.id, "target id"},
                                             {t.name, "target name"},
                                             {t.sftp_host, "--sftp-host"},
                                             {t.sftp_user, "--sftp-user"}});
        !plain) {
      return fail(plain.error());
    }
    // Stored in lower case, so "SFTP" is kept as "sftp".
    t.type = base::toLower(base::trimSpace(t.type));
    if (t.type != "sftp" && t.type != "s3") return fail("target type must be sftp|s3");
    auto blank = [](std::string_view s) { return base::trimSpace(s).empty(); };
    if (t.type == "sftp") {
      if (blank(t.sftp_host) || blank(t.sftp_user))
        return fail("sftp target requires --sftp-host and --sftp-user");
      // Either one is enough; with both, sftpAuth offers both.
      if (blank(t.sftp_password) && blank(t.sftp_key_path))
        return fail(
            "sftp target requires password or key (the password, left out at a terminal, is "
            "asked for without echo)");
    } else {
      if (blank(t.s3_endpoint) || blank(t.s3_bucket))
        return fail("s3 target requires --s3-endpoint and --s3-bucket");
      if (blank(t.s3_access_key) || blank(t.s3_secret_key))
        return fail(
            "s3 target requires --s3-access-key and --s3-secret-key (the secret key, left out "
            "at a terminal, is asked for without echo)");
      // Checked here too, so a target that can never be reached is not stored.
      if (auto c = s3Client(t); !c) return fail(c.error());
    }
    // Ignores case because selectRecord does: with "Main" and "main" both stored, the second could
    // not be selected by its name.
    for (const auto& other : reg.backups.targets) {
      if (base::equalFold(other.name, t.name))
        return fail(fmt::format("target {} already exists", base::quote(t.name)));
    }
    t.created_at = t.updated_at = now();
    // A port of 0 or below means none was given. The default is stored, so the record shows the
    // port that will be used.
    if (t.sftp_port < 1) t.sftp_port = 22;
    t.enabled = true;
    reg.backups.targets.push_back(t);
    return {};
  });
  if (!saved) return fail(saved.error());
  (void)AppendChange("backup.target.add", t.id, t.name);
  // Prefers the record as the saved registry holds it; the local copy is only a fallback.
  for (const auto& stored : saved->backups.targets)
    if (stored.id == t.id) return stored;
  return t;
}

// Removes the target selected by id or name. `may_remove`, if set, sees the exact record about to
// go, inside the update, and its error is returned as the reason for refusing. Plans that point at
// the target are not changed here.
Result<BackupTarget> Service::BackupRemoveTarget(
    std::string_view selector,
    const std::function<base::Status(const BackupTarget&)>& may_remove) const {
  BackupTarget removed;
  auto saved = updateRegistry([&](Registry& reg) -> Status {
    auto at = selectRecord(reg.backups.targets, base::trimSpace(selector));
    if (!at) return fail("backup target not found");
    if (may_remove) {
      if (auto st = may_remove(reg.backups.targets[*at]); !st) return st;
    }
    // Copied before the erase, which shifts later records into this slot. The copy is needed for
    // the change entry and the return value.
    removed = reg.backups.targets[*at];
    reg.backups.targets.erase(reg.backups.targets.begin() + static_cast<std::ptrdiff_t>(*at));
    return {};
  });
  if (!saved) return fail(saved.error());
  (void)AppendChange("backup.target.remove", removed.id, removed.name);
  return removed;
}

// Tries the target without uploading an archive and returns the URL of its base. For SFTP it makes
// the same connection as a real upload; for S3 it only asks whether the bucket exists, so a pass
// does not prove that objects can be written.
Result<std::string> Service::BackupTestTarget(const base::Context& ctx,
                                              std::string_view selector) const {
  auto reg = load();
  if (!reg) return fail(reg.error());
  auto at = selectRecord(reg->backups.targets, base::trimSpace(selector));
  if (!at) return fail("backup target not found");
  const BackupTarget& t = reg->backups.targets[*at];
  std::string type = base::toLower(base::trimSpace(t.type));
  if (type == "sftp") {
    if (base::trimSpace(t.sftp_host).empty() || base::trimSpace(t.sftp_user).empty())
      return fail("sftp target has empty host/user");
    auto target = openSftpTarget(ctx, *this, t);
    if (!target) return fail(target.error());
    std::string base = sftpBaseDir(t);
    // This test has a lasting effect: a missing base directory is created on the server and stays
    // there.
    if (auto st = (*target)->sftp->mkdirAll(ctx, base); !st) return fail(st.error());
    // The names themselves are not used; what counts is that the directory can be listed.
    if (auto names = (*target)->sftp->list(ctx, base); !names) return fail(names.error());
    return sftpURL(t, base);
  }
  if (type == "s3") {
    auto client = s3Client(t);
    if (!client) return fail(client.error());
    auto exists = client->bucketExists(ctx);
    if (!exists) return fail(exists.error());
    // The request itself worked, but the bucket was not found. This is kept apart from a failed
    // request, which returned its own error above.
    if (!*exists) {
      return fail(fmt::format("bucket {} does not exist or is not accessible",
                              base::quote(base::trimSpace(t.s3_bucket))));
    }
    return s3URL(t, "");
  }
  return fail("target type must be sftp|s3");
}

// Stores a new plan. `target_id` may come in as the target's id or its name, in any case, and is
// saved as the id. The compress and enabled flags and the record of earlier runs are set here,
// whatever the caller passed.
Result<BackupPlan> Service::BackupAddPlan(BackupPlan p) const {
  auto saved = updateRegistry([&](Registry& reg) -> Status {
    if (base::trimSpace(p.name).empty()) return fail("plan name is required");
    if (auto plain = base::requirePlainText({{p.name, "plan name"}}); !plain)
      return fail(plain.error());
    if (base::trimSpace(p.target_id).empty()) return fail("target is required");
    if (p.paths.empty()) return fail("at least one path is required");
    // Points into the registry's target list, which this update does not change, so it stays valid
    // until the id is copied below.
    const BackupTarget* target = nullptr;
    for (const auto& t : reg.backups.targets) {
      if (base::equalFold(t.id, p.target_id) || base::equalFold(t.name, p.target_id)) {
        target = &t;
        break;
      }
    }
    if (target == nullptr)
      return fail(fmt::format("backup target {} not found", base::quote(p.target_id)));
    for (const auto& other : reg.backups.plans) {
      if (base::equalFold(base::trimSpace(other.name), base::trimSpace(p.name)))
        return fail(fmt::format("plan {} already exists", base::quote(p.name)));
    }
    p.id = newClusterID();
    // BackupRunPlan compares this field exactly with target ids, so a name or an id in different
    // case left here would not be found at run time.
    p.target_id = target->id;
    p.paths = normalizeBackupPaths(p.paths);
    // A blank interval becomes "24h", and a retention of 0 or less, such as -5, becomes 30 days.
    if (base::trimSpace(p.every).empty()) p.every = "24h";
    if (p.retain_days <= 0) p.retain_days = 30;
    p.compress = true;
    p.enabled = true;
    p.created_at = p.updated_at = now();
    p.last_run_at = {};
    p.last_status.clear();
    p.last_archive.clear();
    p.last_error.clear();
    reg.backups.plans.push_back(p);
    return {};
  });
  if (!saved) return fail(saved.error());
  (void)AppendChange("backup.plan.add", p.id, p.name);
  for (const auto& stored : saved->backups.plans)
    if (stored.id == p.id) return stored;
  return p;
}

// Works like BackupRemoveTarget, for plans. It never contacts the target, so archives already
// uploaded stay there.
Result<BackupPlan> Service::BackupRemovePlan(
    std::string_view selector,
    const std::function<base::Status(const BackupPlan&)>& may_remove) const {
  BackupPlan removed;
  auto saved = updateRegistry([&](Registry& reg) -> Status {
    auto at = selectRecord(reg.backups.plans, base::trimSpace(selector));
    if (!at) return fail("backup plan not found");
    if (may_remove) {
      if (auto st = may_remove(reg.backups.plans[*at]); !st) return st;
    }
    removed = reg.backups.plans[*at];
    reg.backups.plans.erase(reg.backups.plans.begin() + static_cast<std::ptrdiff_t>(*at));
    return {};
  });
  if (!saved) return fail(saved.error());
  (void)AppendChange("backup.plan.remove", removed.id, removed.name);
  return removed;
}

// Streams a tar from the node into a local spool file, rewinds it, uploads it and records the
// outcome on the plan. Failures up to opening the spool file are only returned; from the streaming
// on, they are also recorded on the plan. The spool file is removed on every return after it was
// created.
Result<BackupRunResult> Service::BackupRunPlan(const base::Context& ctx,
                                               std::string_view selector) const {
  auto reg = load();
  if (!reg) return fail(reg.error());
  auto plan_at = selectRecord(reg->backups.plans, selector);
  if (!plan_at) return fail(fmt::format("backup plan {} not found", base::quote(selector)));
  // Plan and target are copied, so the run keeps to one set of paths and one destination even if
  // the registry is edited meanwhile.
  const BackupPlan plan = reg->backups.plans[*plan_at];
  const BackupTarget* found = nullptr;
  for (const auto& t : reg->backups.targets)
    if (t.id == plan.target_id) found = &t;
  if (found == nullptr)
    return fail(fmt::format("backup target {} not found", base::quote(plan.target_id)));
  const BackupTarget target = *found;
  auto node = Get(plan.cluster);
  if (!node) return fail(node.error());
  auto client = dialSSH(ctx, "", "", *node);
  if (!client) return fail(base::wrap("backup ssh connect", client.error()));
  // Closes the connection on every return below. Locals are destroyed in reverse order, so the
  // spool file is unlinked first, then its descriptor is closed, and the connection goes last.
  struct Closer {
    SSHClient c;
    ~Closer() { c->close(); }
  } close_client{*client};

  // Built once, because it contains the result of a now() call. The spool file, the uploaded
  // object and last_archive all take their name from this one string.
  const std::string archive = backupArchiveName(plan.name, node->name, now());
  std::string dir = base::env::get("TMPDIR");
  if (dir.empty()) dir = "/tmp";
  // A unique local name: two runs of one plan in the same second (or two
  // processes sharing a temporary directory) must not meet on one file.
  std::string local = dir + "/" + archive + ".XXXXXX";
  // mkostemp writes the unique suffix over the X's in `local` itself, so only after this call does
  // it hold the real path. The file is created for its owner only, and O_CLOEXEC keeps the
  // descriptor out of programs started later.
  FileCloser file{::mkostemp(local.data(), O_CLOEXEC)};
  if (file.fd < 0) return fail(base::pathError("open", local, errno));
  // Set up only after the open succeeded, so it cannot unlink a path this run did not create.
  struct Remover {
    std::string path;
    ~Remover() { ::unlink(path.c_str()); }
  } remove_local{local};

  // The outcome goes on the plan as it is in the registry now, found by id;
  // a plan removed meanwhile records nothing.
  auto record = [&](bool ok, const std::string& error) {
    return updateRegistry([&](Registry& fresh) -> Status {
      for (auto& p : fresh.backups.plans) {
        if (p.id != plan.id) continue;
        p.last_run_at = p.updated_at = now();
        p.last_status = ok ? "ok" : "failed";
        // Cuts from the front: a 30-byte prefix before 4096 bytes of command output makes 4126, so
        // the first 30 bytes are dropped and the end of the output is kept.
        p.last_error = ok ? "" : capError(error);
        // A failed run leaves the name of the last good archive in place.
        if (ok) p.last_archive = archive;
        return {};
      }
      // Signals that the plan is gone. The end of the run tests for this error to tell it from a
      // registry that could not be updated.
      return fail(ErrClusterNotFound);
    });
  };

  if (auto st = streamRemoteCommandToWriter(ctx, **client, buildRemoteTarStreamCommand(plan.paths),
                                            file.fd, local);
      !st) {
    (void)record(false, st.error().message());
    return fail(base::wrap("backup archive stream failed", st.error()));
  }
  struct stat info {};
  // Writing left the offset at the end, and the upload reads from the current offset. fstat
  // supplies the size that S3 needs before the data, and that the result reports.
  if (::lseek(file.fd, 0, SEEK_SET) < 0 || ::fstat(file.fd, &info) != 0) {
    // Built before record() is called, since the registry work there may overwrite errno.
    auto failed = base::pathError("seek", local, errno);
    (void)record(false, failed.message());
    return fail(failed);
  }
  auto url = uploadBackupObject(ctx, *this, archive, file.fd, info.st_size, target);
  if (!url) {
    (void)record(false, url.error().message());
    return fail(base::wrap("upload backup", url.error()));
  }
  BackupRunResult result{.plan_id = plan.id,
                         .plan_name = plan.name,
                         .target_id = target.id,
                         .target_name = target.name,
                         .archive_name = archive,
                         .uploaded_to = *url,
                         .size_bytes = static_cast<std::int64_t>(info.st_size),
                         .ran_at = now()};
  // Recorded only once the upload has succeeded, so last_archive names an archive that reached the
  // target.
  auto saved = record(true, "");
  if (!saved) {
    // The plan was removed during the run, but its archive is uploaded, so the run still counts as
    // a success. This return skips the change entry and keeps the ran_at set above.
    if (base::is(saved.error(), ErrClusterNotFound)) return result;
    return fail(saved.error());
  }
  // Takes over the time stored on the plan, so that the result and the registry agree; the now()
  // used above was read slightly earlier.
  for (const auto& p : saved->backups.plans)
    if (p.id == plan.id) result.ran_at = p.last_run_at;
  (void)AppendChange("backup.plan.run", plan.id, archive);
  return result;
}

}  // namespace tarvik::cluster
