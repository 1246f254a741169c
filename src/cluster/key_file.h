// Key material the tool reads from the operator's own files outside its
// data directory: SSH private keys and the files holding their passphrases.
// As OpenSSH refuses an unprotected private key, a file that group or
// others may read (or write) is refused rather than used.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tarvik::cluster {

// The whole file `path` (already expanded), judged on the opened file: it
// must be a regular file that neither group nor others may read or write.
// `what` names it in a refusal: "refusing SSH private key <path>: group or
// others may read it (mode 0644); make it private with: chmod 600
// '<path>'", or "refusing SSH private key <path>: it is a FIFO, not a
// regular file". The open never waits on a FIFO. Refusals carry
// ErrNotPrivate (private_file.h); errors of the read are readFile's.
[[nodiscard]] base::Result<std::string> readKeyFile(const std::string& path, std::string_view what);

// Added to the refusal of a secret left out of a command line: the command
// asks for it when it runs at a terminal.
inline constexpr std::string_view kAskedAtTerminal =
    "left out at a terminal, it is asked for without echo";

inline constexpr std::string_view kSSHKeyFile = "SSH private key";
inline constexpr std::string_view kKeyPassphraseFile = "key passphrase file";

}  // namespace tarvik::cluster
