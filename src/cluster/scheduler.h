// Scheduled tasks: commands that run again and again at a fixed interval,
// kept in "scheduler/tasks.json" of the data directory, and their timing
// (which tasks are due; when a task runs next after a success or a failure,
// with exponential back-off and random jitter). The store operations are
// Service members (service.h); running tasks belongs to the command layer.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_codec.h"
#include "base/time.h"
#include "base/value_range.h"

namespace tarvik::cluster {

inline constexpr std::string_view kTaskModeShell = "shell";
inline constexpr std::string_view kTaskModeBrannoc = "brannoc";

// The retries a task may take before its next regular run: at least one;
// a task given none in that range takes 3.
inline constexpr base::ValueRange kRetryMaxRange{1};
inline constexpr std::int64_t kRetryMaxDefault = 3;

// The retry maximum as given when it lies in its range, else the default.
[[nodiscard]] constexpr std::int64_t retryMaxOrDefault(std::int64_t given) {
  return kRetryMaxRange.holds(given) ? given : kRetryMaxDefault;
}

struct ScheduledTask {
  std::string id;
  std::string name;
  std::string cluster;  // node selector of mode "shell"; blank: the active node
  std::string command;
  std::string mode;  // "shell" or "brannoc"
  std::string every;
  std::string backoff;
  std::int64_t jitter_sec = 0;
  std::int64_t retry_max = 0;
  std::int64_t retry_cur = 0;
  bool enabled = false;
  // The channel whose line added it; blank for the terminal and in files
  // written before origins were kept. Mode "brannoc" runs with that
  // channel's refusals.
  std::string origin;
  base::Time created_at;
  base::Time updated_at;
  base::Time last_run_at;
  base::Time next_run_at;  // zero: due at once when enabled
  bool operator==(const ScheduledTask&) const = default;
};

[[nodiscard]] base::Status readJson(base::json::Value v, ScheduledTask& out, std::string_view key);
void writeJson(base::JsonWriter& w, const ScheduledTask& value);

// What SchedulerAdd takes; the defaults are those of `cluster schedule add`.
struct NewScheduledTask {
  std::string name;
  std::string cluster;
  std::string command;
  std::string every = "5m";
  std::string mode = "shell";
  std::string backoff = "30s";
  std::int64_t jitter_sec = 5;
  std::int64_t retry_max = kRetryMaxDefault;
  bool enabled = true;
  std::string origin;
};

// The form every task read from the file takes: texts trimmed, mode
// lower-cased ("shell" unless "brannoc"), blank every "5m", blank backoff
// "30s", negative jitter and retry count 0, retry maximum 3 when below 1, a
// missing id made, a blank name set to the id, zero creation time `now`,
// zero update time the creation time.
[[nodiscard]] ScheduledTask normalizeScheduledTask(ScheduledTask t, base::Time now);

// The interval of a task: the trimmed text as a duration of at least one
// minute. "invalid --every duration: %w", "--every must be >= 1m".
[[nodiscard]] base::Result<base::Duration> parseTaskEvery(std::string_view text);

// A whole number of seconds from 0 to `max` inclusive, drawn uniformly.
using JitterSource = std::function<std::int64_t(std::int64_t max)>;
// A source on a random engine seeded from the system's entropy.
[[nodiscard]] JitterSource defaultJitterSource();

// The delay before the n-th retry (n >= 1): the trimmed backoff (30 s when
// it does not parse or is not positive) times 2^(n-1), saturating at the
// largest duration rather than overflowing.
[[nodiscard]] base::Duration retryDelay(std::string_view backoff, std::int64_t n);

// The next run of a task that was due at `due` and ran until `at`: `due`
// plus the interval, or the first of the later times a whole number of
// intervals on that is after `at` (runs missed meanwhile are skipped).
// Without a due time, or for a run before it, `at` plus the interval.
[[nodiscard]] base::Time nextRunAfter(base::Time due, base::Time at, base::Duration every);

// Records one result at `at` in the task's timing fields (last run, retry
// counter, next run, update time): a success, or a failure past its
// retries, runs next at nextRunAfter(the stored next run, at, interval); a
// retry after the back-off. Fails with parseTaskEvery's error, and
// then changes nothing, when the stored interval no longer passes.
[[nodiscard]] base::Status applyTaskResult(ScheduledTask& task, bool success, base::Time at,
                                           const JitterSource& jitter);

// The earliest next run of an enabled task that is after `at`; nothing
// when no task has one.
[[nodiscard]] std::optional<base::Time> nextDueAfter(const std::vector<ScheduledTask>& tasks,
                                                     base::Time at);

// The enabled tasks whose next run is unset or not after `at`, earliest
// next run first (unset first).
[[nodiscard]] std::vector<ScheduledTask> dueTasks(std::vector<ScheduledTask> tasks, base::Time at);

}  // namespace tarvik::cluster
