#include "bot/usage_reply.h"

#include <fmt/format.h>

#include <chrono>

#include "base/quote.h"
#include "base/sanitize.h"
#include "base/text.h"
#include "bot/chat_text.h"
#include "bot/usage_request.h"
#include "bot/usage_text.h"

namespace tarvik::bot {
namespace {

constexpr auto kSnapshotLimit = std::chrono::seconds(50);
constexpr std::size_t kUsagePieceBytes = 3400;
// An error's text in a red reply; with the header it stays within the
// service's 4,096 characters.
constexpr std::size_t kErrorBytes = 3400;

// One chat's replies for one command.
class Replier {
 public:
  Replier(const base::Context& ctx, TelegramClient& client, std::int64_t chat_id)
      : ctx_(ctx), client_(client), chat_id_(chat_id) {}

  void html(std::string_view text) { (void)client_.sendHTML(ctx_, chat_id_, text); }

  void red(std::string_view command, std::string_view error) {
    const std::string text =
        cutOnRune(base::sanitizeNodeText(error, {.multi_line = true}), kErrorBytes);
    html(fmt::format("🔴 <b>{}</b>\n<pre>{}</pre>", command, htmlEscapeTelegram(text)));
  }

  void photo(std::string_view command, std::string_view file_name, std::string_view png,
             std::string_view caption) {
    auto st = client_.sendPhoto(ctx_, chat_id_, file_name, png, caption);
    if (!st) red(command, "send failed: " + st.error().message());
  }

 private:
  const base::Context& ctx_;
  TelegramClient& client_;
  std::int64_t chat_id_;
};

// A failure's text; a node that is not found is named.
std::string failureText(const BotUsageRequest& req, const base::Error& error) {
  if (base::is(error, cluster::ErrClusterNotFound) && !base::trimSpace(req.node).empty()) {
    return "cluster " + base::quote(base::trimSpace(req.node)) + " not found";
  }
  return error.message();
}

void replyGraph(Replier& r, const history::RangeShortcut& range, const cluster::UsageSnapshot& s) {
  auto png = cluster::RenderUsageChartPNG("", s);
  if (!png) return r.red("graph", png.error().message());
  r.photo("graph", graphFileName(s.ClusterName, range), *png, graphCaptionHTML(range, s));
}

void replyUsage(Replier& r, const history::RangeShortcut& range, const cluster::UsageSnapshot& s) {
  const std::string header =
      fmt::format("🟢 <b>usage {}</b>  <i>{}</i>", chatName(s.ClusterName), range.Label());
  for (const auto& message : preBlockMessages(
           header, htmlEscapeTelegram(formatUsageForBot(range, s)), kUsagePieceBytes)) {
    r.html(message);
  }
}

void replyTraffic(Replier& r, const history::RangeShortcut& range,
                  const cluster::UsageSnapshot& s) {
  r.html(fmt::format("🟢 <b>traffic {}</b>  <i>{}</i>\n<pre>{}</pre>", chatName(s.ClusterName),
                     range.Label(), htmlEscapeTelegram(formatTrafficForBot(range, s))));
}

void replyP95(Replier& r, cluster::Service& service, const BotUsageRequest& req,
              const history::RangeShortcut& range) {
  if (base::trimSpace(req.iface).empty())
    return r.red("p95", "iface is required (example: p95 eth0 30d)");
  auto report = service.CollectInterfaceP95(req.node, req.iface, range);
  if (!report) return r.red("p95", failureText(req, report.error()));
  auto png = service.RenderInterfaceP95GraphPNG(*report);
  if (!png) return r.red("p95", "render failed: " + png.error().message());
  r.photo("p95", p95FileName(*report), *png, p95CaptionHTML(*report));
}

// The parts of the snapshot a reply shows: only `usage` lists processes
// and folders, and `p95` shows none of it (its figures come from its own
// pass over the history).
cluster::UsageParts partsShown(std::string_view command) {
  if (command == "usage") return {};
  return {.processes_and_folders = false, .history = command != "p95"};
}

}  // namespace

bool handleBotUsageCommand(const base::Context& ctx, TelegramClient& client,
                           cluster::Service& service, std::int64_t chat_id,
                           std::string_view command) {
  auto req = parseBotUsageCommand(command);
  if (!req) return false;
  Replier r(ctx, client, chat_id);
  const std::string_view range_text = base::trimSpace(req->range_text);
  auto range = history::ParseRangeShortcut(range_text);
  if (!range) {
    r.red(req->command, "invalid range " + base::quote(range_text));
    return true;
  }
  // The limit covers the snapshot only; the replies go out under the
  // worker's own context. p95 reads nothing of it but needs it to succeed.
  auto snapshot = service.CollectUsageSnapshot(base::Context::withTimeout(ctx, kSnapshotLimit),
                                               req->node, *range, "/", partsShown(req->command));
  if (!snapshot) {
    r.red(req->command, failureText(*req, snapshot.error()));
    return true;
  }
  if (req->command == "graph") {
    replyGraph(r, *range, *snapshot);
  } else if (req->command == "usage") {
    replyUsage(r, *range, *snapshot);
  } else if (req->command == "traffic") {
    replyTraffic(r, *range, *snapshot);
  } else {
    replyP95(r, service, *req, *range);
  }
  return true;
}

}  // namespace tarvik::bot
