// Where the registry is when no path is given, for any environment: this
// process's or another process's of this program (how the workers are
// found by the registry they serve).
#pragma once

#include <string>

#include "base/env.h"
#include "base/error.h"

namespace tarvik::cluster {

// DefaultConfigPath (store.h) for that environment: its TARVIK_CONFIG,
// else <its user config dir>/tarvik/clusters.enc.
[[nodiscard]] base::Result<std::string> DefaultConfigPathIn(const base::env::Lookup& environment);

}  // namespace tarvik::cluster
