#include "monitor/vm_check.h"

#include "cluster/service.h"

namespace tarvik::monitor {

// VM checks are not in this build yet: no warnings.
base::Result<std::vector<std::string>> vmAlertWarnings(cluster::Service&, const base::Context&,
                                                       std::string_view) {
  return std::vector<std::string>{};
}

}  // namespace tarvik::monitor
