// JSON strings made of random escapes (surrogates alone, in pairs and out
// of order among them), as an object key and as a value: the document
// always decodes, and both read as Go's reader reads the literal.
#include <simdjson.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_codec.h"
#include "base/json_decode.h"
#include "fuzz_check.h"

namespace json = tarvik::base::json;

namespace {

void appendUtf8(std::string& out, std::uint32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xc0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3f));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xe0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (r & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (r & 0x3f));
  }
}

// The code unit of "\uXXXX" at s[i], or -1 (Go's getu4).
long getu4(std::string_view s, std::size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  return std::stol(std::string(s.substr(i + 2, 4)), nullptr, 16);
}

// Go's unquote of a literal body holding only the escapes made below.
std::string goUnquote(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] != '\\') {
      out += s[i++];
      continue;
    }
    const char e = s[i + 1];
    if (e != 'u') {
      const std::string_view from = "\"\\/bfnrt", to = "\"\\/\b\f\n\r\t";
      out += to[from.find(e)];
      i += 2;
      continue;
    }
    long r = getu4(s, i);
    i += 6;
    if (r >= 0xd800 && r < 0xe000) {
      const long r2 = getu4(s, i);
      if (r < 0xdc00 && r2 >= 0xdc00 && r2 < 0xe000) {
        r = 0x10000 + ((r - 0xd800) << 10) + (r2 - 0xdc00);
        i += 6;
      } else {
        r = 0xfffd;
      }
    }
    appendUtf8(out, static_cast<std::uint32_t>(r));
  }
  return out;
}

std::string hex4(unsigned unit) {
  static constexpr char kDigits[] = "0123456789abcdefABCDEF";
  std::string out = "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) {
    const unsigned d = (unit >> shift) & 0xf;
    // Either case of a hex letter.
    out += d < 10 ? kDigits[d] : kDigits[d + ((unit & 1) ? 6 : 0)];
  }
  return out;
}

// The body of a string literal (no quotes) from the input bytes.
std::string literalFrom(std::string_view in) {
  std::string lit;
  for (std::size_t i = 0; i < in.size(); ++i) {
    const auto b = static_cast<unsigned char>(in[i]);
    const unsigned next = i + 1 < in.size() ? static_cast<unsigned char>(in[i + 1]) : 0;
    const unsigned pick = b / 6;
    switch (b % 6) {
      case 0:  // a high surrogate
        lit += hex4(0xd800 | ((pick & 0x03) << 8) | next);
        break;
      case 1:  // a low surrogate
        lit += hex4(0xdc00 | ((pick & 0x03) << 8) | next);
        break;
      case 2:  // any code unit
        lit += hex4((b << 8) | next);
        break;
      case 3:
        lit += std::string("\\") + "\"\\/bfnrt"[pick % 8];
        break;
      case 4:
        lit += "\xc3\xa9";
        break;
      default: {
        const char c = static_cast<char>(0x20 + pick % 0x5f);
        lit += c == '"' || c == '\\' ? 'x' : c;
      }
    }
  }
  return lit;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string lit = literalFrom(std::string_view(reinterpret_cast<const char*>(data), size));
  const std::string want = goUnquote(lit);
  const std::string doc = "{\"" + lit + "\":[\"" + lit + "\"]}";
  simdjson::dom::parser parser;
  auto root = json::parse(parser, doc);
  FUZZ_CHECK(root);
  simdjson::dom::object obj;
  FUZZ_CHECK(root->get_object().get(obj) == simdjson::SUCCESS);
  for (auto [key, value] : obj) {
    FUZZ_CHECK(key == want);
    std::vector<std::string> items;
    FUZZ_CHECK(json::readJson(value, items, "value"));
    FUZZ_CHECK(items.size() == 1 && items[0] == want);
  }
  return 0;
}
