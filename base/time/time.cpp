/*
 * Implements Time as Unix seconds, a nanosecond part normalized to [0, 1e9), and a UTC offset that
 * affects only civil fields and text. FromUnix and Date normalize their inputs into that form,
 * Date by carrying each civil field upward through DaysFromCivil. Arithmetic clamps at the int64
 * ends instead of wrapping. Civil and Format shift by the offset and convert back with
 * CivilFromDays. ParseRFC3339 reads one fixed layout field by field, following Go's checks and
 * messages, and builds its result with Date.
 */
#include "base/time/time.h"

#include <ctime>
#include <limits>
#include <ostream>

#include "base/time/quote.h"

namespace nuvrel::base {
namespace {

using time_internal::Quote;

constexpr int64_t kNanosPerSecond = 1'000'000'000;
constexpr int64_t kSecondsPerDay = 86'400;
constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();
constexpr int64_t kInt64Min = std::numeric_limits<int64_t>::min();

// Overflow can only happen in b's direction, so the sign of b picks the end to clamp to.
int64_t SaturatingAdd(int64_t a, int64_t b) {
  int64_t sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return b > 0 ? kInt64Max : kInt64Min;
}

// a = q*b + r with 0 <= r < b, for b > 0, without overflow at the int64 ends.
void FloorDivMod(int64_t a, int64_t b, int64_t& q, int64_t& r) {
  // C++ division truncates toward zero, so a negative remainder is lifted by one divisor. Example:
  // -1 by 60 gives q = -1, r = 59.
  q = a / b;
  r = a % b;
  if (r < 0) {
    q -= 1;
    r += b;
  }
}

// whole*unit + part, where |part| < unit. False when the result leaves int64.
bool Combine(int64_t whole, int64_t part, int64_t unit, int64_t& out) {
  // Give both terms the same sign so an in-range result never overflows halfway.
  if (whole > 0 && part < 0) {
    whole -= 1;
    part += unit;
  } else if (whole < 0 && part > 0) {
    whole += 1;
    part -= unit;
  }
  // Example: -1 s and +500000000 ns become 0 and -500000000, giving -500000000. With matching
  // signs the product is no larger in magnitude than the result, so these checks fail only on true
  // overflow.
  return !__builtin_mul_overflow(whole, unit, &out) && !__builtin_add_overflow(out, part, &out);
}

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
int64_t DaysFromCivil(int64_t y, int m, int d) {
  // Years are counted from March, which makes February, with its leap day, the last month.
  // Example: 1970, month 1, day 1 gives era 4, yoe 369, doy 306 and doe 135080, and 4*146097 +
  // 135080 - 719468 = 0.
  y -= m <= 2 ? 1 : 0;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;                                    // [0, 399]
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;  // [0, 365]
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;            // [0, 146096]
  return era * 146097 + doe - 719468;
}

void CivilFromDays(int64_t z, int64_t& y, int& m, int& d) {
  // Inverse of DaysFromCivil. The shift puts day 0 at March 1 of year 0, so eras of 146097 days
  // start on a March 1.
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = yoe + era * 400 + (m <= 2 ? 1 : 0);
}

bool IsLeap(int64_t year) {
  return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

int DaysIn(int month, int64_t year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && IsLeap(year)) return 29;
  return kDays[month - 1];
}

// Decimal x, zero-padded to `width` digits, '-' in front when negative.
void AppendInt(std::string& out, int64_t x, int width) {
  // Unsigned negation handles the most negative value. Padding follows the sign, so -5 with width
  // 4 becomes -0005.
  uint64_t u = static_cast<uint64_t>(x);
  if (x < 0) {
    out.push_back('-');
    u = -u;
  }
  char buf[20];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u > 0);
  for (int i = n; i < width; ++i) out.push_back('0');
  while (n > 0) out.push_back(buf[--n]);
}

bool IsDigit(std::string_view s, size_t i) {
  return i < s.size() && s[i] >= '0' && s[i] <= '9';
}

// A one- or two-digit number (two when `fixed`) at the front of s, consumed on success.
bool TakeNumber(std::string_view& s, bool fixed, int& out) {
  // When fixed, a lone digit fails without consuming anything. Otherwise at most two digits are
  // taken, and any third is left for the caller's next check.
  if (!IsDigit(s, 0)) return false;
  if (!IsDigit(s, 1)) {
    if (fixed) return false;
    out = s[0] - '0';
    s.remove_prefix(1);
    return true;
  }
  out = (s[0] - '0') * 10 + (s[1] - '0');
  s.remove_prefix(2);
  return true;
}

}  // namespace

Time Time::FromUnix(int64_t sec, int64_t nsec) {
  // Example: nsec = -1 borrows one second and becomes 999999999, and 1500000000 carries one second
  // and leaves 500000000. The offset stays default-constructed.
  if (nsec < 0 || nsec >= kNanosPerSecond) {
    sec = SaturatingAdd(sec, nsec / kNanosPerSecond);
    nsec %= kNanosPerSecond;
    if (nsec < 0) {
      nsec += kNanosPerSecond;
      sec = SaturatingAdd(sec, -1);
    }
  }
  Time t;
  t.sec_ = sec;
  t.nsec_ = static_cast<int32_t>(nsec);
  return t;
}

Time Time::FromUnixMilli(int64_t msec) {
  // Both parts truncate toward zero, so -1500 gives -1 s and -500000000 ns, which FromUnix turns
  // into -2 s and 500000000 ns.
  return FromUnix(msec / 1000, (msec % 1000) * 1'000'000);
}

Time Time::Date(int year, int month, int day, int hour, int minute, int second, int nanosecond,
                int offset_seconds) {
  // Each field carries into the next larger one; int inputs cannot overflow int64 here.
  int64_t y = year;
  int64_t m0 = int64_t{month} - 1;
  int64_t carry = 0;
  // Example: month 13 gives m0 = 12, carry 1, m0 = 0, i.e. January of the next year; month 0
  // borrows a year and gives December.
  FloorDivMod(m0, 12, carry, m0);
  y += carry;

  int64_t ns = nanosecond;
  int64_t s = second;
  FloorDivMod(ns, kNanosPerSecond, carry, ns);
  s += carry;
  int64_t mi = minute;
  FloorDivMod(s, 60, carry, s);
  mi += carry;
  int64_t h = hour;
  FloorDivMod(mi, 60, carry, mi);
  h += carry;
  int64_t d = day;
  FloorDivMod(h, 24, carry, h);
  d += carry;

  // Counting from day 1 of the normalized month lets an oversized day roll into later months, so
  // day 32 of a 31-day month becomes the 1st of the next.
  const int64_t days = DaysFromCivil(y, static_cast<int>(m0) + 1, 1) + d - 1;
  Time t;
  t.sec_ = days * kSecondsPerDay + h * 3600 + mi * 60 + s - offset_seconds;
  t.nsec_ = static_cast<int32_t>(ns);
  t.offset_ = offset_seconds;
  return t;
}

Time Time::In(int offset_seconds) const {
  // Only the offset changes; the instant stays the same.
  Time t = *this;
  t.offset_ = offset_seconds;
  return t;
}

Time Time::Local() const {
  const auto tt = static_cast<std::time_t>(sec_);
  std::tm tm{};
  // localtime_r fails only for instants whose year does not fit an int.
  if (localtime_r(&tt, &tm) == nullptr) return In(0);
  return In(static_cast<int>(tm.tm_gmtoff));
}

LocalZone LocalZoneAt(Time t) {
  // tzset re-reads the process zone settings before the lookup. A failed lookup yields an empty
  // LocalZone, and a null tm_zone yields an empty abbreviation.
  tzset();
  const auto tt = static_cast<std::time_t>(t.Unix());
  std::tm tm{};
  if (localtime_r(&tt, &tm) == nullptr) return {};
  return {.Abbreviation = tm.tm_zone == nullptr ? "" : tm.tm_zone,
          .OffsetSeconds = static_cast<int>(tm.tm_gmtoff)};
}

int64_t Time::UnixMilli() const {
  int64_t out = 0;
  // nsec_ is non-negative, so the division floors to the earlier millisecond. On overflow the
  // result clamps by the sign of sec_.
  if (Combine(sec_, nsec_ / 1'000'000, 1000, out)) return out;
  return sec_ < 0 ? kInt64Min : kInt64Max;
}

int64_t Time::UnixNano() const {
  int64_t out = 0;
  if (Combine(sec_, nsec_, kNanosPerSecond, out)) return out;
  return sec_ < 0 ? kInt64Min : kInt64Max;
}

Time Time::Add(Duration d) const {
  const int64_t n = d.count();
  // n % 1e9 keeps n's sign, so nsec lies in (-1e9, 2e9) and needs at most one carry or borrow.
  // Example: 900000000 plus 200000000 gives one extra second and 100000000.
  int64_t dsec = n / kNanosPerSecond;
  int64_t nsec = nsec_ + n % kNanosPerSecond;
  if (nsec >= kNanosPerSecond) {
    ++dsec;
    nsec -= kNanosPerSecond;
  } else if (nsec < 0) {
    --dsec;
    nsec += kNanosPerSecond;
  }
  Time t = *this;
  t.sec_ = SaturatingAdd(sec_, dsec);
  t.nsec_ = static_cast<int32_t>(nsec);
  return t;
}

Duration Time::Sub(Time u) const {
  int64_t dsec = 0;
  int64_t out = 0;
  // When either step overflows, the difference lies beyond int64 and is clamped toward the side
  // the ordering points to.
  if (!__builtin_sub_overflow(sec_, u.sec_, &dsec) &&
      Combine(dsec, int64_t{nsec_} - u.nsec_, kNanosPerSecond, out)) {
    return Duration(out);
  }
  return Before(u) ? Duration::min() : Duration::max();
}

CivilTime Time::Civil() const {
  int64_t days = 0;
  int64_t secs = 0;
  // The offset is added first, so days and seconds are local wall time. Floor division keeps secs
  // in [0, 86400) before the epoch: sec -1 gives day -1 and 86399, i.e. 23:59:59.
  FloorDivMod(SaturatingAdd(sec_, offset_), kSecondsPerDay, days, secs);
  CivilTime c;
  CivilFromDays(days, c.year, c.month, c.day);
  c.hour = static_cast<int>(secs / 3600);
  c.minute = static_cast<int>(secs / 60 % 60);
  c.second = static_cast<int>(secs % 60);
  c.nanosecond = nsec_;
  return c;
}

std::string Time::Format(bool nanos) const {
  const CivilTime c = Civil();
  std::string out;
  out.reserve(35);
  AppendInt(out, c.year, 4);
  out.push_back('-');
  AppendInt(out, c.month, 2);
  out.push_back('-');
  AppendInt(out, c.day, 2);
  out.push_back('T');
  AppendInt(out, c.hour, 2);
  out.push_back(':');
  AppendInt(out, c.minute, 2);
  out.push_back(':');
  AppendInt(out, c.second, 2);
  if (nanos && nsec_ != 0) {
    std::string frac;
    AppendInt(frac, nsec_, 9);
    // Example: 500000000 pads to nine digits and trims to "5". nsec_ is non-zero here, so at least
    // one digit survives.
    frac.erase(frac.find_last_not_of('0') + 1);
    out.push_back('.');
    out += frac;
  }
  if (offset_ == 0) {
    out.push_back('Z');
    return out;
  }
  // Whole minutes only: seconds of an offset are dropped, as Go does.
  int zone = offset_ / 60;
  // Example: offset -19800 gives zone -330, written -05:30; offset 3600 gives +01:00.
  if (zone < 0) {
    out.push_back('-');
    zone = -zone;
  } else {
    out.push_back('+');
  }
  AppendInt(out, zone / 60, 2);
  out.push_back(':');
  AppendInt(out, zone % 60, 2);
  return out;
}

std::string Time::FormatRFC3339Nano() const {
  return Format(true);
}

std::string Time::FormatRFC3339() const {
  return Format(false);
}

Result<Time> ParseRFC3339(std::string_view input) {
  static constexpr std::string_view kLayout = "2006-01-02T15:04:05Z07:00";
  std::string_view v = input;

  // The checks, their order and the texts follow Go's layout-driven parser, so
  // the same inputs fail with the same messages.
  auto cannot = [&](std::string_view value_elem, std::string_view layout_elem) {
    // The value part is the unparsed rest of the input at the point of failure, not just the bad
    // field.
    return std::unexpected(Error::New("parsing time " + Quote(input) + " as " + Quote(kLayout) +
                                      ": cannot parse " + Quote(value_elem) + " as " +
                                      Quote(layout_elem)));
  };
  auto failed = [&](const std::string& detail) {
    return std::unexpected(Error::New("parsing time " + Quote(input) + ": " + detail));
  };
  auto out_of_range = [&](std::string_view what) {
    return failed(std::string(what) + " out of range");
  };
  auto literal = [&](char c) {
    if (v.empty() || v[0] != c) return false;
    v.remove_prefix(1);
    return true;
  };

  if (v.size() < 4 || !IsDigit(v, 0) || !IsDigit(v, 1) || !IsDigit(v, 2) || !IsDigit(v, 3)) {
    return cannot(v, "2006");
  }
  const int year = (v[0] - '0') * 1000 + (v[1] - '0') * 100 + (v[2] - '0') * 10 + (v[3] - '0');
  v.remove_prefix(4);
  if (!literal('-')) return cannot(v, "-");

  int month = 0;
  if (!TakeNumber(v, true, month)) return cannot(v, "01");
  if (month < 1 || month > 12) return out_of_range("month");
  if (!literal('-')) return cannot(v, "-");

  // Day 0 or 32 passes here; the calendar check comes last.
  int day = 0;
  if (!TakeNumber(v, true, day)) return cannot(v, "02");
  if (!literal('T')) return cannot(v, "T");

  // Go takes a one-digit hour here too.
  int hour = 0;
  if (!TakeNumber(v, false, hour)) return cannot(v, "15");
  if (hour >= 24) return out_of_range("hour");
  if (!literal(':')) return cannot(v, ":");

  int minute = 0;
  if (!TakeNumber(v, true, minute)) return cannot(v, "04");
  if (minute >= 60) return out_of_range("minute");
  if (!literal(':')) return cannot(v, ":");

  int second = 0;
  if (!TakeNumber(v, true, second)) return cannot(v, "05");
  if (second >= 60) return out_of_range("second");

  int nanosecond = 0;
  // A separator counts only when a digit follows. Otherwise it stays in v and fails at the zone
  // check.
  if (v.size() >= 2 && (v[0] == '.' || v[0] == ',') && IsDigit(v, 1)) {
    size_t n = 1;
    while (IsDigit(v, n)) ++n;
    // Digits past the ninth are dropped, not rounded.
    for (size_t i = 1; i < 10; ++i) {
      // Positions past the digits read as 0, so ".5" gives 500000000.
      nanosecond = nanosecond * 10 + (i < n ? v[i] - '0' : 0);
    }
    v.remove_prefix(n);
  }

  int offset = 0;
  if (!v.empty() && (v[0] == 'Z' || v[0] == 'z')) {
    v.remove_prefix(1);
  } else {
    // After Z or z, the zone must be a sign, two digits, a colon and two digits. Text beyond those
    // six characters is left for the extra-text check.
    if (v.size() < 6 || v[3] != ':') return cannot(v, "Z07:00");
    const std::string_view zone = v;
    std::string_view hh = v.substr(1, 2);
    std::string_view mm = v.substr(4, 2);
    int zone_hour = 0;
    int zone_minute = 0;
    const bool digits = TakeNumber(hh, true, zone_hour) && TakeNumber(mm, true, zone_minute);
    // Range first, as Go reports it before a bad sign. Offsets of 24 hours or
    // 60 minutes pass: some writers produce them.
    if (zone_minute > 60) return out_of_range("time zone offset minute");
    if (zone_hour > 24) return out_of_range("time zone offset hour");
    if (!digits || (v[0] != '+' && v[0] != '-')) return cannot(zone, "Z07:00");
    // Example: -05:30 gives (5*60 + 30)*60 = 19800, negated to -19800.
    offset = (zone_hour * 60 + zone_minute) * 60;
    if (v[0] == '-') offset = -offset;
    v.remove_prefix(6);
  }

  if (!v.empty()) return failed("extra text: " + Quote(v));
  // The day is checked against the real month length only after all syntax checks, so any syntax
  // error is reported first.
  if (day < 1 || day > DaysIn(month, year)) return failed("day out of range");
  return Time::Date(year, month, day, hour, minute, second, nanosecond, offset);
}

std::ostream& operator<<(std::ostream& os, const Time& t) {
  return os << t.FormatRFC3339Nano();
}

}  // namespace nuvrel::base
