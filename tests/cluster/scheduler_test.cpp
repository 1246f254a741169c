/*
 * Tests task scheduling at two levels. The free functions that parse intervals, compute retry
 * delays, apply a run's result, pick due tasks and fill defaults are called directly with fixed
 * times. The ServiceTest cases then add, list, mark and remove tasks through the service, which
 * keeps them in cfg/scheduler/tasks.json. A failed run is retried after a doubling backoff plus
 * jitter; after a success, or once the retries are used up, the task returns to its normal
 * interval.
 */
#include "cluster/scheduler.h"

#include <random>
#include <thread>

#include "base/fs.h"
#include "base/text.h"
#include "service_fixture.h"

namespace tarvik::cluster {
namespace {

using namespace std::chrono_literals;
using tarvik::testing::readAll;

// Gives a task that passes the add checks; tests then spoil single fields. Fields not set here
// keep the defaults of NewScheduledTask.
NewScheduledTask task(std::string name, std::string every = "5m") {
  return NewScheduledTask{.name = std::move(name), .command = "uptime", .every = std::move(every)};
}

TEST(ParseTaskEvery, AcceptsAMinuteOrMore) {
  struct Case {
    std::string text;
    std::string error;  // empty: accepted
  };
  // "0" parses without a unit and then fails the minimum, while an empty text fails to parse at
  // all, hence the different messages. Parse errors carry the parser's own text after the prefix.
  const Case cases[] = {
      {"1m", ""},
      {" 60s ", ""},
      {"1h30m", ""},
      {"59s", "--every must be >= 1m"},
      {"-5m", "--every must be >= 1m"},
      {"0", "--every must be >= 1m"},
      {"", "invalid --every duration: time: invalid duration \"\""},
      {"5 minutes",
       "invalid --every duration: time: unknown unit \" minutes\" in duration \"5 minutes\""},
  };
  for (const auto& c : cases) {
    auto d = parseTaskEvery(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(d) << c.text;
    } else {
      ASSERT_FALSE(d) << c.text;
      EXPECT_EQ(d.error().message(), c.error) << c.text;
    }
  }
}

TEST(RetryDelay, DoublesFromTheBaseAndSaturates) {
  // The delay is the base times 2^(attempt - 1), so attempt 3 of 30s gives 30s * 4 = 120s.
  EXPECT_EQ(retryDelay("30s", 1), 30s);
  EXPECT_EQ(retryDelay("30s", 2), 60s);
  EXPECT_EQ(retryDelay("30s", 3), 120s);
  EXPECT_EQ(retryDelay(" 10s ", 2), 20s);
  // A zero, negative or unreadable base is replaced by 30s before doubling, so "junk" on attempt 2
  // gives 60s.
  EXPECT_EQ(retryDelay("0s", 1), 30s);
  EXPECT_EQ(retryDelay("-1s", 1), 30s);
  EXPECT_EQ(retryDelay("junk", 2), 60s);
  // 30s is 3e10 ns, and times 2^29 that is about 1.6e19, above the 64-bit limit of about 9.2e18.
  // Attempt 30 is the first to overflow with this base.
  EXPECT_EQ(retryDelay("30s", 30), base::Duration::max());
  // Doubling 999 times goes far beyond the width of the integer, so the result must saturate
  // rather than come from a plain shift.
  EXPECT_EQ(retryDelay("30s", 1000), base::Duration::max());
  // 2^62 is the largest power of two a signed 64-bit count holds, so saturation must not set in
  // early.
  EXPECT_EQ(retryDelay("1ns", 63), base::Duration(std::int64_t{1} << 62));
}

// Gives an enabled task with a 10m interval. Jitter is off by default so that tests can expect
// exact times.
ScheduledTask timed(std::string backoff, std::int64_t retry_max, std::int64_t jitter = 0) {
  ScheduledTask t;
  t.id = "clu_1";
  t.every = "10m";
  t.backoff = std::move(backoff);
  t.retry_max = retry_max;
  t.jitter_sec = jitter;
  t.enabled = true;
  return t;
}

TEST(ApplyTaskResult, RetriesBackOffThenFallBackToTheInterval) {
  const Time t0 = Time::fromCivil(2026, 5, 1, 12, 0, 0, 0, 3600);
  ScheduledTask t = timed("30s", 3);
  // With retry_max 3, failures one to three wait 30s, 60s and 120s. The fourth exceeds the limit,
  // so it waits the 10m interval and resets the count, and the fifth starts again at 30s.
  const base::Duration expected[] = {30s, 60s, 120s, 10min, 30s};
  const std::int64_t counts[] = {1, 2, 3, 0, 1};
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    // The same task goes through each round, because retry_cur carries over from one failure to
    // the next.
    ASSERT_TRUE(applyTaskResult(t, false, t0, {}));
    EXPECT_EQ(t.next_run_at.sub(t0), expected[i]) << i;
    EXPECT_EQ(t.retry_cur, counts[i]) << i;
  }
  // t0 was built with an offset of one hour, so this shows that the stored time is converted to
  // UTC.
  EXPECT_EQ(t.last_run_at.offsetSeconds(), 0);
  EXPECT_EQ(t.updated_at, t0);
  // retry_cur is 1 at this point, so the success has a count to clear.
  ASSERT_TRUE(applyTaskResult(t, true, t0, {}));
  EXPECT_EQ(t.retry_cur, 0);
  EXPECT_EQ(t.next_run_at.sub(t0), 10min);

  ScheduledTask two = timed("10s", 2);
  ASSERT_TRUE(applyTaskResult(two, false, t0, {}));
  EXPECT_EQ(two.next_run_at.sub(t0), 10s);
  ASSERT_TRUE(applyTaskResult(two, false, t0, {}));
  EXPECT_EQ(two.next_run_at.sub(t0), 20s);
  ASSERT_TRUE(applyTaskResult(two, false, t0, {}));
  EXPECT_EQ(two.next_run_at.sub(t0), 10min);
  EXPECT_EQ(two.retry_cur, 0);
}

TEST(ApplyTaskResult, JitterStaysWithinItsBoundsAndLargeCountsSaturate) {
  // The fixed seed makes the draws repeatable from run to run.
  std::mt19937_64 engine(42);
  JitterSource seeded = [&](std::int64_t max) {
    return std::uniform_int_distribution<std::int64_t>(0, max)(engine);
  };
  const Time t0 = Time::fromUnix(1'800'000'000);
  bool saw_low = false, saw_high = false;
  for (int i = 0; i < 400; ++i) {
    ScheduledTask t = timed("30s", 3, 5);
    ASSERT_TRUE(applyTaskResult(t, false, t0, seeded));
    // What remains after the first retry's 30s is the jitter. It must be a whole number of seconds
    // from 0 to 5, and the two flags prove that both ends can occur.
    auto extra = t.next_run_at.sub(t0) - 30s;
    ASSERT_GE(extra, 0s);
    ASSERT_LE(extra, 5s);
    ASSERT_EQ(extra % 1s, 0s);
    saw_low |= extra == 0s;
    saw_high |= extra == 5s;
  }
  EXPECT_TRUE(saw_low && saw_high);
  // A source that overshoots is held to the task's bound.
  ScheduledTask wild = timed("30s", 3, 5);
  ASSERT_TRUE(applyTaskResult(wild, false, t0, [](std::int64_t) { return std::int64_t{1} << 40; }));
  EXPECT_EQ(wild.next_run_at.sub(t0), 35s);

  // The backoff saturates at this retry count, and the jitter in seconds is too large for a
  // nanosecond count. Their sum must stay at the maximum instead of wrapping to a negative delay.
  ScheduledTask huge = timed("30s", 1'000'000, std::int64_t{1} << 62);
  huge.retry_cur = 500;
  ASSERT_TRUE(applyTaskResult(huge, false, t0, [](std::int64_t max) { return max; }));
  EXPECT_EQ(huge.next_run_at.sub(t0), base::Duration::max());
  // The maximum duration is about 292 years, so a start in 2027 lands near 2319. A wrapped time
  // would fall before 2300.
  EXPECT_GT(huge.next_run_at.year(), 2300);
}

TEST(ApplyTaskResult, ABadStoredIntervalChangesNothing) {
  ScheduledTask t = timed("30s", 3);
  // Below the one-minute minimum, so the call must fail even though the run is reported as a
  // success.
  t.every = "30s";
  const ScheduledTask before = t;
  auto st = applyTaskResult(t, true, Time::fromUnix(100), {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "--every must be >= 1m");
  // The interval has to be checked before any field is assigned, or a failed call would leave the
  // task half updated.
  EXPECT_EQ(t, before);
}

TEST(DueTasks, EnabledAndNotLaterEarliestFirstZeroFirst) {
  const Time at = Time::fromUnix(1000);
  auto make = [](std::string name, bool enabled, Time next) {
    ScheduledTask t;
    t.name = std::move(name);
    t.enabled = enabled;
    t.next_run_at = next;
    return t;
  };
  // "exact" is due at its own second and "late" one second after is not. "off" and "zero" share
  // the zero time, so only the enabled flag keeps "off" out.
  auto due = dueTasks({make("late", true, Time::fromUnix(1001)), make("exact", true, at),
                       make("early", true, Time::fromUnix(10)), make("off", false, Time{}),
                       make("zero", true, Time{})},
                      at);
  std::vector<std::string> names;
  for (const auto& t : due) names.push_back(t.name);
  EXPECT_EQ(names, (StringList{"zero", "early", "exact"}));
}

TEST(NormalizeScheduledTask, FillsDefaults) {
  ScheduledTask t;
  t.name = "  ";
  t.mode = " BRANNOC ";
  t.jitter_sec = -4;
  t.retry_cur = -1;
  t.backoff = "  ";
  const Time now = Time::fromUnix(5000);
  ScheduledTask n = normalizeScheduledTask(t, now);
  EXPECT_TRUE(n.id.starts_with("clu_"));
  // "clu_" plus 16 generated characters.
  EXPECT_EQ(n.id.size(), 20u);
  // A blank name takes the generated id, so the id has to be settled first.
  EXPECT_EQ(n.name, n.id);
  EXPECT_EQ(n.mode, "brannoc");
  EXPECT_EQ(n.every, "5m");
  EXPECT_EQ(n.backoff, "30s");
  // Negative jitter and retry counts are raised to zero, while a retry_max that was not set
  // becomes 3.
  EXPECT_EQ(n.jitter_sec, 0);
  EXPECT_EQ(n.retry_max, 3);
  EXPECT_EQ(n.retry_cur, 0);
  EXPECT_EQ(n.created_at, now);
  EXPECT_EQ(n.updated_at, now);
  t.mode = "cron";
  // An unknown mode quietly becomes "shell" here, whereas SchedulerAdd refuses "cron" with an
  // error.
  EXPECT_EQ(normalizeScheduledTask(t, now).mode, "shell");
}

TEST_F(ServiceTest, SchedulerAddChecksInOrder) {
  struct Case {
    NewScheduledTask in;
    std::string error;
  };
  // Applies one change to an otherwise valid task, so each case shows only what it spoils.
  auto with = [](auto change) {
    NewScheduledTask t = task("n");
    change(t);
    return t;
  };
  // The first four cases also spoil the field checked next, so the message proves the order: name,
  // command, mode, interval, backoff. The last case clashes with "daily" in spite of the different
  // case.
  const Case cases[] = {
      {with([](auto& t) {
         t.name = " ";
         t.command = "";
       }),
       "task name is required"},
      {with([](auto& t) {
         t.command = " ";
         t.mode = "bogus";
       }),
       "task command is required"},
      {with([](auto& t) {
         t.mode = "cron";
         t.every = "x";
       }),
       "task mode must be shell|brannoc"},
      {with([](auto& t) {
         t.every = "59s";
         t.backoff = "x";
       }),
       "--every must be >= 1m"},
      {with([](auto& t) { t.backoff = "soon"; }), "invalid backoff duration"},
      {with([](auto& t) { t.name = "DAILY"; }), "task \"DAILY\" already exists"},
  };
  ASSERT_TRUE(service_.SchedulerAdd(task("daily")));
  for (const auto& c : cases) {
    auto added = service_.SchedulerAdd(c.in);
    ASSERT_FALSE(added) << c.error;
    EXPECT_EQ(added.error().message(), c.error);
  }
  EXPECT_EQ(service_.SchedulerList()->size(), 1u);
}

TEST_F(ServiceTest, SchedulerAddStoresTheNormalFormAndRecordsIt) {
  EXPECT_TRUE(service_.SchedulerList()->empty());
  EXPECT_TRUE(service_.SchedulerDue(clock_->now())->empty());
  NewScheduledTask in = task(" backup ", " 60s ");
  in.mode = " BRANNOC ";
  in.cluster = " web ";
  // Accepted and stored as given, although retryDelay replaces a zero base with 30s when it is
  // used.
  in.backoff = "0s";
  in.jitter_sec = -3;
  // Zero counts as not set and becomes 3, so it does not turn retries off.
  in.retry_max = 0;
  auto added = service_.SchedulerAdd(in);
  ASSERT_TRUE(added);
  EXPECT_TRUE(added->id.starts_with("clu_"));
  EXPECT_EQ(added->name, "backup");
  EXPECT_EQ(added->mode, "brannoc");
  // The interval is trimmed but keeps its wording; it is not rewritten as "1m".
  EXPECT_EQ(added->every, "60s");
  EXPECT_EQ(added->backoff, "0s");
  EXPECT_EQ(added->jitter_sec, 0);
  EXPECT_EQ(added->retry_max, 3);
  // The first run comes one full interval after the add, not at once.
  EXPECT_EQ(added->next_run_at, clock_->now().add(1min));

  auto off =
      service_.SchedulerAdd(NewScheduledTask{.name = "Off", .command = "x", .enabled = false});
  ASSERT_TRUE(off);
  // dueTasks puts a zero time first, so the disabled task stays out a day later only because of
  // its enabled flag.
  EXPECT_TRUE(off->next_run_at.isZero());
  clock_->advance(24h);
  auto due = service_.SchedulerDue(clock_->now());
  ASSERT_EQ(due->size(), 1u);
  EXPECT_EQ((*due)[0].name, "backup");

  const std::string file = tmp_.file("cfg/scheduler/tasks.json");
  EXPECT_EQ(base::fs::permissions(file), 0600u);
  EXPECT_EQ(base::fs::permissions(tmp_.file("cfg/scheduler")), 0700u);
  const std::string text = readAll(file);
  EXPECT_TRUE(text.ends_with("}\n]\n"));
  // A task that has not run yet writes the zero time in full instead of leaving the field out.
  EXPECT_NE(text.find("\"last_run_at\": \"0001-01-01T00:00:00Z\""), std::string::npos);

  auto log = service_.ListChanges(0).value().value();
  EXPECT_EQ(log[0].action, "scheduler.add");
  EXPECT_EQ(log[0].target, "backup");
  EXPECT_EQ(log[0].details, "uptime mode=brannoc cluster=web every=60s");

  // Names are trimmed and matched in any case. The calls below show that an id must be given
  // whole, though its case does not matter either.
  auto removed = service_.SchedulerRemove(" OFF ");
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->name, "Off");
  EXPECT_EQ(service_.SchedulerRemove(added->id.substr(0, 6)).error().message(), "task not found");
  EXPECT_EQ(service_.SchedulerRemove(" ").error().message(), "task name or id is required");
  ASSERT_TRUE(service_.SchedulerRemove(base::toUpper(added->id)));
  EXPECT_TRUE(service_.SchedulerList()->empty());
  EXPECT_EQ(service_.ListChanges(0).value()->back().details, "uptime");
}

// A task named as another task's id would be what a removal by that id
// takes; it is refused, and a file that already holds one is read with the
// id first.
TEST_F(ServiceTest, ATaskNamedAsAnotherTasksIdIsRefusedAndAnIdWinsOverAName) {
  auto real = service_.SchedulerAdd(task("real"));
  ASSERT_TRUE(real);
  // Upper-cased to show that the clash with an existing id is found in any case.
  auto decoy = service_.SchedulerAdd(task(base::toUpper(real->id)));
  ASSERT_FALSE(decoy);
  EXPECT_EQ(decoy.error().message(),
            "task name \"" + base::toUpper(real->id) + "\" is the id of another task");

  // Written directly because SchedulerAdd refuses the second name. The entries give no mode or
  // interval and are still read.
  tmp_.write("cfg/scheduler/tasks.json",
             R"([{"id":"clu_real","name":"real","command":"uptime"},)"
             R"({"id":"clu_decoy","name":"clu_real","command":"true"}])");
  auto removed = service_.SchedulerRemove("CLU_REAL");
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->name, "real");
  auto left = service_.SchedulerList().value();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].id, "clu_decoy");
}

TEST_F(ServiceTest, SchedulerMarkResultMatchesTheIdExactly) {
  auto added = service_.SchedulerAdd(task("t"));
  ASSERT_TRUE(added);
  const Time at = clock_->now().add(5min);
  // Removal ignores the case of an id, but marking does not. An id without an exact match still
  // returns success and leaves the task as it was.
  ASSERT_TRUE(service_.SchedulerMarkResult(base::toUpper(added->id), false, at));
  EXPECT_EQ(service_.SchedulerList().value()[0], *added);
  ASSERT_TRUE(service_.SchedulerMarkResult(added->id, false, at));
  auto after = service_.SchedulerList().value()[0];
  EXPECT_EQ(after.retry_cur, 1);
  EXPECT_EQ(after.last_run_at, at);
  // The first failure waits the default 30s plus a random 0 to 5 seconds, so only a range can be
  // checked.
  const auto extra = after.next_run_at.sub(at) - 30s;
  EXPECT_GE(extra, 0s);
  EXPECT_LE(extra, 5s);  // the default jitter
}

TEST_F(ServiceTest, ADamagedTaskFileFailsEveryOperationAndIsLeftAlone) {
  // Valid JSON with a number where a string belongs, so the failure comes from the field's type
  // and not from the syntax.
  const std::string file = tmp_.write("cfg/scheduler/tasks.json", "[{\"name\": 5}]");
  EXPECT_EQ(service_.SchedulerList().error().message(),
            "json: cannot unmarshal number into field name of type string");
  EXPECT_FALSE(service_.SchedulerDue(clock_->now()));
  EXPECT_FALSE(service_.SchedulerAdd(task("x")));
  EXPECT_FALSE(service_.SchedulerMarkResult("x", true, clock_->now()));
  // Neither the failed add nor the failed mark may write, since that would replace the stored
  // tasks.
  EXPECT_EQ(readAll(file), "[{\"name\": 5}]");
}

// Marking rewrites the same file as adding. If it wrote back a list read before another thread's
// add, that task would vanish and the final count would drop below 21.
TEST_F(ServiceTest, ConcurrentAddsWhileResultsAreMarkedLoseNothing) {
  auto first = service_.SchedulerAdd(task("marked", "1m"));
  ASSERT_TRUE(first);
  std::atomic<bool> done{false};
  std::thread marker([&] {
    // A worker records one result per task run; the pause between them
    // stands for the run (the lock is polled, so a writer that never lets
    // go would starve the others rather than lose their changes).
    while (!done) {
      ASSERT_TRUE(service_.SchedulerMarkResult(first->id, true, clock_->now()));
      std::this_thread::sleep_for(2ms);
    }
  });
  std::vector<std::thread> adders;
  for (int i = 0; i < 20; ++i) {
    adders.emplace_back(
        [this, i] { ASSERT_TRUE(service_.SchedulerAdd(task("t" + std::to_string(i)))); });
  }
  // The adders are joined before done is set, so marking goes on while they work. Joining the
  // marker before setting done would wait forever.
  for (auto& t : adders) t.join();
  done = true;
  marker.join();
  EXPECT_EQ(service_.SchedulerList()->size(), 21u);
}

}  // namespace
}  // namespace tarvik::cluster
