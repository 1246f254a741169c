// Backups: targets (SFTP servers, S3-compatible buckets) and plans (which
// paths of which node go where), the archive a run streams from the node,
// and the names, keys and URLs they are stored under.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/budget.h"
#include "base/error.h"
#include "base/time.h"
#include "cluster/model.h"

namespace tarvik::cluster {

// A run's outcome as the commands print it.
struct BackupRunResult {
  std::string plan_id;
  std::string plan_name;
  std::string target_id;
  std::string target_name;
  std::string archive_name;
  std::string uploaded_to;
  std::int64_t size_bytes = 0;
  Time ran_at;
};
void writeJson(base::JsonWriter& w, const BackupRunResult& value);

// Trimmed, lower-cased; [a-z0-9._-] kept, every other character (or invalid
// byte) one "-"; "-" trimmed from both ends; "backup" when nothing is left.
// Whether the file system of the spool `fd` (at `path`) still has `floor`
// bytes free: "backup spool <path>: only <n> MiB free on its file system,
// below the floor of <m> MiB; set TMPDIR to a directory with more room".
[[nodiscard]] base::Status checkSpoolRoom(int fd, std::string_view path,
                                          std::uint64_t floor = base::kSpoolFreeFloor);

[[nodiscard]] std::string sanitizeBackupName(std::string_view text);
// Trimmed, blank entries and repeats dropped, first order kept.
[[nodiscard]] StringList normalizeBackupPaths(const StringList& paths);
// "<plan>-<node>-<YYYYMMDDTHHMMSSZ>.tar.gz".
[[nodiscard]] std::string backupArchiveName(std::string_view plan, std::string_view node, Time at);
// "tar -czf - -- 'p1' 'p2'"; "/" when no path is left.
[[nodiscard]] std::string buildRemoteTarStreamCommand(const StringList& paths);
// host ":" port, the host in brackets when it holds ":"; port 22 when not positive.
[[nodiscard]] std::string netJoinHostPort(std::string_view host, std::int64_t port);
// The object key: the prefix without surrounding blanks and slashes, "/",
// the name (the name alone without a prefix).
[[nodiscard]] std::string backupObjectKey(std::string_view prefix, std::string_view name);
// The SFTP base directory: trimmed, "." when blank.
[[nodiscard]] std::string sftpBaseDir(const BackupTarget& t);
// base and name joined by "/" and cleaned ("." + name gives the name).
[[nodiscard]] std::string sftpRemotePath(std::string_view base, std::string_view name);
// "sftp://<address>/<path without leading slashes>".
[[nodiscard]] std::string sftpURL(const BackupTarget& t, std::string_view path);
// "https://" (or "http://") + endpoint + "/" + bucket [+ "/" + key].
[[nodiscard]] std::string s3URL(const BackupTarget& t, std::string_view key);

}  // namespace tarvik::cluster
