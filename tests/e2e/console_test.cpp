// The dashboard's command console as a person uses it: the built tarvik in
// tmux against our agent, with a registry in a temporary HOME.
#include <fstream>
#include <sstream>

#include "base/process.h"
#include "dashboard_fixture.h"
#include "support/agent_fixture.h"
#include "support/node_record.h"
#include "support/tmux.h"
#include "tui/measure.h"

namespace tarvik {
namespace {

using testing::TmuxSession;

// The most the monitor may hold while `yes` streams into the console, in
// KiB: the output is capped, so it stays flat.
#if defined(TARVIK_SANITIZED)
// AddressSanitizer's shadow memory and quarantine add well over 100 MiB.
constexpr long kMaxRSSKiB = 320 * 1024;
#else
// VmRSS is counted in KiB, so 64 * 1024 stands for 64 MiB, and the sanitized bound above for 320
// MiB.
constexpr long kMaxRSSKiB = 64 * 1024;
#endif

bool has(const std::string& screen, std::string_view text) {
  return screen.find(text) != std::string::npos;
}

// Blank rows inside the screen stay as empty strings, so an index into the result is the row on
// the screen.
std::vector<std::string> screenLines(const std::string& screen) {
  std::vector<std::string> lines;
  std::stringstream ss(screen);
  for (std::string line; std::getline(ss, line);) lines.push_back(line);
  return lines;
}

// Rows between the dock's state line and its input line: the output window.
int windowRows(const std::string& screen) {
  // The row just above the status line is the input line, so both it and the state line are taken
  // off. With the state at row 27 and the status at row 37, the window has 37 - 1 - 27 - 1 = 8
  // rows.
  const auto lines = screenLines(screen);
  int state = -1, status = -1;
  for (int i = 0; i < static_cast<int>(lines.size()); ++i) {
    if (has(lines[static_cast<std::size_t>(i)], "state: ACTIVE")) state = i;
    if (has(lines[static_cast<std::size_t>(i)], "│ status: ")) status = i;
  }
  // When either line is absent the result is -1, which no expected height can equal.
  return state < 0 || status < 0 ? -1 : status - 1 - state - 1;
}

// A file that does not exist yet counts as 0 lines, because the stream fails to open and the loop
// never runs. The node switch below depends on this for a node without history.
std::size_t lineCount(const std::string& path) {
  std::ifstream in(path);
  std::size_t n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

// The pid of the process whose arguments are exactly these, 0 when none.
pid_t processWithArgs(const std::vector<std::string>& argv) {
  // The whole argument vector must match, so a shell that carries "sleep 101" inside a single
  // argument is not mistaken for the sleep itself.
  for (const auto& p : base::process::list()) {
    if (p.argv == argv) return p.pid;
  }
  return 0;
}

long rssKiB(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    // The first six characters are the label; stol then skips the blanks and stops before the
    // unit.
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return 0;
}

// The text of raw terminal output, its escape sequences left out.
std::string textOf(std::string_view raw) {
  // Text on both sides of a sequence is joined, so a phrase drawn in several colours can still be
  // found whole.
  std::string out;
  for (tui::SegmentReader r(raw); !r.done();) {
    const auto s = r.next();
    if (!s.escape) out.append(s.bytes);
  }
  return out;
}

// Each test saves its registry before it opens the pane, so the dashboard starts with known nodes.
class ConsoleE2ETest : public DashboardE2ETest {
 protected:

  // Nodes "local" (clu_a, active) and "other" (clu_b), both reaching
  // `agent` when given.
  void seedNodes(const testing::AgentProcess* agent) {
    cluster::Registry reg = cluster::newRegistry();
    for (auto [id, name] : {std::pair{"clu_a", "local"}, std::pair{"clu_b", "other"}}) {
      cluster::Cluster c = testing::loopbackNode(id, name);
      // Without an agent the nodes keep the record loopbackNode gave them, and tests wait for
      // "Session Header" instead of "status: OK".
      if (agent) c.agent = agentRecordFor(*agent);
      reg.clusters.push_back(c);
    }
    reg.active_cluster_id = "clu_a";
    ASSERT_TRUE(store().Save(reg));
  }

  // Types the line (literally) and Enter.
  static void line(TmuxSession& s, const std::string& text) {
    // With -l tmux does not look the text up as key names, and -- keeps a line such as "-la" from
    // being read as an option.
    s.tmux({"send-keys", "-t", "0", "-l", "--", text});
    s.keys({"Enter"});
  }
  std::string historyFile(const std::string& id) const {
    // History is kept per node id, which lets a test tell which node a sample was written for.
    return home_.file("data/history/network/" + id + ".jsonl");
  }
};

TEST_F(ConsoleE2ETest, DockFacesAndInProcessLines) {
  testing::AgentProcess agent;
  if (!agent.failure().empty()) GTEST_SKIP() << "agent did not start: " << agent.failure();
  seedNodes(&agent);
  auto s = open(120, 40, {"tui", "--interval", "1m"});
  ASSERT_TRUE(s->waitText("status: OK")) << s->screen();
  EXPECT_TRUE(has(s->screen(), "state: STANDBY"));
  s->keys({"t"});
  ASSERT_TRUE(s->waitText("Brannoc console ready")) << s->screen();
  EXPECT_TRUE(has(s->screen(), "Command Console (ACTIVE)"));
  // In a pane of 40 rows the docked window has 8 rows and the fullscreen one 25.
  EXPECT_EQ(windowRows(s->screen()), 8) << s->screen();
  s->keys({"C-t"});
  ASSERT_TRUE(s->waitText("console fullscreen")) << s->screen();
  EXPECT_EQ(windowRows(s->screen()), 25) << s->screen();
  s->keys({"Escape"});
  ASSERT_TRUE(s->waitText("state: STANDBY")) << s->screen();
  s->keys({"t"});
  ASSERT_TRUE(s->waitText("state: ACTIVE")) << s->screen();
  // Ctrl-G is a second way out besides Escape, and is told apart by its own message.
  s->keys({"C-g"});
  ASSERT_TRUE(s->waitText("back to UI")) << s->screen();

  s->keys({"t"});
  line(*s, "cluster list");
  ASSERT_TRUE(s->waitText("ok: cluster list")) << s->screen();
  EXPECT_TRUE(has(s->screen(), "> cluster list"));
  EXPECT_TRUE(has(s->screen(), "  ⎿  ")) << s->screen();
  line(*s, "cluster nosuch");
  ASSERT_TRUE(s->waitText("failed (2): cluster nosuch")) << s->screen();
  // The same line is sent twice in a row on purpose: the second must be turned away, while the
  // output of the first stays on the screen.
  line(*s, "help");
  line(*s, "help");
  ASSERT_TRUE(s->waitText("ignored duplicate command")) << s->screen();
  EXPECT_TRUE(has(s->screen(), "!ssh root@host"));

  // Another node: the header follows, its figures start again, and the old
  // node's file gets no further line.
  const std::size_t old_lines = lineCount(historyFile("clu_a"));
  line(*s, "cluster use other");
  ASSERT_TRUE(s->waitText("cluster: other")) << s->screen();
  // The console has to be left first, since while it is active a letter such as r goes into its
  // input line.
  s->keys({"Escape"});
  ASSERT_TRUE(s->waitText("state: STANDBY")) << s->screen();
  s->keys({"r"});
  // The predicate ignores the screen and uses waitScreen only to poll the file. The new node
  // starts with no lines, so one refresh must bring the count to exactly 1.
  ASSERT_TRUE(s->waitScreen([&](const std::string&) { return lineCount(historyFile("clu_b")) == 1; }))
      << s->screen();
  EXPECT_EQ(lineCount(historyFile("clu_a")), old_lines);

  s->keys({"t"});
  line(*s, "network");
  ASSERT_TRUE(s->waitText("mode: network")) << s->screen();
  line(*s, "history");
  // Entry 1 is the first line entered in this session, so history outlasts both leaving the
  // console and changing the node.
  ASSERT_TRUE(s->waitText("  1  cluster list")) << s->screen();
  s->keys({"Escape"});
  ASSERT_TRUE(s->waitText("state: STANDBY")) << s->screen();
  s->keys({"q"});
  EXPECT_EQ(s->waitExit(), "0");
}

TEST_F(ConsoleE2ETest, ContinuationHistoryAndCompletion) {
  seedNodes(nullptr);
  auto s = open(120, 40, {"tui", "--interval", "1m"});
  ASSERT_TRUE(s->waitText("Session Header")) << s->screen();
  s->keys({"t"});
  // The console receives "ls" followed by a blank and a backslash. The backslash is dropped and
  // the next line appended, giving "ls -la" as one command.
  line(*s, "ls \\");
  ASSERT_TRUE(s->waitText("CONT> ")) << s->screen();
  line(*s, "-la");
  ASSERT_TRUE(s->waitText("> ls -la")) << s->screen();
  // Either result will do, as the point is that both lines ran as one command, not how ls ended.
  ASSERT_TRUE(s->waitScreen([](const std::string& sc) {
    return has(sc, "ok: ls -la") || has(sc, "failed (2): ls -la");
  })) << s->screen();

  // No Enter is sent, so going Up into history and Down again must bring back the unfinished text.
  s->tmux({"send-keys", "-t", "0", "-l", "--", "draft"});
  s->keys({"Up"});
  ASSERT_TRUE(s->waitText("> ls -la ")) << s->screen();
  s->keys({"Down"});
  ASSERT_TRUE(s->waitText("> draft ")) << s->screen();
  // Drops the draft, so that the completion below starts from an empty line.
  s->keys({"C-c"});
  s->tmux({"send-keys", "-t", "0", "-l", "--", "clu"});
  s->keys({"Tab"});
  ASSERT_TRUE(s->waitText("> cluster ")) << s->screen();
  // Nothing is typed after "use", so both seeded names fit and Tab lists them instead of filling
  // one in.
  s->tmux({"send-keys", "-t", "0", "-l", "--", " use "});
  s->keys({"Tab"});
  ASSERT_TRUE(s->waitText("suggestions: local other")) << s->screen();
  s->keys({"Escape"});
  ASSERT_TRUE(s->waitText("state: STANDBY")) << s->screen();
  s->keys({"q"});
  EXPECT_EQ(s->waitExit(), "0");
}

TEST_F(ConsoleE2ETest, ShellEscapeIsContained) {
  seedNodes(nullptr);
  auto s = open(120, 40, {"tui", "--interval", "1m"});
  ASSERT_TRUE(s->waitText("Session Header")) << s->screen();
  s->keys({"t"});
  // The shell's printf turns \033 and \007 into real control bytes: a clipboard sequence between a
  // and b, and a clear-screen between b and c. Only "abc" may be left to show.
  line(*s, "!printf 'a\\033]52;c;SGVsbG8=\\007b\\033[2Jc'");
  ASSERT_TRUE(s->waitText("ok: !printf")) << s->screen();
  EXPECT_TRUE(has(s->screen(), "  ⎿  abc")) << s->screen();
  EXPECT_TRUE(has(s->screen(), "Session Header")) << s->screen();  // nothing cleared
  EXPECT_EQ(s->tmux({"list-buffers"}).out, "");                   // no clipboard write

  const int tarvik = s->programPid();
  ASSERT_GT(tarvik, 0);
  // The durations 101 and 102 differ so that the later search by arguments cannot find this sleep
  // again.
  line(*s, "!sleep 101");
  ASSERT_TRUE(s->waitText("esc to interrupt")) << s->screen();
  pid_t sleeper = 0;
  ASSERT_TRUE(s->waitScreen([&](const std::string&) {
    // The assignment inside the predicate keeps the pid of the poll that succeeded, for the stop
    // check below.
    return (sleeper = processWithArgs({"sleep", "101"})) > 0;
  }));
  s->keys({"Escape"});
  ASSERT_TRUE(s->waitText("failed (-1): !sleep 101")) << s->screen();
  EXPECT_TRUE(base::process::waitForStop({sleeper}, std::chrono::seconds(5)));
  EXPECT_TRUE(has(s->screen(), "state: ACTIVE"));  // esc ended the shell, not the console

  // Output without end: memory is measured once while it streams and once after the interrupt.
  line(*s, "!yes");
  ASSERT_TRUE(s->waitText("running shell escape")) << s->screen();
  s->keys({"C-t"});  // keys still work while it runs
  ASSERT_TRUE(s->waitText("console fullscreen")) << s->screen();
  EXPECT_LT(rssKiB(tarvik), kMaxRSSKiB);
  s->keys({"Escape"});
  ASSERT_TRUE(s->waitText("failed (-1): !yes")) << s->screen();
  EXPECT_LT(rssKiB(tarvik), kMaxRSSKiB);

  // Quitting with a shell escape in flight leaves no process behind.
  line(*s, "!sleep 102");
  // Quitting before the sleep exists would prove nothing about cleaning it up, so its pid is
  // awaited first.
  ASSERT_TRUE(s->waitScreen([&](const std::string&) {
    return (sleeper = processWithArgs({"sleep", "102"})) > 0;
  }));
  // Ctrl-G leaves the console with the command still running, where Escape would interrupt it; q
  // then reaches the UI instead of the input line.
  s->keys({"C-g", "q"});
  EXPECT_EQ(s->waitExit(), "0");
  EXPECT_TRUE(base::process::waitForStop({sleeper}, std::chrono::seconds(5)));
}

// A bidirectional override pasted into the console and into the network
// search reaches the terminal nowhere: not from the input lines, the echo
// of the line or the status line. The bytes the pane receives are read raw.
TEST_F(ConsoleE2ETest, PastedBidiControlsNeverReachTheTerminal) {
  seedNodes(nullptr);
  auto s = open(120, 40, {"tui", "--interval", "1m"});
  ASSERT_TRUE(s->waitText("Session Header")) << s->screen();
  const std::string raw = home_.file("pane.raw");
  // The pipe has to be open before the first paste, or the bytes drawn for it would be missing
  // from the file.
  ASSERT_EQ(s->tmux({"pipe-pane", "-o", "-t", "t", "cat >> " + raw}).code, 0);
  auto paste = [&](const std::string& text) {
    s->tmux({"set-buffer", "-b", "p", text});
    // With -p tmux wraps the text in bracketed-paste markers if the program has asked for them.
    s->tmux({"paste-buffer", "-p", "-b", "p", "-t", "t"});
  };
  const std::string override_ = "\u202e";
  // The file is read anew on each poll, because cat writes it on its own time and may lag behind
  // the screen.
  auto received = [&](std::string_view text) {
    return s->waitScreen(
        [&](const std::string&) { return has(textOf(testing::readAll(raw)), text); });
  };

  s->keys({"t"});
  ASSERT_TRUE(s->waitText("state: ACTIVE")) << s->screen();
  paste("cluster show X" + override_ + "R");
  ASSERT_TRUE(received("cluster show XR")) << s->screen();
  s->keys({"Enter"});
  ASSERT_TRUE(s->waitText("failed (1): cluster show XR")) << s->screen();
  ASSERT_TRUE(received("failed (1): cluster show XR")) << s->screen();
  EXPECT_TRUE(has(s->screen(), "> cluster show XR")) << s->screen();

  s->keys({"C-g"});
  ASSERT_TRUE(s->waitText("back to UI")) << s->screen();
  s->keys({"N", "/"});
  ASSERT_TRUE(s->waitText("search mode: type query")) << s->screen();
  paste("e" + override_ + "th");
  ASSERT_TRUE(received("/eth")) << s->screen();
  s->keys({"Enter"});
  ASSERT_TRUE(s->waitText("search=\"e")) << s->screen();
  s->keys({"q"});
  EXPECT_EQ(s->waitExit(), "0");
  // Checked last, over all that was collected; the waits above have shown that the pane's bytes do
  // reach the file.
  EXPECT_FALSE(has(testing::readAll(raw), override_));
}

// Colour-padded output keeps its blanks in the dock: the node table lines
// up as on the command line, and a reset between blanks takes no column.
TEST_F(ConsoleE2ETest, ColouredColumnsKeepTheirBlanks) {
  cluster::Registry reg = cluster::newRegistry();
  for (auto [id, name] :
       {std::pair{"clu_a", "a"}, std::pair{"clu_b", "web-frontend"}, std::pair{"clu_c", "db"}}) {
    reg.clusters.push_back(testing::loopbackNode(id, name, 1));
  }
  reg.active_cluster_id = "clu_b";
  ASSERT_TRUE(store().Save(reg));
  // run() sets NO_COLOR, so this table is plain text, while the dashboard below draws the same
  // table in colour and must show the same columns.
  auto cli = run({"cluster", "list"});
  ASSERT_EQ(cli.code, 0) << cli.err;
  const auto table = screenLines(cli.out);
  ASSERT_EQ(table.size(), 4u) << cli.out;

  auto s =
      open(160, 40, {"tui", "--interval", "1m"}, {{"NO_COLOR", ""}, {"TERM", "xterm-256color"}});
  ASSERT_TRUE(s->waitText("Session Header")) << s->screen();
  s->keys({"t"});
  line(*s, "cluster list");
  ASSERT_TRUE(s->waitText("ok: cluster list")) << s->screen();
  const std::string screen = s->screen();
  // The first line carries the marker and the others blanks of the same width, so the rows stay
  // aligned.
  EXPECT_TRUE(has(screen, "│   ⎿  " + table[0])) << screen;
  for (std::size_t i = 1; i < table.size(); ++i)
    EXPECT_TRUE(has(screen, "│      " + table[i])) << table[i] << "\n" << screen;

  // The first line has three blanks, a reset and two more blanks, the second five plain ones; both
  // must show as the same ten characters.
  line(*s, "!printf '\\033[1mAB   \\033[0m  CD|\\n'; printf 'AB     CD|\\n'");
  ASSERT_TRUE(s->waitText("ok: !printf")) << s->screen();
  std::vector<std::string> shown;
  for (const auto& l : screenLines(s->screen())) {
    if (!has(l, "│   ⎿  AB") && !has(l, "│      AB")) continue;  // the output block, not the echo
    const auto at = l.find("AB");
    // Keeps AB up to and including the bar, without the padding and border after it. With AB at
    // byte 11 and the bar at 20, the length is 20 + 1 - 11 = 10.
    shown.push_back(l.substr(at, l.find('|', at) + 1 - at));
  }
  EXPECT_EQ(shown, (std::vector<std::string>{"AB     CD|", "AB     CD|"})) << s->screen();
  s->keys({"Escape"});
  ASSERT_TRUE(s->waitText("state: STANDBY")) << s->screen();
  s->keys({"q"});
  EXPECT_EQ(s->waitExit(), "0");
}

TEST_F(ConsoleE2ETest, SecretsStayOffTheScreen) {
  seedNodes(nullptr);
  auto s = open(160, 40, {"tui", "--interval", "1m"});
  ASSERT_TRUE(s->waitText("Session Header")) << s->screen();
  s->keys({"t"});
  line(*s,
       "cluster connect --name sec --host 127.0.0.1 --user ops --auth password --password "
       "'s3cret' --skip-check");
  // Masking must hold whether the command succeeds or fails, so both endings are accepted.
  ASSERT_TRUE(s->waitScreen([](const std::string& sc) {
    return has(sc, "ok: cluster connect") || has(sc, "failed (");
  })) << s->screen();
  EXPECT_TRUE(has(s->screen(), "--password ***")) << s->screen();
  line(*s, "history");
  ASSERT_TRUE(s->waitText("  2  history")) << s->screen();
  EXPECT_FALSE(has(s->screen(), "s3cret")) << s->screen();
  // The first Up recalls "history", the second the connect line, which must come back without the
  // password too.
  s->keys({"Up", "Up"});
  ASSERT_TRUE(s->waitText("> cluster connect --name sec")) << s->screen();
  EXPECT_FALSE(has(s->screen(), "s3cret")) << s->screen();
  s->keys({"Escape"});
  ASSERT_TRUE(s->waitText("state: STANDBY")) << s->screen();
  s->keys({"q"});
  EXPECT_EQ(s->waitExit(), "0");
}

}  // namespace
}  // namespace tarvik
