// A usage snapshot collected for a reply that shows only part of it: the
// calls and history passes whose results would go unseen are not made.
#pragma once

#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "cluster/usage.h"
#include "history/range.h"

namespace tarvik::cluster {

class Service;

struct UsageParts {
  bool processes_and_folders = true;  // Top and DU (with their errors)
  bool history = true;                // the series, its figures and HistoryError
};

// Service::CollectUsageSnapshot with the parts left out empty; it fails
// exactly when the whole snapshot would (the lookup, the statistics call).
[[nodiscard]] base::Result<UsageSnapshot> collectUsageParts(Service& service,
                                                            const base::Context& ctx,
                                                            std::string_view selector,
                                                            const history::RangeShortcut& range,
                                                            std::string_view path,
                                                            UsageParts parts);

}  // namespace tarvik::cluster
