// cluster backup: targets, plans (each with its scheduled task) and runs.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <chrono>
#include <set>

#include "base/context.h"
#include "base/json_writer.h"
#include "base/quote.h"
#include "base/sanitize.h"
#include "base/text.h"
#include "base/value_range.h"
#include "cli/app.h"
#include "cli/channel_gate.h"
#include "cli/command_exec.h"
#include "cli/command_words.h"
#include "cli/node_flags.h"
#include "cli/option_set.h"
#include "cli/output.h"
#include "cli/prompt.h"
#include "cli/scheduler_daemon.h"
#include "cli/service_subcommands.h"
#include "cli/table_writer.h"
#include "cluster/backup.h"
#include "cluster/scheduler.h"
#include "cluster/service.h"

namespace tarvik::cli {
namespace {

// Turns the words after "cluster backup" into calls on the cluster service and prints the outcome
// as text, a table or JSON. App::runClusterBackup takes the first word and either starts a plan
// run or passes the remaining words to the target or plan dispatcher, which strips one more word
// the same way. Plan and scheduler are tied by the plan id: adding a plan can store a task whose
// command is "cluster backup run <id>", so a scheduled run comes back through the same entry
// point. Usage errors and refusals return 2, service failures go through printFailure, and success
// prints a result.
constexpr auto kRunLimit = std::chrono::minutes(30);
// Bounds a target test, which a person waits for at the prompt, so it is far shorter than the
// limit for a full run.
constexpr auto kTestLimit = std::chrono::seconds(25);
// Interval handed to the scheduler worker when adding a plan finds none running.
constexpr auto kWorkerInterval = std::chrono::seconds(30);

// Builds the DEST cell of the target table, e.g. "backup@nas:/srv (port 2222)" for sftp. The type
// is compared exactly, which works for targets added here because targetFrom lowercases it. The
// result is raw registry text, so the caller passes it through shownRow.
std::string destination(const cluster::BackupTarget& t) {
  if (t.type == "sftp") {
    std::string dest =
        fmt::format("{}@{}:{}", t.sftp_user, t.sftp_host, base::trimSpace(t.sftp_base_path));
    // The usual port goes without saying; any other is where the target is.
    if (t.sftp_port != 22) dest += fmt::format(" (port {})", t.sftp_port);
    return dest;
  }
  // Region and key prefix are left out, so two s3 targets that differ just in prefix show the same
  // destination.
  if (t.type == "s3") return fmt::format("{}/{}", t.s3_endpoint, t.s3_bucket);
  return "-";
}

// Registry text as a table row prints it: every cell cleaned.
std::vector<std::string> shownRow(std::vector<std::string> cells) {
  // The vector is taken by value, so cleaning changes the copy to be printed and not the record it
  // came from.
  for (auto& c : cells) c = base::sanitizeNodeText(c);
  return cells;
}

// A repeatable option's values, each trimmed (an empty one stays).
std::vector<std::string> trimmedValues(const std::vector<std::string>& values) {
  std::vector<std::string> out;
  for (const auto& v : values) out.emplace_back(base::trimSpace(v));
  return out;
}

// Shared by "backup run" and "backup plan run"; the prefix is what tells their error messages
// apart. The selector goes to the service unchanged, so an id or a name is resolved there.
int runPlan(App& app, cluster::Service& service, std::string_view selector, std::string_view prefix,
            bool json) {
  // Under the scheduler worker, a stop ends the run (and its local file).
  auto ctx = base::Context::withTimeout(ambientContext(), kRunLimit);
  // The call returns once the upload has finished, failed or been cut short by the context, so the
  // lines below describe a completed archive.
  auto result = service.BackupRunPlan(ctx, selector);
  if (!result) return printFailure(app.err, prefix, result.error());
  if (json) return writeJSONResult(app.out, app.err, prefix, *result);
  app.out << fmt::format("Backup uploaded: {}\n", base::sanitizeNodeText(result->uploaded_to));
  app.out << fmt::format("Archive: {} ({} bytes)\n", base::sanitizeNodeText(result->archive_name),
                         result->size_bytes);
  return 0;
}

// Result of a successful target test for JSON output; targetTest fills the message with the URL
// the service returned.
struct TestOutcome {
  std::string message;
};
void writeJson(base::JsonWriter& w, const TestOutcome& v) {
  w.beginObject();
  base::json::writeMember(w, "message", v.message);
  // A constant is enough because a failed test leaves through printFailure before a TestOutcome is
  // built.
  base::json::writeMember(w, "ok", true);
  w.endObject();
}

}  // namespace

// Flattens repeated and comma-separated path values into one list, trimmed, without empties or
// duplicates, in order of first appearance. For example {"/a, /b", "/a", ","} gives {"/a", "/b"}:
// the second "/a" is already seen and the lone comma yields two empty pieces. A path that itself
// contains a comma cannot be expressed.
std::vector<std::string> normalizeCLIPathList(const std::vector<std::string>& values) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& value : values) {
    std::string_view rest = value;
    for (;;) {
      auto comma = rest.find(',');
      // Without a comma the position is npos, and substr then takes the whole rest, so the last
      // piece needs no separate case.
      std::string piece(base::trimSpace(rest.substr(0, comma)));
      // insert reports whether the piece was new, so the set filters duplicates while the vector
      // keeps the order; the set alone would sort the paths.
      if (!piece.empty() && seen.insert(piece).second) out.push_back(piece);
      if (comma == std::string_view::npos) break;
      // Must follow the npos check, since npos + 1 wraps to 0 and the loop would read the same
      // text forever.
      rest.remove_prefix(comma + 1);
    }
  }
  return out;
}

namespace {

// Also serves "list" and "show". It accepts no further words, so "show <name>" ends in the usage
// message and does not pick out one target.
int targetList(App& app, cluster::Service& service, const Words& rest, bool json) {
  if (auto read = readPlainWords(app.err, "usage: tarvik cluster backup target ls\n", rest, 0, 0);
      !read.words)
    return read.code;
  auto targets = service.BackupListTargets();
  if (!targets) return printFailure(app.err, "backup target ls", targets.error());
  if (json) {
    // An empty list is printed as null, not [], so JSON readers must accept both null and an
    // array.
    if (targets->empty()) {
      app.out << "null\n";
      return 0;
    }
    // JSON carries whole records, unlike the table, so the list is rebuilt from masked copies
    // before anything is written.
    std::vector<cluster::BackupTarget> shown;
    for (const auto& t : *targets) shown.push_back(withSecretsMasked(t));
    return writeJSONResult(app.out, app.err, "backup target ls", shown);
  }
  if (targets->empty()) {
    app.out << "(no backup targets)\n";
    return 0;
  }
  TableWriter table;
  table.row({"ID", "NAME", "TYPE", "ENABLED", "DEST"});
  for (const auto& t : *targets) {
    table.row(shownRow({t.id, t.name, t.type, t.enabled ? "true" : "false", destination(t)}));
  }
  table.flush(app.out);
  return 0;
}

// The options of "backup target add"; their storage lives in the set.
struct TargetFlags {
  // The members are references into the OptionSet, so the set must outlive this struct. They hold
  // the defaults until parse has run and the given values afterwards.
  std::string& name;
  std::string& type;
  bool& enabled;
  std::string& sftp_host;
  std::int64_t& sftp_port;
  std::string& sftp_user;
  std::string& sftp_password;
  std::string& sftp_key;
  std::string& sftp_base;
  std::string& s3_endpoint;
  std::string& s3_region;
  std::string& s3_bucket;
  std::string& s3_prefix;
  std::string& s3_access;
  std::string& s3_secret;
  bool& s3_ssl;
  bool& s3_path_style;
};

// Registers the options and binds their storage in one step. Designated initializers must follow
// the declaration order of TargetFlags, so a new option goes in the same place in both.
TargetFlags defineTargetFlags(OptionSet& set) {
  return {
      .name = set.text("name", "", "Target name"),
      .type = set.text("type", "", "Target type: sftp|s3"),
      .enabled = set.toggle("enabled", true, "Enable target"),
      .sftp_host = set.text("sftp-host", "", "SFTP host"),
      .sftp_port = set.integer("sftp-port", 22, "SFTP port"),
      .sftp_user = set.text("sftp-user", "", "SFTP user"),
      .sftp_password = set.secret(base::SecretOption::kSftpPassword, "", "SFTP password"),
      .sftp_key = set.localPath("sftp-key", "", "SFTP key path"),
      .sftp_base = set.text("sftp-base", "", "SFTP base directory"),
      .s3_endpoint = set.text("s3-endpoint", "", "S3 endpoint"),
      .s3_region = set.text("s3-region", "us-east-1", "S3 region"),
      .s3_bucket = set.text("s3-bucket", "", "S3 bucket"),
      .s3_prefix = set.text("s3-prefix", "", "S3 key prefix"),
      .s3_access = set.text("s3-access-key", "", "S3 access key"),
      .s3_secret = set.secret(base::SecretOption::kS3SecretKey, "", "S3 secret key"),
      .s3_ssl = set.toggle("s3-ssl", true, "Use TLS for S3"),
      .s3_path_style = set.toggle("s3-path-style", false, "Use S3 path-style URLs"),
  };
}

// Copies parsed options into a record, trimming every text field, the password and secret key
// included, so spaces around a secret are not kept. Fields of the other target type are copied
// too, with their defaults if unset.
cluster::BackupTarget targetFrom(const TargetFlags& f) {
  auto trim = [](const std::string& s) { return std::string(base::trimSpace(s)); };
  cluster::BackupTarget t;
  t.name = trim(f.name);
  // Lowercased so that "SFTP" is stored as "sftp", the spelling destination compares against.
  t.type = base::toLower(base::trimSpace(f.type));
  t.enabled = f.enabled;
  t.sftp_host = trim(f.sftp_host);
  t.sftp_port = f.sftp_port;
  t.sftp_user = trim(f.sftp_user);
  t.sftp_password = trim(f.sftp_password);
  t.sftp_key_path = trim(f.sftp_key);
  t.sftp_base_path = trim(f.sftp_base);
  t.s3_endpoint = trim(f.s3_endpoint);
  t.s3_region = trim(f.s3_region);
  t.s3_bucket = trim(f.s3_bucket);
  t.s3_prefix = trim(f.s3_prefix);
  t.s3_access_key = trim(f.s3_access);
  t.s3_secret_key = trim(f.s3_secret);
  t.s3_use_ssl = f.s3_ssl;
  t.s3_path_style = f.s3_path_style;
  return t;
}

int targetAdd(App& app, cluster::Service& service, const Words& rest, bool json) {
  OptionSet set("cluster backup target add", app.err);
  // The const covers the references, not the strings they refer to, which is why the prompted
  // secrets below can still be written through it.
  const TargetFlags flags = defineTargetFlags(set);
  set.within("sftp-port", base::kPortRange);
  set.only("enabled", "true", "every target is stored enabled");
  if (!set.parse(rest).ok()) return 2;
  const std::string type = base::toLower(base::trimSpace(flags.type));
  // A password is sought just when no key path was given; with a key path, whatever the password
  // option holds is passed on as it is.
  if (type == "sftp" && base::trimSpace(flags.sftp_key).empty()) {
    auto asked = secretOrAsk(app, flags.sftp_password, "SFTP password: ");
    if (!asked) return printFailure(app.err, "backup target add", asked.error());
    flags.sftp_password = *asked;
  } else if (type == "s3") {
    auto asked = secretOrAsk(app, flags.s3_secret, "S3 secret key: ");
    if (!asked) return printFailure(app.err, "backup target add", asked.error());
    flags.s3_secret = *asked;
  }
  // Built after the prompts, because it copies the secrets out of the flags and would miss an
  // answer written later.
  cluster::BackupTarget target = targetFrom(flags);
  // The chat removes only the targets it added.
  target.origin = channelOrigin(app.channel);
  auto stored = service.BackupAddTarget(std::move(target));
  if (!stored) return printFailure(app.err, "backup target add", stored.error());
  // The stored record is shown, not the local one, so the output includes the id; secrets are
  // masked here as in the list.
  if (json)
    return writeJSONResult(app.out, app.err, "backup target add", withSecretsMasked(*stored));
  app.out << "Backup target added: " << shownRecord(stored->name, stored->id) << "\n";
  return 0;
}

int targetRemove(App& app, cluster::Service& service, const Words& rest, bool json) {
  auto read =
      readPlainWords(app.err, "usage: tarvik cluster backup target rm <id-or-name>\n", rest, 1, 1);
  if (!read.words) return read.code;
  // Decided on the target the removal selects, under the same lock.
  bool refused = false;
  auto removed = service.BackupRemoveTarget(
      read.words->front(), [&](const cluster::BackupTarget& t) -> base::Status {
        // Runs inside BackupRemoveTarget with the selected record, so ownership is judged on the
        // very target about to go. Returning an error stops the removal.
        refused = app.refusedOn("cluster backup target rm", {}, !app.ownsRecord(t.origin));
        if (refused) return base::fail("refused");
        return {};
      });
  // Must come before the check on removed, which also holds an error after a refusal.
  if (refused) return 2;
  if (!removed) return printFailure(app.err, "backup target rm", removed.error());
  if (json)
    return writeJSONResult(app.out, app.err, "backup target rm", withSecretsMasked(*removed));
  app.out << "Backup target removed: " << shownRecord(removed->name, removed->id) << "\n";
  return 0;
}

int targetTest(App& app, cluster::Service& service, const Words& rest, bool json) {
  auto read = readPlainWords(app.err, "usage: tarvik cluster backup target test <id-or-name>\n",
                             rest, 1, 1);
  if (!read.words) return read.code;
  // The time limit sits on top of the ambient context, so cancelling that one ends the test early
  // too.
  auto ctx = base::Context::withTimeout(ambientContext(), kTestLimit);
  auto url = service.BackupTestTarget(ctx, read.words->front());
  if (!url) return printFailure(app.err, "backup target test", url.error());
  if (json) return writeJSONResult(app.out, app.err, "backup target test", TestOutcome{*url});
  app.out << fmt::format("Backup target OK: {}\n", base::sanitizeNodeText(*url));
  return 0;
}

// Maps each accepted word to its handler; several words share one handler, so an alias needs a row
// here and no code.
constexpr ServiceSubcommand kTargetCommands[] = {
    {"ls", targetList},   {"list", targetList},  {"show", targetList},     {"add", targetAdd},
    {"rm", targetRemove}, {"del", targetRemove}, {"remove", targetRemove}, {"test", targetTest},
};

}  // namespace

int App::runBackupTargets(cluster::Service& service, const Words& words, bool json) {
  if (auto code =
          familyUsage(out, err, words, "usage: tarvik cluster backup target <add|ls|rm|test>\n"))
    return *code;
  // Needs at least one word, so it has to stay after the familyUsage check. The first word picks
  // the subcommand and the rest are its arguments.
  const Words rest(words.begin() + 1, words.end());
  const auto gated = gatedWord("cluster backup target", words.front());
  if (!gated) return 2;
  const std::string& word = *gated;
  // An empty result means that no row matched the word, and control falls through to the message
  // for unknown subcommands.
  if (auto code = runServiceSubcommand(kTargetCommands, word, *this, service, rest, json))
    return *code;
  err << "unknown backup target subcommand " << base::quote(words.front()) << "\n";
  return 2;
}

// Handles the plan words in sequence, comparing the word that gatedWord returned; the error at the
// end quotes the word as it was typed.
int App::runBackupPlans(cluster::Service& service, const Words& words, bool json) {
  if (auto code =
          familyUsage(out, err, words, "usage: tarvik cluster backup plan <add|ls|rm|run>\n"))
    return *code;
  const Words rest(words.begin() + 1, words.end());
  const auto gated = gatedWord("cluster backup plan", words.front());
  if (!gated) return 2;
  const std::string& word = *gated;
  if (word == "ls" || word == "list" || word == "show") {
    if (auto read = readPlainWords(err, "usage: tarvik cluster backup plan ls\n", rest, 0, 0);
        !read.words)
      return read.code;
    auto plans = service.BackupListPlans();
    if (!plans) return printFailure(err, "backup plan ls", plans.error());
    if (json) {
      if (plans->empty()) {
        out << "null\n";
        return 0;
      }
      return writeJSONResult(out, err, "backup plan ls", *plans);
    }
    if (plans->empty()) {
      out << "(no backup plans)\n";
      return 0;
    }
    TableWriter table;
    table.row({"ID", "NAME", "CLUSTER", "TARGET", "PATHS", "EVERY", "ENABLED", "LAST_STATUS",
               "LAST_RUN"});
    for (const auto& p : *plans) {
      table.row(shownRow({p.id, p.name, p.cluster.empty() ? "(active)" : p.cluster, p.target_id,
                          fmt::format("{}", fmt::join(p.paths, ",")), p.every,
                          p.enabled ? "true" : "false", p.last_status,
                          p.last_run_at.isZero() ? "-" : p.last_run_at.dateTime()}));
    }
    table.flush(out);
    return 0;
  }
  if (word == "add") {
    OptionSet set("cluster backup plan add", err);
    auto& name = set.text("name", "", "Plan name");
    auto& node = set.text("cluster", "", "Cluster selector (default active)");
    auto& target = set.text("target", "", "Target id or name");
    auto& every = set.text("every", "24h", "Backup interval, e.g. 6h");
    auto& retain = set.integer("retain-days", 30, "Retention days metadata");
    // Accepts 1 to 36600 days; zero and negative values are rejected while parsing.
    set.within("retain-days", 1, 100 * 366);
    auto& enabled = set.toggle("enabled", true, "Enable plan");
    // With this off the plan is stored without a task and the scheduler is not looked at, leaving
    // runs to be started by hand.
    auto& schedule = set.toggle("schedule", true, "Create scheduler task automatically");
    auto& paths = set.repeated("path", "Remote path (repeatable)");
    set.only("enabled", "true", "every plan is stored enabled");
    if (!set.parse(rest).ok()) return 2;
    cluster::BackupPlan p;
    p.name = std::string(base::trimSpace(name));
    p.cluster = std::string(base::trimSpace(node));
    p.target_id = std::string(base::trimSpace(target));
    // Repeating the option and separating with commas can be mixed: "/a,/b" followed by "/a"
    // stores /a and /b.
    p.paths = normalizeCLIPathList(trimmedValues(paths));
    p.every = std::string(base::trimSpace(every));
    p.retain_days = retain;
    p.enabled = enabled;
    // The chat removes only the plans it added.
    p.origin = channelOrigin(channel);
    // Comes before the task is created, since the task's name and command both contain the id of
    // the stored plan.
    auto stored = service.BackupAddPlan(p);
    if (!stored) return printFailure(err, "backup plan add", stored.error());
    bool scheduler_left = false;
    if (schedule) {
      // For a plan with id p1 the task is named "backup-p1" and runs "cluster backup run p1".
      // Removal rebuilds the same name from the id, so the two places must change together. The
      // task has no cluster of its own; the plan's selector stays on the plan.
      auto task = service.SchedulerAdd(
          cluster::NewScheduledTask{.name = "backup-" + stored->id,
                                    .cluster = "",
                                    .command = "cluster backup run " + stored->id,
                                    .every = stored->every,
                                    .mode = "brannoc",
                                    .backoff = "30s",
                                    .jitter_sec = 5,
                                    .retry_max = cluster::kRetryMaxDefault,
                                    .enabled = stored->enabled,
                                    // It runs with the refusals of the channel that added the plan.
                                    .origin = channelOrigin(channel)});
      // A task that already has this name is accepted as it stands. The case is recognised by the
      // error's wording, so rewording that message in the service would turn it into a failure
      // here.
      if (!task && base::toLower(task.error().message()).find("already exists") == std::string::npos) {
        return printFailure(err, "backup plan add: schedule create failed", task.error());
      }
      // A channel that starts no worker leaves the plan to the operator's
      // scheduler.
      if (!mayRun("cluster backup plan add", kStartsScheduler)) {
        scheduler_left = true;
      } else if (auto status = schedulerDaemonStatus(service); status && !status->running) {
        (void)startSchedulerDaemon(service, base::Duration(kWorkerInterval));
      }
    }
    // JSON output is the stored plan alone; the notes on the task and on the scheduler appear in
    // text mode.
    if (json) return writeJSONResult(out, err, "backup plan add", *stored);
    out << "Backup plan added: " << shownRecord(stored->name, stored->id) << "\n";
    if (schedule) out << "Scheduler task: backup-" << base::sanitizeNodeText(stored->id) << "\n";
    if (scheduler_left) {
      out << "The plan runs when the operator's scheduler runs (tarvik cluster schedule start, "
             "from the terminal); no scheduler was started from here.\n";
    }
    return 0;
  }
  if (word == "rm" || word == "del" || word == "remove") {
    auto read =
        readPlainWords(err, "usage: tarvik cluster backup plan rm <id-or-name>\n", rest, 1, 1);
    if (!read.words) return read.code;
    // Decided on the plan the removal selects, under the same lock.
    bool refused = false;
    auto removed = service.BackupRemovePlan(
        read.words->front(), [&](const cluster::BackupPlan& p) -> base::Status {
          refused = refusedOn("cluster backup plan rm", {}, !ownsRecord(p.origin));
          if (refused) return base::fail("refused");
          return {};
        });
    if (refused) return 2;
    if (!removed) return printFailure(err, "backup plan rm", removed.error());
    (void)service.SchedulerRemove("backup-" + removed->id);
    // The outcome of removing the task is ignored, because a plan added with scheduling off has
    // none and its removal should still succeed.
    if (json) return writeJSONResult(out, err, "backup plan rm", *removed);
    out << "Backup plan removed: " << shownRecord(removed->name, removed->id) << "\n";
    return 0;
  }
  if (word == "run") {
    auto read =
        readPlainWords(err, "usage: tarvik cluster backup plan run <id-or-name>\n", rest, 1, 1);
    if (!read.words) return read.code;
    // Same run as "cluster backup run", with its own prefix for error messages.
    return runPlan(*this, service, read.words->front(), "backup plan run", json);
  }
  err << "unknown backup plan subcommand " << base::quote(words.front()) << "\n";
  return 2;
}

// Entry point for the command family. For "target add --name x" it passes on "add --name x", and
// runBackupTargets then hands "--name x" to targetAdd.
int App::runClusterBackup(cluster::Service& service, const Words& words, bool json) {
  if (auto code = familyUsage(out, err, words, "usage: tarvik cluster backup <target|plan|run>\n"))
    return *code;
  const Words rest(words.begin() + 1, words.end());
  const auto gated = gatedWord("cluster backup", words.front());
  if (!gated) return 2;
  const std::string& word = *gated;
  // Scheduled tasks arrive here with a plan id, so renaming this word or changing its argument
  // would break tasks that are already stored.
  if (word == "run") {
    auto read =
        readPlainWords(err, "usage: tarvik cluster backup run <plan-id-or-name>\n", rest, 1, 1);
    if (!read.words) return read.code;
    return runPlan(*this, service, read.words->front(), "backup run", json);
  }
  if (word == "target" || word == "targets") return runBackupTargets(service, rest, json);
  if (word == "plan" || word == "plans") return runBackupPlans(service, rest, json);
  err << "unknown backup subcommand " << base::quote(words.front()) << "\n";
  return 2;
}

}  // namespace tarvik::cli
