// Every example of the help texts, the docs view and the console help runs
// as written against a real sshd node: each line exits 0 or fails with an
// error about the node itself, never with a usage error or a name the
// example itself set up. The examples are read from the texts themselves,
// so a new one is run too; only the names of this machine (host, port,
// user, the S3 and SFTP peers, /tmp) are replaced by the test's own.
//
// The bot help is left out here: the chat decides what a line may run on
// its own terms, which its own tests cover.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "base/text.h"
#include "cli/command_exec.h"
#include "monitor/console_submit.h"
#include "monitor/docs_page.h"
#include "sshd_e2e_fixture.h"

namespace tarvik {
namespace {

using Words = std::vector<std::string>;

// The node names the examples use; each is registered as the sshd node
// before a line names it, unless a connect example has done so.
const std::set<std::string> kNodes = {"eu-1",      "eu-2",    "lab-1",      "vm-host",
                                      "vm-host-3", "repo-vm", "edge-node-1"};

const std::set<std::string> kPluginTools = {"kvm", "lxc", "lxd", "bird", "frr"};

// Lines that need a terminal of their own or run until stopped; the
// console opens its own views for them.
bool interactive(const Words& w) {
  auto is = [&](std::initializer_list<const char*> prefix) {
    std::size_t i = 0;
    for (const char* p : prefix) {
      if (i >= w.size() || w[i] != p) return false;
      ++i;
    }
    return true;
  };
  const bool stats = is({"cluster", "stats"}) && std::find(w.begin(), w.end(), "--once") == w.end();
  return stats || is({"cluster", "openssh"}) || is({"cluster", "ssh"}) || is({"tui"}) ||
         is({"clusters"}) || is({"network"}) || is({"cluster", "schedule", "worker"}) ||
         is({"bot", "telegram", "run"});
}

std::string shown(const Words& words) {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

// The console help's line as lines to run: its note in parentheses
// dropped, alternatives ("a | b") each a line, placeholders given a value,
// optional parts kept with their first choice.
std::vector<std::string> consoleLines(std::string line) {
  if (auto note = line.find("  ("); note != std::string::npos) line.resize(note);
  if (auto alias = line.find(" -> "); alias != std::string::npos) line.resize(alias);
  if (line.find("...") != std::string::npos) return {};
  for (std::size_t at; (at = line.find("[name]")) != std::string::npos;)
    line.replace(at, 6, "eu-1");
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t bar; (bar = line.find(" | ", start)) != std::string::npos; start = bar + 3)
    out.push_back(line.substr(start, bar - start));
  out.push_back(line.substr(start));
  for (auto& l : out) {
    std::string done;
    for (std::size_t i = 0; i < l.size(); ++i) {
      if (l[i] == '<') {
        const std::size_t end = l.find('>', i);
        const std::string what = l.substr(i + 1, end - i - 1);
        done += what == "name"          ? "eu-1"
                : what == "domain"      ? "vm1"
                : what == "token"       ? "907:XQZ"
                : what == "telegram_id" ? "111111111"
                : what == "table"       ? "1010"
                : what == "ip:3128"     ? "203.0.113.10:3128"
                                        : what;
        i = end;
      } else if (l[i] == '[' || l[i] == ']') {
        continue;
      } else if (l[i] == '|' && (i + 1 < l.size() && l[i + 1] != ' ')) {
        // "live|1h|1d": the first choice.
        while (i < l.size() && l[i] != ' ' && l[i] != ']') ++i;
        --i;
      } else {
        done += l[i];
      }
    }
    l = std::string(base::trimSpace(done));
  }
  return out;
}

class HelpExamplesTest : public SshdE2ETest {
 protected:
  void SetUp() override {
    if (!shared().sshd) GTEST_SKIP() << "sshd could not start: " << shared().why;
    // The examples change the node they name: only a throw-away account
    // keeps them from changing this machine's own.
    if (!shared().user) GTEST_SKIP() << "needs root for a throw-away account";
    std::filesystem::create_directories(home_.file(".ssh"));
    std::filesystem::create_directories(home_.file("Desktop"));
    std::filesystem::copy_file(shared().sshd->clientKeyPath(), home_.file(".ssh/id_ed25519"));
    ::chmod(home_.file(".ssh/id_ed25519").c_str(), 0600);
    for (const char* pass :
         {".ssh/id_ed25519.tarvikpassphrase", ".ssh/id_ed25519.pass", "Desktop/passphrase.txt"})
      std::ofstream(home_.file(pass)) << "unused\n";
    std::filesystem::create_directories(work());
    std::ofstream(work() + "/runbook.json")
        << R"({"id": "from-file", "name": "From file", "steps": [{"title": "List", "command": "cluster list"}]})";
    std::ofstream(work() + "/task.json")
        << R"({"name": "from-file", "command": "cluster list", "mode": "brannoc", "every": "1h"})";
  }
  void TearDown() override {
    if (!shared().user) return;
    run({"cluster", "schedule", "stop"});
    run({"bot", "telegram", "disable"});
  }

  std::string work() const { return home_.file("work"); }

  // The examples' key given a passphrase, kept in the files they name: an
  // example that registers it without keeping the passphrase breaks the
  // next one that uses the node.
  void lockTheKey() {
    ASSERT_EQ(testing::runProcess({"/usr/bin/ssh-keygen", "-q", "-p", "-N", "unused", "-P", "",
                                   "-f", home_.file(".ssh/id_ed25519")})
                  .code,
              0);
  }

  // The help text's example lines, without "tarvik".
  std::vector<Words> examplesOf(const Words& help_line) {
    auto help = run(help_line);
    EXPECT_EQ(help.code, 0) << help.err;
    std::vector<Words> out;
    std::istringstream in(help.out);
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("  tarvik ")) out.push_back(split(line));
    }
    return out;
  }
  // The docs view's command lines that are examples, not synopses.
  std::vector<Words> docsExamples() {
    std::vector<Words> out;
    for (std::string_view raw : monitor::docsRawLines()) {
      if (!raw.starts_with("`tarvik ") || raw.starts_with("`tarvik console:")) continue;
      std::string line(raw.substr(1, raw.size() - 2));
      // A synopsis names its words ("<name>", "[--agent]", "list|ls"); a
      // bar inside quotes is an example's own text.
      bool synopsis = false;
      char quote = 0;
      for (std::size_t i = 0; i < line.size(); ++i) {
        const char ch = line[i];
        if (quote) {
          quote = ch == quote ? 0 : quote;
        } else if (ch == '\'' || ch == '"') {
          quote = ch;
        } else if (ch == '<' || ch == '[' || ch == '|') {
          synopsis = true;
        }
      }
      if (!synopsis) out.push_back(split(line));
    }
    return out;
  }
  // The console help's commands, as the console expands them.
  std::vector<Words> consoleExamples() {
    std::vector<Words> out;
    std::istringstream in(monitor::consoleHelpText());
    for (std::string line; std::getline(in, line);) {
      if (!line.starts_with("  ") || line.find("to run on") != std::string::npos) continue;
      for (const auto& l : consoleLines(line)) {
        auto words = split(l);
        if (words.empty()) continue;
        // The console's own words, and its shell escape.
        const std::string& first = words.front();
        if (first == "docs" || first == "console" || first.starts_with("help") ||
            first.starts_with("!") || first == "line" || first == "edit:")
          continue;
        out.push_back(cli::normalizeBrannocConsoleArgs(words));
      }
    }
    return out;
  }

  Words split(const std::string& line) {
    auto words = cli::parseShellArgs(line);
    EXPECT_TRUE(words) << line;
    if (!words) return {};
    if (!words->empty() && words->front() == "tarvik") words->erase(words->begin());
    return *words;
  }

  // The names of this machine that an example cannot know.
  Words localized(Words w) {
    const bool connect = w.size() > 1 && w[0] == "cluster" && (w[1] == "connect" || w[1] == "add");
    bool has_port = false;
    for (std::size_t i = 0; i + 1 < w.size(); ++i) {
      const std::string& o = w[i];
      std::string& v = w[i + 1];
      if (connect && o == "--host") v = "127.0.0.1";
      if (connect && o == "--port") v = port(), has_port = true;
      if (connect && o == "--user") v = user();
      if (o == "--sftp-host") v = "127.0.0.1";
      if (o == "--sftp-port") v = port();
      if (o == "--sftp-user") v = user();
      if (o == "--s3-endpoint") v = "127.0.0.1:1";
    }
    if (connect && !has_port) w.insert(w.end(), {"--port", port()});
    for (auto& word : w) {
      for (std::size_t at; (at = word.find("/tmp/test")) != std::string::npos;)
        word.replace(at, 9, work() + "/made");
    }
    return w;
  }

  // Registers the nodes the line names that are not there yet.
  // Written into the registry, as connect refuses a second node of the
  // same address.
  void ensureNodes(const Words& w) {
    auto reg = store().Load().value();
    bool added = false;
    for (const auto& word : w) {
      if (!kNodes.contains(word)) continue;
      bool known = false;
      for (const auto& c : reg.clusters) known |= c.name == word;
      if (known) continue;
      cluster::Cluster c = testing::loopbackNode("clu_" + word, word, shared().sshd->port());
      c.user = user();
      c.key_path = shared().sshd->clientKeyPath();
      c.insecure_host_key = true;
      reg.clusters.push_back(c);
      if (reg.active_cluster_id.empty()) reg.active_cluster_id = c.id;
      added = true;
    }
    if (added) {
      ASSERT_TRUE(store().Save(reg));
    }
  }

  // Runs the lines in order on a fresh registry; returns what failed, one
  // line each.
  std::string runAll(const std::vector<Words>& lines, const Env& env = {}) {
    std::string failed;
    for (const Words& raw : lines) {
      if (interactive(raw)) continue;
      const Words line = localized(raw);
      const bool connect = line.size() > 1 && (line[1] == "connect" || line[1] == "add");
      if (!connect) ensureNodes(line);
      if (kPluginTools.contains(line.front())) {
        // The console runs a tool's action itself, over SSH on the node.
        cluster::Service service(store());
        auto plugin = cli::runPluginArgs(&service, line);
        EXPECT_TRUE(plugin.handled) << shown(raw);
        if (plugin.output.code != 0 && brokenExample(plugin.output.text))
          failed += shown(raw) + "\n  -> " + plugin.output.text + "\n";
        continue;
      }
      Words argv = {"/usr/bin/timeout", "-k", "5", "60", testing::tarvikBinary()};
      argv.insert(argv.end(), line.begin(), line.end());
      testing::ProcessOptions options = processOptions(env, work());
      options.env["EDITOR"] = "true";
      options.env["TARVIK_TELEGRAM_API_BASE"] = "http://127.0.0.1:1";
      auto r = testing::runProcess(argv, options);
      if (r.code != 0 && !aboutTheNode(r.err, r.out, env.contains("TARVIK_EMBEDDED_CONSOLE"))) {
        failed += shown(raw) + "\n  -> exit " + std::to_string(r.code) + ": " + r.err + "\n";
      }
    }
    // The tasks the lines added run as they would when due: a zero next
    // run is due at once.
    const std::string tasks = home_.file("data/scheduler/tasks.json");
    if (std::ifstream in(tasks); in) {
      std::string text((std::istreambuf_iterator<char>(in)), {});
      const std::string key = "\"next_run_at\": \"";
      for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
        const std::size_t from = at + key.size();
        text.replace(from, text.find('"', from) - from, "0001-01-01T00:00:00Z");
      }
      std::ofstream(tasks) << text;
      auto due = run({"cluster", "schedule", "run-due"}, env, work());
      if (brokenExample(due.out + due.err)) failed += "the tasks these lines added:\n" + due.out;
    }
    return failed;
  }

  // What a broken example answers: a usage error, or a name it set up
  // itself (a node, a runbook, a task, our own command run by a shell).
  static bool brokenExample(const std::string& text) {
    for (const char* broken :
         {"usage: tarvik", "Usage of", "flag provided", "flag needs", "unknown ", "is required",
          "cluster not found", "cluster: not found", "\" not found", "runbook not found",
          "task not found", "plan not found", "target not found", "invalid ",
          "requires --key-passphrase"}) {
      if (text.find(broken) != std::string::npos) return true;
    }
    return false;
  }
  // An error about the node: it cannot be reached as the example has it,
  // or it lacks what the example works on. In a terminal, config export
  // and import ask for the passphrase that a line without one lacks here,
  // and so do the lines that leave out a password, a secret key or a token.
  // A line may also report the node's state with exit 1 (drift issues, a
  // failed runbook step) on the result stream alone.
  static bool aboutTheNode(const std::string& err, const std::string& out, bool console) {
    if (!console && err.find("--password is required when running from TUI/non-interactive "
                             "session") != std::string::npos)
      return true;
    if (!console && err.find("left out at a terminal,") != std::string::npos) return true;
    return !(err + out).empty() && !brokenExample(err + out);
  }
};

TEST_F(HelpExamplesTest, TheClusterHelpExamplesRunAsWritten) {
  std::vector<Words> lines;
  for (const Words& help : std::vector<Words>{{"cluster", "help"},
                                              {"cluster", "repo-tunnel", "help"},
                                              {"config", "help"},
                                              {"bot", "telegram", "--help"}}) {
    for (auto& w : examplesOf(help)) lines.push_back(std::move(w));
  }
  ASSERT_GE(lines.size(), 50u);
  // Its first example registers a key with a passphrase.
  lockTheKey();
  EXPECT_EQ(runAll(lines), "");
}

TEST_F(HelpExamplesTest, TheDocsViewExamplesRunAsWritten) {
  auto lines = docsExamples();
  ASSERT_GE(lines.size(), 80u);
  EXPECT_EQ(runAll(lines), "");
}

TEST_F(HelpExamplesTest, TheConsoleHelpExamplesRunAsWritten) {
  auto lines = consoleExamples();
  ASSERT_GE(lines.size(), 30u);
  EXPECT_EQ(runAll(lines, {{"TARVIK_EMBEDDED_CONSOLE", "1"}}), "");
}

}  // namespace
}  // namespace tarvik
