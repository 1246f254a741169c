/*
 * Runs commands that need a secret with its option left out, first on a pseudo-terminal, then off
 * one. On the terminal each case answers the prompt, and the test then checks the exit code, the
 * output, the process arguments and the value kept in the registry. Those cases share one registry
 * and build on each other's entries, so their order decides which entry a check reads. Off a
 * terminal such a command must fail, and its whole error text is compared.
 */
#include <dirent.h>

#include <string>
#include <vector>

#include "base/fs.h"
#include "e2e_fixture.h"
#include "support/pty_process.h"

namespace tarvik {
namespace {

// Every process's arguments that hold `text`, as "<pid>: <cmdline>".
std::vector<std::string> argumentsHolding(const std::string& text) {
  std::vector<std::string> found;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return found;
  while (dirent* e = ::readdir(proc)) {
    const std::string pid = e->d_name;
    // Only an all-digit name in /proc is a process; entries such as self or meminfo are passed
    // over.
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    auto cmdline = base::fs::readFile("/proc/" + pid + "/cmdline");
    // The kernel separates arguments with NUL bytes, which a std::string search passes over, so a
    // text inside one argument is found but one spread over two is not. A cmdline that can't be
    // read, as when the process has just ended, is skipped.
    if (cmdline && cmdline->find(text) != std::string::npos) found.push_back(pid + ": " + *cmdline);
  }
  ::closedir(proc);
  return found;
}

class SecretPromptTest : public E2ETest {};

// A secret left out at a terminal is asked for without echo and kept; it
// stands in no process's arguments, and the terminal never shows it.
TEST_F(SecretPromptTest, EachSecretLeftOutAtATerminalIsAskedForAndTaken) {
  seed({"web1"});
  struct Case {
    std::vector<std::string> args;
    std::string prompt;
    std::string secret;
    // A tag that picks which registry field to read; the value expected there is `secret`.
    std::string stored_after;  // what the registry holds then, read below
  };
  const Case cases[] = {
      {{"cluster", "connect", "--name", "pw1", "--host", "127.0.0.2", "--user", "ops", "--auth",
        "password", "--store-password", "--skip-check"},
       "SSH password: ",
       "NodePw-7391",
       "password"},
      {{"cluster", "set-auth", "web1", "--auth", "password", "--store-password"},
       "New SSH password: ",
       "NodePw-8402",
       "set-auth"},
      {{"cluster", "backup", "target", "add", "--name", "s1", "--type", "sftp", "--sftp-host",
        "127.0.0.1", "--sftp-user", "u"},
       "SFTP password: ",
       "SftpPw-5512",
       "sftp"},
      {{"cluster", "backup", "target", "add", "--name", "b2", "--type", "s3", "--s3-endpoint",
        "127.0.0.1:9", "--s3-bucket", "bk", "--s3-access-key", "AK"},
       "S3 secret key: ",
       "S3Secret-Zx7734",
       "s3"},
      {{"bot", "telegram", "set", "--enable=false", "--allow", "5"},
       "Telegram bot token: ",
       "123456:BotTok-9921",
       "token"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prompt);
    std::vector<std::string> argv = c.args;
    argv.insert(argv.begin(), testing::tarvikBinary());
    // The answer ends in \r because that is the byte the Enter key sends on a terminal.
    auto r = testing::runInPty(argv, processOptions(), {{c.prompt, c.secret + "\r"}});
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_EQ(r.out.find(c.secret), std::string::npos) << "echoed: " << r.out;
    EXPECT_TRUE(argumentsHolding(c.secret).empty());
    auto reg = store().Load();
    ASSERT_TRUE(reg) << reg.error().message();
    std::string kept;
    // seed() put web1 at index 0, so the node pw1 that the first case connects is at index 1. If
    // it was not added, `kept` stays empty and the comparison below fails instead of reading past
    // the end.
    if (c.stored_after == "password" && reg->clusters.size() > 1) kept = reg->clusters[1].password;
    if (c.stored_after == "set-auth") kept = reg->clusters[0].password;
    if (c.stored_after == "sftp" && !reg->backups.targets.empty()) {
      // The target just added is the last one: s1 in this case, b2 after the next.
      kept = reg->backups.targets.back().sftp_password;
    }
    if (c.stored_after == "s3" && !reg->backups.targets.empty()) {
      kept = reg->backups.targets.back().s3_secret_key;
    }
    if (c.stored_after == "token") kept = reg->telegram.token;
    EXPECT_EQ(kept, c.secret);
  }
}

// Off a terminal the refusal stays, and says that a terminal asks.
TEST_F(SecretPromptTest, OffATerminalTheRefusalNamesThePrompt) {
  seed({"web1"});
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"cluster", "connect", "--name", "pw1", "--host", "127.0.0.1", "--user", "ops", "--auth",
        "password", "--skip-check"},
       "connect cluster: --password is required for password auth (left out at a terminal, it "
       "is asked for without echo)\n"},
      {{"cluster", "backup", "target", "add", "--name", "s1", "--type", "sftp", "--sftp-host",
        "127.0.0.1", "--sftp-user", "u"},
       "backup target add: sftp target requires password or key (the password, left out at a "
       "terminal, is asked for without echo)\n"},
      {{"cluster", "backup", "target", "add", "--name", "b2", "--type", "s3", "--s3-endpoint",
        "127.0.0.1:9", "--s3-bucket", "bk", "--s3-access-key", "AK"},
       "backup target add: s3 target requires --s3-access-key and --s3-secret-key (the secret "
       "key, left out at a terminal, is asked for without echo)\n"},
      {{"bot", "telegram", "set", "--enable=false", "--allow", "5"},
       "telegram set: --token is required (left out at a terminal, it is asked for without "
       "echo)\n"},
  };
  for (const Case& c : cases) {
    auto r = run(c.args);
    EXPECT_NE(r.code, 0) << c.err;
    // The whole text is compared, so rewording a refusal in the program means changing it here
    // too.
    EXPECT_EQ(r.err, c.err);
  }
}

}  // namespace
}  // namespace tarvik
