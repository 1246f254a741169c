#include "history/network_line.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>

namespace tarvik::history {
namespace {

bool isDecimalDigit(char c) { return c >= '0' && c <= '9'; }

// The powers of ten a double holds exactly.
constexpr std::array<double, 23> kExactPowers = {
    1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
    1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
// And those an x87 extended double holds exactly (5^27 < 2^64).
constexpr std::array<long double, 28> kExtendedPowers = {
    1e0L,  1e1L,  1e2L,  1e3L,  1e4L,  1e5L,  1e6L,  1e7L,  1e8L,  1e9L,
    1e10L, 1e11L, 1e12L, 1e13L, 1e14L, 1e15L, 1e16L, 1e17L, 1e18L, 1e19L,
    1e20L, 1e21L, 1e22L, 1e23L, 1e24L, 1e25L, 1e26L, 1e27L};

// mantissa / 10^k correctly rounded, for any 64-bit mantissa: an extended
// double holds both exactly and rounds their quotient once; rounding that
// to a double gives the correctly rounded quotient unless it lies exactly
// halfway between two doubles, which is left to the caller. Nothing where
// long double is not the 64-bit extended form.
std::optional<double> extendedQuotient(std::uint64_t mantissa, std::size_t k) {
  if constexpr (std::numeric_limits<long double>::digits != 64) {
    return std::nullopt;
  } else {
    if (k >= kExtendedPowers.size()) return std::nullopt;
    const long double quotient = static_cast<long double>(mantissa) / kExtendedPowers[k];
    std::uint64_t significand = 0;  // the first 8 of its 10 bytes
    std::memcpy(&significand, &quotient, sizeof significand);
    // The 11 bits a double drops, exactly one half of its last place.
    if ((significand & 0x7FF) == 0x400) return std::nullopt;
    return static_cast<double>(quotient);
  }
}

// The value of the eight bytes at `p` when all are ASCII digits.
bool eightDigits(const char* p, std::uint64_t& out) {
  std::uint64_t v = 0;
  std::memcpy(&v, p, sizeof v);
  constexpr std::uint64_t kHigh = 0xF0F0F0F0F0F0F0F0;
  if (((v & kHigh) | (((v + 0x0606060606060606) & kHigh) >> 4)) != 0x3333333333333333) {
    return false;
  }
  // Bytes in memory order, most significant digit first.
  v -= 0x3030303030303030;
  v = v * 10 + (v >> 8);
  out = ((v & 0x000000FF000000FF) * (100 + (1000000ULL << 32)) +
         ((v >> 16) & 0x000000FF000000FF) * (1 + (10000ULL << 32))) >>
        32;
  return true;
}

// A cursor over the line that only moves on what it accepts.
class Reader {
 public:
  explicit Reader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  bool atEnd() const { return p_ == end_; }
  std::size_t left() const { return static_cast<std::size_t>(end_ - p_); }

  bool literal(std::string_view s) {
    if (static_cast<std::size_t>(end_ - p_) < s.size() || std::memcmp(p_, s.data(), s.size()) != 0) {
      return false;
    }
    p_ += s.size();
    return true;
  }

  // The text of a string up to its closing quote, when it needs no
  // unescaping and no UTF-8 check: printable ASCII other than a backslash.
  bool plainString(std::string_view& out) {
    const char* start = p_;
    for (const char* q = p_; q < end_; ++q) {
      const auto c = static_cast<unsigned char>(*q);
      if (c == '"') {
        out = std::string_view(start, static_cast<std::size_t>(q - start));
        p_ = q + 1;
        return true;
      }
      if (c < 0x20 || c >= 0x80 || c == '\\') return false;
    }
    return false;
  }

  // An unsigned integer below 2^64 without leading zeros. What follows is
  // the caller's to check, so "1.5" or "1e3" fails there.
  bool unsignedInteger(std::uint64_t& out) {
    const char* q = p_;
    std::uint64_t value = 0;
    while (q < end_ && isDecimalDigit(*q) && q - p_ < 19)
      value = value * 10 + static_cast<unsigned>(*q++ - '0');
    if (q < end_ && isDecimalDigit(*q)) {
      // A twentieth digit, when the number stays below 2^64.
      constexpr std::uint64_t kMax = ~std::uint64_t{0};
      const auto last = static_cast<unsigned>(*q - '0');
      if (value > (kMax - last) / 10) return false;
      value = value * 10 + last;
      ++q;
      if (q < end_ && isDecimalDigit(*q)) return false;
    }
    const std::size_t digits = static_cast<std::size_t>(q - p_);
    if (digits == 0 || (digits > 1 && *p_ == '0')) return false;
    out = value;
    p_ = q;
    return true;
  }

  // A non-negative number as JSON has it. An integer is held as a 64-bit
  // integer first and then converted, as a JSON document holds it. A
  // fraction or exponent is read correctly rounded: exactly, with one
  // rounding, when digits and power of ten are exact doubles, else by
  // from_chars, and then only when that gives a normal number.
  bool number(double& out) {
    const char* q = p_;
    std::uint64_t mantissa = 0;
    if (q == end_ || !isDecimalDigit(*q)) return false;
    std::size_t digits = 0;
    if (*q == '0') {
      ++q;  // a leading zero stands alone
    } else {
      digits = readDigits(q, mantissa);
    }
    std::size_t fraction = 0;
    if (q < end_ && *q == '.') {
      ++q;
      fraction = readDigits(q, mantissa);
      if (fraction == 0) return false;
      digits += fraction;
    }
    bool exponent = false;
    if (q < end_ && (*q == 'e' || *q == 'E')) {
      ++q;
      if (q < end_ && (*q == '+' || *q == '-')) ++q;
      const char* first = q;
      while (q < end_ && isDecimalDigit(*q)) ++q;
      if (q == first) return false;
      exponent = true;
    }
    if (fraction == 0 && !exponent) {
      if (digits > 18) return false;
      out = static_cast<double>(static_cast<std::int64_t>(mantissa));
    } else if (!exponent && digits <= 19 && mantissa <= (std::uint64_t{1} << 53) &&
               fraction < kExactPowers.size()) {
      out = static_cast<double>(mantissa) / kExactPowers[fraction];
    } else if (auto extended = !exponent && digits <= 19 ? extendedQuotient(mantissa, fraction)
                                                       : std::nullopt) {
      out = *extended;
    } else {
      double value = 0;
      const auto [ptr, ec] = std::from_chars(p_, q, value, std::chars_format::general);
      if (ec != std::errc{} || ptr != q || std::fpclassify(value) != FP_NORMAL) return false;
      out = value;
    }
    p_ = q;
    return true;
  }

 private:
  // Moves `q` over the digits there, adding them to `value` (which wraps
  // past 19 digits); returns how many there were.
  std::size_t readDigits(const char*& q, std::uint64_t& value) const {
    const char* first = q;
    std::uint64_t eight = 0;
    while (end_ - q >= 8 && eightDigits(q, eight)) {
      value = value * 100'000'000 + eight;
      q += 8;
    }
    while (q < end_ && isDecimalDigit(*q)) value = value * 10 + static_cast<unsigned>(*q++ - '0');
    return static_cast<std::size_t>(q - first);
  }

  const char* p_;
  const char* end_;
};

std::size_t countBraces(std::string_view text) {
  std::size_t count = 0;
  for (const char* p = text.data(), *end = p + text.size();
       (p = static_cast<const char*>(std::memchr(p, '{', static_cast<std::size_t>(end - p)))) != nullptr;
       ++p) {
    ++count;
  }
  return count;
}

bool decodeInterface(Reader& in, InterfaceSample& out) {
  std::string_view name;
  if (!in.literal(R"({"interface":")") || !in.plainString(name)) return false;
  out.interface.assign(name);
  return in.literal(R"(,"rx_mbps":)") && in.number(out.rx_mbps) &&
         in.literal(R"(,"tx_mbps":)") && in.number(out.tx_mbps) &&
         in.literal(R"(,"rx_drops":)") && in.unsignedInteger(out.rx_drops) &&
         in.literal(R"(,"tx_drops":)") && in.unsignedInteger(out.tx_drops) && in.literal("}");
}

}  // namespace

bool decodeNetworkLine(std::string_view line, NetworkSnapshot& out) {
  Reader in(line);
  std::string_view stamp;
  if (!in.literal(R"({"timestamp":")") || !in.plainString(stamp)) return false;
  auto time = base::Time::parseRfc3339(stamp);
  if (!time) return false;
  out.timestamp = *time;
  if (!in.literal(R"(,"interfaces":[)")) return false;
  std::size_t count = 0;
  if (out.interfaces.capacity() == 0) {
    // A record that is kept gets its list in one allocation: each sample
    // opens one brace, unless a name holds one.
    out.interfaces.reserve(countBraces(line.substr(line.size() - in.left())));
  }
  if (!in.literal("]")) {
    do {
      if (count == out.interfaces.size()) out.interfaces.emplace_back();
      if (!decodeInterface(in, out.interfaces[count++])) return false;
    } while (in.literal(","));
    if (!in.literal("]")) return false;
  }
  out.interfaces.resize(count);
  return in.literal("}") && in.atEnd();
}

}  // namespace tarvik::history
