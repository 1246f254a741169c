// `cluster openssh`, `cluster exec` and `cluster ping` end to end against a
// real sshd (and our agent for `ping --agent`).
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "base/process.h"
#include "base/env.h"
#include "base/fs.h"
#include "base/json_codec.h"
#include "base/parallel.h"
#include "base/text.h"
#include "cluster/remote_output.h"
#include "cluster/scheduler.h"
#include "sshd_e2e_fixture.h"
#include "support/agent_fixture.h"
#include "support/pty_process.h"
#include "support/stalling_proxy.h"
#include "support/tmux.h"

namespace tarvik {
namespace {

// What an exec stopped while its command ran says after the cause.
const std::string kEndedOnNode = "the command was ended on the node\n";

// The longest an interrupted run may take to exit. A sanitized tarvik
// also scans for leaks on its way out.
#if defined(TARVIK_SANITIZED)
constexpr std::chrono::milliseconds kExitAfterInterrupt{2000};
#else
constexpr std::chrono::milliseconds kExitAfterInterrupt{1000};
#endif

// The most a `cluster exec` that streams may hold, resident: a few MB of
// queues beside the process's own. A sanitized tarvik keeps what it frees
// in quarantine (256 MB) as well.
#if defined(TARVIK_SANITIZED)
constexpr long kStreamingResidentKiB = 600 * 1024;
#else
constexpr long kStreamingResidentKiB = 60 * 1024;
#endif

// The most the dashboard may hold, resident, after its console ran an exec
// of 256 MiB: its own few tens of MB and the 1 MiB the console keeps.
#if defined(TARVIK_SANITIZED)
constexpr long kHeldResidentKiB = 600 * 1024;
#else
constexpr long kHeldResidentKiB = 150 * 1024;
#endif

// `cluster exec <node> -- true` runs interrupted at a random moment within
// `span` of their start, 8 at a time: exit codes counted, anything but
// done, interrupted or ended by the signal itself kept (code: error), and
// the longest time from an interrupt to the exit.
struct InterruptedRuns {
  std::map<int, int> codes;
  std::vector<std::string> odd;
  std::chrono::steady_clock::duration slowest{};
  std::string summary() const {
    std::string out;
    for (const auto& [code, n] : codes) out += std::to_string(code) + "×" + std::to_string(n) + " ";
    return out;
  }
};

class RemoteAccessTest : public SshdE2ETest {
 protected:
  static constexpr std::size_t kSideBySide = 8;
  InterruptedRuns interruptRuns(const std::string& node, std::size_t runs,
                                std::chrono::steady_clock::duration span) {
    std::mutex mu;
    InterruptedRuns out;  // guarded by mu
    base::forEachIndex(runs, kSideBySide, [&](std::size_t i) {
      std::mt19937 rng(static_cast<unsigned>(i));
      const auto delay = std::chrono::steady_clock::duration(
          std::uniform_int_distribution<std::int64_t>(0, span.count())(rng));
      std::chrono::steady_clock::time_point interrupted;
      // The child is not reaped before this returns: the pid is still its.
      auto r = run({"cluster", "exec", node, "--", "true"}, {}, "", [&](pid_t pid) {
        std::this_thread::sleep_for(delay);
        interrupted = std::chrono::steady_clock::now();
        ::kill(pid, SIGINT);
      });
      const auto took = std::chrono::steady_clock::now() - interrupted;
      std::lock_guard lock(mu);
      ++out.codes[r.code];
      out.slowest = std::max(out.slowest, took);
      // Done, interrupted (and cleaned up), or ended by the signal itself
      // before its handler was installed; anything else is a crash.
      const bool fine = (r.code == 0 && r.err.empty()) ||
                        (r.code == 1 && (r.err == "exec: interrupted\n" ||
                                         r.err == "exec: interrupted; " + kEndedOnNode)) ||
                        r.code == 128 + SIGINT;
      if (!fine) out.odd.push_back(std::to_string(r.code) + ": " + r.err);
    });
    return out;
  }
};

TEST_F(RemoteAccessTest, ExecPrintsTheOutputUnchanged) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out, err;
  };
  const Case cases[] = {
      // Words are joined with single blanks; the remote shell splits again.
      {{"cluster", "exec", "n1", "--", "echo", "a  b"}, 0, "a b\n", ""},
      {{"cluster", "run", "n1", "printf", "'x\ty'"}, 0, "x\ty", ""},
      {{"--json", "cluster", "exec", "n1", "--", "printf", "'<hi>\\n'"},
       0,
       "{\n  \"output\": \"\\u003chi\\u003e\\n\"\n}\n",
       ""},
      // To a pipe the node's bytes go on as they came: controls, NULs.
      {{"cluster", "exec", "n1", "--", "printf", "'a\\fb\\rc\\n'"}, 0, "a\fb\rc\n", ""},
      {{"cluster", "exec", "n1", "--", "head", "-c", "3000000", "/dev/zero"},
       0,
       std::string(3000000, '\0'),
       ""},
      {{"cluster", "exec", "n1", "--", "exit", "3"}, 1, "", "exec: Process exited with status 3\n"},
      // A command that reads standard input gets end of input at once.
      {{"cluster", "exec", "n1", "--", "cat; echo after"}, 0, "after\n", ""},
      {{"cluster", "exec", "n1"}, 2, "", "usage: tarvik cluster exec <name-or-id> -- <command>\n"},
      {{"cluster", "exec", "--", "ls"},
       2,
       "",
       "usage: tarvik cluster exec <name-or-id> -- <command>\n"},
  };
  for (const auto& c : cases) {
    auto r = run(c.args);
    EXPECT_EQ(r.code, c.code) << c.args.back() << ": " << r.err;
    EXPECT_EQ(r.out, c.out) << c.args.back();
    EXPECT_EQ(r.err, c.err) << c.args.back();
  }
}

TEST_F(RemoteAccessTest, ExecToAFileGivesTheNodesFileAndArchives) {
  testing::TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  std::string random(1000000, '\0');
  std::mt19937 rng(7);
  for (char& c : random) c = static_cast<char>(rng());
  const std::string file = dir.write("bin.dat", random);
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  auto cat = run({"cluster", "exec", "n1", "--", "cat", file});
  EXPECT_EQ(cat.code, 0) << cat.err;
  EXPECT_TRUE(cat.out == random) << "got " << cat.out.size() << " bytes";

  auto tar = run({"cluster", "exec", "n1", "--", "tar", "cz", "-C", dir.path(), "bin.dat"});
  ASSERT_EQ(tar.code, 0) << tar.err;
  testing::TempDir there;
  const std::string archive = there.write("x.tgz", tar.out);
  ASSERT_EQ(testing::runProgram({"tar", "xzf", archive, "-C", there.path()}), 0);
  std::ifstream in(there.file("bin.dat"), std::ios::binary);
  const std::string extracted((std::istreambuf_iterator<char>(in)), {});
  EXPECT_TRUE(extracted == random) << "extracted " << extracted.size() << " bytes";
}

TEST_F(RemoteAccessTest, ExecToATerminalShowsTheNodesTextClean) {
  if (!testing::haveTmux()) GTEST_SKIP() << "tmux is not installed";
  // A clear and home, two titles (one cut short by its line), an 8-bit CSI.
  testing::TmuxSession s(100, 20,
                         {testing::tarvikBinary(), "cluster", "exec", "n1", "--", "printf",
                          "'A\\033[2J\\033[HB\\033]0;PWNED\\007C\\033]2;CUT\\nD\\302\\2332JE\\n'"},
                         {{"HOME", home_.path()}, {"TARVIK_CONFIG", config()}, {"NO_COLOR", "1"}});
  ASSERT_TRUE(s.started());
  EXPECT_EQ(s.waitExit(), "0") << s.screen();
  const std::string screen = s.screen();
  EXPECT_TRUE(screen.starts_with("ABC\nDE\n")) << screen;
  const std::string title = s.display("#{pane_title}");
  EXPECT_EQ(title.find("PWNED"), std::string::npos) << title;
  EXPECT_EQ(title.find("CUT"), std::string::npos) << title;
}

// To a terminal a line shows as it comes, while the command still runs.
TEST_F(RemoteAccessTest, ExecToATerminalShowsEachLineAsItComes) {
  if (!testing::haveTmux()) GTEST_SKIP() << "tmux is not installed";
  testing::TmuxSession s(100, 20,
                         {testing::tarvikBinary(), "cluster", "exec", "n1", "--",
                          "echo first; sleep 30; echo late"},
                         {{"HOME", home_.path()}, {"TARVIK_CONFIG", config()}, {"NO_COLOR", "1"}});
  ASSERT_TRUE(s.started());
  // Held to its end, it would show only after its 30 s.
  ASSERT_TRUE(s.waitText("first")) << s.screen();
  // To the program alone: a Ctrl-C would reach the pane's shell too.
  ASSERT_GT(s.programPid(), 0);
  ::kill(s.programPid(), SIGINT);
  EXPECT_TRUE(s.waitText("exec: interrupted; the command was ended on the node")) << s.screen();
  EXPECT_EQ(s.screen().find("late"), std::string::npos) << s.screen();
  EXPECT_EQ(s.waitExit(), "1") << s.screen();
}

// To a pipe or a file the node's streams flow as they come, each to its
// own, as with OpenSSH: a reader that stops early ends the command, an
// archive on standard output is not mixed with the file list on standard
// error, and a write that fails is an error with its reason.
TEST_F(RemoteAccessTest, ExecToAPipeOrFileFlowsAsItComes) {
  testing::TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(dir.file("tree").c_str(), 0755), 0);
  ASSERT_EQ(::chmod(dir.write("tree/one.txt", "first\n").c_str(), 0644), 0);
  ASSERT_EQ(::chmod(dir.write("tree/two.txt", "second\n").c_str(), 0644), 0);
  const std::string tarvik = testing::tarvikBinary() + " cluster exec n1 -- ";
  auto sh = [&](const std::string& script) {
    return testing::runProcess({"/bin/sh", "-c", script}, processOptions({}, dir.path()));
  };

  auto head = sh(tarvik + "yes | head -n 3");
  EXPECT_EQ(head.out, "y\ny\ny\n") << head.err;

  auto tar = sh(tarvik + "tar czvf - -C " + dir.path() + " tree > a.tgz 2> list");
  ASSERT_EQ(tar.code, 0) << tar.err;
  testing::TempDir there;
  EXPECT_EQ(testing::runProgram({"tar", "xzf", dir.file("a.tgz"), "-C", there.path()}), 0);
  EXPECT_EQ(testing::readAll(there.file("tree/two.txt")), "second\n");
  const std::string list = testing::readAll(dir.file("list"));
  EXPECT_NE(list.find("tree/one.txt"), std::string::npos) << list;

  auto full = sh(tarvik + "head -c 1000000 /dev/zero > /dev/full");
  EXPECT_EQ(full.code, 1);
  EXPECT_EQ(full.err, "exec: write standard output: no space left on device\n");

  // A reader slower than the node makes the node wait: what is held stays
  // bounded (the whole output would be 100 MB).
  auto slow = sh(tarvik + "head -c 100000000 /dev/zero | (sleep 1; wc -c)");
  EXPECT_EQ(base::trimSpace(slow.out), "100000000") << slow.err;
  EXPECT_LT(slow.max_rss_kb, kStreamingResidentKiB);

  // A failing command's output stays where it was going, as it came.
  auto failed = run({"cluster", "exec", "n1", "--", "printf 'a\\0b'; echo oops >&2; exit 4"});
  EXPECT_EQ(failed.code, 1);
  EXPECT_EQ(failed.out, std::string("a\0b", 3));
  EXPECT_EQ(failed.err, "oops\nexec: Process exited with status 4\n");
  auto json = run({"--json", "cluster", "exec", "n1", "--", "echo hi; exit 2"});
  EXPECT_EQ(json.code, 1);
  EXPECT_EQ(json.out, "{\n  \"output\": \"hi\\n\"\n}\n");
  EXPECT_EQ(json.err, "exec: Process exited with status 2\n");
  // A character whose bytes fall on both sides of a held block's end is
  // written whole.
  auto split = run({"--json", "cluster", "exec", "n1", "--",
                    "head -c 65535 /dev/zero | tr '\\0' a; printf '\\303\\251<'"});
  EXPECT_EQ(split.code, 0) << split.err;
  EXPECT_EQ(split.out, "{\n  \"output\": \"" + std::string(65535, 'a') +
                           "\u00e9\\u003c\"\n}\n");
}

// An interrupt while the node's command runs ends it there, says so, and a
// runbook stops at that step: the later one neither runs nor fails.
TEST_F(RemoteAccessTest, InterruptedExecAndRunbookStepEndTheirCommandOnTheNode) {
  const std::string home = ::getpwnam(user().c_str())->pw_dir;
  const std::string command = "sleep 30 & echo $! > stop.pid; wait; touch stop.done";
  ASSERT_EQ(run({"cluster", "runbook", "add", "--id", "rb", "--name", "Rb", "--step",
                 "One|cluster exec n1 -- \"" + command + "\"", "--step",
                 "Two|cluster exec n1 -- touch stop.two"})
                .code,
            0);
  struct Case {
    std::vector<std::string> args;
    std::string out, err;
  };
  const Case cases[] = {
      {{"cluster", "exec", "n1", "--", command}, "", "exec: interrupted; " + kEndedOnNode},
      {{"cluster", "runbook", "run", "rb"},
       "1. One -> exit 1\nexec: interrupted; the command was ended on the node\n"
       "interrupted: 1 later step did not run\n",
       ""},
  };
  for (const auto& c : cases) {
    for (const char* f : {"/stop.pid", "/stop.done", "/stop.two"}) std::remove((home + f).c_str());
    auto r = run(c.args, {}, "", [&](pid_t pid) {
      for (int i = 0; i < 2000 && !std::ifstream(home + "/stop.pid").good(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      ::kill(pid, SIGINT);
    });
    EXPECT_EQ(r.code, 1) << c.args[1];
    EXPECT_EQ(r.out, c.out) << c.args[1];
    EXPECT_EQ(r.err, c.err) << c.args[1];
    std::ifstream in(home + "/stop.pid");
    pid_t pid = 0;
    ASSERT_TRUE(in >> pid) << c.args[1];
    EXPECT_FALSE(base::process::running(pid)) << c.args[1] << ": still runs (pid " << pid << ")";
    EXPECT_FALSE(std::ifstream(home + "/stop.done").good()) << c.args[1];
    EXPECT_FALSE(std::ifstream(home + "/stop.two").good()) << c.args[1];
  }
}

// A plugin action (a runbook's step), a backup's archive stream and a
// software scan stopped while their command runs on the node: the command
// is ended there, and the run says so. The node's virsh and tar stand in
// for slow ones: the call that "hang" names runs until it is ended.
TEST_F(RemoteAccessTest, InterruptedPluginActionBackupAndScanEndTheirCommandOnTheNode) {
  const std::string hangs =
      "if [ \"$(cat \"$HOME/hang\" 2>/dev/null)\" = \"${0##*/} $1\" ]; then\n"
      "  sleep 30 & echo $! > \"$HOME/hang.pid\"; wait; touch \"$HOME/hang.done\"; exit 0\n"
      "fi\n";
  std::string why, home;
  auto account = connectStubNode(
      "n5", "virsh",
      "#!/bin/sh\n" + hangs + "case \"$1\" in --version) echo 9.0.0 ;; *) echo \"virsh $*\" ;; esac\n",
      &why, &home);
  if (!account) GTEST_SKIP() << why;
  std::ofstream(home + "/stubs/tar") << "#!/bin/sh\n" + hangs + "exit 3\n";
  ::chmod((home + "/stubs/tar").c_str(), 0755);
  ASSERT_EQ(run({"cluster", "runbook", "add", "--id", "vm", "--name", "Vm", "--step",
                 "Start|kvm --cluster n5 start web"})
                .code,
            0);
  testing::TempDir dest;
  ASSERT_NO_FATAL_FAILURE(addOffsiteTarget(user(), dest.path()));
  ASSERT_EQ(run({"cluster", "backup", "plan", "add", "--name", "etc", "--cluster", "n5",
                 "--target", "offsite", "--path", "/etc", "--schedule=false"})
                .code,
            0);
  struct Case {
    std::string hang;  // the node's call that runs until ended
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"virsh start", {"cluster", "runbook", "run", "vm"}},
      {"tar -czf", {"cluster", "backup", "run", "etc"}},
      {"virsh --version", {"cluster", "software", "scan", "n5"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hang);
    for (const char* f : {"/hang.pid", "/hang.done"}) std::remove((home + f).c_str());
    std::ofstream(home + "/hang") << c.hang << "\n";
    auto r = run(c.args, {}, "", [&](pid_t pid) {
      for (int i = 0; i < 2000 && !std::ifstream(home + "/hang.pid").good(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      ::kill(pid, SIGINT);
    });
    EXPECT_EQ(r.code, 1);
    EXPECT_NE((r.out + r.err).find("interrupted; " + kEndedOnNode), std::string::npos)
        << r.out << r.err;
    std::ifstream in(home + "/hang.pid");
    pid_t pid = 0;
    ASSERT_TRUE(in >> pid);
    EXPECT_FALSE(base::process::running(pid)) << "still runs (pid " << pid << ")";
    EXPECT_FALSE(std::ifstream(home + "/hang.done").good());
  }
  std::remove((home + "/hang").c_str());
}

// A reader that stops reading without going away (its end of the pipe held
// open, never read) holds back the node's output, not the command: once the
// pipe is full, one interrupt ends it with its usual message, whether the
// node's bytes flow to the pipe or a document waits on the result stream.
// Through the system call: Debian 12's <sys/pidfd.h> declares the
// wrappers without C linkage.
int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
void pidfdSignal(int pidfd, int signal) {
  ::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0);
}

TEST_F(RemoteAccessTest, ExecToAStalledPipeEndsAtTheFirstInterrupt) {
  struct Case {
    std::string args;
    std::string err;
  };
  const Case cases[] = {
      {"cluster exec n1 -- yes", "exec: interrupted; " + kEndedOnNode},
      {"--json cluster exec n1 -- head -c 1000000 /dev/zero",
       "exec: write standard output: interrupted\n"},
  };
  // How long a run stuck despite the interrupt is given before it is
  // killed and the case fails: far past any clean-up.
  constexpr int kStuckMs = 20000;
  for (const Case& c : cases) {
    testing::TempDir dir;
    const std::string fifo = dir.file("out");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    // A second writer, only to see when the pipe is full.
    const int probe = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(probe, 0);
    bool full = false;
    bool ended = false;
    testing::ProcessOptions options = processOptions();
    options.started = [&](pid_t pid) {
      // The child is not reaped before this returns: the pid is still its.
      const int pidfd = pidfdOpen(pid);
      if (pidfd < 0) {
        ADD_FAILURE() << "pidfd_open: " << std::strerror(errno);
        ::kill(pid, SIGKILL);
        return;
      }
      pollfd room{probe, POLLOUT, 0};
      pollfd gone{pidfd, POLLIN, 0};
      for (int i = 0; i < 2000 && !full && ::poll(&gone, 1, 0) == 0; ++i) {
        full = ::poll(&room, 1, 0) == 0;
        if (!full) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      pidfdSignal(pidfd, SIGINT);
      ended = ::poll(&gone, 1, kStuckMs) == 1;
      if (!ended) pidfdSignal(pidfd, SIGKILL);
      ::close(pidfd);
    };
    auto r = testing::runProcess(
        {"/bin/sh", "-c", "exec \"$0\" " + c.args + " > \"$1\"", testing::tarvikBinary(), fifo},
        options);
    ::close(probe);
    ::close(reader);
    EXPECT_TRUE(full) << c.args << ": " << r.err;
    EXPECT_TRUE(ended) << c.args << ": still running after one interrupt";
    EXPECT_EQ(r.code, 1) << c.args;
    EXPECT_EQ(r.err, c.err) << c.args;
  }
}

// Where the output is held (a terminal, a scheduled task's text), it is
// held up to its bound and the rest is said to be left out.
TEST_F(RemoteAccessTest, ExecHeldForATerminalOrATaskStopsAtItsBound) {
  // A terminal holds nothing: past what a text channel holds (1 MiB),
  // everything flows to it, cleaned, and nothing is cut.
  const std::size_t sent = (1u << 20) + 1000;
  auto shown = testing::runInPty({testing::tarvikBinary(), "cluster", "exec", "n1", "--",
                                  "head -c " + std::to_string(sent) + " /dev/zero | tr '\\0' a"},
                                 processOptions(), {});
  EXPECT_EQ(shown.code, 0) << shown.out;
  EXPECT_EQ(std::count(shown.out.begin(), shown.out.end(), 'a'), static_cast<long>(sent));
  EXPECT_EQ(shown.out.find("output cut"), std::string::npos);
  auto failed = testing::runInPty(
      {testing::tarvikBinary(), "cluster", "exec", "n1", "--", "echo shown; exit 3"},
      processOptions(), {});
  EXPECT_EQ(failed.code, 1);
  EXPECT_EQ(failed.out, "shown\r\nexec: Process exited with status 3\r\n");

  ASSERT_TRUE(base::fs::mkdirAll(home_.file("data/scheduler")));
  cluster::ScheduledTask task{.id = "clu_z",
                              .name = "zeros",
                              .command = "cluster exec n1 -- head -c 1049576 /dev/zero",
                              .mode = "brannoc",
                              .every = "1h",
                              .enabled = true};
  cluster::ScheduledTask shell = task;
  shell.id = "clu_s";
  shell.name = "shell";
  shell.mode = "shell";
  shell.cluster = "n1";
  shell.command = "head -c 1049576 /dev/zero; echo end";
  ASSERT_TRUE(base::fs::replaceFile(
      home_.file("data/scheduler/tasks.json"),
      base::json::encode(std::vector{task, shell}, {.indent = "  "}).value()));
  auto r = run({"cluster", "schedule", "run-due"});
  EXPECT_NE(r.out.find("exec: \u2026 output cut: 1000 more bytes left out"), std::string::npos)
      << r.out;
  // A shell task's end says how it went: its last bytes are kept, "end" too.
  EXPECT_NE(r.out.find("\u2026 output cut: 1004 earlier bytes left out\nend\n"), std::string::npos)
      << r.out;
}

// The dashboard's console holds an exec's output as a text channel does:
// a node that sends far more than the bound leaves the dashboard's peak
// resident set flat (held whole it would pass the output's size), the
// console says how much was left out, and the next line runs.
TEST_F(RemoteAccessTest, ExecInTheConsoleStopsAtItsBound) {
  if (!testing::haveTmux()) GTEST_SKIP() << "tmux is not installed";
  testing::TmuxSession s(120, 40, {testing::tarvikBinary(), "tui", "--interval", "1m"},
                         {{"HOME", home_.path()}, {"TARVIK_CONFIG", config()}, {"NO_COLOR", "1"}});
  ASSERT_TRUE(s.waitText("Session Header")) << s.screen();
  auto line = [&](const std::string& text) {
    s.tmux({"send-keys", "-t", "0", "-l", "--", text});
    s.keys({"Enter"});
  };
  s.keys({"t"});
  ASSERT_TRUE(s.waitText("state: ACTIVE")) << s.screen();
  const std::size_t sent = std::size_t{256} << 20;
  line("cluster exec n1 -- head -c " + std::to_string(sent) + " /dev/zero");
  ASSERT_TRUE(s.waitText(": cluster exec n1", std::chrono::seconds(40))) << s.screen();
  EXPECT_NE(s.screen().find("status: ok: cluster exec n1"), std::string::npos) << s.screen();
  EXPECT_NE(s.screen().find(fmt::format("exec: \u2026 output cut: {} more bytes left out",
                                        sent - cluster::kTextResultLimit)),
            std::string::npos)
      << s.screen();
  line("cluster list");
  ASSERT_TRUE(s.waitText("ok: cluster list")) << s.screen();
  const long peak = s.programPeakResidentKiB();
  EXPECT_GT(peak, 0);
  EXPECT_LT(peak, kHeldResidentKiB) << peak;
  s.keys({"Escape"});
  ASSERT_TRUE(s.waitText("state: STANDBY")) << s.screen();
  s.keys({"q"});
  EXPECT_EQ(s.waitExit(), "0") << s.screen();
}

TEST_F(RemoteAccessTest, InterruptAtAnyPointOfTheDialEndsWithoutACrash) {
  // Runs side by side without an interrupt set the span over which the
  // interrupts are spread: start-up, registry, TCP, key exchange,
  // authentication, command, the way out.
  std::mutex mu;
  std::chrono::steady_clock::duration span{};  // guarded by mu
  base::forEachIndex(kSideBySide, kSideBySide, [&](std::size_t) {
    const auto start = std::chrono::steady_clock::now();
    auto r = run({"cluster", "exec", "n1", "--", "true"});
    EXPECT_EQ(r.code, 0) << r.err;
    std::lock_guard lock(mu);
    span = std::max(span, std::chrono::steady_clock::now() - start);
  });
  auto runs = interruptRuns("n1", 240, span);
  EXPECT_TRUE(runs.odd.empty()) << runs.summary() << "\n"
                                << (runs.odd.empty() ? "" : runs.odd.front());
  // The interrupts did land inside commands.
  EXPECT_GT(runs.codes[1], 0) << runs.summary();
  // Each step of the dial leaves libssh within a fraction of a second.
  EXPECT_LT(runs.slowest, kExitAfterInterrupt) << runs.summary();
}

TEST_F(RemoteAccessTest, AnInterruptAfterAStallPastAuthenticationEndsAtOnce) {
  // A node whose channel open is never answered: the interrupts fall in
  // the dial or in the wait for the channel.
  testing::TempDir dir;
  std::string why;
  auto gcm = testing::Sshd::start(dir.path(), {.ciphers = "aes128-gcm@openssh.com"}, &why);
  ASSERT_TRUE(gcm) << why;
  testing::StallingProxy stall(gcm->port(), 4);
  // The connect's check (a dial alone) learns the host key.
  auto connected =
      run({"cluster", "connect", "--name", "stall", "--host", "127.0.0.1", "--port",
           std::to_string(stall.port()), "--user", user(), "--key-path", gcm->clientKeyPath()});
  ASSERT_EQ(connected.code, 0) << connected.err;
  // Over a whole run's time on the real server.
  const auto start = std::chrono::steady_clock::now();
  auto plain = run({"cluster", "exec", "n1", "--", "true"});
  ASSERT_EQ(plain.code, 0) << plain.err;
  auto runs = interruptRuns("stall", 24, std::chrono::steady_clock::now() - start);
  EXPECT_TRUE(runs.odd.empty()) << runs.summary() << "\n"
                                << (runs.odd.empty() ? "" : runs.odd.front());
  EXPECT_EQ(runs.codes[0], 0) << runs.summary();
  EXPECT_LT(runs.slowest, kExitAfterInterrupt) << runs.summary();
}

TEST_F(RemoteAccessTest, PingOverSSH) {
  addDownNode();
  auto ok = run({"cluster", "ping", "n1"});
  EXPECT_EQ(ok.code, 0) << ok.err;
  EXPECT_TRUE(ok.out.starts_with("SSH OK " + user() + "@127.0.0.1:" + port() + " (")) << ok.out;
  EXPECT_TRUE(ok.out.ends_with("ms)\n")) << ok.out;

  auto json = run({"--json", "cluster", "check", "--password", "unused", "n1"});
  EXPECT_EQ(json.code, 0) << json.err;
  EXPECT_NE(json.out.find("\"reachable\": true"), std::string::npos) << json.out;

  auto down = run({"cluster", "ping", "down"});
  EXPECT_EQ(down.code, 1);
  EXPECT_TRUE(down.err.starts_with("SSH FAILED ")) << down.err;
  EXPECT_NE(down.err.find("connection refused"), std::string::npos) << down.err;
  auto down_json = run({"--json", "cluster", "ping", "down"});
  EXPECT_EQ(down_json.code, 0);
  EXPECT_NE(down_json.out.find("\"reachable\": false"), std::string::npos) << down_json.out;
  EXPECT_NE(down_json.out.find("\"error\": \""), std::string::npos) << down_json.out;
}

TEST_F(RemoteAccessTest, PingRefusals) {
  const std::string usage = "usage: tarvik cluster ping [name-or-id] [--agent]\n";
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  };
  const Case cases[] = {
      {{"cluster", "ping", "n1", "other"}, 2, usage},
      {{"cluster", "ping", "n1", "--agent", "other"}, 2, usage},
      {{"cluster", "ping", "--agent", "--key-passphrase", "x", "--key-passphrase-file", "/nope"},
       2,
       "ssh ping: --key-passphrase and --key-passphrase-file cannot be used together\n"},
      {{"cluster", "ping", "nope"}, 1, "ssh ping: cluster not found\n"},
      {{"cluster", "ping", "nope", "--agent"}, 1, "agent ping: cluster not found\n"},
      {{"cluster", "ping", "n1", "--agent"},
       1,
       "agent ping: agent is not installed on this cluster\n"},
  };
  for (const auto& c : cases) {
    auto r = run(c.args);
    EXPECT_EQ(r.code, c.code) << c.args.back();
    EXPECT_EQ(r.err, c.err) << c.args.back();
    EXPECT_EQ(r.out, "");
  }
  auto help = run({"cluster", "ping", "-h"});
  EXPECT_EQ(help.code, 2);
  EXPECT_TRUE(help.err.starts_with("Usage of cluster ping:\n")) << help.err;
}

TEST_F(RemoteAccessTest, PingTheAgent) {
  testing::AgentProcess agent;
  if (!agent.failure().empty()) GTEST_SKIP() << "agent did not start: " << agent.failure();
  auto reg = store().Load().value();
  reg.clusters[0].agent = agentRecordFor(agent);
  ASSERT_TRUE(store().Save(reg));
  const std::string endpoint = "https://127.0.0.1:" + std::to_string(agent.port()) + "/api/v1/ping";
  auto ok = run({"cluster", "ping", "--agent"});
  EXPECT_EQ(ok.code, 0) << ok.err;
  EXPECT_EQ(ok.out, "AGENT OK " + endpoint + " [200]\n");

  reg.clusters[0].agent.token = "wrong";
  ASSERT_TRUE(store().Save(reg));
  auto refused = run({"cluster", "ping", "n1", "--agent"});
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.err, "AGENT FAILED HTTP 401\n");
  auto json = run({"--json", "cluster", "ping", "--agent"});
  EXPECT_EQ(json.code, 0);
  EXPECT_NE(json.out.find("\"reachable\": true"), std::string::npos) << json.out;
  EXPECT_NE(json.out.find("\"status_code\": 401"), std::string::npos) << json.out;
}

TEST_F(RemoteAccessTest, OpenSSHRefusesWithoutATerminalBeforeConnecting) {
  addDownNode();
  // The node answers nothing: only the terminal check can fail here.
  auto piped = run({"cluster", "openssh", "down"});
  EXPECT_EQ(piped.code, 1);
  EXPECT_EQ(piped.err, "openssh: stdin is not a terminal; interactive shell requires a tty\n");
  EXPECT_EQ(piped.out, "");
  auto missing = run({"cluster", "ssh", "nope"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.err, "openssh: cluster not found\n");

  auto reg = store().Load().value();
  reg.active_cluster_id.clear();
  ASSERT_TRUE(store().Save(reg));
  auto none = run({"cluster", "openssh"});
  EXPECT_EQ(none.code, 1);
  EXPECT_EQ(none.err, "no active cluster; pass name or run `cluster use <name>` first\n");
}

testing::ProcessOptions ptyEnv(const std::string& home, const std::string& config) {
  testing::ProcessOptions o;
  o.env = {{"HOME", home},
           {"XDG_CONFIG_HOME", std::nullopt},
           {"TARVIK_CONFIG", config},
           {"TARVIK_MASTER_KEY", std::nullopt},
           {"TZ", "UTC"},
           {"NO_COLOR", "1"},
           {"TERM", "vt220"}};
  return o;
}

TEST_F(RemoteAccessTest, OpenSSHFollowsTheTerminalAndRestoresIt) {
  // The active node (n1).
  auto r = testing::runInSizedPty({testing::tarvikBinary(), "cluster", "openssh"},
                                  ptyEnv(home_.path(), config()),
                                  {{.expect = "Opening SSH: " + user() + "@127.0.0.1:" + port(),
                                    .send = "echo T=$TERM; stty size\r"},
                                   {.expect = "40 100\r\n", .send = "", .rows = 50, .cols = 130},
                                   {.expect = "", .send = "sleep 0.5; stty size\r"},
                                   {.expect = "50 130\r\n", .send = "exit 5\r"}},
                                  {.rows = 40, .cols = 100});
  EXPECT_EQ(r.process.code, 0) << r.process.out;
  EXPECT_NE(r.process.out.find("T=vt220\r\n"), std::string::npos) << r.process.out;
  EXPECT_NE(r.process.out.find("50 130\r\n"), std::string::npos) << r.process.out;
  EXPECT_TRUE(testing::sameModes(r.before, r.after));
}

TEST_F(RemoteAccessTest, OpenSSHOnATerminalOfNoSizeStartsAt120By32) {
  auto r = testing::runInSizedPty({testing::tarvikBinary(), "cluster", "openssh", "n1"},
                                  ptyEnv(home_.path(), config()),
                                  {{.expect = "Opening SSH:", .send = "stty size\r"},
                                   {.expect = "32 120\r\n", .send = "exit\r"}},
                                  {});
  EXPECT_EQ(r.process.code, 0) << r.process.out;
  EXPECT_NE(r.process.out.find("32 120\r\n"), std::string::npos) << r.process.out;
  EXPECT_TRUE(testing::sameModes(r.before, r.after));
}

TEST_F(RemoteAccessTest, OpenSSHFailureRestoresTheTerminalFirst) {
  addDownNode();
  auto r = testing::runInSizedPty({testing::tarvikBinary(), "cluster", "openssh", "down"},
                                  ptyEnv(home_.path(), config()), {}, {.rows = 24, .cols = 80});
  EXPECT_EQ(r.process.code, 1);
  // Printed after the restore, so the terminal's own line ends show.
  EXPECT_NE(r.process.out.find("\r\r\nopenssh: ssh dial: "), std::string::npos) << r.process.out;
  EXPECT_TRUE(testing::sameModes(r.before, r.after));
}

}  // namespace
}  // namespace tarvik
