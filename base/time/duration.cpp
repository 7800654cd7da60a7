/*
 * Formats and parses Go-style duration text using unsigned 64-bit nanosecond magnitudes.
 * FormatDuration fills a stack buffer from its end backward: unit, fraction, integer digits, then
 * sign. ParseDuration strips the sign and loops over number-unit pairs. It sums them into a
 * magnitude capped at 2^63 and applies the sign only at the end, so the most negative int64 stays
 * reachable.
 */
#include "base/time/duration.h"

#include <cstdint>

#include "base/time/quote.h"

namespace nuvrel::base {
namespace {

using time_internal::Quote;

constexpr uint64_t kNanosecond = 1;
constexpr uint64_t kMicrosecond = 1000 * kNanosecond;
constexpr uint64_t kMillisecond = 1000 * kMicrosecond;
constexpr uint64_t kSecond = 1000 * kMillisecond;
constexpr uint64_t kMinute = 60 * kSecond;
constexpr uint64_t kHour = 60 * kMinute;
// 2^63 is the magnitude of the most negative int64. Every running value is checked against it, and
// a positive result is checked against one less.
constexpr uint64_t kTwo63 = uint64_t{1} << 63;

// Writes the `prec` low decimal digits of v before buf[w] as a fraction, leaving
// out trailing zeros (and the point when all are zero). Returns v without them.
uint64_t FormatFraction(char* buf, int& w, uint64_t v, int prec) {
  // Nothing is written until the first non-zero digit from the low end; zeros after that are kept.
  // Example: 1500 with prec 3 writes "5", then ".", and returns 1.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return v;
}

void FormatInt(char* buf, int& w, uint64_t v) {
  do {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0);
}

// Consumes leading digits; fails when the value passes 2^63.
bool LeadingInt(std::string_view& s, uint64_t& x) {
  x = 0;
  size_t i = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    // The check comes before multiplying, so x*10 cannot wrap. x may reach exactly 2^63, which
    // only a negative duration can use.
    if (x > kTwo63 / 10) return false;
    x = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (x > kTwo63) return false;
  }
  s.remove_prefix(i);
  return true;
}

// Consumes leading fraction digits; precision stops growing instead of failing
// once the digits no longer fit.
void LeadingFraction(std::string_view& s, uint64_t& x, double& scale) {
  x = 0;
  scale = 1;
  bool overflow = false;
  size_t i = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    // Digits after the overflow are still consumed, so they are not read as a unit. They add
    // nothing to x or scale, so x/scale stays the value of the kept prefix.
    if (overflow) continue;
    if (x > (kTwo63 - 1) / 10) {
      overflow = true;
      continue;
    }
    const uint64_t y = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (y > kTwo63) {
      overflow = true;
      continue;
    }
    x = y;
    scale *= 10;
  }
  s.remove_prefix(i);
}

// Exact, case-sensitive match, so "S" and "d" are unknown units.
bool UnitOf(std::string_view u, uint64_t& unit) {
  static constexpr struct {
    std::string_view name;
    uint64_t value;
  } kUnits[] = {
      {"ns", kNanosecond},
      {"us", kMicrosecond},
      {"\xc2\xb5s", kMicrosecond},
      {"\xce\xbcs", kMicrosecond},
      {"ms", kMillisecond},
      {"s", kSecond},
      {"m", kMinute},
      {"h", kHour},
  };
  for (const auto& entry : kUnits) {
    if (entry.name == u) {
      unit = entry.value;
      return true;
    }
  }
  return false;
}

}  // namespace

std::string FormatDuration(Duration d) {
  char buf[32];
  int w = sizeof buf;
  const int64_t n = d.count();
  const bool neg = n < 0;
  // Unsigned negation keeps the most negative value representable.
  uint64_t u = static_cast<uint64_t>(n);
  if (neg) u = -u;

  if (u < kSecond) {
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) return "0s";
    if (u < kMicrosecond) {
      buf[--w] = 'n';
    } else if (u < kMillisecond) {
      prec = 3;
      buf[--w] = '\xb5';  // U+00B5 MICRO SIGN in UTF-8
      // The buffer fills backward, so the micro sign's second byte goes in first.
      buf[--w] = '\xc2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    u = FormatFraction(buf, w, u, prec);
    FormatInt(buf, w, u);
  } else {
    buf[--w] = 's';
    // Example: 3723004005006ns writes ".004005006", then 3, "m", 2, "h", 1, giving
    // 1h2m3.004005006s. Zero minutes and seconds are still printed once a larger unit appears.
    u = FormatFraction(buf, w, u, 9);
    FormatInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      FormatInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        FormatInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - static_cast<size_t>(w));
}

Result<Duration> ParseDuration(std::string_view s) {
  const std::string_view orig = s;
  auto invalid = [&] {
    return std::unexpected(Error::New("time: invalid duration " + Quote(orig)));
  };

  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // A bare "0" is the only unitless input accepted; "00" enters the loop and fails for its missing
  // unit.
  if (s == "0") return Duration::zero();
  if (s.empty()) return invalid();

  uint64_t total = 0;
  while (!s.empty()) {
    const auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
    if (!(s[0] == '.' || is_digit(s[0]))) return invalid();

    uint64_t v = 0;
    const size_t before_int = s.size();
    if (!LeadingInt(s, v)) return invalid();
    // pre and post record whether digits were consumed, so "5.s" and ".5s" pass but "." alone
    // fails.
    const bool pre = before_int != s.size();

    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      const size_t before_frac = s.size();
      LeadingFraction(s, f, scale);
      post = before_frac != s.size();
    }
    if (!pre && !post) return invalid();

    // The unit runs up to the next digit or point, so "1h-2m" yields the unit "h-", which UnitOf
    // rejects.
    size_t i = 0;
    while (i < s.size() && s[i] != '.' && !is_digit(s[i])) ++i;
    if (i == 0) {
      return std::unexpected(Error::New("time: missing unit in duration " + Quote(orig)));
    }
    const std::string_view unit_name = s.substr(0, i);
    s.remove_prefix(i);
    uint64_t unit = 0;
    if (!UnitOf(unit_name, unit)) {
      return std::unexpected(
          Error::New("time: unknown unit " + Quote(unit_name) + " in duration " + Quote(orig)));
    }
    // Example: 3000000h fails here, since 2^63 divided by an hour in nanoseconds is 2562047.
    if (v > kTwo63 / unit) return invalid();
    v *= unit;
    if (f > 0) {
      // A double is exact enough here: the fractional part is at most an hour.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kTwo63) return invalid();
    }
    total += v;
    if (total > kTwo63) return invalid();
  }
  // Negating the unsigned total and casting gives the most negative int64 when total is exactly
  // 2^63.
  if (neg) return Duration(static_cast<int64_t>(-total));
  // 9223372036854775.808us reaches exactly 2^63 and fails only here, because it is positive.
  if (total > kTwo63 - 1) return invalid();
  return Duration(static_cast<int64_t>(total));
}

}  // namespace nuvrel::base
