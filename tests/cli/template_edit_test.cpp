/*
 * Checks the steps around editing a runbook or schedule as JSON: quoting an argument for the
 * shell, writing the template to a temporary file, opening an editor on it, and parsing the
 * document back. File tests point TMPDIR at their own directory, so they can tell exactly what was
 * created or left behind. The parser tests fix what is trimmed, defaulted, dropped or refused.
 */
#include "cli/template_edit.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "base/env.h"
#include "base/fs.h"
#include "support/temp_dir.h"

namespace tarvik::cli {
namespace {

using tarvik::testing::readAll;
using tarvik::testing::ScopedEnv;
using tarvik::testing::TempDir;

// The order of the names is unspecified, and a directory that cannot be opened throws.
std::vector<std::string> filesIn(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    names.push_back(e.path().filename());
  return names;
}

TEST(TemplateEditTest, ShellQuoteArg) {
  // Inside single quotes the shell expands nothing, so only the single quote itself needs care: it
  // closes the quoting, adds an escaped quote and reopens. Thus it's becomes 'it'\''s'. An empty
  // argument still needs a pair of quotes, or it would disappear from the command line.
  const std::pair<std::string, std::string> cases[] = {
      {"", "''"},
      {"vi", "'vi'"},
      {"code --wait", "'code --wait'"},
      {"/tmp/it's.json", "'/tmp/it'\\''s.json'"},
      {"''", "''\\'''\\'''"},
      {"$(rm -rf ~)", "'$(rm -rf ~)'"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(shellQuoteArg(in), want) << in;
}

TEST(TemplateEditTest, EmbeddedConsoleModeReadsTheTrimmedVariable) {
  {
    ScopedEnv on("TARVIK_EMBEDDED_CONSOLE", " 1 ");
    EXPECT_TRUE(isEmbeddedConsoleMode());
  }
  {
    // Spaces around the value are ignored, but "true" does not count as on.
    ScopedEnv off("TARVIK_EMBEDDED_CONSOLE", "true");
    EXPECT_FALSE(isEmbeddedConsoleMode());
  }
}

TEST(TemplateEditTest, WriteTemplateFileMakesANewPrivateFile) {
  TempDir tmp;
  ScopedEnv dir("TMPDIR", tmp.path());
  // The star stands for a part that differs on each call, so the same pattern gives two files.
  // Empty content is replaced by an empty JSON object, which leaves something that parses.
  auto a = writeTemplateFile("tarvik-runbook-*.json", "{\"id\": \"x\"}");
  auto b = writeTemplateFile("tarvik-runbook-*.json", "");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(a->starts_with(tmp.path() + "/tarvik-runbook-"));
  EXPECT_TRUE(a->ends_with(".json"));
  EXPECT_EQ(base::fs::permissions(*a), 0600u);
  EXPECT_EQ(readAll(*a), "{\"id\": \"x\"}");
  EXPECT_EQ(readAll(*b), "{}\n");

  // A missing temporary directory is reported with the path that was tried; it is neither created
  // nor replaced by another.
  ScopedEnv missing("TMPDIR", tmp.file("nope"));
  auto bad = writeTemplateFile("tarvik-schedule-*.json", "x");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("open " + tmp.file("nope") + "/tarvik-schedule-"));
}

TEST(TemplateEditTest, TheEditorIsRefusedWithoutATerminalAndLeavesNothing) {
  // With a terminal on standard input the refusal tested here would not happen, so the test only
  // makes sense without one.
  if (isatty(STDIN_FILENO)) GTEST_SKIP() << "standard input is a terminal";
  TempDir tmp;
  ScopedEnv dir("TMPDIR", tmp.path());
  ScopedEnv visual("VISUAL", "/bin/true");
  auto edited = openEditorTemplate(base::Context::background(), "tarvik-runbook-*.json", "{}");
  ASSERT_FALSE(edited);
  EXPECT_EQ(edited.error().message(), "editor needs a terminal");
  // The refusal must not leave a template behind in the temporary directory.
  EXPECT_TRUE(filesIn(tmp.path()).empty());
}

TEST(TemplateEditTest, ParseRunbookJSONTrimsAndDropsUntitledSteps) {
  // Unknown keys are accepted. A step is kept or dropped by its trimmed title alone: the blank one
  // goes although it has a command, while "B" stays with an empty command.
  auto rb = parseRunbookJSON(R"({"id":" ops ","name":" Ops ","description":" d ","extra":1,
      "steps":[{"title":" A ","command":" cluster drift ","note":" n "},{"title":" ","command":"x"},
               {"title":"B"}],"built_in":true})");
  ASSERT_TRUE(rb) << rb.error().message();
  EXPECT_EQ(rb->id, "ops");
  EXPECT_EQ(rb->name, "Ops");
  EXPECT_EQ(rb->description, "d");
  ASSERT_EQ(rb->steps.size(), 2u);
  EXPECT_EQ(rb->steps[0], (cluster::RunbookStep{"A", "cluster drift", "n"}));
  EXPECT_EQ(rb->steps[1].command, "");

  EXPECT_EQ(parseRunbookJSON(R"({"steps": "x"})").error().message(),
            "json: cannot unmarshal string into field steps of type list");
  EXPECT_EQ(parseRunbookJSON("[]").error().message(),
            "json: cannot unmarshal array into field value of type object");
  // The string never closes, so parsing fails partway through a value. The error must not repeat
  // that value, since the document may hold secrets and errors get printed.
  auto torn = parseRunbookJSON(R"({"id": "password123)");
  ASSERT_FALSE(torn);
  EXPECT_EQ(torn.error().message().find("password123"), std::string::npos);
}

TEST(TemplateEditTest, ParseScheduleJSONReadsAMissingEnabledAsOff) {
  // Only "command" supplies the command, "cmd" being passed over, and the mode is lower-cased as
  // well as trimmed.
  auto t = parseScheduleJSON(R"({"name":" n ","cmd":"ignored","command":" c ","mode":" BRANNOC ",
      "every":" 1m ","backoff":" 5s ","jitter_sec":2})");
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(t->name, "n");
  EXPECT_EQ(t->command, "c");
  EXPECT_EQ(t->mode, "brannoc");
  EXPECT_EQ(t->every, "1m");
  EXPECT_EQ(t->backoff, "5s");
  EXPECT_EQ(t->jitter_sec, 2);
  EXPECT_EQ(t->retry_max, 3);  // left out, so the options' default
  EXPECT_FALSE(t->enabled);
  EXPECT_TRUE(parseScheduleJSON(R"({"enabled": true})")->enabled);
  // A string is not converted to a boolean; the whole document is refused.
  EXPECT_FALSE(parseScheduleJSON(R"({"enabled": "yes"})"));
}

// A jitter or a retry maximum the document states out of its range is
// refused, naming the field and the range, rather than replaced; the
// bounds and a null are taken.
TEST(TemplateEditTest, ParseScheduleJSONRefusesValuesOutOfRange) {
  // An empty refusal marks a document that must parse. In the fourth case a valid jitter does not
  // hide the bad retry maximum.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"jitter_sec":-2})", "jitter_sec must be from 0 to 86400, got -2"},
      {R"({"jitter_sec":86401})", "jitter_sec must be from 0 to 86400, got 86401"},
      {R"({"retry_max":0})", "retry_max must be 1 or more, got 0"},
      {R"({"jitter_sec":5,"retry_max":-1})", "retry_max must be 1 or more, got -1"},
      {R"({"jitter_sec":0,"retry_max":1})", ""},
      {R"({"jitter_sec":86400,"retry_max":null})", ""},
  };
  for (const auto& [document, refusal] : cases) {
    auto t = parseScheduleJSON(document);
    if (refusal.empty()) {
      EXPECT_TRUE(t) << document << ": " << t.error().message();
      continue;
    }
    ASSERT_FALSE(t) << document;
    EXPECT_EQ(t.error().message(), refusal);
  }
  // A null counts as left out, so the default of 3 applies instead of a zero that the range would
  // refuse.
  EXPECT_EQ(parseScheduleJSON(R"({"retry_max":null})")->retry_max, 3);
}

}  // namespace
}  // namespace tarvik::cli
