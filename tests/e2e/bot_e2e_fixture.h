// The bot worker as a real process, started by `bot telegram set`, against
// the local Bot API server: the fixture of the bot end-to-end tests.
#pragma once

#include <signal.h>

#include <cstring>
#include <thread>

#include "base/process.h"
#include "cli/bot_daemon.h"
#include "e2e_fixture.h"
#include "support/fake_bot_api.h"

namespace tarvik {

using testing::FakeBotApi;
using Sent = FakeBotApi::Sent;

inline constexpr const char* kToken = "424242:e2e-Secret_token";
inline constexpr std::int64_t kUser = 42;

// Waits (at most 60 s) until `done` holds.
template <class F>
inline bool eventually(F done) {
  for (int i = 0; i < 1200; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

inline std::string unescape(std::string s) {
  for (auto [from, to] : {std::pair{"&lt;", "<"}, {"&gt;", ">"}, {"&amp;", "&"}}) {
    for (auto at = s.find(from); at != std::string::npos; at = s.find(from, at + 1)) s.replace(at, std::strlen(from), to);
  }
  return s;
}

// The text inside a reply's "<pre>" block.
inline std::string preText(const std::string& html) {
  auto open = html.find("<pre>");
  auto close = html.rfind("</pre>");
  if (open == std::string::npos || close == std::string::npos) return "";
  return html.substr(open + 5, close - open - 5);
}

class BotE2ETest : public E2ETest {
 protected:
  ~BotE2ETest() override {
    for (pid_t p : cli::discoverTelegramBotPIDs(config())) ::kill(p, SIGKILL);
  }

  testing::ProcessResult tg(std::vector<std::string> args) {
    return run(std::move(args), {{"TARVIK_TELEGRAM_API_BASE", server_.base()}});
  }
  std::string dataDir() const { return home_.file("data"); }
  std::string logFile() const { return dataDir() + "/bot/telegram/bot.log"; }
  pid_t workerPid() const {
    return static_cast<pid_t>(std::atoi(testing::readAll(dataDir() + "/bot/telegram/bot.pid").c_str()));
  }

  // Stores the settings and waits for the worker's first poll. The calls
  // are counted before `set`: the worker may poll before `set` returns, and
  // its next poll comes only after a whole long poll.
  pid_t startWorker(const char* token = kToken) {
    const std::size_t polls = server_.calls().size();
    auto set = tg({"bot", "telegram", "set", "--token", token, "--allow", std::to_string(kUser)});
    EXPECT_EQ(set.code, 0) << set.err;
    server_.waitForCalls(polls + 1);
    return workerPid();
  }
  // Sends the message and waits for `count` more accepted replies.
  std::vector<Sent> say(std::int64_t from, std::int64_t chat, const std::string& text, std::size_t count = 1) {
    const std::size_t before = server_.sent().size();
    server_.pushMessage(from, chat, text);
    auto sent = server_.waitForSent(before + count, std::chrono::seconds(60));
    return std::vector<Sent>(sent.begin() + static_cast<long>(std::min(before, sent.size())), sent.end());
  }
  bool stopped(pid_t pid) {
    return eventually([&] { return !base::process::running(pid); });
  }

  FakeBotApi server_{kToken};
};

}  // namespace tarvik
