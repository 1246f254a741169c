// `cluster runbook` end to end: runs through the in-process runner and the
// template editing on a real terminal, with a script as the editor.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/fs.h"
#include "cluster/remote.h"
#include "cluster/remote_output.h"
#include "e2e_fixture.h"
#include "sshd_e2e_fixture.h"
#include "support/pty_process.h"

namespace tarvik {
namespace {

using testing::readAll;

// Drives the runbook commands through the built program and compares exit codes, exact output and
// the files left behind. Runs of stored runbooks go through plain captured runs, and the steps
// that need a node use the sshd fixture's n1. Editing goes through a pseudo-terminal, because the
// command refuses an editor without one, and a shell script plays the editor. The editor tests
// point TMPDIR at a directory of their own, so whatever is still there afterwards was left by the
// command.
class RunbookTest : public E2ETest {
 protected:
  // The directory must exist before leftovers() is called, since a directory_iterator on a missing
  // path throws.
  RunbookTest() { std::filesystem::create_directory(tmpdir()); }
  std::string tmpdir() const { return home_.file("tmp"); }
  std::vector<std::string> leftovers() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(tmpdir()))
      names.push_back(e.path().filename());
    return names;
  }
  // `cluster runbook add --edit` on a terminal with `script` as the editor.
  testing::ProcessResult editWith(const std::string& script) {
    const std::string editor = home_.write("editor.sh", "#!/bin/sh\n" + script);
    // Without the execute bit the script could not be started as an editor.
    std::filesystem::permissions(editor, std::filesystem::perms::owner_all);
    testing::ProcessOptions options;
    // VISUAL is padded with spaces, which must be trimmed before the path is used. EDITOR names a
    // program that fails, so a successful edit also shows that VISUAL was preferred.
    options.env = {
        {"HOME", home_.path()},  {"TARVIK_CONFIG", config()}, {"TARVIK_MASTER_KEY", std::nullopt},
        {"NO_COLOR", "1"},       {"TMPDIR", tmpdir()},        {"VISUAL", " " + editor + " "},
        {"EDITOR", "/bin/false"}};
    return testing::runInPty({testing::tarvikBinary(), "cluster", "runbook", "add", "--edit"},
                             options, {});
  }
};

TEST_F(RunbookTest, EveryStepRunsAndAFailedOneMakesTheExitCodeOne) {
  // Each step splits at its first bar and both halves are trimmed. "|dropped" has no title and
  // vanishes, which makes Bar number 3; Bar's command keeps its own bar as "cluster runbook ls|x";
  // "Note only" becomes a title without a command.
  ASSERT_EQ(run({"cluster", "runbook", "add", "--id", "three", "--name", "Three", "--step",
                 "List|runbook-less", "--step", " Lock | locker status ", "--step", "|dropped",
                 "--step", "Bar|cluster runbook ls|x", "--step", "Note only"})
                .code,
            0);
  // Lookup ignores case and outer spaces, so " THREE " finds the id "three".
  auto show = run({"cluster", "runbook", "show", " THREE "});
  EXPECT_EQ(show.out,
            "three - Three\n1. List\n   runbook-less\n2. Lock\n   locker status\n3. Bar\n   "
            "cluster runbook ls|x\n"
            "4. Note only\n");
  ASSERT_EQ(run({"cluster", "runbook", "rm", "three"}).code, 0);
  ASSERT_EQ(run({"cluster", "runbook", "add", "--id", "three", "--name", "Three", "--step",
                 "First|locker status", "--step", "Second|cluster runbook show nope", "--step",
                 "Third|cluster runbook ls"})
                .code,
            0);
  // With NO_COLOR removed and TERM set, the environment no longer rules colour out, so the escape
  // check below tests the captured output itself.
  auto r =
      run({"cluster", "runbook", "run", "three"}, {{"NO_COLOR", std::nullopt}, {"TERM", "xterm"}});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
  EXPECT_TRUE(r.out.starts_with("1. First -> exit 0\nEnabled:")) << r.out;
  // The failed second step does not stop the third. Its error text appears under its own header in
  // standard output, and only the final exit code sums up the failure.
  EXPECT_NE(r.out.find("\n2. Second -> exit 1\nrunbook \"nope\" not found\n3. Third -> exit 0\n"),
            std::string::npos)
      << r.out;
  auto changes = readAll(home_.file("data/history/changes.log"));
  EXPECT_NE(changes.find("\"action\":\"runbook.run\",\"target\":\"three\",\"details\":\"Three\""),
            std::string::npos);

  auto missing = run({"cluster", "runbook", "run", "Nope"});
  EXPECT_EQ(missing.code, 1);
  // The message repeats the id as typed, capital included.
  EXPECT_EQ(missing.err, "runbook \"Nope\" not found\n");
  // The id is normalised before the check: "VM Health Check" collides with the built-in
  // "vm-health-check".
  EXPECT_EQ(
      run({"cluster", "runbook", "add", "--id", "VM Health Check", "--name", "x", "--step", "a|b"})
          .err,
      "runbook add: cannot overwrite built-in runbook\n");
  // A built-in is reported as not found here because rm looks among custom runbooks only.
  EXPECT_EQ(run({"cluster", "runbook", "rm", "vm-health-check"}).err,
            "runbook rm: custom runbook not found\n");
  EXPECT_EQ(run({"cluster", "runbook", "Frob"}).err, "unknown runbook subcommand \"Frob\"\n");
  EXPECT_EQ(run({"cluster", "runbook", "run"}).err, "usage: tarvik cluster runbook run <id>\n");
  EXPECT_EQ(run({"cluster", "runbook"}).err,
            "usage: tarvik cluster runbook <list|ls|show|run|add|rm> [id]\n");
}

class RunbookOnNodeTest : public SshdE2ETest {};

// If the step's input stayed open, cat would wait and "after" would not be printed.
TEST_F(RunbookOnNodeTest, AStepsRemoteCommandGetsEndOfInputAtOnce) {
  ASSERT_EQ(run({"cluster", "runbook", "add", "--id", "input", "--name", "Input", "--step",
                 "Read|cluster exec n1 -- cat; echo after"})
                .code,
            0);
  auto r = run({"cluster", "runbook", "run", "input"});
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(r.out, "1. Read -> exit 0\nafter\n");
}

// The steps' results are held until the run ends, so together they stay
// within one run's budget, however many steps print their own line's worth.
TEST_F(RunbookOnNodeTest, TheStepsOutputsTogetherStayWithinTheRunsBudget) {
  // Three one-line outputs, together well past the budget and each well
  // within a line's: the second is cut, the third keeps only what every line
  // keeps whatever the run has spent.
  constexpr std::size_t kStep = 600000;
  // yes repeats a ten-byte line, so head passes 60000 lines and paste joins them with commas into
  // one line of 600000 bytes, line feed included. The bars inside the command survive because only
  // the first one ends the title.
  const std::string step = "Big|cluster exec n1 -- yes abcdefghi | head -c " +
                           std::to_string(kStep) + " | paste -s -d ,";
  ASSERT_EQ(run({"cluster", "runbook", "add", "--id", "big", "--name", "Big", "--step", step,
                 "--step", step, "--step", step})
                .code,
            0);
  const std::size_t kept = kStep - 1;  // the line feed is trimmed
  // The first output is kept whole, so the second gets what remains of the limit. With a limit of
  // 1000000, for example, 599999 leaves 400001, and 199998 bytes are reported as left out. The
  // limit must lie between kept and twice kept, or these unsigned subtractions wrap around.
  const std::string second_cut = cluster::leftOutLine(kept - (cluster::kRunResultLimit - kept));
  const std::string third = cluster::leftOutLine(kept - base::kRunLineKeeps);
  struct Case {
    std::vector<std::string> args;
    std::string second_cut, ends;
  };
  // In the JSON form the line feed before the note is an escaped backslash and n inside the
  // string, hence the doubled backslash; the text form has a real one.
  const Case cases[] = {
      {{"cluster", "runbook", "run", "big"},
       "\n" + second_cut + "\n3. Big -> exit 0\n",
       "\n" + third + "\n"},
      {{"--json", "cluster", "runbook", "run", "big"},
       "\\n" + second_cut + "\"\n",
       "\\n" + third + "\"\n    }\n  ],\n  \"runbook\": \"big\"\n}\n"},
  };
  for (const auto& c : cases) {
    auto r = run(c.args);
    EXPECT_EQ(r.code, 0) << c.args[0] << r.err;
    // The extra 1024 bytes leave room for step headers, the left-out notes and the JSON around
    // them.
    EXPECT_LE(r.out.size(), cluster::kRunResultLimit + base::kRunLineKeeps + 1024) << c.args[0];
    EXPECT_NE(r.out.find(c.second_cut), std::string::npos) << c.args[0];
    EXPECT_TRUE(r.out.ends_with(c.ends))
        << c.args[0] << r.out.substr(r.out.size() > 200 ? r.out.size() - 200 : 0);
  }
}

// A step that floods the whole budget and then fails still says why, and
// the next step's short result is kept after it.
TEST_F(RunbookOnNodeTest, AFloodingStepKeepsItsFailureLineAndTheNextStepItsResult) {
  ASSERT_EQ(run({"cluster", "runbook", "add", "--id", "flood", "--name", "Flood", "--step",
                 "Flood|cluster exec n1 -- yes | head -c 3000000; exit 3", "--step",
                 "After|cluster exec n1 -- echo short result"})
                .code,
            0);
  auto r = run({"cluster", "runbook", "run", "flood"});
  EXPECT_EQ(r.code, 1) << r.err;
  // The size test keeps the start from wrapping below zero when the output is shorter than 300
  // bytes.
  const std::string tail = r.out.substr(r.out.size() > 300 ? r.out.size() - 300 : 0);
  EXPECT_TRUE(r.out.starts_with("1. Flood -> exit 1\ny\ny\n")) << r.out.substr(0, 100);
  // The remote status 3 shows up only in this text; the step itself counts as exit 1.
  EXPECT_NE(tail.find("Process exited with status 3\n2. After -> exit 0\n"), std::string::npos)
      << tail;
  EXPECT_TRUE(r.out.ends_with("\n2. After -> exit 0\nshort result\n")) << tail;
  EXPECT_LE(r.out.size(), cluster::kRunResultLimit + base::kRunLineKeeps + 4096);
}

// The script notes the file's mode and whether the sample step was there, then overwrites the file
// with a valid runbook. Its notes go to HOME, outside TMPDIR, so they do not count as leftovers.
TEST_F(RunbookTest, TheEditorEditsAPrivateTemplateThatIsRemovedAfterwards) {
  auto r = editWith(
      "stat -c %a \"$1\" > \"$HOME/mode\"\n"
      "grep -q '\"title\": \"Check drift\"' \"$1\" && echo seen > \"$HOME/seen\"\n"
      "printf '{\"id\":\" ed "
      "\",\"name\":\"Edited\",\"steps\":[{\"title\":\"T\",\"command\":\"cluster drift\"}]}' "
      "> \"$1\"\n");
  EXPECT_EQ(r.code, 0) << r.out;
  // The id " ed " from the edited file is trimmed too.
  EXPECT_NE(r.out.find("Runbook added: Edited (ed)"), std::string::npos) << r.out;
  EXPECT_EQ(readAll(home_.file("mode")), "600\n");
  EXPECT_EQ(readAll(home_.file("seen")), "seen\n");
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(RunbookTest, AFailingOrEmptyingEditorAddsNothingAndLeavesNoFile) {
  auto failed = editWith("exit 1\n");
  EXPECT_EQ(failed.code, 1);
  EXPECT_NE(failed.out.find("runbook add: open editor \"" + home_.file("editor.sh") +
                            "\": exit status 1"),
            std::string::npos)
      << failed.out;
  EXPECT_TRUE(leftovers().empty());

  // The script truncates the file and exits with 0, so the refusal comes from the empty content
  // and not from the editor's status.
  auto emptied = editWith(": > \"$1\"\n");
  EXPECT_EQ(emptied.code, 1);
  EXPECT_NE(emptied.out.find("runbook add: template is empty"), std::string::npos) << emptied.out;
  EXPECT_TRUE(leftovers().empty());
  // Comparing the whole listing shows that only the built-ins remain after both attempts.
  EXPECT_EQ(run({"cluster", "runbook", "ls"}).out,
            "traffic-billing-audit\tTraffic Billing Audit\n"
            "vm-health-check\tVM Health Check\n");

  // This run has no pseudo-terminal, so the command must refuse even though the editor named here
  // would succeed.
  auto piped =
      run({"cluster", "runbook", "add", "--edit"}, {{"TMPDIR", tmpdir()}, {"VISUAL", "/bin/true"}});
  EXPECT_EQ(piped.code, 1);
  EXPECT_EQ(piped.err, "runbook add: editor needs a terminal\n");
  EXPECT_TRUE(leftovers().empty());
}

// Field 6 of /proc/<pid>/stat is the session id, which equals the pid of the session's leader. The
// short sleep lets the signal arrive before the file is saved.
TEST_F(RunbookTest, AStopSignalWhileTheEditorRunsAddsNothingAndLeavesNoFile) {
  // The editor asks the command (its session's leader) to stop, then saves
  // a valid runbook all the same.
  auto r = editWith(
      "kill -TERM \"$(awk '{print $6}' /proc/$$/stat)\"\n"
      "sleep 0.2\n"
      "printf "
      "'{\"id\":\"late\",\"name\":\"Late\",\"steps\":[{\"title\":\"T\",\"command\":\"cluster "
      "drift\"}]}' "
      "> \"$1\"\n");
  EXPECT_EQ(r.code, 1) << r.out;
  EXPECT_NE(r.out.find("runbook add: terminated"), std::string::npos) << r.out;
  EXPECT_TRUE(leftovers().empty());
  EXPECT_EQ(run({"cluster", "runbook", "ls"}).out.find("late"), std::string::npos);
}

TEST_F(RunbookTest, InsideTheConsoleTemplatesAreSavedAndTheirPathQuoted) {
  // The apostrophe in the directory name forces the printed command to escape it.
  const std::string quoted_dir = home_.file("it's");
  std::filesystem::create_directory(quoted_dir);
  const Env console{{"TARVIK_EMBEDDED_CONSOLE", "1"}, {"TMPDIR", quoted_dir}};
  auto r =
      run({"cluster", "runbook", "add", "--edit", "--id", " x ", "--step", "ignored|y"}, console);
  ASSERT_EQ(r.code, 0) << r.err;
  // A default-constructed directory_iterator, written here as {}, marks the end of the range.
  auto files =
      std::vector<std::filesystem::path>(std::filesystem::directory_iterator(quoted_dir), {});
  ASSERT_EQ(files.size(), 1u);
  const std::string path = files[0];
  EXPECT_TRUE(files[0].filename().string().starts_with("tarvik-runbook-"));
  // Inside single quotes an apostrophe is written by closing the quote, adding an escaped one and
  // reopening it: it's becomes it'\''s.
  const std::string escaped = home_.file("it'\\''s") + "/" + files[0].filename().string();
  EXPECT_EQ(r.out, "Template saved: " + path + "\nEdit it in external terminal and run:\n" +
                       "tarvik cluster runbook add --from '" + escaped + "'\n");
  // The --id value is trimmed into the template, while --step is not used and the sample steps
  // stay.
  EXPECT_EQ(readAll(path),
            "{\n  \"id\": \"x\",\n  \"name\": \"\",\n  \"steps\": [\n    {\n      \"title\": "
            "\"Check agent\",\n"
            "      \"command\": \"cluster agent status\"\n    },\n    {\n      \"title\": \"Check "
            "drift\",\n"
            "      \"command\": \"cluster drift\"\n    }\n  ],\n  \"created_at\": "
            "\"0001-01-01T00:00:00Z\",\n"
            "  \"updated_at\": \"0001-01-01T00:00:00Z\"\n}");
  EXPECT_EQ(base::fs::permissions(path), 0600u);
  // The listing puts a tab after the id, so "x\t" would match a stored runbook x; saving the
  // template must not add one.
  EXPECT_EQ(run({"cluster", "runbook", "ls"}).out.find("x\t"), std::string::npos);

  // Removing the first template leaves the schedule template as the only file, which the size
  // check and files[0] below rely on.
  std::filesystem::remove(path);
  auto task = run({"cluster", "schedule", "add", "--edit"}, console);
  ASSERT_EQ(task.code, 0) << task.err;
  files.assign(std::filesystem::directory_iterator(quoted_dir), {});
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(
      readAll(files[0]),
      "{\n  \"id\": \"\",\n  \"name\": \"new-task\",\n  \"command\": \"cluster drift\",\n"
      "  \"mode\": \"brannoc\",\n  \"every\": \"5m\",\n  \"backoff\": \"30s\",\n  \"jitter_sec\": "
      "5,\n"
      "  \"retry_max\": 3,\n  \"enabled\": true,\n  \"created_at\": \"0001-01-01T00:00:00Z\",\n"
      "  \"updated_at\": \"0001-01-01T00:00:00Z\",\n  \"last_run_at\": \"0001-01-01T00:00:00Z\",\n"
      "  \"next_run_at\": \"0001-01-01T00:00:00Z\"\n}");
  EXPECT_TRUE(task.out.find("tarvik cluster schedule add --from '") != std::string::npos)
      << task.out;

  // The saved file, edited, adds the task; a document without `enabled`
  // adds it disabled.
  base::fs::replaceFile(files[0], R"({"name":"from-file","command":"uptime","every":"1h"})")
      .value();
  // The document wins over the options: the row below shows the name "from-file" and a disabled
  // task despite --name and --enabled. Mode, backoff and retries, which the document omits, show
  // as shell, 30s and 0/3.
  auto added =
      run({"cluster", "schedule", "add", "--from", files[0], "--name", "ignored", "--enabled"});
  ASSERT_EQ(added.code, 0) << added.err;
  auto listed = run({"cluster", "schedule", "ls"});
  EXPECT_NE(listed.out.find(
                "from-file  (active)  shell  1h     30s      0/3    false    -         uptime"),
            std::string::npos)
      << listed.out;
  EXPECT_EQ(run({"cluster", "schedule", "add", "--from", home_.file("none.json")}).err,
            "schedule add: read --from: open " + home_.file("none.json") +
                ": no such file or directory\n");
}

}  // namespace
}  // namespace tarvik
