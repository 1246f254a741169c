// The README's first commands run as a newcomer pastes them, in order, from
// the project's root against a real sshd node: only the names of this
// machine (the node's address, port, user and key, the agent's port) are
// the test's own.
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "cli/command_exec.h"
#include "sshd_e2e_fixture.h"
#include "support/ports.h"
#include "support/pty_process.h"

namespace tarvik {
namespace {

using Words = std::vector<std::string>;

// The lines of the README's "## Run" code block.
std::vector<std::string> readmeRunLines() {
  std::ifstream in(std::string(TARVIK_SOURCE_DIR) + "/README.md");
  std::vector<std::string> out;
  bool section = false, block = false;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("## ")) section = line == "## Run";
    if (!section) continue;
    if (line.starts_with("```")) {
      if (block) break;
      block = true;
      continue;
    }
    if (block && !line.empty()) out.push_back(line);
  }
  return out;
}

class ReadmeTest : public SshdE2ETest {
 protected:
  void SetUp() override {
    if (!shared().sshd) GTEST_SKIP() << "sshd could not start: " << shared().why;
  }
  void TearDown() override {
    if (!shared().sshd) return;
    // The agent the README's bootstrap started goes with the test.
    (void)run({"cluster", "exec", "web-1", "--",
               "kill -9 $(cat ~/.tarvik/run/agent.pid) 2>/dev/null; rm -rf ~/.tarvik"});
  }

  Words localized(Words w, const std::string& agent_port) {
    for (std::size_t i = 0; i + 1 < w.size(); ++i) {
      std::string& v = w[i + 1];
      if (w[i] == "--host") v = "127.0.0.1";
      if (w[i] == "--user") v = user();
      if (w[i] == "--key-path") v = shared().sshd->clientKeyPath();
      if (w[i] == "--listen") v = "127.0.0.1:" + agent_port;
    }
    if (w.size() > 1 && w[1] == "connect") w.insert(w.end(), {"--port", port()});
    return w;
  }
};

TEST_F(ReadmeTest, TheFirstCommandsRunAsWritten) {
  const std::string build = TARVIK_BINARY_DIR;
  if (::access((build + "/cmd/tarvik/tarvik-agent").c_str(), X_OK) != 0)
    GTEST_SKIP() << "this build makes no static agent for bootstrap to deploy";
  const auto lines = readmeRunLines();
  ASSERT_GE(lines.size(), 4u);
  EXPECT_TRUE(lines.front().starts_with("alias tarvik=")) << lines.front();
  const std::string agent_port = std::to_string(testing::freePort());
  const Env env = {{"TARVIK_BUILD_DIR", build}};
  int ran = 0;
  for (const auto& line : lines) {
    if (line.starts_with("alias ")) continue;
    auto parsed = cli::parseShellArgs(line);
    ASSERT_TRUE(parsed) << line;
    ASSERT_FALSE(parsed->empty());
    ASSERT_EQ(parsed->front(), "tarvik") << line;
    Words words = localized(Words(parsed->begin() + 1, parsed->end()), agent_port);
    ++ran;
    if (words == Words{"tui"}) {
      // The dashboard opens on its welcome and quits on q.
      Words argv = {testing::tarvikBinary(), "tui"};
      auto r = testing::runInPty(argv, processOptions(env, TARVIK_SOURCE_DIR),
                                 {{.expect = "Welcome to Tarvik", .send = "q"}});
      EXPECT_EQ(r.code, 0) << line << "\n" << r.out;
      continue;
    }
    auto r = run(words, env, TARVIK_SOURCE_DIR);
    EXPECT_EQ(r.code, 0) << line << "\n" << r.err << r.out;
  }
  EXPECT_EQ(ran, 4);
}

}  // namespace
}  // namespace tarvik
