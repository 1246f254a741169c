// The operator's own files, judged as OpenSSH's StrictModes judges a
// user's keys: a file the tool reads secrets from, or that says what the
// tool may do, is trusted only when this user owns it, when nobody else
// may change it (nor, for a secret, read it), and when nobody else may
// replace it through its directory. A refusal names the file and the
// command that mends it.
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace tarvik::cluster {

// What a file is called in a refusal, and the permission bits nobody but
// its owner may hold.
struct PrivateFileRule {
  std::string_view what;
  mode_t others_may_not;
};
// The master key: neither read nor written by anyone else.
inline constexpr PrivateFileRule kMasterKeyRule{"master key", 077};
// The registry (sealed under the key): written by nobody else.
inline constexpr PrivateFileRule kRegistryRule{"registry", 022};

// Whether the file `path` of stat `st` is a regular file ("refusing <what>
// <path>: it is a FIFO, not a regular file; remove it with: rm '<path>'"),
// this user's and keeps the rule:
// "refusing <what> <path>: it is owned by <user>, not by <us>; ... chown
// <us> '<path>'" or "refusing <what> <path>: group or others may read or
// write it (mode 0644); make it private with: chmod 600 '<path>'".
// Refusals carry ErrNotPrivate.
[[nodiscard]] base::Status checkPrivateFile(const struct stat& st, const std::string& path,
                                            const PrivateFileRule& rule);

// Whether `dir`, the directory of the `what` file, lets nobody else replace
// it: owned by this user or root, and writable by nobody else unless it is
// sticky (as /tmp is: there only a file's owner may rename or remove it).
// A directory that does not exist is no refusal (nothing in it can be
// read). Refusals name the chmod or chown that mends them and carry
// ErrNotPrivate.
[[nodiscard]] base::Status checkPrivateDir(const std::string& dir, std::string_view what);

// checkPrivateDir of the file's directory before the file is opened, then
// the file's own check on the opened file: the file judged is the file
// read, and a FIFO or a device there is refused without waiting on it.
// Errors of the read are readFile's.
[[nodiscard]] base::Result<std::string> readPrivateFile(const std::string& path,
                                                        const PrivateFileRule& rule,
                                                        bool* opened = nullptr);

inline const base::Error ErrNotPrivate = base::Error::sentinel("file is not the operator's own");

}  // namespace tarvik::cluster
