// The registry and its master key as members of the data directory's one
// trust rule (base/trust.h): the key is neither read nor written by anyone
// else, the registry (sealed under the key) written by nobody else, and
// their directory is judged as the data directory is.
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/trust.h"

namespace tarvik::cluster {

using PrivateFileRule = base::trust::FileRule;
inline constexpr PrivateFileRule kMasterKeyRule{"master key", base::trust::Holds::Secret};
inline constexpr PrivateFileRule kRegistryRule{"registry", base::trust::Holds::State};

// base::trust::checkFile.
[[nodiscard]] base::Status checkPrivateFile(const struct stat& st, const std::string& path,
                                            const PrivateFileRule& rule);

// base::trust::checkDir of `dir` as a data directory, the directory of the
// `what` file.
[[nodiscard]] base::Status checkPrivateDir(const std::string& dir, std::string_view what);

// base::trust::readFile of `path` in its own directory.
[[nodiscard]] base::Result<std::string> readPrivateFile(const std::string& path,
                                                        const PrivateFileRule& rule,
                                                        bool* opened = nullptr);

inline const base::Error ErrNotPrivate = base::trust::ErrUntrusted;

}  // namespace tarvik::cluster
