/*
 * Checks the decoding of getUpdates replies and the client that sends requests. decodeUpdates
 * takes a body and the current offset and returns the updates, the elements it skipped and the
 * offset for the next poll, which the caller passes back to confirm what it has seen. The client
 * tests talk to a fake server that records calls and sent messages. Throughout, a refusal by the
 * service (ErrTelegramRefused) is kept apart from malformed replies, lost connections and
 * cancellation.
 */
#include "bot/telegram_api.h"

#include <gtest/gtest.h>

#include <thread>

#include "support/fake_bot_api.h"

namespace tarvik::bot {
namespace {

using testing::FakeBotApi;

// Server and client share this token; one test also searches an error message for it, where it
// must not appear.
constexpr const char* kToken = "123456:AA-secret_token";

TEST(TelegramApiTest, NextOffsets) {
  // The next offset is one past the highest id, whatever the order: 7 then 4 gives 8. It never
  // moves back, so id 3 at offset 5 leaves 5, and an empty list leaves the offset as it was.
  const struct {
    std::int64_t offset;
    std::string body;
    std::int64_t want;
  } cases[] = {
      {0, R"({"ok":true,"result":[]})", 0},
      {0, R"({"ok":true,"result":[{"update_id":7},{"update_id":4}]})", 8},
      {5, R"({"ok":true,"result":[{"update_id":5},{"update_id":6},{"update_id":9}]})", 10},
      {5, R"({"ok":true,"result":[{"update_id":3}]})", 5},
      {5, R"({"ok":true,"result":[]})", 5},
      // The largest id there is has no next one.
      {0, R"({"ok":true,"result":[{"update_id":9223372036854775807}]})", 9223372036854775807},
  };
  for (const auto& c : cases) {
    auto got = decodeUpdates(c.body, c.offset);
    ASSERT_TRUE(got) << c.body;
    EXPECT_EQ(got->next_offset, c.want) << c.body;
  }
}

TEST(TelegramApiTest, DecodesMessagesAndRefusals) {
  // The second update carries no message, which is not an error, and the third has a message
  // without a sender, whose id then reads as 0. The unknown field "x" is ignored.
  auto got = decodeUpdates(
      R"({"ok":true,"result":[{"update_id":1,"message":{"message_id":9,"from":{"id":42,"username":"ann"},"chat":{"id":-100},"text":"hi","x":1}},{"update_id":2,"edited_message":{}},{"update_id":3,"message":{"chat":{"id":5}}}]})",
      0);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->updates.size(), 3u);
  EXPECT_TRUE(got->updates[0].has_message);
  EXPECT_EQ(got->updates[0].message.from.id, 42);
  EXPECT_EQ(got->updates[0].message.chat.id, -100);
  EXPECT_EQ(got->updates[0].message.text, "hi");
  EXPECT_FALSE(got->updates[1].has_message);
  EXPECT_EQ(got->updates[2].message.from.id, 0);
  // The service's description is trimmed and becomes the error text; a missing or blank one falls
  // back to a fixed message.
  const struct {
    std::string body, error;
  } refusals[] = {
      {R"({"ok":false})", "telegram getUpdates returned ok=false"},
      {R"({"ok":false,"description":"  "})", "telegram getUpdates returned ok=false"},
      {R"({"ok":false,"description":" Unauthorized "})", "Unauthorized"},
  };
  for (const auto& r : refusals) {
    auto e = decodeUpdates(r.body, 0);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().message(), r.error);
    EXPECT_TRUE(base::is(e.error(), ErrTelegramRefused));
  }
  EXPECT_FALSE(decodeUpdates("not json", 0));
}

// An element that does not read as an update is passed over, and the
// offset moves past its update_id; the others are decoded.
TEST(TelegramApiTest, ElementsThatAreNoUpdateArePassedOver) {
  // id is what must be reported for the skipped element, and stays empty when no integer can be
  // read for it. In the second case update_id follows the broken message, so the id has to be
  // found even though the element fails before it.
  const struct {
    std::string element;
    std::optional<std::int64_t> id;
    std::string error;
  } cases[] = {
      {R"({"update_id":20,"message":5})", 20,
       "json: cannot unmarshal number into field message of type object"},
      {R"({"message":{"chat":{"id":"x"}},"update_id":21})", 21,
       "json: cannot unmarshal string into field id of type integer"},
      {R"({"update_id":22,"message":{"text":7,"chat":{"id":1}}})", 22,
       "json: cannot unmarshal number into field text of type string"},
      {R"({"update_id":23,"message":{"from":[1]}})", 23,
       "json: cannot unmarshal array into field from of type object"},
      {R"({"update_id":"24"})", std::nullopt,
       "json: cannot unmarshal string into field update_id of type integer"},
      {R"({"message":{}})", std::nullopt, "json: update without a numeric update_id"},
      {R"(5)", std::nullopt, "json: cannot unmarshal number into field result of type update"},
  };
  for (const auto& c : cases) {
    // The bad element sits between two good ones, which shows that decoding carries on after it.
    const std::string body =
        R"({"ok":true,"result":[{"update_id":10,"message":{"chat":{"id":3},"text":"a"}},)" +
        c.element + R"(,{"update_id":11,"message":{"chat":{"id":4},"text":"b"}}]})";
    auto got = decodeUpdates(body, 10);
    ASSERT_TRUE(got) << c.element << ": " << got.error().message();
    ASSERT_EQ(got->updates.size(), 2u) << c.element;
    EXPECT_EQ(got->updates[0].message.text, "a");
    EXPECT_EQ(got->updates[1].message.chat.id, 4);
    ASSERT_EQ(got->skipped.size(), 1u) << c.element;
    EXPECT_EQ(got->skipped[0].update_id, c.id) << c.element;
    EXPECT_EQ(got->skipped[0].error, c.error) << c.element;
    // Ids 20 to 23 lie above the good ones, so 20 gives 21. Without an id only 10 and 11 count,
    // and the offset becomes 12.
    EXPECT_EQ(got->next_offset, c.id ? *c.id + 1 : 12) << c.element;
  }
}

// A missing list is an error and not an empty list, so it cannot pass for a poll without news. It
// is no refusal either, since the reply says ok.
TEST(TelegramApiTest, AReplyWithoutAnUpdateListFails) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"ok":true})", "json: reply without a result list"},
      {R"({"ok":true,"result":null})", "json: reply without a result list"},
      {R"({"ok":true,"result":{}})",
       "json: cannot unmarshal object into field result of type list"},
      {R"({"ok":true,"result":"[]"})",
       "json: cannot unmarshal string into field result of type list"},
  };
  for (auto [body, want] : cases) {
    auto got = decodeUpdates(body, 5);
    ASSERT_FALSE(got) << body;
    EXPECT_EQ(got.error().message(), want);
    EXPECT_FALSE(base::is(got.error(), ErrTelegramRefused)) << body;
  }
}

TEST(TelegramApiTest, QueryAndForm) {
  // Offset 0 is left out of the query, and a timeout of 3 is raised to 5 while 50 passes
  // unchanged.
  EXPECT_EQ(getUpdatesQuery(0, 3), "allowed_updates=%5B%22message%22%5D&timeout=5");
  EXPECT_EQ(getUpdatesQuery(12, 50), "allowed_updates=%5B%22message%22%5D&offset=12&timeout=50");
  EXPECT_EQ(sendMessageForm(-7, "a b&c"), "chat_id=-7&disable_web_page_preview=true&parse_mode=HTML&text=a+b%26c");
}

// server_ is declared first because client_ is built from its address.
class TelegramClientTest : public ::testing::Test {
 protected:
  FakeBotApi server_{kToken};
  TelegramClient client_{server_.base(), kToken};
  base::Context ctx_ = base::Context::background();
};

TEST_F(TelegramClientTest, PollsConfirmAndReuseOneConnection) {
  server_.pushMessage(42, 42, "one");
  auto id2 = server_.pushMessage(42, 42, "two");
  auto first = client_.getUpdates(ctx_, 0, 3);
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_EQ(first->updates.size(), 2u);
  EXPECT_EQ(first->next_offset, id2 + 1);
  auto id3 = server_.pushMessage(42, 42, "three");
  // Polling from id2 + 1 confirms the first two messages, so only the third comes back.
  auto second = client_.getUpdates(ctx_, first->next_offset, 50);
  ASSERT_TRUE(second);
  ASSERT_EQ(second->updates.size(), 1u);
  EXPECT_EQ(second->updates[0].update_id, id3);
  ASSERT_TRUE(client_.sendHTML(ctx_, 42, " <b>hi</b> \n"));
  auto calls = server_.calls();
  ASSERT_EQ(calls.size(), 3u);
  // The fake server records the query decoded, hence the plain brackets and quotes that
  // getUpdatesQuery itself returns percent-encoded.
  EXPECT_EQ(calls[0].query, "allowed_updates=[\"message\"]&timeout=5");
  EXPECT_EQ(calls[1].query, "allowed_updates=[\"message\"]&offset=" + std::to_string(id2 + 1) + "&timeout=50");
  // Both polls and the send share one connection.
  EXPECT_EQ(server_.connections(), 1u);
  auto sent = server_.sent();
  ASSERT_EQ(sent.size(), 1u);
  // The blanks and the newline around the text were trimmed before sending.
  EXPECT_EQ(sent[0].text, "<b>hi</b>");
  EXPECT_EQ(sent[0].parse_mode, "HTML");
}

TEST_F(TelegramClientTest, BlankTextSendsNothing) {
  // Text that is empty once trimmed counts as success without any request.
  ASSERT_TRUE(client_.sendHTML(ctx_, 1, " \n \t"));
  EXPECT_TRUE(server_.calls().empty());
}

TEST_F(TelegramClientTest, RefusalsNameTheMethodNeverTheToken) {
  TelegramClient wrong(server_.base(), "999:wrong-token");
  auto polled = wrong.getUpdates(ctx_, 0, 5);
  ASSERT_FALSE(polled);
  EXPECT_EQ(polled.error().message(), "telegram getUpdates: Unauthorized");
  // The server rejects the unclosed tag with HTTP 400, and its description must reach the caller
  // behind the method's name.
  auto sent = client_.sendHTML(ctx_, 1, "<b>unclosed");
  ASSERT_FALSE(sent);
  EXPECT_TRUE(base::is(sent.error(), ErrTelegramRefused));
  EXPECT_TRUE(sent.error().message().starts_with("telegram sendMessage: HTTP 400: Bad Request: can't parse entities"))
      << sent.error().message();
  // Stopping the server comes last, as the calls above need it. The next poll then fails without
  // any reply, so it is not a refusal. Bot API request paths contain the token, so an error
  // quoting the full URL would expose it.
  server_.stop();
  auto down = client_.getUpdates(ctx_, 0, 5);
  ASSERT_FALSE(down);
  EXPECT_TRUE(down.error().message().starts_with("telegram getUpdates: ")) << down.error().message();
  EXPECT_EQ(down.error().message().find(kToken), std::string::npos);
  EXPECT_FALSE(base::is(down.error(), ErrTelegramRefused));
}

TEST_F(TelegramClientTest, TooManyRequestsIsRetriedOnce) {
  // One throttled send is repeated and goes through, which makes two calls. With two throttled in
  // a row the single retry is used up and the 429 is returned, two calls more, hence the 4 below.
  server_.throttleSends(1, 1);
  ASSERT_TRUE(client_.sendHTML(ctx_, 1, "later"));
  EXPECT_EQ(server_.sent().size(), 1u);
  server_.throttleSends(2, 1);
  auto st = client_.sendHTML(ctx_, 1, "again");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "telegram sendMessage: HTTP 429: Too Many Requests: retry after 1");
  EXPECT_EQ(server_.calls().size(), 4u);
}

TEST_F(TelegramClientTest, Photos) {
  // The length is given because the data holds a zero byte, where a plain C string would end: 8
  // signature bytes, the zero and 6 letters make 15.
  const std::string png("\x89PNG\r\n\x1a\n\0binary", 15);
  ASSERT_TRUE(client_.sendPhoto(ctx_, 7, "graph.png", png, ""));
  ASSERT_TRUE(client_.sendPhoto(ctx_, 7, "g.png", png, "<b>eu-1</b> &amp; more"));
  auto sent = server_.sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].chat_id, 7);
  EXPECT_EQ(sent[0].photo, png);
  EXPECT_EQ(sent[0].file_name, "graph.png");
  EXPECT_EQ(sent[0].text, "");
  // The parse mode is sent only along with a caption.
  EXPECT_EQ(sent[0].parse_mode, "");
  EXPECT_EQ(sent[1].text, "<b>eu-1</b> &amp; more");
  EXPECT_EQ(sent[1].parse_mode, "HTML");
  auto refused = client_.sendPhoto(ctx_, 7, "g.png", png, std::string(1100, 'c'));
  ASSERT_FALSE(refused);
  const std::string body = R"({"ok":false,"error_code":400,"description":"Bad Request: message caption is too long"})";
  // Photo errors have their own form: no "telegram" prefix, and the raw reply body cut to 200
  // bytes. This body is shorter, so it appears whole.
  EXPECT_EQ(refused.error().message(), "sendPhoto HTTP 400: " + body.substr(0, 200));
}

TEST_F(TelegramClientTest, CancelEndsALongPoll) {
  auto ctx = base::Context::withCancel(ctx_);
  // The poll asks for 50 seconds, so only the cancel can end it early. got is written by the poll
  // thread and read after the join, which is why it needs no lock.
  base::Result<Updates> got;
  std::thread poll([&] { got = client_.getUpdates(ctx, 0, 50); });
  server_.waitForCalls(0);
  // The poll is waiting on the server once a call is in flight; cancel
  // whenever that is.
  std::this_thread::yield();
  ctx.cancel();
  poll.join();
  ASSERT_FALSE(got);
  // Cancellation keeps its own error, so a caller can tell a shutdown from a failed poll.
  EXPECT_TRUE(base::is(got.error(), base::ErrCanceled)) << got.error().message();
}

}  // namespace
}  // namespace tarvik::bot
