// A local Bot API server on 127.0.0.1 for tests, for one bot or more (each
// with updates of its own, ids from 100): getUpdates
// as a real long poll that confirms the updates below `offset`,
// sendMessage and sendPhoto (multipart), every call recorded. It refuses
// the way the service does, as {"ok":false,"error_code":N,"description":...}:
// a wrong token 401; an empty or over-4,096-character text, bad UTF-8 or
// bad HTML, a caption over 1,024 characters 400; a second poll while one
// waits 409; 429 with retry_after, and 400 for a photo, when a test asks.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace tarvik::testing {

class LoopbackHttpServer;

class FakeBotApi {
 public:
  struct Sent {
    std::string method;  // "sendMessage" or "sendPhoto"
    std::int64_t chat_id = 0;
    std::string text;  // the message text or the photo caption
    std::string parse_mode;
    std::string file_name;
    std::string photo;
    std::string token;  // of the bot that sent it
  };
  struct Call {
    std::string method;
    std::string query;
    int status = 0;
    int remote_port = 0;
    std::chrono::steady_clock::time_point at = std::chrono::steady_clock::now();  // arrival
    std::string token;  // of the bot called; empty for a refused token
  };

  explicit FakeBotApi(std::string token);
  ~FakeBotApi();
  FakeBotApi(const FakeBotApi&) = delete;
  FakeBotApi& operator=(const FakeBotApi&) = delete;

  // "http://127.0.0.1:<port>"
  std::string base() const;
  int port() const { return port_; }

  // Serves one more bot.
  void addBot(const std::string& token);

  // Queues a text message from `from_id` (0: no sender) in `chat_id` to the
  // first bot; returns its update id.
  std::int64_t pushMessage(std::int64_t from_id, std::int64_t chat_id, std::string text);
  // The same to the bot of that token.
  std::int64_t pushMessageTo(const std::string& token, std::int64_t from_id, std::int64_t chat_id,
                             std::string text);
  // Queues an update that carries no message.
  std::int64_t pushOtherUpdate();
  // Queues an update whose "message" is this JSON text, as it is.
  std::int64_t pushMessageJson(std::string message_json);
  // The next poll is answered at once with this status and body, whatever
  // is queued; each call queues one such reply.
  void answerNextPoll(int status, std::string body);

  // The next `count` sendMessage calls get 429 with this retry_after.
  void throttleSends(int count, int retry_after_seconds);
  // The next `count` sendPhoto calls are refused with 400.
  void refusePhotos(int count);

  // Accepted sends, in order.
  std::vector<Sent> sent() const;
  // Waits (at most `limit`) until `count` sends were accepted; returns them.
  std::vector<Sent> waitForSent(std::size_t count,
                                std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
  // Every call, refused ones included; a poll as soon as it arrives.
  std::vector<Call> calls() const;
  // Waits until `count` calls arrived.
  std::vector<Call> waitForCalls(std::size_t count,
                                 std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
  // Distinct client connections seen.
  std::size_t connections() const;

  // Stops serving; later calls fail to connect.
  void stop();

  // The check the server applies to an HTML text: "" when accepted, else
  // the refusal's description.
  static std::string checkHTML(const std::string& text, std::size_t max_chars);

 private:
  struct Update {
    std::int64_t id = 0;
    std::string json;
  };
  struct Bot {
    std::deque<Update> pending;
    std::int64_t next_id = 100;
    bool polling = false;
  };
  std::int64_t push(const std::string& token, std::string message_json);
  void serve();
  void record(Call call);

  std::string token_;
  std::unique_ptr<LoopbackHttpServer> server_;
  int port_ = 0;

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::map<std::string, Bot> bots_;                       // guarded by mu_
  bool stopping_ = false;                                 // guarded by mu_
  int throttle_count_ = 0;                                // guarded by mu_
  int throttle_after_ = 0;                                // guarded by mu_
  int refuse_photos_ = 0;                                 // guarded by mu_
  std::deque<std::pair<int, std::string>> poll_answers_;  // guarded by mu_
  std::vector<Sent> sent_;                                // guarded by mu_
  std::vector<Call> calls_;                               // guarded by mu_
  std::set<int> ports_;                                   // guarded by mu_
};

}  // namespace tarvik::testing
