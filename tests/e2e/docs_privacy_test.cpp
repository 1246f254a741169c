// The docs view and privacy masking as a person sees them: the built tarvik
// in tmux with a registry in a temporary HOME, against our agent over
// pinned TLS where the screen needs a sample.
#include <fmt/format.h>

#include <sstream>

#include "e2e_fixture.h"
#include "support/agent_fixture.h"
#include "support/tmux.h"
#include "tui/measure.h"

namespace tarvik {
namespace {

using testing::TmuxSession;

std::vector<std::string> linesOf(const std::string& screen) {
  std::vector<std::string> lines;
  std::stringstream ss(screen);
  for (std::string line; std::getline(ss, line);) lines.push_back(line);
  return lines;
}

// Every captured line takes exactly the pane's columns by our own measure,
// so no character is wider on the terminal than the frame reckoned.
bool everyLineIs(const std::string& screen, int width, int height) {
  const auto lines = linesOf(screen);
  if (static_cast<int>(lines.size()) != height) return false;
  for (const auto& l : lines) {
    if (tui::visibleLen(l) != width) return false;
  }
  return true;
}

// The escape sequences of each captured line, text left out.
std::vector<std::vector<std::string>> colours(const std::string& screen) {
  std::vector<std::vector<std::string>> out;
  for (const auto& line : linesOf(screen)) {
    auto& seqs = out.emplace_back();
    for (tui::SegmentReader r(line); !r.done();) {
      auto s = r.next();
      if (s.escape) seqs.emplace_back(s.bytes);
    }
  }
  return out;
}

bool has(const std::string& screen, std::string_view text) {
  return screen.find(text) != std::string::npos;
}

class DocsPrivacyE2ETest : public E2ETest {
 protected:
  void SetUp() override {
    if (!testing::haveTmux()) GTEST_SKIP() << "tmux is not installed";
  }

  // One node named like a host, at 127.0.0.1, active; reaching `agent`
  // when given.
  void seedNode(const testing::AgentProcess* agent) {
    cluster::Registry reg = cluster::newRegistry();
    cluster::Cluster c = testing::loopbackNode("clu_a", kNodeName);
    if (agent) c.agent = agentRecordFor(*agent);
    reg.clusters.push_back(c);
    reg.active_cluster_id = c.id;
    ASSERT_TRUE(store().Save(reg));
  }

  std::unique_ptr<TmuxSession> open(int w, int h) {
    return std::make_unique<TmuxSession>(
        w, h, std::vector<std::string>{testing::tarvikBinary(), "tui", "--interval", "1m"},
        std::map<std::string, std::string>{
            {"HOME", home_.path()}, {"TARVIK_CONFIG", config()}, {"TZ", "UTC"}, {"NO_COLOR", ""}});
  }
  std::string styledScreen(TmuxSession& s) {
    return s.tmux({"capture-pane", "-p", "-e", "-N", "-t", "t"}).out;
  }

  static constexpr const char* kNodeName = "web-1.example.org";
  static constexpr const char* kToken = "123456:ABC-sample-token";
};

TEST_F(DocsPrivacyE2ETest, PrivacyHidesAddressesNamesAndTokensButNoColour) {
  testing::AgentProcess agent;
  if (!agent.failure().empty()) GTEST_SKIP() << "agent did not start: " << agent.failure();
  seedNode(&agent);
  auto s = open(120, 45);
  ASSERT_TRUE(s->waitText("status: OK")) << s->screen();
  // The end of the docs page holds the Telegram example with its token.
  s->keys({"d", "End"});
  ASSERT_TRUE(s->waitText("-190/190")) << s->screen();
  const std::string plain = s->screen();
  for (const char* secret : {"127.0.0.1", kNodeName, kToken}) {
    ASSERT_TRUE(has(plain, secret)) << secret << "\n" << plain;
  }
  const auto before = colours(styledScreen(*s));

  s->keys({"P"});
  ASSERT_TRUE(s->waitText("privacy: on")) << s->screen();
  const std::string masked = s->screen();
  for (const char* secret : {"127.0.0.1", kNodeName, kToken}) {
    EXPECT_FALSE(has(masked, secret)) << secret << "\n" << masked;
  }
  EXPECT_TRUE(has(masked, "--token ▚▞▓▒")) << masked;
  EXPECT_TRUE(everyLineIs(masked, 120, 45)) << masked;
  EXPECT_EQ(colours(styledScreen(*s)), before);

  s->keys({"P"});
  ASSERT_TRUE(s->waitText("privacy: off")) << s->screen();
  EXPECT_TRUE(has(s->screen(), kToken));
  s->keys({"q"});
  EXPECT_EQ(s->waitExit(), "0");
}

TEST_F(DocsPrivacyE2ETest, DocsEndAtEveryHeightAndLinesAtPaneWidth) {
  seedNode(nullptr);
  auto s = open(120, 25);
  ASSERT_TRUE(s->waitText("Session Header")) << s->screen();
  s->keys({"d"});
  ASSERT_TRUE(s->waitText("mode: docs")) << s->screen();
  ASSERT_TRUE(s->waitText("lines 1-")) << s->screen();
  for (int height : {25, 40}) {
    s->resize(120, height);
    s->keys({"End"});
    ASSERT_TRUE(s->waitScreen([&](const std::string& screen) {
      return has(screen, "-190/190") && has(screen, "Run `tarvik cluster help` for short help.") &&
             everyLineIs(screen, 120, height);
    })) << height
        << "\n"
        << s->screen();
  }
  // One line above the end: the page's last line is gone again.
  s->keys({"G", "k"});
  ASSERT_TRUE(s->waitText("-189/190")) << s->screen();
  EXPECT_FALSE(has(s->screen(), "Run `tarvik cluster help` for short help."));

  // Page by page from the top, over every emoji heading.
  s->keys({"g"});
  ASSERT_TRUE(s->waitText("lines 1-")) << s->screen();
  int pages = 0;
  for (std::string last; !has(last, "-190/190") && pages < 30; ++pages) {
    const std::string before = last;
    s->keys({"PageDown"});
    ASSERT_TRUE(s->waitScreen([&](const std::string& screen) {
      last = screen;
      return screen != before && everyLineIs(screen, 120, 40);
    })) << s->screen();
  }
  EXPECT_LT(pages, 30);
  s->keys({"q"});
  EXPECT_EQ(s->waitExit(), "0");
}

}  // namespace
}  // namespace tarvik
