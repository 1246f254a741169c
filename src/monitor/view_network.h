// The network view (view 2): the status block, the metric selector, the
// paginated interface table with rates, history average and peak, bytes
// used and a sparkline, and the details of the interface under the cursor.
// Drawn from the model at every frame; only the page's rows get history
// statistics, which the model's network cache keeps while the points stay
// the same.
#pragma once

#include <string>
#include <vector>

#include "monitor/model.h"

namespace tarvik::monitor {

// "metric: " and RX, TX, TOTAL, the selected one in brackets:
// "metric:  RX   TX  [TOTAL]".
[[nodiscard]] std::string metricTabs(GraphMetric metric);

// The details of the row at the model's cursor among the page's rows:
// current value, samples, usage over 24 hours and 30 days, peak and peak
// hold of the selected metric, and its ten-row bar graph.
[[nodiscard]] std::string networkDetailsBody(const MonitorModel& m,
                                             const std::vector<NetworkRow>& rows, int width);

// The whole view at content width `w`, with the "Tips & Activity" sidebar
// from 110 columns.
[[nodiscard]] std::string renderNetworkDashboard(const MonitorModel& m, int w);

}  // namespace tarvik::monitor
