// One interface's network history drawn as a PNG line chart in memory:
// total, receive and transmit rates over time, a dashed percentile line, a
// title and an optional subtitle. Drawn with cairo and the embedded DejaVu
// Sans font. A title wider than the image less its side paddings is cut
// and ends in "…". Thread-safe: every call draws on its own surface.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "history/percentile.h"

namespace tarvik::history {

// The chart of a time-ordered series. A width or height below 1 means 1280
// or 640, a percentile of 0 or less 95, an empty title "Node network
// usage". Fewer than 2 points give the placeholder chart with "insufficient
// history — need at least 2 samples" (no subtitle). Series colours: total
// #2d7dd2 (width 2, filled below with alpha 50), Rx #3cb371 and Tx #ffa500
// (width 1.5), the percentile line #e74c3c (width 2, dashes of 6 px with
// gaps of 4 px); background #f8f9fa. Time ticks are labelled in local time
// ("14:05:00" over "03 Mar"), values by valueAxisLabels. Where there are more
// points than plot columns each column is drawn through its smallest and
// largest value, so no peak is lost.
//
// Fails, returning no bytes, when every point has the same time stamp
// ("chart: time range is empty") or cairo cannot draw or encode the image
// ("chart: <cairo's status text>").
[[nodiscard]] base::Result<std::string> RenderNodeNetworkPNG(
    const std::vector<NodeSamplePoint>& series, std::string_view title, std::string_view subtitle,
    int width, int height, double percentile);

// The placeholder chart: background and title of a full chart and the
// message in grey, 20 px into the plot area at its vertical middle.
[[nodiscard]] base::Result<std::string> renderEmptyChart(std::string_view title, int width,
                                                         int height, std::string_view message);

// The value-axis label: "1.50 Gbps" from 1000, "12.3 Mbps" from 1, else
// Kbps without decimals ("250 Kbps", "0 Kbps").
[[nodiscard]] std::string formatMbps(double mbps);

// The value axis' ticks from 0 to `top`: a step of 1, 2 or 5 times a
// power of ten that gives at most 5 steps.
[[nodiscard]] std::vector<double> valueAxisTicks(double top);

// The value axis' tick labels: one unit for all of them (the largest of
// Gbps, Mbps, Kbps and bps in which the top tick is at least 1) and as many
// decimals as the step between ticks needs, so that no two ticks read the
// same ("0 bps", "20 bps", "40 bps", "60 bps"; "0.0 Mbps" … "1.2 Mbps").
struct AxisLabels {
  std::vector<std::string> labels;  // one per tick, in order
  std::string unit;                 // also drawn along the axis
};
[[nodiscard]] AxisLabels valueAxisLabels(const std::vector<double>& ticks_mbps);

// A rate as the caption shows it, in the unit where it reads at least 1:
// "2.50 Gbps", "12.3 Mbps", "250.0 Kbps", "56.0 bps", under one bit per
// second three significant digits ("0.5 bps"); 0 reads "0.0 Mbps".
[[nodiscard]] std::string formatRate(double mbps);
// "P95 <rate> | max <rate> | avg <rate>", each by formatRate: the caption
// under a chart's title, whose maximum is the one drawn.
[[nodiscard]] std::string chartSubtitle(double p95_mbps, double max_mbps, double avg_mbps);

// The top of the value axis: the larger of 1.1 × the percentile value and
// 1.15 × the largest total; 1 when that is not above 0.
[[nodiscard]] double valueAxisTop(double percentile_value, double max_total);

}  // namespace tarvik::history
