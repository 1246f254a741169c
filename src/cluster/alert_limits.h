// What a node's alert policy may be set to: percent thresholds within
// 0-100, and a sustained-network window that the history samples can
// decide. The sampler's interval and the rule's coverage live here so the
// check where a window is set and the rule that evaluates it agree.
#pragma once

#include <chrono>
#include <cstdint>

#include "base/error.h"
#include "base/time.h"
#include "cluster/model.h"

namespace tarvik::cluster {

// How often the bot's history sampler writes a sample of each node.
inline constexpr base::Duration kHistorySampleInterval = std::chrono::seconds(30);
// The part of a sustained window its samples must span before the rule
// decides: the window's last tenth may still be missing.
inline constexpr double kSustainCoverage = 0.9;

// The span the samples of a sustained window must cover.
[[nodiscard]] base::Duration sustainMinSpan(base::Duration window);
// The shortest window, in whole minutes, whose samples `interval` apart
// always span sustainMinSpan of it, wherever the samples fall: a window
// holds at least window / interval of them.
[[nodiscard]] std::int64_t shortestSustainMinutes(base::Duration interval = kHistorySampleInterval);

// The check of an edit from `before` to `after` (both with their defaults
// filled): a percent threshold it changed must lie within 0-100 ("--cpu
// must be between 0 and 100 percent, got 150"), and a sustained window it
// set, or switched on, must be one the sampler can cover ("--net-sustain-mins
// 1 is too short: ... the shortest window that works is 5"). Values it did
// not change pass, so a policy stored before these checks can still be
// edited.
[[nodiscard]] base::Status checkAlertPolicyChange(const AlertPolicy& before,
                                                  const AlertPolicy& after);

}  // namespace tarvik::cluster
