/*
 * Checks the parsing of HTTP request heads taken from a growing buffer. HeadScanner looks for the
 * end of a head and keeps its position between calls, while parseRequestHead turns a whole head
 * into an HttpRequest and says how many bytes it used. Both answer done, incomplete or bad, and
 * the caller reads more, drops the used bytes or gives up accordingly. Requests with a body are
 * refused, so the next head begins right where the last one ended.
 */
#include "tarvik-agent/http_request.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarvik::agent {
namespace {

using namespace std::string_literals;

struct HeadCase {
  const char* name;
  std::string text;
  ParseStatus want;
};

TEST(AgentRequestHeadTest, ParsesOrRefusesEachHead) {
  const std::string big_header = "X-Pad: " + std::string(20000, 'a') + "\r\n";
  // Incomplete is the answer only while more bytes could still make a valid head. A bare line feed
  // or a NUL is bad at once, before any blank line, so a client is not waited for in vain. Texts
  // with a NUL carry the s suffix, as a plain literal would be cut off at it.
  const std::vector<HeadCase> cases = {
      {"plain GET", "GET /api/v1/ping HTTP/1.1\r\nHost: n\r\n\r\n", ParseStatus::kDone},
      {"no host header is fine", "GET / HTTP/1.1\r\n\r\n", ParseStatus::kDone},
      {"HTTP/1.0", "GET / HTTP/1.0\r\n\r\n", ParseStatus::kDone},
      {"unknown method is the router's business", "BREW /pot HTTP/1.1\r\n\r\n", ParseStatus::kDone},
      {"large header, the server bounds the size", "GET / HTTP/1.1\r\n" + big_header + "\r\n",
       ParseStatus::kDone},
      {"no blank line yet", "GET / HTTP/1.1\r\nHost: n\r\n", ParseStatus::kIncomplete},
      {"cut in the request line", "GET /api/v1/st", ParseStatus::kIncomplete},
      {"nothing", "", ParseStatus::kIncomplete},
      {"line feeds without carriage returns", "GET / HTTP/1.1\nHost: n\n\n", ParseStatus::kBad},
      {"a bare line feed before the head is whole", "GET / HTTP/1.1\n", ParseStatus::kBad},
      {"a run of carriage returns", "\r\r\r\r", ParseStatus::kBad},
      {"NUL in a header value", "GET / HTTP/1.1\r\nX: a\0b\r\n\r\n"s, ParseStatus::kBad},
      {"NUL before the head is whole", "GET /\0"s, ParseStatus::kBad},
      {"CR in a header value", "GET / HTTP/1.1\r\nX: a\rb\r\n\r\n", ParseStatus::kBad},
      {"LF in a header value", "GET / HTTP/1.1\r\nX: a\nb\r\n\r\n", ParseStatus::kBad},
      {"a blank line first", "\r\nGET / HTTP/1.1\r\n\r\n", ParseStatus::kBad},
      {"method with a blank", "G T / HTTP/1.1\r\n\r\n", ParseStatus::kBad},
      {"method with a control byte", "GE\x01T / HTTP/1.1\r\n\r\n", ParseStatus::kBad},
      {"empty method", " / HTTP/1.1\r\n\r\n", ParseStatus::kBad},
      {"target not a path", "GET http://x/ HTTP/1.1\r\n\r\n", ParseStatus::kBad},
      {"target with DEL", "GET /a\x7f HTTP/1.1\r\n\r\n", ParseStatus::kBad},
      {"two blanks", "GET  / HTTP/1.1\r\n\r\n", ParseStatus::kBad},
      {"no version", "GET /\r\n\r\n", ParseStatus::kBad},
      {"HTTP/2.0", "GET / HTTP/2.0\r\n\r\n", ParseStatus::kBad},
      {"lower-case version", "GET / http/1.1\r\n\r\n", ParseStatus::kBad},
      {"header without colon", "GET / HTTP/1.1\r\nHost n\r\n\r\n", ParseStatus::kBad},
      {"header with empty name", "GET / HTTP/1.1\r\n: v\r\n\r\n", ParseStatus::kBad},
      {"header name with a blank", "GET / HTTP/1.1\r\nHo st: n\r\n\r\n", ParseStatus::kBad},
      {"folded header line", "GET / HTTP/1.1\r\nA: b\r\n c\r\n\r\n", ParseStatus::kBad},
      {"a body by length", "GET / HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", ParseStatus::kBad},
      {"a chunked body", "GET / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       ParseStatus::kBad},
      {"a zero length is no body", "GET / HTTP/1.1\r\ncontent-length: 0\r\n\r\n",
       ParseStatus::kDone},
      {"two lengths, the second a body",
       "GET / HTTP/1.1\r\nContent-Length: 0\r\nContent-Length: 5\r\n\r\nhello", ParseStatus::kBad},
  };
  for (const auto& c : cases) {
    // Fresh for each case, so that no field of an earlier head can influence the result.
    HttpRequest req;
    std::size_t consumed = 0;
    EXPECT_EQ(parseRequestHead(c.text, req, consumed), c.want) << c.name;
  }
}

TEST(AgentRequestHeadTest, TheScannerFindsTheEndOfAHeadThatArrivesAByteAtATime) {
  const std::string head = "GET /api/v1/ping HTTP/1.1\r\nHost: n\r\n\r\n";
  // The bytes after the head stand for a pipelined request and must not change the length found.
  const std::string text = head + "GET /next";
  HeadScanner scanner;
  std::string buf;
  for (std::size_t i = 0; i < head.size(); ++i) {
    buf.push_back(text[i]);
    // The head has 38 bytes: the answer is incomplete for i from 0 to 36 and turns to done at 37,
    // with the last line feed and not a byte later.
    EXPECT_EQ(scanner.scan(buf),
              i + 1 < head.size() ? ParseStatus::kIncomplete : ParseStatus::kDone)
        << i;
  }
  EXPECT_EQ(scanner.length(), head.size());
  // Scanning again after the end was found, now with more bytes behind it, gives the same answer
  // and the same length.
  EXPECT_EQ(scanner.scan(text), ParseStatus::kDone);
  EXPECT_EQ(scanner.length(), head.size());
}

TEST(AgentRequestHeadTest, TheScannerResumesWhereItStopped) {
  // Bytes already looked at are not looked at again: a NUL put among them
  // afterwards goes unseen, while one in the bytes added is found.
  HeadScanner scanner;
  std::string buf = "GET / HTTP/1.1\r\nX: ";
  ASSERT_EQ(scanner.scan(buf), ParseStatus::kIncomplete);
  // Offset 3 lies within the 19 bytes already scanned. Callers must therefore only append to the
  // buffer between calls; a change further back is missed.
  buf[3] = '\0';
  buf += "a\r\n";
  EXPECT_EQ(scanner.scan(buf), ParseStatus::kIncomplete);
  // This NUL lands at offset 22, the first byte not yet scanned.
  buf.push_back('\0');
  EXPECT_EQ(scanner.scan(buf), ParseStatus::kBad);
}

TEST(AgentRequestHeadTest, SplitsTheTargetAndTrimsHeaders) {
  HttpRequest req;
  std::size_t consumed = 0;
  const std::string text =
      "GET /api/v1/du?path=%2Fvar+log&limit=5&limit=9&flag HTTP/1.1\r\n"
      "Host:  node \t\r\nAUTHORIZATION: Bearer t\r\n\r\n";
  ASSERT_EQ(parseRequestHead(text, req, consumed), ParseStatus::kDone);
  EXPECT_EQ(consumed, text.size());
  EXPECT_EQ(req.method, "GET");
  // The target stays as sent. Path and query are its parts before and after the question mark, and
  // neither is decoded at this stage.
  EXPECT_EQ(req.target, "/api/v1/du?path=%2Fvar+log&limit=5&limit=9&flag");
  EXPECT_EQ(req.path, "/api/v1/du");
  EXPECT_EQ(req.query, "path=%2Fvar+log&limit=5&limit=9&flag");
  // Names are found whatever their case, here "host" for Host. An absent header gives a null
  // pointer, hence the check before each dereference.
  ASSERT_NE(req.header("host"), nullptr);
  EXPECT_EQ(*req.header("host"), "node");
  ASSERT_NE(req.header("Authorization"), nullptr);
  EXPECT_EQ(*req.header("Authorization"), "Bearer t");
  EXPECT_EQ(req.header("Cookie"), nullptr);
  // Decoding happens in params(): %2F becomes a slash and + a blank. The first of two equal keys
  // wins, so limit is 5 and not 9, and a key without = gets an empty value.
  const std::map<std::string, std::string> want = {
      {"flag", ""}, {"limit", "5"}, {"path", "/var log"}};
  EXPECT_EQ(req.params(), want);
}

TEST(AgentRequestHeadTest, KeepAliveFollowsVersionAndConnection) {
  struct Case {
    std::string head;
    bool keep_alive;
  };
  // HTTP/1.1 stays open unless told to close, HTTP/1.0 closes unless told to stay. The value is
  // compared without regard to case, as "Close" shows.
  const std::vector<Case> cases = {
      {"GET / HTTP/1.1\r\n\r\n", true},
      {"GET / HTTP/1.1\r\nConnection: Close\r\n\r\n", false},
      {"GET / HTTP/1.0\r\n\r\n", false},
      {"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", true},
  };
  for (const auto& c : cases) {
    HttpRequest req;
    std::size_t consumed = 0;
    ASSERT_EQ(parseRequestHead(c.head, req, consumed), ParseStatus::kDone) << c.head;
    EXPECT_EQ(req.keep_alive, c.keep_alive) << c.head;
  }
}

TEST(AgentRequestHeadTest, PipelinedHeadsParseOneAtATime) {
  std::string buf =
      "GET /api/v1/ping HTTP/1.1\r\n\r\n"
      "GET /api/v1/stats HTTP/1.1\r\nConnection: close\r\n\r\n"
      "GET /api/v1/t";
  std::vector<std::string> paths;
  for (;;) {
    HttpRequest req;
    std::size_t consumed = 0;
    auto st = parseRequestHead(buf, req, consumed);
    // The loop can end only here. The third head is cut short, so anything but incomplete would
    // mean that an earlier round took too many or too few bytes.
    if (st != ParseStatus::kDone) {
      EXPECT_EQ(st, ParseStatus::kIncomplete);
      break;
    }
    paths.push_back(req.path);
    // Removes exactly the head just parsed, which puts the next one at offset 0, where parsing
    // starts.
    buf.erase(0, consumed);
  }
  EXPECT_EQ(paths, (std::vector<std::string>{"/api/v1/ping", "/api/v1/stats"}));
  // An incomplete head is left in the buffer untouched, ready for the rest to be appended.
  EXPECT_EQ(buf, "GET /api/v1/t");
}

}  // namespace
}  // namespace tarvik::agent
