/*
 * Pins down how chat messages become commands and how command output becomes Telegram HTML. The
 * tests follow a message through the bot: normalizing what was typed, splitting long text,
 * building the reply with its header and output block, and the fixed help and denial texts.
 * Expected values are literal strings or byte counts, since the limits count bytes and not
 * characters. The helpers lines() and sizes() build long texts and reduce the pieces to their
 * lengths.
 */
#include "bot/chat_text.h"

#include <gtest/gtest.h>

#include <numeric>

#include "bot/telegram_api.h"

namespace tarvik::bot {
namespace {

// With a leading slash, runs of blanks between words shrink to one space and a "@bot" suffix on
// the first word is dropped. Without it the inner spacing stays as typed. A leading "run" is
// removed in either letter case, but only as a whole word, so "running" survives.
TEST(ChatTextTest, NormalizeCommand) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"   \n", ""},
      {"/start", "help"},
      {"/start@tarvik_bot", "help"},
      {"/help@tarvik_bot", "help"},
      {"/help", "help"},
      {"start", "help"},
      {"StArT", "help"},
      {"HELP", "HELP"},  // only the slash form and "start" fold to help
      {"/", ""},
      {"/   ", ""},
      {"/cluster   show\t eu-1", "cluster show eu-1"},
      {"cluster   show eu-1", "cluster   show eu-1"},
      {"run cluster list", "cluster list"},
      {"RUN   cluster list ", "cluster list"},
      {"/run cluster list", "cluster list"},
      {"/run@bot cluster list", "cluster list"},
      {"running", "running"},
      {"  cluster list  ", "cluster list"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizeTelegramCommand(c.in), c.want) << c.in;
}

// Returns count lines of width bytes each, with no line break at the end, so the size is count *
// (width + 1) - 1: lines(100, 99) has 9999 bytes. Neighbouring lines use different letters.
std::string lines(int count, int width) {
  std::string out;
  for (int i = 0; i < count; ++i) {
    if (i > 0) out += '\n';
    out += std::string(static_cast<std::size_t>(width), static_cast<char>('a' + i % 26));
  }
  return out;
}

std::vector<std::size_t> sizes(const std::vector<std::string>& pieces) {
  std::vector<std::size_t> out;
  for (const auto& p : pieces) out.push_back(p.size());
  return out;
}

TEST(ChatTextTest, SplitCutsAtLinesAndLimits) {
  // 100 lines of 99 bytes: 36, 36 and 28 lines.
  auto pieces = splitTelegramText(lines(100, 99), 3600);
  // 36 lines take 36 * 99 + 35 = 3599 bytes, and a 37th would pass 3600. That leaves 100 - 72 = 28
  // lines for the third piece.
  ASSERT_EQ(pieces.size(), 3u);
  const std::size_t want_lines[] = {36, 36, 28};
  for (std::size_t i = 0; i < 3; ++i) {
    // A piece has one line more than it has line breaks, because the break at a cut belongs to
    // neither piece.
    EXPECT_EQ(std::count(pieces[i].begin(), pieces[i].end(), '\n') + 1, static_cast<long>(want_lines[i]));
  }
  EXPECT_EQ(sizes(splitTelegramText(std::string(8000, 'x'), 3600)), (std::vector<std::size_t>{3600, 3600, 800}));
  // Short texts, the empty one too, are one piece; the limit is at least 256.
  EXPECT_EQ(splitTelegramText("", 3600), std::vector<std::string>{""});
  // The limit 10 is raised to 256, and 600 = 256 + 256 + 88.
  EXPECT_EQ(sizes(splitTelegramText(std::string(600, 'y'), 10)), (std::vector<std::size_t>{256, 256, 88}));
  // Line breaks between pieces, and an empty line opening a piece, drop.
  std::string text = std::string(512, 'a') + "\n\n" + std::string(10, 'b');
  // The 512 letters fill two pieces exactly, so both line breaks would open the third piece and
  // are dropped.
  EXPECT_EQ(splitTelegramText(text, 256),
            (std::vector<std::string>{std::string(256, 'a'), std::string(256, 'a'), std::string(10, 'b')}));
  text = std::string(300, 'a') + "\n\n" + std::string(10, 'b');
  // After the first 256 letters, 44 + 2 + 10 = 56 bytes remain. They fit in one piece, so the
  // empty line inside it is kept.
  EXPECT_EQ(splitTelegramText(text, 256),
            (std::vector<std::string>{std::string(256, 'a'), std::string(44, 'a') + "\n\n" + std::string(10, 'b')}));
}

// In the last case the "&" has no name or semicolon after it, so it is no entity, and the cut may
// fall right behind it at byte 3600.
TEST(ChatTextTest, SplitNeverCutsACharacterOrAnEntity) {
  const struct {
    std::string line;
    std::vector<std::size_t> want;
  } cases[] = {
      // "é" is two bytes across the 3600th byte: the piece ends before it.
      {std::string(3599, 'a') + "é" + std::string(10, 'b'), {3599, 12}},
      // "&amp;" across the cut stays whole in the next piece.
      {std::string(3598, 'a') + "&amp;" + std::string(10, 'b'), {3598, 15}},
      // An entity that ends exactly at the cut is left as it is.
      {std::string(3595, 'a') + "&amp;" + std::string(10, 'b'), {3600, 10}},
      {std::string(3599, 'a') + "&" + std::string(10, 'b'), {3600, 10}},
  };
  for (const auto& c : cases) {
    auto pieces = splitTelegramText(c.line, 3600);
    EXPECT_EQ(sizes(pieces), c.want);
    // These texts hold no line breaks, so nothing may be dropped and the joined pieces must equal
    // the input.
    EXPECT_EQ(std::accumulate(pieces.begin(), pieces.end(), std::string()), c.line);
  }
}

// Empty or blank output reads "ok" after exit code 0 and "(no output)" otherwise, and only a
// failure shows its code. The command is trimmed, while the output loses blank space only at its
// end, so indentation stays. Values of secret options are masked in the header, whether they
// follow a space or "=", and a quoted value is masked up to its closing quote or the end.
TEST(ChatTextTest, ReplyForms) {
  const struct {
    std::string command, output;
    int code;
    std::vector<std::string> want;
  } cases[] = {
      {" cluster list ", "", 0, {"🟢 <b>cluster list</b>\n<pre>ok</pre>"}},
      {"cluster show x", "  \n", 1, {"🔴 <b>cluster show x</b>  <i>exit 1</i>\n<pre>(no output)</pre>"}},
      {"a<b>", "out & <x>\n\n\n", 0, {"🟢 <b>a&lt;b&gt;</b>\n<pre>out &amp; &lt;x&gt;</pre>"}},
      // Colours and controls from the output are dropped, bad bytes replaced.
      {"x", "\x1b[31mred\x1b[0m\x07 \xff", 2, {"🔴 <b>x</b>  <i>exit 2</i>\n<pre>red \xEF\xBF\xBD</pre>"}},
      {"  leading", "  indented", 0, {"🟢 <b>leading</b>\n<pre>  indented</pre>"}},
      {"bot telegram set --token 1:abc --allow 5", "", 0,
       {"🟢 <b>bot telegram set --token *** --allow 5</b>\n<pre>ok</pre>"}},
      {"cluster connect --password=hunter2 x", "", 0, {"🟢 <b>cluster connect --password=*** x</b>\n<pre>ok</pre>"}},
      // A word of dashes only is no option (it used to end the worker).
      {"-", "", 0, {"🟢 <b>-</b>\n<pre>ok</pre>"}},
      {"cluster exec web -- --token x", "", 0, {"🟢 <b>cluster exec web -- --token ***</b>\n<pre>ok</pre>"}},
      // A switch is no secret option: the word after it stays.
      {"bot telegram show --show-token x", "", 0, {"🟢 <b>bot telegram show --show-token x</b>\n<pre>ok</pre>"}},
      {"locker disable --password \"p q\" x", "", 0, {"🟢 <b>locker disable --password *** x</b>\n<pre>ok</pre>"}},
      {"locker disable --password p\"", "", 0, {"🟢 <b>locker disable --password ***</b>\n<pre>ok</pre>"}},
  };
  for (const auto& c : cases) EXPECT_EQ(formatBotCommandReplyHTML(c.command, c.output, c.code), c.want) << c.command;
}

TEST(ChatTextTest, LongReplyHasOneHeader) {
  auto messages = formatBotCommandReplyHTML("cluster list", lines(100, 99), 0);
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_TRUE(messages[0].starts_with("🟢 <b>cluster list</b>\n<pre>"));
  for (std::size_t i = 1; i < 3; ++i) EXPECT_TRUE(messages[i].starts_with("<pre>")) << i;
  // Telegram parses each message by itself, so every one has to close the block it opens.
  for (const auto& m : messages) EXPECT_TRUE(m.ends_with("</pre>"));
  // The header's command is cut to 200 bytes on a character boundary.
  std::string header = formatBotCommandReplyHTML("x" + std::string(150, 'e') + std::string(100, 'z'), "", 0)[0];
  // The kept 200 bytes are 1 + 150 + 49, so 51 of the 100 "z" are gone.
  EXPECT_EQ(header, "🟢 <b>x" + std::string(150, 'e') + std::string(49, 'z') + "</b>\n<pre>ok</pre>");
  std::string wide = commandForHeader(std::string(199, 'a') + "é");
  // The two bytes of "é" would end at 201, so the whole character goes and 199 bytes remain.
  EXPECT_EQ(wide, std::string(199, 'a'));
}

// An "&" becomes the five bytes "&amp;", so 720 of them fill 3600. "head" takes the first message
// and seven more hold 7 * 720 = 5040. The notice counts bytes before escaping: 40000 - 5040 =
// 34960. For the long line, eight messages hold 28800 of 6000004 bytes, leaving 5971204.
TEST(ChatTextTest, AReplyIsEightMessagesAtMostAndSaysWhatItLeftOut) {
  const struct {
    std::string output;
    std::size_t messages;
    std::string last_end;
  } cases[] = {
      // "head", then 720 escaped "&" a message.
      {"head\n" + std::string(7 * 720, '&'), 8, "</pre>"},
      {"head\n" + std::string(7 * 720 + 1, '&'), 8, "</pre>\n<i>… output cut: 1 more bytes left out</i>"},
      {"head\n" + std::string(40000, '&'), 8, "</pre>\n<i>… output cut: 34960 more bytes left out</i>"},
      // A line of 6 MB.
      {std::string(6'000'000, 'x') + "\nend", 8, "</pre>\n<i>… output cut: 5971204 more bytes left out</i>"},
  };
  for (const auto& c : cases) {
    const auto messages = formatBotCommandReplyHTML("bot telegram logs --tail 3", c.output, 0);
    ASSERT_EQ(messages.size(), c.messages) << c.output.size();
    EXPECT_TRUE(messages.back().ends_with(c.last_end)) << messages.back().substr(messages.back().size() - 80);
    // The limit applies to the finished message, with header, tags and the notice included.
    for (const auto& m : messages) EXPECT_LE(m.size(), kTelegramTextLimit);
  }
}

TEST(ChatTextTest, HelpAndDenial) {
  std::string help = formatBotHelpHTML();
  EXPECT_EQ(std::count(help.begin(), help.end(), '\n'), 24);
  EXPECT_TRUE(help.starts_with("✻ <b>Tarvik (Vendrel Monitor) Bot</b>\n"));
  EXPECT_TRUE(help.ends_with("\n<code>/help</code>  ·  <code>/start</code>"));
  EXPECT_EQ(formatBotAccessDeniedHTML(42),
            "🔒 <b>Access denied</b>\nYour Telegram ID <code>42</code> is not on the allow-list.");
  EXPECT_EQ(formatBotAccessDeniedHTML(0),
            "🔒 <b>Access denied</b>\nYour Telegram ID <code>unknown</code> is not on the allow-list.");
  // Zero and negative ids are both shown as "unknown".
  EXPECT_EQ(formatBotAccessDeniedHTML(-5), formatBotAccessDeniedHTML(0));
}

TEST(ChatTextTest, HtmlEscape) {
  EXPECT_EQ(htmlEscapeTelegram("a<b>&c"), "a&lt;b&gt;&amp;c");
  // Text that is already escaped is escaped again, so a caller must apply this exactly once.
  EXPECT_EQ(htmlEscapeTelegram("&lt;"), "&amp;lt;");
  EXPECT_EQ(htmlEscapeTelegram("\"q' é"), "\"q' é");
}

}  // namespace
}  // namespace tarvik::bot
