/*
 * Manages scheduled tasks and runs those that are due. App::runClusterSchedule picks the
 * subcommand; add builds a task from options, a JSON file or an edited template, and the service
 * stores it. run-due asks the service for the due tasks, runs them one after another and records
 * each outcome before starting the next. The worker words start, stop, inspect or become the
 * polling process, whose pid and log path come from the scheduler daemon helpers. Commands and log
 * lines pass through app.readable before they are printed.
 */
#include "base/fs.h"
#include "base/json_decode.h"
#include "base/quote.h"
#include "base/sanitize.h"
#include "base/text.h"
#include "cli/app.h"
#include "cli/cluster_runbook.h"
#include "cli/command_exec.h"
#include "cli/command_words.h"
#include "cli/log_tail.h"
#include "cli/node_flags.h"
#include "cli/option_set.h"
#include "cli/output.h"
#include "cli/scheduler_daemon.h"
#include "cli/table_writer.h"
#include "cli/template_edit.h"
#include "cluster/registry_secrets.h"
#include "cluster/remote_output.h"

namespace tarvik::cli {

namespace json = base::json;
using base::trimSpace;
using cluster::ScheduledTask;

namespace {

// Has no line break at its end; the caller adds one.
constexpr std::string_view kScheduleUsage =
    "usage: tarvik cluster schedule <add|ls|rm|run-due|start|stop|status|logs|worker>";
constexpr std::string_view kSchedulePattern = "tarvik-schedule-*.json";
// The task file keeps the command as it must run; listings and logs mask
// only the values of options they know.
constexpr std::string_view kCmdHelp =
    "Command to execute. Listings, logs and the change history show the values of\n"
    "--password, --token and the other secret options as ***; a secret in another form\n"
    "(mysql -pX) is shown as typed: keep it in a file the command reads, or in the node record";

// What one due task left behind. The command is not part of it, so the report needs no masking of
// one.
struct TaskRun {
  std::string id;
  std::string name;
  std::int64_t exit_code = 0;
  std::string output;
};
// Reading and writing share this table, so their keys cannot drift apart.
constexpr auto kTaskRunFields = std::to_array<json::Field<TaskRun>>({
    json::field<&TaskRun::id>("id"),
    json::field<&TaskRun::name>("name"),
    json::field<&TaskRun::exit_code>("exit_code"),
    json::optional<&TaskRun::output>("output"),
});
base::Status readJson(json::Value v, TaskRun& out, std::string_view key) {
  return json::readObject(v, out, kTaskRunFields, key);
}
void writeJson(base::JsonWriter& w, const TaskRun& value) {
  json::writeObject(w, value, kTaskRunFields);
}

// ran is the number of results. A due task skipped for a bad interval is in neither.
struct RunDue {
  std::int64_t ran = 0;
  std::vector<TaskRun> results;
};
constexpr auto kRunDueFields = std::to_array<json::Field<RunDue>>({
    json::field<&RunDue::ran>("ran"),
    json::field<&RunDue::results>("results"),
});
void writeJson(base::JsonWriter& w, const RunDue& value) {
  json::writeObject(w, value, kRunDueFields);
}

// The --json form of the daemon's status, filled by position in scheduleWorkerControl, so the
// order of its members matters.
struct StatusView {
  std::string log;
  std::int64_t pid = 0;
  bool running = false;
};
constexpr auto kStatusFields = std::to_array<json::Field<StatusView>>({
    json::field<&StatusView::log>("log"),
    json::field<&StatusView::pid>("pid"),
    json::field<&StatusView::running>("running"),
});
void writeJson(base::JsonWriter& w, const StatusView& value) {
  json::writeObject(w, value, kStatusFields);
}

// Makes an owned copy, so the result may outlive the text it was cut from.
std::string trimmed(std::string_view s) { return std::string(trimSpace(s)); }

// A task's stored text as one line of the terminal.
std::string taskText(std::string_view text) { return base::sanitizeNodeText(text); }

// Takes over only the settings a user may choose. An id, origin, next run time or retry count in
// the document is left behind, so a file cannot set them.
cluster::NewScheduledTask fromDocument(const ScheduledTask& t) {
  return {.name = t.name,
          .cluster = t.cluster,
          .command = t.command,
          .every = t.every,
          .mode = t.mode,
          .backoff = t.backoff,
          .jitter_sec = t.jitter_sec,
          .retry_max = t.retry_max,
          .enabled = t.enabled};
}

// Fills each empty setting with a sample value, so the user edits a complete task.
std::string templateText(const cluster::NewScheduledTask& o) {
  ScheduledTask t;
  t.name = o.name.empty() ? "new-task" : o.name;
  t.cluster = o.cluster;
  // The sample is a tarvik command line, which fits the "brannoc" mode that the next line supplies
  // when none is set.
  t.command = o.command.empty() ? "cluster drift" : o.command;
  t.mode = o.mode.empty() ? "brannoc" : o.mode;
  t.every = o.every.empty() ? "30m" : o.every;
  t.backoff = o.backoff.empty() ? "30s" : o.backoff;
  // Zero and negative values become 5, while 12 stays 12.
  t.jitter_sec = o.jitter_sec < 1 ? 5 : o.jitter_sec;
  t.retry_max = cluster::retryMaxOrDefault(o.retry_max);
  t.enabled = o.enabled;
  // If encoding fails, the user gets an empty object to fill in rather than an error.
  return json::encode(t, base::JsonStyle{.indent = "  "}).value_or("{}");
}

// The task as the line may read it (App::readable).
cluster::ScheduledTask readableTask(const App& app, cluster::ScheduledTask task) {
  // The task came in by value, so the stored command stays as it must run.
  task.command = app.readable(task.command);
  return task;
}

// Builds the task from one source, --from before --edit before the options, then marks its origin
// and hands it to the service.
int scheduleAdd(App& app, cluster::Service& service, const Words& words, bool json) {
  OptionSet set("cluster schedule add", app.err);
  auto& name = set.text("name", "", "Task name");
  auto& cmd = set.text("cmd", "", kCmdHelp);
  auto& cluster_sel = set.text("cluster", "", "Cluster selector (default: active cluster)");
  // The default is shell, so the value alone does not tell whether the user chose it; the template
  // step below asks set.was for that.
  auto& mode = set.text("mode", "shell",
                        "Execution mode: shell|brannoc (shell: a shell command run on the task's "
                        "node; brannoc: one tarvik command line, such as 'cluster drift eu-1', run "
                        "by the tool itself)");
  auto& every = set.text("every", "5m", "Run interval duration, e.g. 5m, 1h");
  auto& backoff = set.text("backoff", "30s", "Retry backoff base, e.g. 30s");
  auto& jitter = set.integer("jitter-sec", 5, "Retry jitter in seconds");
  auto& retry_max = set.integer("retry-max", cluster::kRetryMaxDefault,
                                "Maximum retries before next regular interval");
  // Declared before the parse, so that an option value outside the range can be turned down there.
  set.within("jitter-sec", kJitterSecRange);
  set.within("retry-max", cluster::kRetryMaxRange);
  auto& enabled = set.toggle("enabled", true, "Enable task immediately");
  auto& edit = set.toggle("edit", false, "Open interactive template in $EDITOR");
  auto& from = set.localPath("from", "", "Read task JSON from file");
  if (!set.parse(words).ok()) return 2;
  // Comes before any file is read or an editor starts, so a refused line leaves nothing behind.
  if (edit && app.refusedOn("cluster schedule add", "--edit")) return 2;

  // Serves as the final task when only options are given, and as the start of the template with
  // --edit.
  cluster::NewScheduledTask task{.name = trimmed(name),
                                 .cluster = trimmed(cluster_sel),
                                 .command = trimmed(cmd),
                                 .every = trimmed(every),
                                 .mode = trimmed(mode),
                                 .backoff = trimmed(backoff),
                                 .jitter_sec = jitter,
                                 .retry_max = retry_max,
                                 .enabled = enabled};
  if (const std::string path = trimmed(from); !path.empty()) {
    auto doc = base::fs::readFile(path);
    if (!doc) return printFailure(app.err, "schedule add: read --from", doc.error());
    auto parsed = parseScheduleJSON(*doc);
    if (!parsed) return printFailure(app.err, "schedule add: invalid --from json", parsed.error());
    // The document replaces the whole task: with "--from t.json --every 1h" the interval is the
    // one in the file.
    task = fromDocument(*parsed);
  } else if (edit) {
    // The template's own command is one of ours, run in-process, unless
    // --mode names another mode.
    cluster::NewScheduledTask shown_task = task;
    // Without --mode the value here is the default "shell". Clearing it lets templateText write
    // "brannoc", so that the sample "cluster drift" is not run as a shell command; with --mode
    // shell it stays shell.
    if (!set.was("mode")) shown_task.mode.clear();
    const std::string text = templateText(shown_task);
    if (isEmbeddedConsoleMode()) {
      // The console only saves the template; no task is added by this call.
      return saveTemplateForConsole(app.out, app.err, kSchedulePattern, text, "schedule",
                                    "schedule add");
    }
    auto edited = openEditorTemplate(ambientContext(), kSchedulePattern, text);
    if (!edited) return printFailure(app.err, "schedule add", edited.error());
    auto parsed = parseScheduleJSON(*edited);
    if (!parsed) return printFailure(app.err, "schedule add: invalid template", parsed.error());
    // The fields the user removed or changed in the editor count, not the options the template was
    // filled from.
    task = fromDocument(*parsed);
  }
  // It runs with the refusals of the channel that added it.
  task.origin = channelOrigin(app.channel);
  // The origin was set after the sources joined, so it holds for file, template and options alike.
  auto added = service.SchedulerAdd(task);
  if (!added) return printFailure(app.err, "schedule add", added.error());
  if (json) {
    // The returned task still holds the real command, so it is made readable before it is printed.
    if (!writeJSONOrReport(app.out, app.err, "schedule add", readableTask(app, *added))) return 1;
  } else {
    app.out << "Task added: " << shownRecord(added->name, added->id) << "\n";
  }
  return 0;
}

// Lists the tasks, then names those that will not run because their interval cannot be read.
int scheduleList(App& app, cluster::Service& service, bool json) {
  auto tasks = service.SchedulerList();
  if (!tasks) return printFailure(app.err, "schedule ls", tasks.error());
  for (auto& t : *tasks) t = readableTask(app, std::move(t));
  // Comes before the test for an empty list, so "(no tasks)" does not end up in JSON output.
  if (json) return writeJSONResult(app.out, app.err, "schedule ls", *tasks);
  if (tasks->empty()) {
    app.out << "(no tasks)\n";
    return 0;
  }
  TableWriter table;
  table.row({"ID", "NAME", "CLUSTER", "MODE", "EVERY", "BACKOFF", "RETRY", "ENABLED", "NEXT_RUN",
             "COMMAND"});
  for (const auto& t : *tasks) {
    // A task without a cluster shows "(active)", an unset next run shows "-", and the retry cell
    // is current over maximum: 1 and 3 give "1/3".
    table.row({taskText(t.id), taskText(t.name),
               t.cluster.empty() ? "(active)" : taskText(t.cluster), taskText(t.mode),
               taskText(t.every), taskText(t.backoff),
               std::to_string(t.retry_cur) + "/" + std::to_string(t.retry_max),
               t.enabled ? "true" : "false",
               t.next_run_at.isZero() ? "-" : t.next_run_at.dateTime(), taskText(t.command)});
  }
  table.flush(app.out);
  // A second pass, so these lines follow the table instead of breaking it up. It applies the same
  // interval check by which run-due skips a task.
  for (const auto& t : *tasks) {
    if (auto every = cluster::parseTaskEvery(t.every); !every) {
      app.out << shownRecord(t.name, t.id) << " is not run: " << taskText(every.error().message())
              << "\n";
    }
  }
  return 0;
}

// Runs each due task once and records its outcome. Returns 1 if a task failed, had a bad interval
// or could not be recorded.
int scheduleRunDue(App& app, cluster::Service& service, bool json) {
  // The list is read once, so a task that falls due during this run waits for the next call.
  auto due = service.SchedulerDue(service.now());
  if (!due) return printFailure(app.err, "schedule run-due", due.error());
  RunDue report;
  // Held together until the last due task has run, so bounded together.
  cluster::ResultBudget budget;
  bool failed = false;
  for (std::size_t i = 0; i < due->size(); ++i) {
    const auto& task = (*due)[i];
    // Its result could never be recorded, so it would run at every call.
    if (auto every = cluster::parseTaskEvery(task.every); !every) {
      // Reported and counted as a failure, but the loop goes on, so one bad interval does not hold
      // up the other tasks.
      printFailure(app.err, "schedule run-due: task " + task.name + " not run", every.error());
      failed = true;
      continue;
    }
    // A task the operator stopped is recorded as run (runRecordingStop),
    // and the later due tasks wait for the next call.
    const StoppableRun ran =
        runRecordingStop(service, task, ambientContext(), [&](const base::Context& ctx) {
          return runScheduledTaskNow(service, task, ctx, app.channel);
        });
    const CommandOutput& result = ran.result;
    // The order matters: the text is trimmed, then passed through workerText, and only then cut to
    // what is left of the shared budget.
    report.results.push_back({task.id, task.name, result.code, budget.keep(cluster::workerText(service, trimmed(result.text)))});
    failed |= result.code != 0;
    if (ran.stopped) {
      // With 5 due tasks and a stop at index 1, 5 - 1 - 1 = 3 later due tasks are reported. The
      // count is by position, so it takes in later tasks with a bad interval.
      appendLine(report.results.back().output,
                 notRunLine("due task", due->size() - i - 1));
    }
    // A stopped task is already recorded, so marking it again here would record it twice. For the
    // others only exit code 0 counts as success, and the time is read after the run.
    const base::Status recorded =
        ran.stopped ? ran.stop_record
                    : service.SchedulerMarkResult(task.id, result.code == 0, service.now());
    // A result that could not be recorded makes the command fail, though the task itself may have
    // succeeded and the next tasks still run.
    if (!recorded) {
      printFailure(app.err, "schedule run-due: task " + task.name + ": record result",
                   recorded.error());
      failed = true;
    }
    // Comes after the record check, so a failure to record the stop is still reported.
    if (ran.stopped) break;
  }
  // Failed and stopped tasks count as run; those skipped for their interval do not.
  report.ran = static_cast<std::int64_t>(report.results.size());
  (void)service.AppendChange("scheduler.run-due", "tasks", "count=" + std::to_string(report.ran));
  if (json) {
    // Tests the due list, not the results: if every due task was skipped, "No due tasks" would be
    // untrue and is not printed.
    if (!writeJSONOrReport(app.out, app.err, "schedule run-due", report)) return 1;
  } else if (due->empty()) {
    app.out << "No due tasks\n";
  } else {
    for (const auto& r : report.results) {
      app.out << shownRecord(r.name, r.id) << " -> exit " << r.exit_code << "\n";
      // Cleaned for the terminal with its line breaks kept, since a task may print many lines.
      if (!r.output.empty())
        app.out << base::sanitizeNodeText(r.output, {.multi_line = true}) << "\n";
    }
  }
  return failed ? 1 : 0;
}

// Expects start, worker, stop, status or logs. Any other word would fall through to logs, so the
// caller must filter first.
int scheduleWorkerControl(App& app, cluster::Service& service, const std::string& sub,
                          const Words& words, bool json) {
  if (sub == "start" || sub == "worker") {
    OptionSet set("cluster schedule " + sub, app.err);
    auto& interval = set.duration("interval", std::chrono::seconds(30),
                                  sub == "start" ? "Worker polling interval" : "Polling interval");
    if (!set.parse(words).ok()) return 2;
    // worker polls in this very process and returns when the loop does, while start launches the
    // daemon, prints its pid and returns at once.
    if (sub == "worker") {
      // The hold must stay in scope until the loop returns, so keep it in a named variable even
      // though only its error is read.
      auto held = holdSchedulerWorker(service);
      if (!held) return printFailure(app.err, "schedule worker", held.error());
      return runSchedulerWorkerLoop(service, interval, app.err, {.ctx = ambientContext()});
    }
    auto started = startSchedulerDaemon(service, interval);
    if (!started) return printFailure(app.err, "schedule start", started.error());
    app.out << "Scheduler started (pid " << started->pid << ")\n";
    app.out << "Log: " << started->log_file << "\n";
    return 0;
  }
  if (sub == "stop") {
    if (auto st = stopSchedulerDaemon(service); !st)
      return printFailure(app.err, "schedule stop", st.error());
    app.out << "Scheduler stopped\n";
    return 0;
  }
  if (sub == "status") {
    auto status = schedulerDaemonStatus(service);
    if (!status) return printFailure(app.err, "schedule status", status.error());
    if (json)
      return writeJSONResult(app.out, app.err, "schedule status",
                             StatusView{status->log_file, status->pid, status->running});
    app.out << "running: " << (status->running ? "true" : "false") << "\n";
    // The pid line is left out when there is no positive pid to show.
    if (status->pid > 0) app.out << "pid: " << status->pid << "\n";
    app.out << "log: " << status->log_file << "\n";
    return 0;
  }
  // logs
  OptionSet set("cluster schedule logs", app.err);
  auto& tail = set.integer("tail", 200, "Last N lines");
  if (!set.parse(words).ok()) return 2;
  // The path comes from the same helper set as the daemon, so start and logs speak of one file.
  auto lines = readLastLines(schedulerDaemonPaths(service).log_file, static_cast<long>(tail),
                             service.DataDir());
  if (!lines) return printFailure(app.err, "schedule logs", lines.error());
  // Log lines may carry commands, so each passes through the same filter as a listing.
  for (const auto& line : *lines) app.out << app.readable(line) << "\n";
  return 0;
}

}  // namespace

// Checks the word and its arguments, then hands over to the function that does the work; only rm
// is carried out here.
int App::runClusterSchedule(cluster::Service& service, const Words& words, bool json) {
  // Must answer an empty list of words, as the lines below read words[0].
  if (auto code = familyUsage(out, err, words, std::string(kScheduleUsage) + "\n")) return *code;
  const Words rest(words.begin() + 1, words.end());
  const auto gated = gatedWord("cluster schedule", words[0]);
  if (!gated) return 2;
  const std::string& sub = *gated;
  // Handled first because add parses options of its own, which the check for plain words below
  // would not take.
  if (sub == "add") return scheduleAdd(*this, service, rest, json);
  // The words without options take none but the task of rm.
  if (sub == "ls" || sub == "list" || sub == "show" || sub == "run-due" || sub == "stop" ||
      sub == "status") {
    // "list" and "show" are second names of ls, and the usage text names only that one.
    const std::string canonical = sub == "list" || sub == "show" ? "ls" : sub;
    auto read =
        readPlainWords(err, "usage: tarvik cluster schedule " + canonical + "\n", rest, 0, 0);
    // Stray words end the command before it acts, so "run-due eu-1" does not run all due tasks by
    // mistake.
    if (!read.words) return read.code;
  }
  if (sub == "ls" || sub == "list" || sub == "show") return scheduleList(*this, service, json);
  if (sub == "rm" || sub == "del" || sub == "remove") {
    auto read =
        readPlainWords(err, "usage: tarvik cluster schedule rm <task-id-or-name>\n", rest, 1, 1);
    if (!read.words) return read.code;
    // Decided on the task the removal selects, under the same lock.
    bool refused = false;
    // The service calls back with the task it selected, and a failing status keeps the task in
    // place.
    auto removed =
        service.SchedulerRemove(read.words->front(), [&](const ScheduledTask& t) -> base::Status {
          refused = refusedOn("cluster schedule rm", {}, !ownsRecord(t.origin));
          if (refused) return base::fail("refused");
          return {};
        });
    // Tested before the result, because a refusal also leaves that empty and must end with 2 and
    // no second message.
    if (refused) return 2;
    if (!removed) return printFailure(err, "schedule rm", removed.error());
    if (json) {
      if (!writeJSONOrReport(out, err, "schedule rm", readableTask(*this, *removed))) return 1;
    } else {
      // The name is stored text, so it is cleaned for the terminal first.
      out << "Task removed: " << taskText(removed->name) << "\n";
    }
    return 0;
  }
  if (sub == "run-due") return scheduleRunDue(*this, service, json);
  if (sub == "start" || sub == "stop" || sub == "status" || sub == "logs" || sub == "worker") {
    return scheduleWorkerControl(*this, service, sub, rest, json);
  }
  // Quotes the word as the user typed it, not the gated form.
  err << "unknown schedule subcommand " << base::quote(words[0]) << "\n";
  return 2;
}

}  // namespace tarvik::cli
