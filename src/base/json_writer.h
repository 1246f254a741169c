// A streaming JSON writer that produces the system's one JSON form: keys in
// the order they are written, two-space (or no) indentation with
// `"key": value`, HTML-significant characters, C0 and C1 controls, DEL,
// U+2028/U+2029 and the bidirectional controls (U+202A-U+202E,
// U+2066-U+2069) escaped, so no string puts a control on a terminal that
// shows it; invalid UTF-8 written as \ufffd, and floats in their shortest
// round-trip text. Non-finite numbers cannot be written: the first one
// records an error and the writer's output must then be thrown away.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tarvik::base {

struct JsonStyle {
  // Text repeated once per nesting level; empty writes compact JSON.
  std::string indent;
  // Write < > & as \u003c \u003e \u0026.
  bool escape_html = true;
};

class JsonWriter {
 public:
  explicit JsonWriter(JsonStyle style = {});

  // Makes room for `bytes` of output up front. Growing a megabyte-sized
  // output step by step costs more in fresh memory than the encoding itself,
  // so callers that know the rough size (the registry file's last size)
  // should say so.
  void reserve(std::size_t bytes) { out_.reserve(bytes); }

  void beginObject();
  void endObject();
  void beginArray();
  void endArray();
  // The key of the next value inside an object.
  void key(std::string_view name);

  void string(std::string_view text);
  void integer(std::int64_t value);
  void unsignedInteger(std::uint64_t value);
  // NaN and infinities record the error "json: unsupported value: NaN"
  // ("+Inf", "-Inf") and write nothing.
  void number(double value);
  void boolean(bool value);
  void null();

  // The first encode error, if any. Once there is one, every later call
  // is ignored.
  const std::optional<Error>& error() const { return error_; }
  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  // Appends at most `max` bytes, written by `write(char*) -> char* end`.
  template <class Write>
  void append(std::size_t max, Write write);
  // The same after the separator and line break due before a value.
  template <class Write>
  void appendValue(std::size_t max, Write write);
  char* beforeValue(char* p);
  void begin(char bracket);
  void end(char bracket);

  JsonStyle style_;
  std::string out_;
  std::optional<Error> error_;
  // "\n" and the indent of the current level; empty for compact output.
  std::string line_break_;
  // Whether the current container has had an element yet, one bit a level.
  std::string has_elements_;
  bool after_key_ = false;
};

// `text` as a JSON string literal, quotes included.
[[nodiscard]] std::string jsonQuote(std::string_view text, bool escape_html = true);

// The JSON text of a finite float: shortest round-trip digits, integral values
// without ".0", exponent form only below 1e-6 or from 1e21, with a
// single-digit negative exponent not zero-padded ("1e-7", "1.5e-7", "1e-10",
// "1e+21"). Non-finite values give "NaN", "+Inf" or "-Inf", which are not
// JSON; JsonWriter::number refuses them.
[[nodiscard]] std::string jsonNumberText(double value);

}  // namespace tarvik::base
