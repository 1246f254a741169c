// The gate in front of the process's own output: whatever a handler writes
// to standard output or error leaves the process through it.
#pragma once

#include <cstddef>
#include <mutex>
#include <span>
#include <streambuf>
#include <string>
#include <string_view>
#include <vector>

namespace tarvik::base {

// The most bytes a control string (OSC, DCS, SOS, PM, APC) may have before
// the gate and the cleaner (sanitizeNodeText) take it as ended, as a
// terminal bounds what it holds of one; what comes after it is text again.
inline constexpr std::size_t kMaxControlString = 4096;

// Whether the gate drops this code point wherever it stands in text, apart
// from any escape sequence: the C0 controls but line feed and tab, DEL, the
// C1 controls and the bidirectional controls (U+202A-U+202E,
// U+2066-U+2069). A terminal of the process's own (the dashboard's
// renderer) draws none of them either.
[[nodiscard]] bool outputGateDrops(char32_t r);

// A byte filter that keeps its state from one piece to the next, so an
// escape sequence or a UTF-8 character split across two writes is judged
// whole. Valid UTF-8 text, line feeds and tabs pass; so does an SGR
// sequence (ESC [ params m) whose parameters are one of `allowed_sgr`
// exactly. Every other escape sequence (CSI, OSC, DCS, SOS, PM, APC, their
// 8-bit introducers, two-byte ESC forms) is dropped whole, as are the other
// C0 and C1 controls, DEL and the bidirectional controls (U+202A-U+202E,
// U+2066-U+2069). Each invalid UTF-8 byte becomes U+FFFD. A control string
// ends as a terminal ends it: by its terminator, by CAN or SUB, before a
// line feed or another ESC, or once past kMaxControlString bytes (at the
// next character); what follows it passes. Not thread-safe.
class OutputGate {
 public:
  explicit OutputGate(std::span<const std::string_view> allowed_sgr = {});

  // Appends to `out` what of `bytes` passes and can be judged now; an
  // unfinished sequence or character waits for the next piece.
  void feed(std::string_view bytes, std::string& out);
  // The end of the stream: an unfinished character gives U+FFFD for each
  // of its bytes, an unfinished sequence is dropped; a control string
  // still open was none, and its body passes as text.
  void finish(std::string& out);

 private:
  enum class State { ground, utf8, esc, esc_intermediate, csi, control_string, control_string_esc };

  void ground(unsigned char c, std::string& out);
  void rune(char32_t r, std::string& out);
  void utf8(unsigned char c, std::string& out);
  void csi(unsigned char c, std::string& out);
  void step(unsigned char c, std::string& out);
  void openControlString();
  bool sgrAllowed() const;

  std::vector<std::string> allowed_sgr_;
  State state_ = State::ground;
  // The bytes of an unfinished UTF-8 character, or of an open control
  // string's body (up to its bound).
  std::string held_;
  std::size_t need_ = 0;  // its length
  std::string params_;    // a CSI's parameters and intermediates so far
  bool csi_8bit_ = false;
  bool params_overlong_ = false;
  bool string_c2_ = false;      // a control string's last byte was 0xC2
  std::size_t string_bytes_ = 0;  // a control string's length so far
};

// A stream buffer that passes everything written to it through an
// OutputGate into `target` (not owned, must outlive it). It holds no bytes
// of its own beyond the gate's unfinished piece: sync flushes `target`,
// and the destructor finishes the gate. Writes from several threads are
// taken one at a time.
class GateStreamBuf final : public std::streambuf {
 public:
  // `byte_sink`: the target is a file or a pipe, no terminal and no text
  // channel, where content that is a node's or a file's own goes on as it
  // stands (passBytes).
  GateStreamBuf(std::streambuf* target, std::span<const std::string_view> allowed_sgr,
                bool byte_sink = false);
  ~GateStreamBuf() override;
  GateStreamBuf(const GateStreamBuf&) = delete;
  GateStreamBuf& operator=(const GateStreamBuf&) = delete;

  [[nodiscard]] bool byteSink() const { return byte_sink_; }
  // Writes `bytes` to a byte sink's target as they stand, after what the
  // gate let out before them; false (nothing written) for any other target,
  // or when the target took less.
  bool passBytes(std::string_view bytes);

 protected:
  int_type overflow(int_type c) override;
  std::streamsize xsputn(const char* s, std::streamsize n) override;
  int sync() override;

 private:
  bool pass(std::string_view bytes);

  std::mutex mu_;
  std::streambuf* target_;  // guarded by mu_
  const bool byte_sink_;
  OutputGate gate_;         // guarded by mu_
  std::string scratch_;     // guarded by mu_
};

}  // namespace tarvik::base
