// The export bundle: the whole registry, secrets included, with the local
// key files it names, sealed under a key derived from a passphrase alone (it
// does not depend on either installation's master key).
//
// File: "KADRIMEXP1:" + Base64(salt[16] | nonce[12] | AES-256-GCM(JSON) | tag)
// + "\n", the key being scrypt(passphrase, salt, N=32768, r=8, p=1), 32
// bytes. The JSON is ExportBundle indented by two spaces.
//
// The pure steps (gathering, naming, merging) are separate from the Service
// operations Export and Import so they can be tested without key derivation.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_codec.h"
#include "cluster/model.h"

namespace tarvik::cluster {

inline constexpr std::string_view kExportMagic = "KADRIMEXP1:";
inline constexpr std::int64_t kExportVersion = 2;
inline constexpr std::string_view kImportedFilesDir = "imported-files";
inline constexpr std::string_view kExportDefaultFile = "tarvik-export.enc";

inline constexpr std::uint64_t kExportScryptN = 32768;
inline constexpr std::uint32_t kExportScryptR = 8;
inline constexpr std::uint32_t kExportScryptP = 1;
inline constexpr std::size_t kExportSaltSize = 16;

// Kinds of carried files.
inline constexpr const char* kExportKindSSHKey = "ssh_private_key";
inline constexpr const char* kExportKindSSHPassphrase = "ssh_key_passphrase";
inline constexpr const char* kExportKindSFTPKey = "sftp_private_key";

// Raw file bytes, written in JSON as standard Base64 text.
struct FileBytes {
  std::string data;
  bool operator==(const FileBytes&) const = default;
};
[[nodiscard]] base::Status readJson(base::json::Value v, FileBytes& out, std::string_view key);
void writeJson(base::JsonWriter& w, const FileBytes& value);
inline bool isEmptyJson(const FileBytes& v) { return v.data.empty(); }

struct ExportedFile {
  std::string original_path;  // expanded path on the exporting machine
  std::string kind;           // one of the kExportKind* words
  FileBytes content;
  bool operator==(const ExportedFile&) const = default;
};

struct ExportBundle {
  std::int64_t version = 0;
  std::string exported_at;  // RFC 3339, UTC, whole seconds
  Registry registry;
  std::vector<ExportedFile> files;  // left out of the JSON when empty
  bool operator==(const ExportBundle&) const = default;
};

[[nodiscard]] base::Status readJson(base::json::Value v, ExportedFile& out, std::string_view key);
void writeJson(base::JsonWriter& w, const ExportedFile& value);
[[nodiscard]] base::Status readJson(base::json::Value v, ExportBundle& out, std::string_view key);
void writeJson(base::JsonWriter& w, const ExportBundle& value);

// What Import did. In replace mode added and total are the bundle's node
// count and updated is 0.
struct ImportSummary {
  int added = 0;    // bundle nodes appended
  int updated = 0;  // local nodes replaced by a bundle node of the same name
  int total = 0;    // nodes in the registry afterwards
  bool telegram_applied = false;
  bool locker_applied = false;
  std::string mode;  // "merge" or "replace"
};

// Whether a bundle's settings record is taken over the local one: a Telegram
// record with a token, the switch or a user id; a lock with a hash or the
// switch.
[[nodiscard]] bool telegramCarried(const Telegram& t);
[[nodiscard]] bool lockerCarried(const Locker& l);

// The key files the registry names, in order: each node's key_path then its
// key_passphrase_file, then each backup target's sftp_key_path; blank paths
// skipped, each expanded path carried once. Fails with
// "export: resolve %s file %q: ..." or "export: read %s file %q: ...".
[[nodiscard]] base::Result<std::vector<ExportedFile>> collectExportFiles(const Registry& reg);

// The file name a carried file is restored under: 12 hex digits of the
// SHA-256 of the trimmed original path, "-", and the sanitised last path
// element. Never holds a "/" or starts with ".", so it stays in its folder.
[[nodiscard]] std::string restoredFileName(std::string_view original_path);
// Every character but ASCII letters, digits, ".", "_" and "-" becomes one
// "_"; leading and trailing dots go; "" becomes "secret".
[[nodiscard]] std::string sanitizeExportFilename(std::string_view name);

// Writes each carried file into <data_dir>/imported-files (0700) with mode
// 0600 by whole-file replace, also over an existing file. Returns trimmed
// original path -> restored path. Files written before a failure stay.
[[nodiscard]] base::Result<std::map<std::string, std::string>> restoreExportFiles(
    const std::string& data_dir, const std::vector<ExportedFile>& files);
// Points each non-blank key path of the registry at its restored file,
// looked up by the expanded path, then by the path as stored.
void applyRestoredFilePaths(Registry& reg, const std::map<std::string, std::string>& restored);

// Merges bundle targets and plans into the local ones by name (trimmed,
// without regard to case); a match keeps the local id. A record whose id
// another record already holds gets a fresh one, and plans' target_id
// follows the targets' new ids.
[[nodiscard]] BackupConfig mergeBackupConfig(std::vector<BackupTarget> local_targets,
                                             std::vector<BackupPlan> local_plans,
                                             const std::vector<BackupTarget>& imported_targets,
                                             const std::vector<BackupPlan>& imported_plans);

struct MergeResult {
  Registry registry;
  int added = 0;
  int updated = 0;
  bool telegram_applied = false;
  bool locker_applied = false;
};
// The merge-mode import over an already loaded local registry; reads and
// writes no file. Nodes match by trimmed, lower-cased name and keep the
// local id; appended nodes whose id is blank or taken get a fresh one. The
// active node stays unless blank; then the bundle's is taken, following
// that node to its id after the merge. Plans naming a bundle node by id
// follow it too.
[[nodiscard]] MergeResult mergeImportedRegistry(Registry local, const Registry& bundle);

// The rules a new node's name, host and user meet where they are typed,
// applied to every node of an incoming registry: the first node breaking
// one fails with "import: node <n> (id <id>): <field> must ...", n counting
// from 1 and the id left out when it would not print as it stands.
[[nodiscard]] base::Status requireImportableNodes(const Registry& reg);

// Gives every node, target and plan whose id is blank or repeats an earlier
// one a fresh id (the first holder keeps it). Used on a replace import.
void ensureUniqueIDs(Registry& reg);

// The bundle file text for a JSON plaintext: derives a key from a fresh
// salt and seals. Errors: "export: generate salt: ...", "export: derive
// key: ...", "export: encrypt: ...".
[[nodiscard]] base::Result<std::string> sealExportBundle(std::string_view plaintext,
                                                         std::string_view passphrase);
// The bundle in a file's text (surrounding white space allowed), with the
// import messages: not a bundle, decode payload, payload truncated, derive
// key, wrong password or corrupt bundle, parse bundle, unsupported version.
[[nodiscard]] base::Result<ExportBundle> openExportBundle(std::string_view file_text,
                                                          std::string_view passphrase);
// The bundle in its decrypted JSON, with openExportBundle's "import: parse
// bundle" and "import: unsupported bundle version" errors.
[[nodiscard]] base::Result<ExportBundle> parseExportBundle(std::string_view plaintext);

}  // namespace tarvik::cluster
