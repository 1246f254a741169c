/*
 * Runs the Telegram worker loop against a fake Bot API server and checks what it polls, answers,
 * logs and stores. The fixture keeps the loop on a thread of its own; a test acts on it from
 * outside by changing stored settings or queueing messages, then waits for the server to record
 * calls or replies. The loop's log and result belong to that thread until stop() has joined it, so
 * tests that start it read them afterwards. Between runs the loop's place is kept in an offset
 * file with one line per bot.
 */
#include "bot/worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <thread>

#include "base/fs.h"
#include "bot/chat_text.h"
#include "bot/offset_file.h"
#include "support/fake_bot_api.h"
#include "support/temp_dir.h"

namespace tarvik::bot {
namespace {

using testing::FakeBotApi;

constexpr const char* kToken = "123456:worker-token";

// A worker loop on its own thread against the fake server, stopped by
// cancelling its context.
class WorkerTest : public ::testing::Test {
 protected:
  // The initialisers run in the order the members are declared: the directory first, then the
  // variable without a value, then the path, and last the store that opens on it. Keep service_
  // below the other three.
  WorkerTest()
      : no_key_("TARVIK_MASTER_KEY", std::nullopt),
        config_(tmp_.file("data/clusters.enc")),
        service_(cluster::Store::NewStore(config_).value()) {
    EXPECT_TRUE(service_.SetTelegram({.enabled = true, .token = kToken, .allowed_user_ids = {42}}));
  }
  // A test that leaves early at a failed ASSERT still has its thread running, and destroying a
  // joinable std::thread ends the whole program. Joining here also comes before the members the
  // loop uses are destroyed.
  ~WorkerTest() override { stop(); }

  void start(WorkerHooks hooks = {}) {
    // A member and not a local, because the thread goes on using it after start() has returned. It
    // has to be filled before the thread begins.
    options_ = {.api_base = server_.base(), .hooks = std::move(hooks)};
    thread_ = std::thread([this] {
      result_ = runTelegramBotLoop(ctx_, service_, config_, std::chrono::milliseconds(100), log_,
                                   service_.GetTelegram().value(), options_);
    });
  }
  // Cancelling comes first, since the join would otherwise wait for a loop that has no reason to
  // end. A second call finds nothing to join and returns the same result, so a test may stop the
  // worker before the destructor does.
  base::Status stop() {
    ctx_.cancel();
    if (thread_.joinable()) thread_.join();
    return result_;
  }

  testing::TempDir tmp_;
  testing::ScopedEnv no_key_;
  std::string config_;
  cluster::Service service_;
  FakeBotApi server_{kToken};
  base::Context ctx_ = base::Context::withCancel(base::Context::background());
  std::ostringstream log_;
  WorkerOptions options_;
  std::thread thread_;
  base::Status result_;
};

TEST_F(WorkerTest, DisabledSettingsStopTheWorkerWithoutPolling) {
  ASSERT_TRUE(service_.DisableTelegram());
  auto settings = service_.GetTelegram().value();
  settings.enabled = true;  // as read by the start command, before the change
  auto st = runTelegramBotLoop(ctx_, service_, config_, std::chrono::seconds(2), log_, settings,
                               {.api_base = server_.base(), .hooks = {}});
  // The stored settings win over the enabled ones passed in, and stopping for them is a normal
  // end, not an error. The loop runs on the test's own thread here, so it has to return by itself.
  EXPECT_TRUE(st);
  EXPECT_EQ(log_.str(), "telegram bot disabled in config, stopping worker\n");
  EXPECT_TRUE(server_.calls().empty());
}

TEST_F(WorkerTest, AnswersInOrderAndSavesTheOffsetFirst) {
  std::atomic<int> vm_runs = 0, net_runs = 0;
  std::atomic<bool> sampler_ended = false;
  // Filled by the hook while the worker runs and read after stop() has joined it, hence no lock.
  std::vector<std::int64_t> offsets_seen;
  WorkerHooks hooks;
  hooks.vm_alerts = [&](const WorkerCall&) { ++vm_runs; };
  hooks.sustained_net_alerts = [&](const WorkerCall&) { ++net_runs; };
  hooks.sampler = [&](const base::Context& ctx, cluster::Service&, LineLog&) {
    // sleepFor gives false once the context is cancelled, which ends the hook. That sampler_ended
    // is set right after stop() shows that the loop waits for its sampler before it returns.
    while (ctx.sleepFor(std::chrono::hours(1))) {
    }
    sampler_ended = true;
  };
  // True means the hook has answered; false leaves the command to the worker, which is how the
  // help and cluster list messages get their usual replies.
  hooks.usage_reply = [&](const WorkerCall& call, std::int64_t chat, const std::string& command) {
    if (command != "usage eu-1") return false;
    // Read in the middle of answering, to show that the offset is already past this message. A
    // worker that dies during a reply therefore does not run the command again after a restart.
    offsets_seen.push_back(loadOffset(offsetFilePath(call.service.DataDir()), "123456"));
    EXPECT_TRUE(call.client.sendHTML(call.ctx, chat, "usage reply"));
    return true;
  };
  // Six updates, numbered usage_id to usage_id + 5. The blank message and the update without a
  // message get no reply, which leaves four, but they are passed over all the same: the offset
  // ends at usage_id + 6.
  const auto usage_id = server_.pushMessage(42, 42, "usage eu-1");
  server_.pushMessage(7, -1001, "cluster list");  // a stranger in a group
  server_.pushMessage(42, 42, "   ");
  server_.pushOtherUpdate();
  server_.pushMessage(42, 42, "/start@tarvik_bot");
  server_.pushMessage(42, 42, "run cluster list");
  start(std::move(hooks));
  auto sent = server_.waitForSent(4);
  (void)stop();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0].text, "usage reply");
  // The refusal goes to the chat the message came from, the group, but names the sender, 7.
  EXPECT_EQ(sent[1].chat_id, -1001);
  EXPECT_EQ(sent[1].text, formatBotAccessDeniedHTML(7));
  EXPECT_EQ(sent[2].text, formatBotHelpHTML());
  // The leading "run" is not part of the command: the heading shows only what was run.
  EXPECT_TRUE(sent[3].text.starts_with("🟢 <b>cluster list</b>\n<pre>")) << sent[3].text;
  EXPECT_EQ(offsets_seen, std::vector<std::int64_t>{usage_id + 1});
  EXPECT_EQ(vm_runs, 1);
  EXPECT_EQ(net_runs, 1);
  EXPECT_TRUE(sampler_ended);
  // A cancelled context is reported as an error, unlike the stop for disabled settings, which
  // succeeds.
  EXPECT_TRUE(base::is(result_.error(), base::ErrCanceled));
  EXPECT_EQ(loadOffset(offsetFilePath(service_.DataDir()), "123456"), usage_id + 6);
}

// A reply that holds no update list is a failed poll: logged and paused
// like a 500 (at least 500 ms with this worker's 100 ms back-off), never an
// empty success polled again at once.
TEST_F(WorkerTest, AReplyWithoutAnUpdateListPausesLikeAFailure) {
  const struct {
    int status;
    std::string body;
    std::string logged;
  } cases[] = {
      {500, R"({"ok":false,"error_code":500,"description":"Internal Server Error"})",
       "telegram poll failed: telegram getUpdates: Internal Server Error"},
      {200, R"({"ok":true})",
       "telegram poll failed: telegram getUpdates: json: reply without a result list"},
      {200, R"({"ok":true,"result":{}})",
       "telegram poll failed: telegram getUpdates: json: cannot unmarshal object into field result "
       "of type list"},
  };
  for (const auto& c : cases) server_.answerNextPoll(c.status, c.body);
  start();
  // Three pauses lie between four polls, so one more call than there are failures is needed to
  // measure the last one.
  auto calls = server_.waitForCalls(std::size(cases) + 1);
  (void)stop();
  ASSERT_GT(calls.size(), std::size(cases));
  std::string want_log;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_GE(calls[i + 1].at - calls[i].at, std::chrono::milliseconds(500)) << cases[i].body;
    want_log += cases[i].logged + "\n";
  }
  // Only the beginning is compared, since the polls after the failures and the stop may add lines
  // of their own.
  EXPECT_TRUE(log_.str().starts_with(want_log)) << log_.str();
}

TEST_F(WorkerTest, OneWorkerPerRegistry) {
  start();
  // The first poll shows that the worker is past taking its lock. Without this wait the second
  // worker could get there first.
  server_.waitForCalls(1);
  // A stream of its own, because the first worker is still running and may write to log_ from its
  // thread.
  std::ostringstream log;
  auto second =
      runTelegramBotLoop(ctx_, service_, config_, std::chrono::seconds(2), log,
                         service_.GetTelegram().value(), {.api_base = server_.base(), .hooks = {}});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "another telegram bot worker is running for this registry");
}

// A worker says it started only once it holds the lock: one refused for
// another worker's lock says nothing of starting.
TEST_F(WorkerTest, OnlyAWorkerHoldingTheLockSaysItStarted) {
  start();
  server_.waitForCalls(1);
  int refused_started = 0;
  std::ostringstream log;
  auto second = runTelegramBotLoop(
      ctx_, service_, config_, std::chrono::seconds(2), log, service_.GetTelegram().value(),
      {.api_base = server_.base(), .hooks = {}, .started = [&] { ++refused_started; }});
  ASSERT_FALSE(second);
  EXPECT_EQ(refused_started, 0);
  (void)stop();  // ended by its cancelled context
  // Read while the bot is still enabled, then disabled in the store: the worker gets the lock,
  // reports its start and stops at the stored setting, so the call returns. It needs a fresh
  // context because stop() has cancelled ctx_.
  auto settings = service_.GetTelegram().value();
  ASSERT_TRUE(service_.DisableTelegram());
  int started = 0;
  EXPECT_TRUE(runTelegramBotLoop(
      base::Context::background(), service_, config_, std::chrono::seconds(2), log, settings,
      {.api_base = server_.base(), .hooks = {}, .started = [&] { ++started; }}));
  EXPECT_EQ(started, 1);
}

TEST_F(WorkerTest, AUserRemovedDuringAPollIsDenied) {
  start();
  // Puts the change in the middle of an open poll. User 42 was allowed when that poll began, so a
  // denial proves that the list is read again before the message is answered.
  server_.waitForCalls(1);
  ASSERT_TRUE(service_.SetTelegram({.enabled = true, .token = kToken, .allowed_user_ids = {99}}));
  server_.pushMessage(42, 42, "cluster list");
  auto sent = server_.waitForSent(1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].text, formatBotAccessDeniedHTML(42));
}

TEST_F(WorkerTest, SavedOffsetsBelongToTheirBot) {
  const std::string path = offsetFilePath(service_.DataDir());
  // The worker's token belongs to bot 123456. An offset saved under that id goes into the first
  // poll, while one saved for 777 leaves the parameter out altogether.
  const struct {
    std::string bot;
    std::string want_query;
  } cases[] = {
      {"123456", "allowed_updates=[\"message\"]&offset=500&timeout=50"},
      {"777", "allowed_updates=[\"message\"]&timeout=50"},
  };
  for (const auto& c : cases) {
    (void)base::fs::removeFile(path);  // another bot's line no longer replaces this one's
    ASSERT_TRUE(saveOffset(path, c.bot, 500));
    // A server per case, so that calls[0] is the first poll of this case and not a leftover. The
    // context is new too, as a cancelled one stays cancelled.
    FakeBotApi server(kToken);
    auto ctx = base::Context::withCancel(base::Context::background());
    std::thread t([&] {
      (void)runTelegramBotLoop(ctx, service_, config_, std::chrono::seconds(2), log_,
                               service_.GetTelegram().value(),
                               {.api_base = server.base(), .hooks = {}});
    });
    auto calls = server.waitForCalls(1);
    // Ended and joined before the assertion below, which may leave the function and would then
    // destroy a running thread.
    ctx.cancel();
    t.join();
    ASSERT_FALSE(calls.empty()) << log_.str();
    EXPECT_EQ(calls[0].query, c.want_query) << c.bot;
  }
  // The mask keeps the permission bits alone; 0600 lets the owner read and write and gives others
  // nothing.
  EXPECT_EQ(*base::fs::permissions(path) & 0777, 0600u);
}

// One line per bot; the one-line file of earlier versions reads as the
// offset of the bot it names.
TEST_F(WorkerTest, EachBotKeepsItsOwnOffsetLine) {
  const std::string path = offsetFilePath(service_.DataDir());
  // The last case shows the repair of a damaged file: "junk" and "777 x" are no valid entries and
  // vanish, "123456 5" is kept and gets its missing newline, and the new entry goes to the end. A
  // bot that already has a valid line keeps its place.
  const struct {
    std::string before;  // "" for no file
    std::string bot;
    std::int64_t offset;
    std::string after;
  } cases[] = {
      {"", "123456", 7, "123456 7\n"},
      {"123456 500\n", "777", 9, "123456 500\n777 9\n"},
      {"123456 500\n777 9\n", "123456", 501, "123456 501\n777 9\n"},
      {"junk\n777 x\n123456 5", "777", 3, "123456 5\n777 3\n"},
  };
  for (const auto& c : cases) {
    (void)base::fs::removeFile(path);
    if (!c.before.empty()) {
      ASSERT_TRUE(base::fs::replaceFile(path, c.before));
    }
    ASSERT_TRUE(saveOffset(path, c.bot, c.offset));
    EXPECT_EQ(testing::readAll(path), c.after) << c.before;
    EXPECT_EQ(loadOffset(path, c.bot), c.offset) << c.before;
  }
  EXPECT_EQ(loadOffset(path, "123456"), 5);
  // The id has to match whole, though "12345" is the beginning of the stored "123456". A bot
  // without a line reads as 0.
  EXPECT_EQ(loadOffset(path, "12345"), 0);
}

// The batch in hand is confirmed to its bot before the worker polls
// another one, so that the first bot never hands it out again.
TEST_F(WorkerTest, ATokenSwitchConfirmsTheBatchInHandFirst) {
  constexpr const char* kOther = "777:other-token";
  server_.addBot(kOther);
  start();
  // The first bot's poll is open when the token changes, so the message pushed next still arrives
  // through the old token.
  server_.waitForCalls(1);
  ASSERT_TRUE(service_.SetTelegram({.enabled = true, .token = kOther, .allowed_user_ids = {42}}));
  const auto last = server_.pushMessage(42, 42, "help");
  ASSERT_EQ(server_.waitForSent(1).size(), 1u);
  // Queued only after the first reply, which fixes the order of the two sends.
  server_.pushMessageTo(kOther, 42, 43, "help");
  auto sent = server_.waitForSent(2);
  (void)stop();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].token, kOther);
  std::vector<std::string> first_bot_polls;
  for (const auto& call : server_.calls()) {
    if (call.method == "getUpdates" && call.token == kToken) first_bot_polls.push_back(call.query);
  }
  ASSERT_FALSE(first_bot_polls.empty());
  // Asking getUpdates for an offset past an update confirms it. This last call to the first bot
  // does just that: last + 1 marks the handled message as done, and a timeout of 0 keeps it from
  // waiting for new ones.
  EXPECT_EQ(first_bot_polls.back(), "allowed_updates=[\"message\"]&limit=1&offset=" +
                                        std::to_string(last + 1) + "&timeout=0");
}

TEST_F(WorkerTest, BadTokenOrBaseFailsBeforeAnyCall) {
  auto settings = service_.GetTelegram().value();
  settings.token = "no-colon";
  auto st = runTelegramBotLoop(ctx_, service_, config_, std::chrono::seconds(2), log_, settings,
                               {.api_base = server_.base(), .hooks = {}});
  ASSERT_FALSE(st);
  // The error must not quote the rejected token, as it may be a real one with a slip in it.
  EXPECT_EQ(st.error().message().find("no-colon"), std::string::npos);
  auto base = runTelegramBotLoop(ctx_, service_, config_, std::chrono::seconds(2), log_,
                                 service_.GetTelegram().value(),
                                 {.api_base = "http://example.org", .hooks = {}});
  ASSERT_FALSE(base);
  EXPECT_EQ(base.error().message(),
            "invalid TARVIK_TELEGRAM_API_BASE: http is allowed only to a loopback address");
  EXPECT_TRUE(server_.calls().empty());
}

}  // namespace
}  // namespace tarvik::bot
