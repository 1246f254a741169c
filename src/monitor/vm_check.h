// The VM check of the active node: the warnings of the node's VM alert
// policy over its current VM states.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace tarvik::cluster {
class Service;
}

namespace tarvik::monitor {

[[nodiscard]] base::Result<std::vector<std::string>> vmAlertWarnings(cluster::Service& svc,
                                                                     const base::Context& ctx,
                                                                     std::string_view id);

}  // namespace tarvik::monitor
