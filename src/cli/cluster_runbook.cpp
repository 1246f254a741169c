/*
 * Stores, shows and runs runbooks, which are named lists of command lines. App::runClusterRunbook
 * picks the subcommand; add builds a runbook from a JSON file, an edited template or options, and
 * marks it with the channel it came from. runRunbookSteps runs the steps in order through the
 * in-process runner and returns their results, which the run command prints as text or JSON. The
 * stored command is what runs, while output shows the form that app.readable gives. The end of the
 * ambient context cuts a run short.
 */
#include "cli/cluster_runbook.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/json_decode.h"
#include "base/quote.h"
#include "base/sanitize.h"
#include "base/text.h"
#include "cli/app.h"
#include "cli/command_words.h"
#include "cli/node_flags.h"
#include "cli/option_set.h"
#include "cli/output.h"
#include "cli/template_edit.h"
#include "cluster/remote_output.h"

namespace tarvik::cli {

namespace json = base::json;
using base::trimSpace;

namespace {

// One table serves both readJson and writeJson, so a renamed key changes what is read and what is
// written together.
constexpr auto kStepResultFields = std::to_array<json::Field<StepResult>>({
    json::field<&StepResult::title>("title"),
    json::field<&StepResult::command>("command"),
    json::field<&StepResult::exit_code>("exit_code"),
    json::optional<&StepResult::output>("output"),
});

}  // namespace

// Declared in the header, so it stands outside the unnamed namespace, which closes above and opens
// again below.
base::Status readJson(json::Value v, StepResult& out, std::string_view key) {
  return json::readObject(v, out, kStepResultFields, key);
}

namespace {

// The --json report of one run: the runbook's id and the results of the steps that ran.
struct RunbookRun {
  std::string runbook;
  std::vector<StepResult> results;
};
constexpr auto kRunbookRunFields = std::to_array<json::Field<RunbookRun>>({
    json::field<&RunbookRun::results>("results"),
    json::field<&RunbookRun::runbook>("runbook"),
});
void writeJson(base::JsonWriter& w, const RunbookRun& value) {
  json::writeObject(w, value, kRunbookRunFields);
}

// Names the template file both for the editor and for the console, which saves it instead.
constexpr std::string_view kRunbookPattern = "tarvik-runbook-*.json";

// "Title|command" at the first bar; a value without a title is dropped.
std::vector<cluster::RunbookStep> stepsFromOptions(const std::vector<std::string>& values) {
  // " Check drift | cluster drift " gives the title "Check drift" and the command "cluster drift".
  // Only the first bar splits, so "Logs|cat a | tail" keeps "cat a | tail" as its command.
  std::vector<cluster::RunbookStep> steps;
  for (const auto& raw : values) {
    std::string_view v = trimSpace(raw);
    const std::size_t bar = v.find('|');
    cluster::RunbookStep step;
    // Without a bar, find gives npos and substr takes the whole text: the value becomes a title
    // with an empty command, which a run later skips.
    step.title = std::string(trimSpace(v.substr(0, bar)));
    if (bar != std::string_view::npos) step.command = std::string(trimSpace(v.substr(bar + 1)));
    if (!step.title.empty()) steps.push_back(std::move(step));
  }
  return steps;
}

}  // namespace

void writeJson(base::JsonWriter& w, const StepResult& value) {
  json::writeObject(w, value, kStepResultFields);
}

// Pass the singular: 1 later "step" gives "interrupted: 1 later step did not run", and other
// counts add an "s". Zero gives an empty string, which appendLine then ignores.
std::string notRunLine(std::string_view what, std::size_t later) {
  if (later == 0) return {};
  return fmt::format("interrupted: {} later {}{} did not run", later, what, later == 1 ? "" : "s");
}

// Adds a line break only between two texts, so an empty output does not start with a blank line.
// Only an empty line is skipped; one made of spaces is still added.
void appendLine(std::string& text, std::string_view line) {
  if (line.empty()) return;
  if (!text.empty()) text += '\n';
  text += line;
}

// The options are copied first, so the caller's stay as they were. Results hold only steps that
// ran, in runbook order, and a failed step shows in its exit code rather than as an error of this
// function.
std::vector<StepResult> runRunbookSteps(cluster::Service& service, const cluster::Runbook& runbook,
                                        const RunbookRunOptions& options) {
  std::vector<StepResult> results;
  ScopedCommandOptions step_options = options.step_options;
  // Settled once for the whole run from the caller's channel and the runbook's origin, so every
  // step runs under the same refusals.
  step_options.channel = storedWorkChannel(step_options.channel, runbook.origin);
  // Whoever runs it, a step is stored work: it runs no further stored work.
  step_options.storedWork = true;
  // The steps' results are held together until the run ends: each line
  // holds its own up to its bound, and the run all of them up to one.
  cluster::ResultBudget budget;
  // Counts the steps that can run, for the interrupted line below. With 5 steps of which 1 is
  // blank, this is 4.
  const auto runs = std::count_if(runbook.steps.begin(), runbook.steps.end(),
                                  [](const auto& s) { return !trimSpace(s.command).empty(); });
  for (const auto& step : runbook.steps) {
    // This test must match the one in the count above; if more steps ran than were counted, the
    // unsigned subtraction below would wrap around.
    if (trimSpace(step.command).empty()) continue;
    CommandOutput run =
        runBrannocScopedCommand(&service, service.ConfigPath(), step.command, step_options);
    // Stored before the stop is checked, so results.back() below exists and is the step that was
    // stopped.
    results.push_back(
        {step.title, step.command, run.code, budget.keep(std::string(trimSpace(run.text)))});
    // A stop ends the run at the step it stopped: the later ones would
    // only fail on the ended context.
    if (ambientContext().done()) {
      // The stopped step is already among the results: with 4 runnable steps and a stop during the
      // second, 4 - 2 = 2 later steps are reported.
      appendLine(results.back().output, notRunLine("step", static_cast<std::size_t>(runs) - results.size()));
      break;
    }
    if (run.code != 0 && options.stop_at_first_failure) break;
  }
  return results;
}

namespace {

// A runbook's stored text as one line of the terminal.
std::string shown(std::string_view text) { return base::sanitizeNodeText(text); }

// The runbook as the line may read it (App::readable).
cluster::Runbook readableRunbook(const App& app, cluster::Runbook rb) {
  // Works on its own copy, so the runbook that is stored or run keeps its real commands.
  for (auto& step : rb.steps) step.command = app.readable(step.command);
  return rb;
}

int runbookShow(App& app, const cluster::Runbook& stored, bool json) {
  auto& out = app.out;
  const cluster::Runbook rb = readableRunbook(app, stored);
  // JSON takes the strings without the terminal cleaning that shown() does for the text form.
  if (json) return writeJSONResult(out, app.err, "runbook show", rb);
  out << shown(rb.id) << " - " << shown(rb.name) << "\n";
  if (!rb.description.empty()) out << shown(rb.description) << "\n";
  int n = 0;
  for (const auto& step : rb.steps) {
    out << ++n << ". " << shown(step.title) << "\n";
    if (!step.command.empty()) out << "   " << shown(step.command) << "\n";
  }
  return 0;
}

// Runs every step even after a failure, since stop_at_first_failure stays false, and returns 1 if
// any step failed.
int runbookRun(App& app, cluster::Service& service, const cluster::Runbook& rb, bool json) {
  auto& out = app.out;
  ScopedCommandOptions steps = kRunbookStepOptions;
  // Replaces the task channel of the defaults with the channel of the line that started the run.
  steps.channel = app.channel;
  RunbookRun run{rb.id, runRunbookSteps(service, rb, {.step_options = steps})};
  (void)service.AppendChange("runbook.run", rb.id, rb.name);
  bool failed = false;
  for (auto& r : run.results) {
    failed |= r.exit_code != 0;
    // Changed only after the run, so the steps execute as stored and just the report gets the
    // readable form.
    r.command = app.readable(r.command);
  }
  if (json) {
    if (!writeJSONOrReport(out, app.err, "runbook run", run)) return 1;
  } else {
    // Numbers count results, not steps: if the second of three steps is blank, the third is shown
    // here as 2, while show lists it as 3.
    int n = 0;
    for (const auto& r : run.results) {
      out << ++n << ". " << shown(r.title) << " -> exit " << r.exit_code << "\n";
      if (!r.output.empty()) out << base::sanitizeNodeText(r.output, {.multi_line = true}) << "\n";
    }
  }
  return failed ? 1 : 0;
}

// The check on ownership runs inside the removal, so the record judged is the very one that would
// be removed.
int runbookRemove(App& app, cluster::Service& service, const std::string& selector, bool json) {
  auto& out = app.out;
  auto& err = app.err;
  // Decided on the runbook the removal selects, under the same lock.
  bool refused = false;
  auto removed = service.RemoveRunbook(selector, [&](const cluster::Runbook& rb) -> base::Status {
    refused = app.refusedOn("cluster runbook rm", {}, !app.ownsRecord(rb.origin));
    // A failing status calls off the removal. Its text is not printed, because the flag is tested
    // first.
    if (refused) return base::fail("refused");
    return {};
  });
  // Must come before the test of the result: a refusal also leaves that without a value, but it
  // ends with 2 and no second message.
  if (refused) return 2;
  if (!removed) {
    return printFailure(err, "runbook rm", removed.error());
  }
  if (json) {
    if (!writeJSONOrReport(out, err, "runbook rm", readableRunbook(app, *removed))) return 1;
  } else {
    out << "Runbook removed: " << shownRecord(removed->name, removed->id) << "\n";
  }
  return 0;
}

// Takes the runbook from one source: --from wins over --edit, and --edit over the plain options.
int runbookAdd(App& app, cluster::Service& service, const Words& words, bool json) {
  auto& out = app.out;
  auto& err = app.err;
  OptionSet set("cluster runbook add", err);
  auto& id = set.text("id", "", "Runbook id");
  auto& name = set.text("name", "", "Runbook name");
  auto& desc = set.text("desc", "", "Description");
  auto& edit = set.toggle("edit", false, "Open interactive template in $EDITOR");
  auto& from = set.localPath("from", "", "Read runbook JSON from file");
  auto& step_values = set.repeated(
      "step",
      "Step in format 'Title|command'. Listings and the change history show the values of\n"
      "--password, --token and the other secret options as ***; a secret in another form\n"
      "(mysql -pX) is shown as typed: keep it in a file the command reads, or in the node record");
  if (!set.parse(words).ok()) return 2;
  // Refused before any file is read or an editor is opened.
  if (edit && app.refusedOn("cluster runbook add", "--edit")) return 2;

  cluster::Runbook rb;
  const std::string from_path(trimSpace(from));
  if (!from_path.empty()) {
    auto doc = base::fs::readFile(from_path);
    if (!doc) {
      return printFailure(err, "runbook add: read --from", doc.error());
    }
    auto parsed = parseRunbookJSON(*doc);
    if (!parsed) {
      return printFailure(err, "runbook add: invalid --from json", parsed.error());
    }
    rb = std::move(*parsed);
  } else if (edit) {
    // The options given for id, name and description carry over into the template; its steps are
    // two samples to edit.
    cluster::Runbook tmpl{.id = std::string(trimSpace(id)),
                          .name = std::string(trimSpace(name)),
                          .description = std::string(trimSpace(desc)),
                          .steps = {{"Check agent", "cluster agent status", ""},
                                    {"Check drift", "cluster drift", ""}}};
    auto text = base::json::encode(tmpl, base::JsonStyle{.indent = "  "});
    if (!text) {
      return printFailure(err, "runbook add", text.error());
    }
    // In the embedded console no editor is opened: the template is saved and the command ends
    // here, with no runbook added.
    if (isEmbeddedConsoleMode())
      return saveTemplateForConsole(out, err, kRunbookPattern, *text, "runbook", "runbook add");
    auto edited = openEditorTemplate(ambientContext(), kRunbookPattern, *text);
    if (!edited) {
      return printFailure(err, "runbook add", edited.error());
    }
    // The edited text goes through the same parser as a --from file, so both follow the same
    // rules.
    auto parsed = parseRunbookJSON(*edited);
    if (!parsed) {
      return printFailure(err, "runbook add: invalid template", parsed.error());
    }
    rb = std::move(*parsed);
  } else {
    rb.id = std::string(trimSpace(id));
    rb.name = std::string(trimSpace(name));
    rb.description = std::string(trimSpace(desc));
    rb.steps = stepsFromOptions(step_values);
  }
  // Its steps run with the refusals of the channel that added it.
  rb.origin = channelOrigin(app.channel);
  // The origin was set after all three sources joined, so a document cannot choose its own.
  auto added = service.AddRunbook(rb);
  if (!added) {
    return printFailure(err, "runbook add", added.error());
  }
  if (json) {
    if (!writeJSONOrReport(out, err, "runbook add", readableRunbook(app, *added))) return 1;
  } else {
    // Prints the record the service returned, not the one handed in.
    out << "Runbook added: " << shownRecord(added->name, added->id) << "\n";
  }
  return 0;
}

}  // namespace

int App::runClusterRunbook(cluster::Service& service, const Words& words, bool json) {
  // Must come first: the lines below read words[0], so an empty list has to be answered here.
  if (auto code = familyUsage(out, err, words,
                              "usage: tarvik cluster runbook <list|ls|show|run|add|rm> [id]\n"))
    return *code;
  const Words rest(words.begin() + 1, words.end());
  const auto gated = gatedWord("cluster runbook", words[0]);
  if (!gated) return 2;
  const std::string& sub = *gated;
  if (sub == "list" || sub == "ls") {
    if (auto read = readPlainWords(err, "usage: tarvik cluster runbook list\n", rest, 0, 0);
        !read.words)
      return read.code;
    auto list = service.ListRunbooks();
    if (!list) {
      return printFailure(err, "runbook list", list.error());
    }
    // Done before the output form is chosen, so text and JSON both get readable commands.
    for (auto& rb : *list) rb = readableRunbook(*this, std::move(rb));
    if (json) return writeJSONResult(out, err, "runbook list", *list);
    for (const auto& rb : *list) out << shown(rb.id) << "\t" << shown(rb.name) << "\n";
    return 0;
  }
  if (sub == "show" || sub == "run" || sub == "rm" || sub == "del" || sub == "remove") {
    // "del" and "remove" become "rm", so the usage text and the test below deal with one word.
    const std::string usage_word = (sub == "show" || sub == "run") ? sub : "rm";
    auto read =
        readPlainWords(err, "usage: tarvik cluster runbook " + usage_word + " <id>\n", rest, 1, 1);
    if (!read.words) return read.code;
    const std::string& id = read.words->front();
    // Removal gets the selector itself rather than a runbook fetched here, because it has to
    // select and check under its own lock.
    if (usage_word == "rm") return runbookRemove(*this, service, id, json);
    auto rb = service.GetRunbook(id);
    if (!rb) {
      err << "runbook " << base::quote(id) << " not found\n";
      // A runbook that is not found ends with 1; 2 is for wrong usage and refusals.
      return 1;
    }
    return sub == "show" ? runbookShow(*this, *rb, json) : runbookRun(*this, service, *rb, json);
  }
  if (sub == "add") return runbookAdd(*this, service, rest, json);
  err << "unknown runbook subcommand " << base::quote(words[0]) << "\n";
  return 2;
}

}  // namespace tarvik::cli
