// Running a runbook's steps through the in-process runner: shared by
// `cluster runbook run` and the bot's runbook trigger.
#pragma once

#include <string>
#include <vector>

#include "base/json_codec.h"
#include "cli/command_exec.h"
#include "cluster/runbook.h"
#include "cluster/service.h"

namespace tarvik::cli {

// One step run.
struct StepResult {
  std::string title;
  std::string command;  // as stored
  std::int64_t exit_code = 0;
  std::string output;  // trimmed; escapes stripped by the runner
  bool operator==(const StepResult&) const = default;
};
[[nodiscard]] base::Status readJson(base::json::Value v, StepResult& out, std::string_view key);
void writeJson(base::JsonWriter& w, const StepResult& value);

// The switches of runbook steps and scheduled tasks: no shell escape,
// `cluster stats` made one-shot, `bot telegram run` refused, escapes
// stripped, not the console, on the task channel, as stored work.
inline constexpr ScopedCommandOptions kRunbookStepOptions{
    .allowShellEscape = false,
    .forceStatsOnce = true,
    .blockBotRun = true,
    .stripEscapes = true,
    .embeddedConsole = false,
    .channel = Channel::task,
    .storedWork = true,
};

struct RunbookRunOptions {
  // The bot's trigger stops at the first failed step; the command runs
  // them all.
  bool stop_at_first_failure = false;
  // Its channel is that of the line that runs the runbook.
  ScopedCommandOptions step_options = kRunbookStepOptions;
};

// What a run of several lines (a runbook's steps, the due tasks) says when
// a stop ended it: "interrupted: 2 later steps did not run"; nothing when
// no later one was left.
[[nodiscard]] std::string notRunLine(std::string_view what, std::size_t later);
// `line` on a line of its own after `text`; nothing for a blank one.
void appendLine(std::string& text, std::string_view line);

// Runs every step whose command is not blank, in order, each as one line
// of the command language with the Service's registry path, on
// storedWorkChannel(the options' channel, the runbook's origin) as stored
// work; blank steps leave no result. A stop (the end of ambientContext())
// ends the run at the step it stopped, whose output then ends with
// notRunLine. The results hold their outputs together within
// base::kRunResultLimit, each keeping its front and its last line as
// base::ResultBudget says.
[[nodiscard]] std::vector<StepResult> runRunbookSteps(cluster::Service& service,
                                                      const cluster::Runbook& runbook,
                                                      const RunbookRunOptions& options = {});

}  // namespace tarvik::cli
