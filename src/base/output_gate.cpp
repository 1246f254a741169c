#include "base/output_gate.h"

#include <algorithm>

#include "base/text.h"

namespace tarvik::base {
namespace {

constexpr unsigned char kEscByte = 0x1B;
constexpr unsigned char kBelByte = 0x07;
constexpr unsigned char kCanByte = 0x18;
constexpr unsigned char kSubByte = 0x1A;
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
// The longest parameter list an allowed SGR can have; a longer one is
// still consumed whole, and dropped.
constexpr std::size_t kMaxParams = 32;

// The range the second byte of a UTF-8 character may take after `lead`;
// the ranges leave out overlong forms, surrogates and values past U+10FFFF.
struct SecondRange {
  unsigned char low;
  unsigned char high;
};

SecondRange secondRange(unsigned char lead) {
  if (lead == 0xE0) return {0xA0, 0xBF};
  if (lead == 0xED) return {0x80, 0x9F};
  if (lead == 0xF0) return {0x90, 0xBF};
  if (lead == 0xF4) return {0x80, 0x8F};
  return {0x80, 0xBF};
}

std::size_t utf8Length(unsigned char lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

char32_t decode(std::string_view bytes) {
  const auto b = [&](std::size_t i) {
    return static_cast<char32_t>(static_cast<unsigned char>(bytes[i]));
  };
  switch (bytes.size()) {
    case 2:
      return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3:
      return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default:
      return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

bool opensControlString(char32_t r) {
  return r == ']' || r == 'P' || r == 'X' || r == '^' || r == '_';
}

void replaceEach(std::string_view bytes, std::string& out) {
  for (std::size_t i = 0; i < bytes.size(); ++i) out += kReplacement;
}

}  // namespace

bool outputGateDrops(char32_t r) {
  if (r == '\n' || r == '\t') return false;
  return r < 0x20 || (r >= 0x7F && r <= 0x9F) || isBidiControl(r);
}

OutputGate::OutputGate(std::span<const std::string_view> allowed_sgr)
    : allowed_sgr_(allowed_sgr.begin(), allowed_sgr.end()) {}

void OutputGate::feed(std::string_view bytes, std::string& out) {
  for (char ch : bytes) step(static_cast<unsigned char>(ch), out);
}

void OutputGate::openControlString() {
  state_ = State::control_string;
  string_c2_ = false;
  string_bytes_ = 0;
  held_.clear();
}

void OutputGate::finish(std::string& out) {
  if (state_ == State::utf8) replaceEach(held_, out);
  if (state_ == State::control_string && string_bytes_ < kMaxControlString) {
    // Never closed: it was no string, and only its introducer goes.
    std::string body = std::move(held_);
    state_ = State::ground;
    feed(body, out);
    finish(out);
    return;
  }
  held_.clear();
  params_.clear();
  state_ = State::ground;
}

void OutputGate::step(unsigned char c, std::string& out) {
  switch (state_) {
    case State::ground:
      ground(c, out);
      return;
    case State::utf8:
      utf8(c, out);
      return;
    case State::esc:
      if (c == '[') {
        state_ = State::csi;
        params_.clear();
        csi_8bit_ = false;
        params_overlong_ = false;
      } else if (opensControlString(c)) {
        openControlString();
      } else if (c >= 0x20 && c <= 0x2F) {
        state_ = State::esc_intermediate;
      } else if (c >= 0x30 && c <= 0x7E) {
        state_ = State::ground;  // ESC c, ESC 7, ESC = and the like
      } else {
        // ESC before a control or non-ASCII: the ESC alone is dropped.
        state_ = State::ground;
        ground(c, out);
      }
      return;
    case State::esc_intermediate:
      if (c >= 0x20 && c <= 0x2F) return;
      state_ = State::ground;
      if (c < 0x30 || c > 0x7E) ground(c, out);
      return;
    case State::csi:
      csi(c, out);
      return;
    case State::control_string:
      // Ended as a terminal ends it: by its terminator, by CAN or SUB, or
      // before a line feed; past its bound the text goes on.
      if (c == kBelByte || c == kCanByte || c == kSubByte || (string_c2_ && c == 0x9C)) {
        state_ = State::ground;
      } else if (c == kEscByte) {
        state_ = State::control_string_esc;
      } else if (c == '\n' || (string_bytes_ >= kMaxControlString && (c < 0x80 || c > 0xBF))) {
        state_ = State::ground;
        ground(c, out);
        return;
      } else if (string_bytes_ < kMaxControlString) {
        held_ += static_cast<char>(c);
      }
      ++string_bytes_;
      string_c2_ = c == 0xC2;
      return;
    case State::control_string_esc:
      if (c == '\\') {
        state_ = State::ground;
        return;
      }
      // Any other ESC ends the string and begins a sequence of its own.
      state_ = State::esc;
      step(c, out);
      return;
  }
}

void OutputGate::ground(unsigned char c, std::string& out) {
  if (c == '\n' || c == '\t' || (c >= 0x20 && c < 0x7F)) {
    out += static_cast<char>(c);
  } else if (c == kEscByte) {
    state_ = State::esc;
  } else if (c < 0x80) {
    // Other C0 controls and DEL.
  } else if (std::size_t n = utf8Length(c); n > 0) {
    state_ = State::utf8;
    held_.assign(1, static_cast<char>(c));
    need_ = n;
  } else {
    out += kReplacement;
  }
}

void OutputGate::utf8(unsigned char c, std::string& out) {
  const auto lead = static_cast<unsigned char>(held_[0]);
  const SecondRange range = held_.size() == 1 ? secondRange(lead) : SecondRange{0x80, 0xBF};
  if (c < range.low || c > range.high) {
    // The character is cut short: each byte so far is invalid alone.
    replaceEach(held_, out);
    held_.clear();
    state_ = State::ground;
    ground(c, out);
    return;
  }
  held_ += static_cast<char>(c);
  if (held_.size() < need_) return;
  state_ = State::ground;
  rune(decode(held_), out);
  held_.clear();
}

void OutputGate::rune(char32_t r, std::string& out) {
  if (r == 0x9B) {  // 8-bit CSI: never one of ours
    state_ = State::csi;
    params_.clear();
    csi_8bit_ = true;
    params_overlong_ = false;
  } else if (r == 0x9D || r == 0x90 || r == 0x98 || r == 0x9E || r == 0x9F) {
    openControlString();  // 8-bit OSC, DCS, SOS, PM, APC
  } else if (outputGateDrops(r)) {
    // Other C1 controls and the bidirectional controls are dropped.
  } else {
    out += held_;
  }
}

void OutputGate::csi(unsigned char c, std::string& out) {
  if (c >= 0x20 && c <= 0x3F) {
    if (params_.size() < kMaxParams) {
      params_ += static_cast<char>(c);
    } else {
      params_overlong_ = true;
    }
    return;
  }
  state_ = State::ground;
  if (c >= 0x40 && c <= 0x7E) {
    if (c == 'm' && sgrAllowed()) {
      out += "\x1b[";
      out += params_;
      out += 'm';
    }
    return;
  }
  // A sequence broken by any other byte ends before that byte.
  ground(c, out);
}

bool OutputGate::sgrAllowed() const {
  if (csi_8bit_ || params_overlong_) return false;
  return std::find(allowed_sgr_.begin(), allowed_sgr_.end(), params_) != allowed_sgr_.end();
}

GateStreamBuf::GateStreamBuf(std::streambuf* target, std::span<const std::string_view> allowed_sgr,
                             bool byte_sink)
    : target_(target), byte_sink_(byte_sink), gate_(allowed_sgr) {}

bool GateStreamBuf::passBytes(std::string_view bytes) {
  if (!byte_sink_) return false;
  std::lock_guard lock(mu_);
  const auto n = static_cast<std::streamsize>(bytes.size());
  return target_->sputn(bytes.data(), n) == n;
}

GateStreamBuf::~GateStreamBuf() {
  std::lock_guard lock(mu_);
  scratch_.clear();
  gate_.finish(scratch_);
  if (!scratch_.empty())
    target_->sputn(scratch_.data(), static_cast<std::streamsize>(scratch_.size()));
  target_->pubsync();
}

bool GateStreamBuf::pass(std::string_view bytes) {
  std::lock_guard lock(mu_);
  scratch_.clear();
  gate_.feed(bytes, scratch_);
  if (scratch_.empty()) return true;
  const auto n = static_cast<std::streamsize>(scratch_.size());
  return target_->sputn(scratch_.data(), n) == n;
}

GateStreamBuf::int_type GateStreamBuf::overflow(int_type c) {
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  const char ch = traits_type::to_char_type(c);
  return pass(std::string_view(&ch, 1)) ? c : traits_type::eof();
}

std::streamsize GateStreamBuf::xsputn(const char* s, std::streamsize n) {
  return pass(std::string_view(s, static_cast<std::size_t>(n))) ? n : 0;
}

int GateStreamBuf::sync() {
  std::lock_guard lock(mu_);
  return target_->pubsync();
}

}  // namespace tarvik::base
