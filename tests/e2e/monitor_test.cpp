// The dashboard as a person sees it: the built tarvik in tmux against our
// agent over pinned TLS, with a registry in a temporary HOME. Each test has
// its own tmux server.
#include <signal.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "dashboard_fixture.h"
#include "support/agent_fixture.h"
#include "support/node_record.h"
#include "support/tmux.h"
#include "tui/measure.h"

namespace tarvik {
namespace {

using testing::TmuxSession;

// Columns of a captured line: the frame holds no wide characters, so one
// per code point.
int columns(std::string_view line) {
  int n = 0;
  for (unsigned char c : line) n += (c & 0xC0) != 0x80;
  return n;
}

bool everyLineIs(const std::string& screen, int width, int height) {
  std::vector<std::string> lines;
  std::stringstream ss(screen);
  for (std::string line; std::getline(ss, line);) lines.push_back(line);
  if (static_cast<int>(lines.size()) != height) return false;
  for (const auto& l : lines) {
    if (columns(l) != width) return false;
  }
  return true;
}

bool has(const std::string& screen, std::string_view text) {
  return screen.find(text) != std::string::npos;
}

std::size_t lineCount(const std::string& path) {
  std::ifstream in(path);
  std::size_t n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

// The SGR sequences of raw terminal output that set a colour (foreground,
// background or underline colour, basic, indexed or 24-bit).
std::vector<std::string> colourSequences(std::string_view raw) {
  std::vector<std::string> found;
  for (std::size_t at = raw.find("\x1b["); at != std::string_view::npos;
       at = raw.find("\x1b[", at + 1)) {
    std::size_t end = at + 2;
    while (end < raw.size() && (std::isdigit(static_cast<unsigned char>(raw[end])) ||
                                raw[end] == ';' || raw[end] == ':'))
      ++end;
    if (end >= raw.size() || raw[end] != 'm') continue;
    std::stringstream params(std::string(raw.substr(at + 2, end - at - 2)));
    for (std::string p; std::getline(params, p, ';');) {
      const int n = std::atoi(p.c_str());
      if ((n >= 30 && n <= 49) || n == 58 || (n >= 90 && n <= 97) || (n >= 100 && n <= 107)) {
        found.emplace_back(raw.substr(at, end + 1 - at));
        break;
      }
    }
  }
  return found;
}

class MonitorE2ETest : public DashboardE2ETest {
 protected:

  // One node "local" (clu_a), active, reaching `agent` when given.
  void seedNode(const testing::AgentProcess* agent) {
    cluster::Registry reg = cluster::newRegistry();
    cluster::Cluster c = testing::loopbackNode("clu_a", "local");
    if (agent) c.agent = agentRecordFor(*agent);
    reg.clusters.push_back(c);
    reg.active_cluster_id = c.id;
    ASSERT_TRUE(store().Save(reg));
  }
  void pointAt(const testing::AgentProcess& agent) {
    auto reg = store().Load().value();
    reg.clusters.at(0).agent = agentRecordFor(agent);
    ASSERT_TRUE(store().Save(reg));
  }

  std::string historyFile() const { return home_.file("data/history/network/clu_a.jsonl"); }

  void expectRestored(TmuxSession& s, const std::string& code = "0") {
    EXPECT_EQ(s.waitExit(), code);
    EXPECT_EQ(s.display("#{alternate_on}"), "0");
    EXPECT_FALSE(s.modesBefore().empty());
    EXPECT_EQ(s.modesAfter(), s.modesBefore());
  }
};

TEST_F(MonitorE2ETest, FirstReadAndLayoutAcrossWidths) {
  testing::AgentProcess agent;
  if (!agent.failure().empty()) GTEST_SKIP() << "agent did not start: " << agent.failure();
  seedNode(&agent);
  auto s = open(120, 40, {"tui"});
  ASSERT_TRUE(s->started());
  ASSERT_TRUE(s->waitText("status: OK")) << s->screen();
  EXPECT_TRUE(has(s->screen(), "cluster: local"));
  EXPECT_TRUE(has(s->screen(), "Tips & Activity"));
  for (const char* section : {"Welcome", "System Snapshot", "Network Focus"}) {
    EXPECT_TRUE(has(s->screen(), section)) << section;
  }
  EXPECT_TRUE(everyLineIs(s->screen(), 120, 40)) << s->screen();

  const struct {
    int width;
    bool sidebar;
    bool warning;
  } widths[] = {{111, false, false}, {112, true, false}, {69, false, true}, {120, true, false}};
  for (const auto& w : widths) {
    s->resize(w.width, 40);
    ASSERT_TRUE(s->waitScreen([&](const std::string& screen) {
      return everyLineIs(screen, w.width, 40) &&
             has(screen, "Terminal width is too small") == w.warning &&
             has(screen, "Tips & Activity") == w.sidebar;
    })) << w.width
        << "\n"
        << s->screen();
  }
  s->keys({"q"});
  expectRestored(*s);
}

TEST_F(MonitorE2ETest, ViewKeysAndOneRefreshAtATime) {
  testing::AgentProcess agent;
  if (!agent.failure().empty()) GTEST_SKIP() << "agent did not start: " << agent.failure();
  seedNode(&agent);
  auto s = open(120, 40, {"tui", "--interval", "1m"});
  ASSERT_TRUE(s->waitText("status: OK")) << s->screen();
  const std::pair<const char*, const char*> steps[] = {
      {"Tab", "mode: clusters"}, {"Tab", "mode: network"},  {"Tab", "mode: settings"},
      {"Tab", "mode: docs"},     {"Tab", "mode: overview"}, {"c", "mode: clusters"},
      {"o", "mode: overview"},   {"N", "mode: network"},    {"o", "mode: overview"},
  };
  for (const auto& [key, want] : steps) {
    s->keys({key});
    ASSERT_TRUE(s->waitText(want)) << key << "\n" << s->screen();
  }
  // Both keys arrive in one read: the second finds the first's read in flight.
  s->keys({"rr"});
  EXPECT_TRUE(s->waitText("refresh already running")) << s->screen();
  s->keys({"Escape"});
  expectRestored(*s);
}

TEST_F(MonitorE2ETest, QuitKeysAndTerminateRestoreTheTerminal) {
  seedNode(nullptr);
  // Ctrl-\ is a key of the dashboard's (one it ignores), and a quit sent
  // from outside leaves as a terminate does.
  for (const char* key : {"q", "Escape", "C-c", "TERM", "QUIT", "C-\\"}) {
    auto s = open(100, 30, {"tui"});
    ASSERT_TRUE(s->waitText("Session Header")) << key;
    if (std::string_view(key) == "TERM" || std::string_view(key) == "QUIT") {
      ASSERT_GT(s->programPid(), 0);
      ::kill(s->programPid(), std::string_view(key) == "TERM" ? SIGTERM : SIGQUIT);
    } else if (std::string_view(key) == "C-\\") {
      s->keys({key});
      s->keys({"q"});
    } else {
      s->keys({key});
    }
    expectRestored(*s);
  }
}

// A failed read shows ERROR with the error and keeps the figures; the next
// good read is OK again. The first read stores no history line (no rates
// yet), the second exactly one.
TEST_F(MonitorE2ETest, AgentDownAndBackAndHistoryLines) {
  auto agent = std::make_unique<testing::AgentProcess>();
  if (!agent->failure().empty()) GTEST_SKIP() << "agent did not start: " << agent->failure();
  seedNode(agent.get());
  auto s = open(120, 40, {"tui", "--interval", "1m"});
  ASSERT_TRUE(s->waitText("status: OK")) << s->screen();
  EXPECT_EQ(lineCount(historyFile()), 0u);
  s->keys({"r"});
  ASSERT_TRUE(s->waitScreen([&](const std::string&) { return lineCount(historyFile()) == 1; }));

  agent->stop();
  s->keys({"r"});
  ASSERT_TRUE(s->waitText("status: ERROR")) << s->screen();
  EXPECT_TRUE(has(s->screen(), "Last error: ")) << s->screen();

  agent = std::make_unique<testing::AgentProcess>();
  ASSERT_TRUE(agent->failure().empty()) << agent->failure();
  pointAt(*agent);
  s->keys({"r"});
  ASSERT_TRUE(s->waitText("status: OK")) << s->screen();
  EXPECT_FALSE(has(s->screen(), "Last error: "));
  s->keys({"q"});
  expectRestored(*s);
}

TEST_F(MonitorE2ETest, WithoutANodeTheWorkspaceNoticeAndNoRead) {
  seed({"web"});
  auto reg = store().Load().value();
  reg.active_cluster_id.clear();
  ASSERT_TRUE(store().Save(reg));
  auto s = open(120, 40, {"tui"});
  ASSERT_TRUE(s->waitText("No active cluster.")) << s->screen();
  EXPECT_TRUE(has(s->screen(), "cluster: (none)"));
  EXPECT_TRUE(has(s->screen(), "status: OK"));
  s->keys({"q"});
  expectRestored(*s);
}

// A ZWJ emoji sequence and a Hangul syllable of conjoining letters are
// each one character to the terminal: typed into the console, as its
// input line and then in its status line, they keep every border of the
// dock in its column, and no part of an earlier frame is left beside it.
TEST_F(MonitorE2ETest, TheConsoleMeasuresGraphemeClustersAsTheTerminalDraws) {
  seedNode(nullptr);
  auto s = open(120, 40, {"tui"});
  ASSERT_TRUE(s->waitText("cluster: local")) << s->screen();
  const std::string typed = "x \U0001F468\u200d\U0001F469\u200d\U0001F467 \u1112\u1161\u11ab y";
  // Every line that shows the text holds the dock's two borders, the
  // right one last.
  auto aligned = [&](const std::string& screen, std::string_view marker) {
    std::stringstream ss(screen);
    bool seen = false;
    for (std::string line; std::getline(ss, line);) {
      if (!has(line, "\U0001F468") && !(has(line, marker) && has(line, "y"))) continue;
      seen = true;
      std::size_t bars = 0;
      for (std::size_t at = line.find("│"); at != std::string::npos; at = line.find("│", at + 1))
        ++bars;
      const std::string_view trimmed =
          std::string_view(line).substr(0, line.find_last_not_of(' ') + 1);
      if (bars != 2 || !trimmed.ends_with("│")) return false;
    }
    return seen;
  };
  s->keys({"t"});
  ASSERT_TRUE(s->waitText("state: ACTIVE")) << s->screen();
  s->keys({"-l", typed});
  ASSERT_TRUE(s->waitText(" y")) << s->screen();
  // A frame is drawn a line at a time: a capture may land inside one, so
  // the borders are awaited, and a line that never lines up still fails.
  EXPECT_TRUE(s->waitScreen([&](const std::string& screen) { return aligned(screen, "> x"); }))
      << s->screen();
  s->keys({"Enter"});
  ASSERT_TRUE(s->waitText("history: 1")) << s->screen();
  EXPECT_TRUE(s->waitScreen([&](const std::string& screen) { return aligned(screen, "status:"); }))
      << s->screen();
  s->keys({"Escape"});
  ASSERT_TRUE(s->waitText("state: STANDBY")) << s->screen();
  s->keys({"q"});
  expectRestored(*s);
}

// The node list cuts names by display columns: ten columns of CJK fit the
// 14-column name cell whole, and the target stays in its column.
// NO_COLOR set or TERM "dumb": the dashboard draws no colour at all, as the
// command line prints none, and the console's cursor is still shown in
// reverse video. The bytes the pane receives are read raw, over a whole
// redraw and a refresh.
TEST_F(MonitorE2ETest, NoColourEnvironmentsDrawNoColour) {
  seedNode(nullptr);
  struct Case {
    const char* no_color;
    const char* term;
    bool colour;
  };
  for (const Case& c : {Case{"1", "xterm-256color", false}, Case{"", " Dumb ", false},
                        Case{"", "xterm-256color", true}}) {
    const std::string raw = home_.file(std::string("pane-") + c.no_color + c.term + ".raw");
    auto s = open(120, 40, {"tui", "--interval", "1s"}, {{"NO_COLOR", c.no_color}, {"TERM", c.term}});
    ASSERT_TRUE(s->waitText("Session Header")) << s->screen();
    ASSERT_EQ(s->tmux({"pipe-pane", "-o", "-t", "t", "cat >> '" + raw + "'"}).code, 0);
    s->resize(110, 40);  // a whole frame
    s->keys({"t"});
    ASSERT_TRUE(s->waitScreen([&](const std::string&) {
      const std::string bytes = testing::readAll(raw);
      std::string text;
      for (tui::SegmentReader r(bytes); !r.done();) {
        const auto seg = r.next();
        if (!seg.escape) text.append(seg.bytes);
      }
      return has(text, "state: ACTIVE");
    })) << s->screen();
    s->keys({"Escape"});
    ASSERT_TRUE(s->waitText("state: STANDBY")) << s->screen();
    s->keys({"q"});
    EXPECT_EQ(s->waitExit(), "0");
    const std::string bytes = testing::readAll(raw);
    const auto colours = colourSequences(bytes);
    EXPECT_EQ(colours.empty(), !c.colour) << c.term << ": " << colours.size();
    EXPECT_TRUE(has(bytes, "\x1b[7m")) << c.term;  // the console's cursor
  }
}

TEST_F(MonitorE2ETest, NodeListShowsAWideNameWhole) {
  seed({"漢字ノード", "alpha"});
  auto s = open(160, 40, {"clusters"});
  auto row = [](const std::string& screen, std::string_view name) -> std::string {
    std::stringstream ss(screen);
    for (std::string line; std::getline(ss, line);) {
      if (has(line, name) && has(line, " ops@127.0.0.1:22 ")) return line;  // a table row
    }
    return "";
  };
  ASSERT_TRUE(s->waitScreen([&](const std::string& screen) {
    return !row(screen, "漢字ノード").empty() && !row(screen, "alpha").empty();
  })) << s->screen();
  const std::string screen = s->screen();
  EXPECT_FALSE(has(screen, "漢字ノ...")) << screen;
  auto targetColumn = [&](std::string_view name) {
    const std::string line = row(screen, name);
    return tui::visibleLen(std::string_view(line).substr(0, line.find("ops@")));
  };
  EXPECT_EQ(targetColumn("漢字ノード"), targetColumn("alpha")) << screen;
  s->keys({"q"});
  expectRestored(*s);
}

TEST_F(MonitorE2ETest, SettingsFileWinsOverTheInterval) {
  seedNode(nullptr);
  const struct {
    const char* file;
    const char* want;
  } cases[] = {
      {R"({"refresh_millis": 1000, "page_size": 4})", "refresh: 1s"},
      {R"({"refresh_millis": 1000,)", "refresh: 5s"},  // broken JSON: defaults
  };
  for (const auto& c : cases) {
    std::ofstream(home_.file("data/tui_settings.json")) << c.file;
    auto s = open(120, 40, {"tui", "--interval", "5s"});
    EXPECT_TRUE(s->waitText(c.want)) << c.file << "\n" << s->screen();
    s->keys({"q"});
    expectRestored(*s);
  }
}

TEST_F(MonitorE2ETest, NotATerminal) {
  testing::AgentProcess agent;
  if (!agent.failure().empty()) GTEST_SKIP() << "agent did not start: " << agent.failure();
  seedNode(&agent);
  auto piped = run({"tui"});
  EXPECT_EQ(piped.code, 0) << piped.err;
  EXPECT_TRUE(piped.out.starts_with("Time: ")) << piped.out;
  EXPECT_EQ(piped.out.find("\x1b[?1049h"), std::string::npos);
  auto json = run({"--json", "tui"});
  EXPECT_EQ(json.code, 2);
  EXPECT_EQ(json.err, "--json is not supported for interactive TUI mode\n");

  auto reg = store().Load().value();
  reg.active_cluster_id.clear();
  ASSERT_TRUE(store().Save(reg));
  auto none = run({"network"});
  EXPECT_EQ(none.code, 1);
  EXPECT_EQ(none.err,
            "no active cluster (connect one first, e.g. tarvik cluster connect --name ...)\n");
  // The thresholds are read first, so a name no node has fails there.
  auto unknown = run({"clusters", "no-such-node"});
  EXPECT_EQ(unknown.code, 1);
  EXPECT_EQ(unknown.err, "load alert policy: cluster not found\n");
  agent.stop();
  auto down = run({"clusters", "local"});
  EXPECT_EQ(down.code, 1);
  EXPECT_TRUE(down.err.starts_with("cluster stats: ")) << down.err;
}

}  // namespace
}  // namespace tarvik
