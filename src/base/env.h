// The process environment and the user's standard directories. Reads only:
// nothing here changes the environment.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tarvik::base::env {

// The variable's value, or nothing when it is not set.
[[nodiscard]] std::optional<std::string> lookup(const char* name);
// The variable's value, "" when it is not set.
[[nodiscard]] std::string get(const char* name);

// $HOME, else the home directory of the current user's account.
// Fails with "$HOME is not defined".
[[nodiscard]] Result<std::string> homeDir();

// $XDG_CONFIG_HOME when set (it must be absolute), else $HOME/.config.
// Fails with "neither $XDG_CONFIG_HOME nor $HOME are defined" or
// "path in $XDG_CONFIG_HOME is relative".
[[nodiscard]] Result<std::string> userConfigDir();

// A way to read an environment: this process's (lookup) or another's.
using Lookup = std::function<std::optional<std::string>(const char* name)>;
// userConfigDir for that environment.
[[nodiscard]] Result<std::string> userConfigDirIn(const Lookup& environment);

// Whether commands run inside the full-screen console: the process-wide
// flag that in-process console lines raise, or TARVIK_EMBEDDED_CONSOLE="1"
// in the real environment. The flag is used instead of setenv so that no
// thread ever sees the environment change under it, and so that children
// started meanwhile do not inherit it.
[[nodiscard]] bool embeddedConsole();
// Raises or lowers the flag; returns its previous value.
bool setEmbeddedConsoleFlag(bool on);

// The current OS user's login name from the account database, else $USER.
[[nodiscard]] std::string currentUserName();
// The login name of the account `uid`, else the number.
[[nodiscard]] std::string accountName(uid_t uid);

}  // namespace tarvik::base::env
