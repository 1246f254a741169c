/*
 * Keeps recurring tasks in a JSON file and works out when each should run next. SchedulerDue gives
 * the tasks to run at a moment, and an outcome reported to SchedulerMarkResult moves the task's
 * next_run_at on; until then the task stays due. Changes go through updateTasks, which holds the
 * file lock over load, change and save. The time arithmetic sits in free functions that are handed
 * the current time and touch no file. No command is run here.
 */
#include "cluster/scheduler.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>
#include <mutex>
#include <random>

#include "base/json_decode.h"
#include "base/path.h"
#include "base/quote.h"
#include "base/sanitize.h"
#include "base/text.h"
#include "cluster/normalize.h"
#include "cluster/record_file.h"
#include "cluster/service.h"

namespace tarvik::cluster {

namespace json = base::json;
using base::Duration;
using base::fail;
using base::Result;
using base::Time;
using base::toLower;
using base::trimSpace;

namespace {

// One table serves reading and writing, so a renamed key no longer matches existing task files.
// every and backoff are kept as duration text such as "5m" and parsed when used.
constexpr auto kTaskFields = std::to_array<json::Field<ScheduledTask>>({
    json::field<&ScheduledTask::id>("id"),
    json::field<&ScheduledTask::name>("name"),
    json::optional<&ScheduledTask::cluster>("cluster"),
    json::field<&ScheduledTask::command>("command"),
    json::optional<&ScheduledTask::mode>("mode"),
    json::field<&ScheduledTask::every>("every"),
    json::optional<&ScheduledTask::backoff>("backoff"),
    json::optional<&ScheduledTask::jitter_sec>("jitter_sec"),
    json::optional<&ScheduledTask::retry_max>("retry_max"),
    json::optional<&ScheduledTask::retry_cur>("retry_cur"),
    json::field<&ScheduledTask::enabled>("enabled"),
    json::optional<&ScheduledTask::origin>("origin"),
    json::field<&ScheduledTask::created_at>("created_at"),
    json::field<&ScheduledTask::updated_at>("updated_at"),
    json::field<&ScheduledTask::last_run_at>("last_run_at"),
    json::field<&ScheduledTask::next_run_at>("next_run_at"),
});

// What retryDelay falls back on; keep it equal to the "30s" text that normalizeScheduledTask and
// SchedulerAdd fill in.
constexpr Duration kDefaultBackoff = std::chrono::seconds(30);
constexpr Duration kMaxDuration = Duration::max();

std::string trimmed(std::string_view s) { return std::string(trimSpace(s)); }

// Signed overflow is undefined, so the test subtracts b from the maximum instead of forming a + b
// first. Only the upper end is guarded; the caller below adds zero or more.
Duration saturatingAdd(Duration a, Duration b) {
  if (b.count() > 0 && a > kMaxDuration - b) return kMaxDuration;
  return a + b;
}

bool byLowerName(const ScheduledTask& a, const ScheduledTask& b) {
  return toLower(a.name) < toLower(b.name);
}

}  // namespace

base::Status readJson(json::Value v, ScheduledTask& out, std::string_view key) {
  return json::readObject(v, out, kTaskFields, key);
}
void writeJson(base::JsonWriter& w, const ScheduledTask& value) {
  json::writeObject(w, value, kTaskFields);
}

// Order matters: the id is settled before the name, which falls back to it, and created_at before
// updated_at, which copies it. An every that does not parse is left alone here and fails later in
// applyTaskResult.
ScheduledTask normalizeScheduledTask(ScheduledTask t, Time now) {
  t.id = trimmed(t.id);
  t.name = trimmed(t.name);
  t.command = trimmed(t.command);
  t.cluster = trimmed(t.cluster);
  t.every = trimmed(t.every);
  t.mode = toLower(trimSpace(t.mode));
  t.origin = trimmed(t.origin);
  if (t.id.empty()) t.id = newClusterID();
  if (t.name.empty()) t.name = t.id;
  if (t.every.empty()) t.every = "5m";
  if (trimSpace(t.backoff).empty()) t.backoff = "30s";
  if (t.jitter_sec < 0) t.jitter_sec = 0;
  t.retry_max = retryMaxOrDefault(t.retry_max);
  if (t.retry_cur < 0) t.retry_cur = 0;
  // A mode read from the file that is neither of the two becomes shell, whereas SchedulerAdd
  // refuses it; one odd entry thus does not make the whole list fail to load.
  if (t.mode != kTaskModeShell && t.mode != kTaskModeBrannoc) t.mode = std::string(kTaskModeShell);
  if (t.created_at.isZero()) t.created_at = now.utc();
  if (t.updated_at.isZero()) t.updated_at = t.created_at;
  return t;
}

// The bound is inclusive: "1m" passes, "59s" does not. The upper end is not limited here.
Result<Duration> parseTaskEvery(std::string_view text) {
  auto d = base::parseDuration(trimSpace(text));
  if (!d) return fail(base::wrap("invalid --every duration", d.error()));
  if (*d < std::chrono::minutes(1)) return fail("--every must be >= 1m");
  return *d;
}

JitterSource defaultJitterSource() {
  // Engine and mutex are held by shared_ptr, so copies of the returned function draw from one
  // sequence under one lock; a mutex could not be copied into them.
  auto engine = std::make_shared<std::mt19937_64>(std::random_device{}());
  auto mu = std::make_shared<std::mutex>();
  return [engine, mu](std::int64_t max) -> std::int64_t {
    // uniform_int_distribution requires its lower bound not to exceed the upper. Otherwise both
    // ends are included: a max of 10 gives 0 to 10.
    if (max <= 0) return 0;
    std::lock_guard lock(*mu);
    return std::uniform_int_distribution<std::int64_t>(0, max)(*engine);
  };
}

// Doubles the backoff with each failure: for "30s", n = 1 gives 30s, n = 2 gives 60s and n = 3
// gives 120s. Text that does not parse, or is zero or negative, counts as 30s.
Duration retryDelay(std::string_view backoff, std::int64_t n) {
  auto parsed = base::parseDuration(trimSpace(backoff));
  Duration base = (parsed && parsed->count() > 0) ? *parsed : kDefaultBackoff;
  const std::int64_t shift = n <= 1 ? 0 : n - 1;
  // Both tests come before the shift: one of 64 or more would be undefined, and the comparison
  // with the maximum shifted right finds a product that would not fit.
  if (shift >= 63 || base.count() > (kMaxDuration.count() >> shift)) return kMaxDuration;
  return Duration(base.count() << shift);
}

Time nextRunAfter(Time due, Time at, Duration every) {
  // Without a usable due time, or for a run reported before it was due, the interval is counted
  // from `at`.
  if (due.isZero() || at < due || every <= Duration::zero()) return at.add(every);
  const Time next = due.add(every);
  if (next > at) return next;
  // Runs missed while nothing ran (the worker was down) are skipped, not
  // made up: the first of the task's times after `at`.
  const auto missed = at.sub(next) / every;
  // Due 10:00, every 5m, at 10:17: next is 10:05, 12 minutes behind, so missed is 2 and the result
  // is 10:05 + 15m = 10:20. The + 1 keeps the result after `at` even when `at` falls exactly on
  // one of the times.
  return next.add(every * (missed + 1));
}

base::Status applyTaskResult(ScheduledTask& task, bool success, Time at,
                             const JitterSource& jitter) {
  // Parsed before any field is touched, so a bad interval returns an error with the task
  // unchanged.
  auto every = parseTaskEvery(task.every);
  if (!every) return fail(every.error());
  at = at.utc();
  // Counted from when the run was due, not from when it ended: a run noticed
  // late, or long, does not push every later one back.
  const Time due = task.next_run_at;
  task.last_run_at = at;
  if (success) {
    task.retry_cur = 0;
    // The failure is counted before the comparison: with retry_max 3, failures 1 to 3 each earn a
    // retry, and the fourth clears the count and returns to the regular interval.
    task.next_run_at = nextRunAfter(due, at, *every).utc();
  } else if (++task.retry_cur > task.retry_max) {
    task.retry_cur = 0;
    task.next_run_at = nextRunAfter(due, at, *every).utc();
  } else {
    Duration delay = retryDelay(task.backoff, task.retry_cur);
    // Jitter only lengthens the wait: a 30s delay with jitter_sec 10 becomes 30 to 40s. The clamp
    // holds any supplied source to that range, and an empty source means no jitter.
    if (task.jitter_sec > 0 && jitter) {
      // Seconds past ~292 years cannot be counted in a duration: saturate.
      const std::int64_t secs =
          std::clamp<std::int64_t>(jitter(task.jitter_sec), 0, task.jitter_sec);
      // The largest whole number of seconds that fits, 9223372036; converting more would overflow
      // before saturatingAdd could catch it.
      const std::int64_t limit = kMaxDuration.count() / 1'000'000'000;
      delay =
          saturatingAdd(delay, secs >= limit ? kMaxDuration : Duration(std::chrono::seconds(secs)));
    }
    // A retry is counted from the end of the failed attempt, not from its due time, so the full
    // delay lies between the two.
    task.next_run_at = at.add(delay);
  }
  task.updated_at = at;
  return {};
}

// The counterpart of dueTasks: a task due exactly at `at`, or with no time set, is already due
// there and is left out here. nullopt means no enabled task has a later time.
std::optional<Time> nextDueAfter(const std::vector<ScheduledTask>& tasks, Time at) {
  std::optional<Time> first;
  for (const auto& t : tasks) {
    if (!t.enabled || t.next_run_at.isZero() || !(t.next_run_at > at)) continue;
    if (!first || t.next_run_at < *first) first = t.next_run_at;
  }
  return first;
}

std::vector<ScheduledTask> dueTasks(std::vector<ScheduledTask> tasks, Time at) {
  std::erase_if(tasks, [&](const ScheduledTask& t) {
    // An enabled task with a zero next_run_at counts as due at once.
    return !t.enabled || (!t.next_run_at.isZero() && t.next_run_at > at);
  });
  std::stable_sort(tasks.begin(), tasks.end(), [](const ScheduledTask& a, const ScheduledTask& b) {
    return a.next_run_at < b.next_run_at;
  });
  return tasks;
}

std::string Service::schedulerPath() const {
  return base::path::join({DataDir(), "scheduler", "tasks.json"});
}

Result<std::vector<ScheduledTask>> Service::loadTasks() const {
  auto loaded = loadRecordArray<ScheduledTask>(schedulerPath(), kTaskFileRule);
  if (!loaded) return fail(loaded.error());
  const Time at = now();
  // Done in memory only; filled-in defaults reach the file when updateTasks next saves.
  for (auto& t : *loaded) t = normalizeScheduledTask(std::move(t), at);
  std::stable_sort(loaded->begin(), loaded->end(), byLowerName);
  return loaded;
}

base::Status Service::saveTasks(const std::vector<ScheduledTask>& tasks) const {
  return saveRecordArray(schedulerPath(), tasks, kTaskFileRule);
}

// Every change to the task file must come through here, so that it starts from the list as it
// stands under the lock. `change` edits the vector in place.
base::Status Service::updateTasks(
    const std::function<base::Status(std::vector<ScheduledTask>&)>& change) const {
  return withRecordFileLock(schedulerPath(), kTaskFileRule, [&]() -> base::Status {
    auto tasks = loadTasks();
    if (!tasks) return fail(tasks.error());
    // An error from `change` skips the save, so a half-edited list never reaches the file.
    if (auto st = change(*tasks); !st) return st;
    return saveTasks(*tasks);
  });
}

Result<std::vector<ScheduledTask>> Service::SchedulerList() const { return loadTasks(); }

Result<ScheduledTask> Service::SchedulerAdd(const NewScheduledTask& in) const {
  ScheduledTask t;
  t.name = trimmed(in.name);
  t.cluster = trimmed(in.cluster);
  t.command = trimmed(in.command);
  t.every = trimmed(in.every);
  t.mode = toLower(trimSpace(in.mode));
  if (t.name.empty()) return fail("task name is required");
  if (t.command.empty()) return fail("task command is required");
  if (auto plain = base::requirePlainText({{t.name, "task name"}, {t.cluster, "task cluster"}});
      !plain) {
    return fail(plain.error());
  }
  if (t.mode.empty()) t.mode = std::string(kTaskModeShell);
  if (t.mode != kTaskModeShell && t.mode != kTaskModeBrannoc)
    return fail("task mode must be shell|brannoc");
  // Parsed before the lock is taken; the value is used again below for the first run time.
  auto every = parseTaskEvery(t.every);
  if (!every) return fail(every.error());
  t.backoff = in.backoff;
  if (trimSpace(t.backoff).empty()) {
    t.backoff = "30s";
  } else if (!base::parseDuration(t.backoff)) {
    return fail("invalid backoff duration");
  }
  t.jitter_sec = std::max<std::int64_t>(in.jitter_sec, 0);
  t.retry_max = retryMaxOrDefault(in.retry_max);
  t.enabled = in.enabled;
  t.origin = trimmed(in.origin);
  auto st = updateTasks([&](std::vector<ScheduledTask>& tasks) -> base::Status {
    // Names must be unique in any case, and may not equal another task's id, because
    // SchedulerRemove takes either.
    for (const auto& other : tasks) {
      if (base::equalFold(other.name, t.name))
        return fail(fmt::format("task {} already exists", base::quote(t.name)));
      // It would shadow that task wherever tasks are named.
      if (base::equalFold(other.id, t.name))
        return fail(fmt::format("task name {} is the id of another task", base::quote(t.name)));
    }
    t.id = newClusterID();
    t.created_at = t.updated_at = now();
    // The first run comes one interval after adding: a task added at 10:00 with "5m" is due at
    // 10:05. A disabled task gets no time.
    t.next_run_at = t.enabled ? t.created_at.add(*every) : Time{};
    tasks.push_back(t);
    return {};
  });
  // Past this point the task is saved; the result of AppendChange is dropped, so a failed note
  // does not turn the add into an error.
  if (!st) return fail(st.error());
  (void)AppendChange(
      "scheduler.add", t.name,
      fmt::format("{} mode={} cluster={} every={}", t.command, t.mode, t.cluster, t.every));
  return t;
}

Result<ScheduledTask> Service::SchedulerRemove(
    std::string_view selector,
    const std::function<base::Status(const ScheduledTask&)>& may_remove) const {
  selector = trimSpace(selector);
  if (selector.empty()) return fail("task name or id is required");
  ScheduledTask removed;
  auto st = updateTasks([&](std::vector<ScheduledTask>& tasks) -> base::Status {
    // An id wins over a name.
    auto it = std::find_if(tasks.begin(), tasks.end(),
                           [&](const ScheduledTask& t) { return base::equalFold(t.id, selector); });
    // Names are tried only after the whole list has been searched by id, so list order cannot let
    // a name win.
    if (it == tasks.end()) {
      it = std::find_if(tasks.begin(), tasks.end(), [&](const ScheduledTask& t) {
        return base::equalFold(t.name, selector);
      });
    }
    if (it == tasks.end()) return fail("task not found");
    // Asked under the lock about the entry found, so what was approved is what is erased. A
    // refusal leaves the file untouched.
    if (may_remove) {
      if (auto st = may_remove(*it); !st) return st;
    }
    // Must precede erase, which invalidates the iterator.
    removed = *it;
    tasks.erase(it);
    return {};
  });
  if (!st) return fail(st.error());
  (void)AppendChange("scheduler.remove", removed.name, removed.command);
  return removed;
}

// Takes no lock and marks nothing: a second call before SchedulerMarkResult returns the same tasks
// again.
Result<std::vector<ScheduledTask>> Service::SchedulerDue(Time at) const {
  auto tasks = loadTasks();
  if (!tasks) return fail(tasks.error());
  return dueTasks(std::move(*tasks), at);
}

base::Status Service::SchedulerMarkResult(std::string_view id, bool success, Time at) const {
  // One source for all calls, seeded once on first use; its own mutex guards concurrent draws.
  static const JitterSource jitter = defaultJitterSource();
  return updateTasks([&](std::vector<ScheduledTask>& tasks) -> base::Status {
    for (auto& t : tasks) {
      // An exact match, unlike the case-blind selector of SchedulerRemove: pass the id as the
      // loaded task holds it.
      if (t.id == id) return applyTaskResult(t, success, at, jitter);
    }
    // An id no longer in the list, such as a task removed while it ran, is not an error.
    return {};
  });
}

}  // namespace tarvik::cluster
