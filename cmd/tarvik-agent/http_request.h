// One HTTP/1.x request head as the agent reads it off a connection.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvik::agent {

struct HttpRequest {
  std::string method;
  std::string target;  // exactly as on the request line: path and "?query"
  std::string path;    // the target before "?", not decoded
  std::string query;   // the target after "?", not decoded
  std::vector<std::pair<std::string, std::string>> headers;  // values trimmed
  bool keep_alive = false;

  // The first header of that name (any letter case), or null.
  const std::string* header(std::string_view name) const;
  // The query's parameters, form-decoded ("+" is a space); for a name
  // given twice, the first.
  std::map<std::string, std::string> params() const;
};

enum class ParseStatus { kIncomplete, kDone, kBad };

// Finds the end of the head at the front of a buffer that grows between
// calls, looking only at the bytes added since the last call, so a head
// that arrives a byte at a time costs its length, not its length squared.
// A head's line ends are CR LF: a NUL, a CR not followed by LF, or a LF
// not after a CR makes it kBad as soon as that byte arrives.
class HeadScanner {
 public:
  // kDone once the blank line is in `buf`: length() is then the head's,
  // blank line included. `buf` must be the same bytes as before, and more.
  [[nodiscard]] ParseStatus scan(std::string_view buf);
  std::size_t length() const { return length_; }
  // For the next head, after this one was taken off the buffer's front.
  void reset() { *this = HeadScanner{}; }

 private:
  std::size_t scanned_ = 0;  // bytes of the buffer looked at so far
  std::size_t length_ = 0;   // the head's, once done
  bool line_empty_ = true;   // nothing but a CR on the current line so far
  bool after_cr_ = false;    // the last byte looked at was a CR
};

// Parses the head at the front of `buf` (up to and including the blank
// line). kDone sets `consumed` to the head's length. A request that
// announces a body is kBad: no endpoint takes one; so is a head that
// HeadScanner refuses.
[[nodiscard]] ParseStatus parseRequestHead(std::string_view buf, HttpRequest& out,
                                           std::size_t& consumed);

}  // namespace tarvik::agent
