// Every option of every command the help teaches, read from the commands'
// own usage: an option whose name speaks of a secret is either one the
// masker masks (declared with OptionSet::secret) or written below as
// decided not to hold one. A new option of such a name fails here until
// someone decides which it is.
#include <set>
#include <sstream>

#include "base/secret_mask.h"
#include "cli/command_exec.h"
#include "e2e_fixture.h"
#include "support/secret_words.h"

namespace tarvik {
namespace {

// Options whose names speak of a secret but hold none: a switch, a path,
// an identifier.
const std::set<std::string> kNotSecret = {
    "store-password",
    "clear-password",
    "key-path",
    "clear-key-path",
    "key-passphrase-file",
    "store-key-passphrase",
    "store-key-passphrase-file",
    "clear-key-passphrase",
    "show-token",
    "rotate-token",
    "sftp-key",
    "s3-access-key",
    "insecure-host-key",
    "runbook-id",
};

class SecretOptionsTest : public E2ETest {
 protected:
  // The command words of each example line of `help_line`'s output: the
  // words before the first option or value.
  std::set<std::vector<std::string>> commandsOf(const std::vector<std::string>& help_line) {
    auto help = run(help_line);
    std::set<std::vector<std::string>> out;
    std::istringstream in(help.out);
    for (std::string line; std::getline(in, line);) {
      if (!line.starts_with("  tarvik ")) continue;
      auto words = cli::parseShellArgs(line);
      if (!words) continue;
      std::vector<std::string> command;
      for (std::size_t i = 1; i < words->size() && command.size() < 4; ++i) {
        const std::string& w = (*words)[i];
        if (w.starts_with("-") || w == "eu-1" || w == "vm-host-3" || w == "b2" ||
            w == "vm-images" || w == "vm-health-check")
          break;
        command.push_back(w);
      }
      if (!command.empty()) out.insert(command);
    }
    return out;
  }
  // The option names a command's usage lists ("  -name string").
  std::vector<std::string> optionsOf(std::vector<std::string> command) {
    command.push_back("--help");
    auto r = run(command);
    std::vector<std::string> out;
    std::istringstream in(r.out + r.err);
    for (std::string line; std::getline(in, line);) {
      if (!line.starts_with("  -")) continue;
      std::string name = line.substr(3);
      name = name.substr(0, name.find(' '));
      out.push_back(name);
    }
    return out;
  }
};

TEST_F(SecretOptionsTest, EveryOptionThatSpeaksOfASecretIsDecided) {
  seed({"web"});
  std::set<std::vector<std::string>> commands;
  for (const auto& help : std::vector<std::vector<std::string>>{
           {"cluster", "help"}, {"config", "help"}, {"bot", "telegram", "--help"}}) {
    for (auto& c : commandsOf(help)) commands.insert(c);
  }
  ASSERT_GE(commands.size(), 25u);
  std::set<std::string> seen;
  std::string undecided;
  for (const auto& command : commands) {
    for (const auto& name : optionsOf(command)) {
      seen.insert(name);
      if (!testing::speaksOfASecret(name) || base::isSecretOption(name) ||
          kNotSecret.contains(name))
        continue;
      std::string line;
      for (const auto& w : command) line += w + " ";
      undecided += line + "--" + name + "\n";
    }
  }
  EXPECT_EQ(undecided, "") << "declare these with OptionSet::secret or list them as no secret";
  // The walk reaches the secrets it must: the usage lists them.
  for (const char* secret :
       {"password", "key-passphrase", "token", "sftp-password", "s3-secret-key"})
    EXPECT_TRUE(seen.contains(secret)) << secret;
}

}  // namespace
}  // namespace tarvik
