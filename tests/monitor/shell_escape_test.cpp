// The console's shell escape: a local /bin/sh in a session of its own.
#include "monitor/shell_escape.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "base/process.h"
#include "monitor/console.h"
#include "monitor/monitor_fixture.h"
#include "support/temp_dir.h"

namespace tarvik::monitor {
namespace {

// Runs the text with a job of its own, for tests that do not need to interrupt it. The job stays
// alive for the whole call because runShellEscape returns only once the run is over.
ShellRun runText(const std::string& text, const base::Context& ctx = base::Context::background()) {
  ShellEscapeJob job;
  return runShellEscape(text, job, ctx);
}

// The pid the shell printed on its first line.
pid_t firstPid(const std::string& output) { return static_cast<pid_t>(std::stol(output)); }

// Standard error lands in the same output as standard output, in order. A shell ended by a signal
// has no exit code and is reported as -1.
TEST(ShellEscapeTest, ExitCodesAndOutput) {
  const struct {
    const char* text;
    const char* output;
    int code;
  } cases[] = {
      {"echo out; echo err >&2", "out\nerr\n", 0},
      {"exit 3", "", 3},
      {"kill -TERM $$", "", -1},
      {"cat", "", 0},  // input is /dev/null
      {"test -t 0 || echo no-tty", "no-tty\n", 0},
  };
  for (const auto& c : cases) {
    auto run = runText(c.text);
    EXPECT_EQ(run.output, c.output) << c.text;
    EXPECT_EQ(run.exit_code, c.code) << c.text;
  }
}

// A shell whose session id equals its own pid leads that session. Opening /dev/tty fails without a
// controlling terminal, so the last word must be "none".
TEST(ShellEscapeTest, OwnSessionWithoutATerminal) {
  auto run = runText("ps -o sid= -p $$; echo $$; (exec 3</dev/tty) 2>/dev/null && echo tty || echo none");
  std::istringstream in(run.output);
  pid_t sid = 0, pid = 0;
  std::string tty;
  in >> sid >> pid >> tty;
  EXPECT_EQ(sid, pid);
  EXPECT_NE(sid, ::getsid(0));
  EXPECT_EQ(tty, "none");
}

// The shell exits at once while its background sleep would go on for 100 seconds; $! prints the
// sleep's pid so its end can be checked.
TEST(ShellEscapeTest, GroupIsKilledWhenTheShellEnds) {
  auto run = runText("sleep 100 & echo $!");
  ASSERT_FALSE(run.output.empty());
  const pid_t child = firstPid(run.output);
  EXPECT_TRUE(base::process::waitForStop({child}, std::chrono::seconds(5)));
}

TEST(ShellEscapeTest, InterruptEndsTheGroup) {
  testing::TempDir dir;
  const std::string pid_file = dir.file("pid");
  // The job is shared by two threads: the one that runs the shell and this one, which interrupts
  // it.
  ShellEscapeJob job;
  ShellRun run;
  std::thread t([&] {
    run = runShellEscape("sleep 100 & echo $$ > " + pid_file + "; sleep 100", job,
                         base::Context::background());
  });
  std::string pid;
  // The file may be missing, empty or half written at first. Only a trailing newline shows that
  // the pid is complete and the shell is running.
  while (pid.empty() || pid.back() != '\n') {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::ifstream in(pid_file);
    pid.assign(std::istreambuf_iterator<char>(in), {});
  }
  EXPECT_TRUE(job.interrupt());
  t.join();
  // run is written by the other thread, so it may be read only after the join.
  EXPECT_EQ(run.exit_code, -1);
  EXPECT_FALSE(job.running());
  EXPECT_FALSE(job.interrupt());
  // Nothing is left in the shell's process group once the killed ones are
  // reaped.
  const pid_t group = static_cast<pid_t>(std::stol(pid));
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Signal 0 delivers nothing and only tests whether the group exists; the negative number
  // addresses the group, whose id is the shell's pid.
  while (::kill(-group, 0) == 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_NE(::kill(-group, 0), 0);
}

TEST(ShellEscapeTest, CancelledContextEndsIt) {
  auto ctx = base::Context::withCancel(base::Context::background());
  ShellRun run;
  std::thread t([&] { run = runText("sleep 100", ctx); });
  // Gives the shell time to start, so the cancel meets a running command.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ctx.cancel();
  t.join();
  EXPECT_EQ(run.exit_code, -1);
}

TEST(ShellEscapeTest, OutputKeepsTheNewestMebibyte) {
  auto run = runText("seq 1 400000");  // 2,688,895 bytes
  // 1u << 20 is 1,048,576 bytes of output; the extra 100 leave room for the note line.
  EXPECT_LE(run.output.size(), (1u << 20) + 100);
  EXPECT_TRUE(run.output.starts_with("… output cut: ")) << run.output.substr(0, 80);
  EXPECT_TRUE(run.output.ends_with("\n399999\n400000\n"));
  // The note counts every byte not shown, and after it the first line is
  // whole.
  const auto note_end = run.output.find('\n');
  const std::string note = run.output.substr(0, note_end);
  // The 1 is the newline that ends the note, which is not part of the command's output.
  const std::size_t shown = run.output.size() - note_end - 1;
  EXPECT_EQ(note, "… output cut: " + std::to_string(2688895 - shown) + " earlier bytes left out");
  const std::string first = run.output.substr(note_end + 1, run.output.find('\n', note_end + 1) - note_end - 1);
  EXPECT_EQ(std::to_string(std::stol(first)), first);
}

// The shell itself starts and reports the unknown word with its usual code 127, so this is an
// ordinary run with output.
TEST(ShellEscapeTest, MissingShellWordsStillRun) {
  auto run = runText("nosuchcommand-xyz");
  EXPECT_EQ(run.exit_code, 127);
  EXPECT_NE(run.output.find("not found"), std::string::npos);
}

class ShellEscapeOutputTest : public MonitorTest {};

// The text holds a clipboard sequence and a clear-screen sequence between its letters. Once both
// are removed, the letters join up as "abc" on a single line.
TEST_F(ShellEscapeOutputTest, EscapesNeverReachTheBuffer) {
  auto m = model();
  auto run = runText("printf 'a\\033]52;c;SGVsbG8=\\007b\\033[2Jc'");
  appendConsoleOutput(m, run.output);
  ASSERT_EQ(m.term_lines.size(), 1u);
  EXPECT_NE(m.term_lines[0].find("abc"), std::string::npos);
  EXPECT_EQ(m.term_lines[0].find("52;"), std::string::npos);
  EXPECT_EQ(m.term_lines[0].find("[2J"), std::string::npos);
}

}  // namespace
}  // namespace tarvik::monitor
