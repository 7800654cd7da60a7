/*
 * Checks Time against the behaviour of Go's time package, chiefly through tables of inputs and
 * expected outputs: the RFC 3339 writers and the parser with its exact Go error text, the
 * zone-independent zero time, pinned Add and Sub at the Duration ends, the Unix conversions, Date
 * normalisation and the Civil breakdown. A sweep over years 1 to 9999 compares Civil with gmtime_r
 * and rebuilds each instant with Date. The local-zone tests set TZ through ScopedTimeZone, which
 * calls tzset and puts the old value back, so each TZ stays within its own case.
 */
#include "base/time/time.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <string>

namespace nuvrel::base {
namespace {

using std::chrono::hours;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Offsets in these tests are seconds east of UTC, so kHour is +01:00 and -kHour is -01:00.
constexpr int kHour = 3600;
// Passed as nanoseconds to FromUnix so that the instants land exactly on the ends UnixNano can
// return.
constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();
constexpr int64_t kInt64Min = std::numeric_limits<int64_t>::min();

// Same argument order as Time::Date; the last argument is the zone offset, not a fraction of a
// second.
Time D(int y, int mo, int d, int h, int mi, int s, int ns, int offset) {
  return Time::Date(y, mo, d, h, mi, s, ns, offset);
}

// `plain` is the FormatRFC3339 output, which leaves out the fraction however many nanoseconds
// there are.
struct TimeFormatCase {
  Time in;
  std::string nano;
  std::string plain;
};

// 120'000'000 ns prints ".12" because trailing zeros are dropped, while 100 ns prints ".0000001"
// because leading zeros are kept. An offset of -(3600+30) prints "-01:00" since its seconds are
// dropped. Years below 1 print with a minus sign or as 0000, and years past 9999 print without
// padding.
TEST(TimeFormatTest, WritesGoRFC3339) {
  const TimeFormatCase cases[] = {
      {D(2026, 3, 4, 5, 6, 7, 120'000'000, kHour), "2026-03-04T05:06:07.12+01:00",
       "2026-03-04T05:06:07+01:00"},
      {D(2026, 3, 4, 5, 6, 7, 123'456'789, 0), "2026-03-04T05:06:07.123456789Z",
       "2026-03-04T05:06:07Z"},
      {D(2026, 3, 4, 5, 6, 7, 100, 0), "2026-03-04T05:06:07.0000001Z", "2026-03-04T05:06:07Z"},
      {D(2026, 3, 4, 5, 6, 7, 500'000'000, 0), "2026-03-04T05:06:07.5Z", "2026-03-04T05:06:07Z"},
      {D(1999, 12, 31, 16, 0, 0, 0, -(7 * kHour + 1800)), "1999-12-31T16:00:00-07:30",
       "1999-12-31T16:00:00-07:30"},
      {D(2026, 1, 2, 3, 4, 5, 0, 5 * kHour + 45 * 60), "2026-01-02T03:04:05+05:45",
       "2026-01-02T03:04:05+05:45"},
      // Seconds of an offset are not written.
      {D(2026, 1, 2, 3, 4, 5, 0, -(kHour + 30)), "2026-01-02T03:04:05-01:00",
       "2026-01-02T03:04:05-01:00"},
      {Time(), "0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
      {Time().In(kHour), "0001-01-01T01:00:00+01:00", "0001-01-01T01:00:00+01:00"},
      {Time().Add(nanoseconds(-1)), "0000-12-31T23:59:59.999999999Z", "0000-12-31T23:59:59Z"},
      {D(-1, 1, 1, 0, 0, 0, 0, 0), "-0001-01-01T00:00:00Z", "-0001-01-01T00:00:00Z"},
      {D(9999, 12, 31, 23, 59, 59, 999'999'999, 0), "9999-12-31T23:59:59.999999999Z",
       "9999-12-31T23:59:59Z"},
      {D(12345, 6, 7, 8, 9, 10, 0, 0), "12345-06-07T08:09:10Z", "12345-06-07T08:09:10Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.in.FormatRFC3339Nano(), c.nano);
    EXPECT_EQ(c.in.FormatRFC3339(), c.plain);
  }
}

// `formatted` is what the parsed value writes back, which may differ from the input: ".100"
// becomes ".1", "+00:00" and "-00:00" become "Z", and ',' becomes '.'.
struct TimeParseCase {
  std::string in;
  Time want;  // compared with ==: instant and offset
  std::string formatted;
};

// A one-digit hour such as "5" is accepted here, while a one-digit month or minute is rejected in
// the error table. An offset hour of 24 is accepted and 25 is not. Year 0 counts as a leap year,
// so 0000-02-29 parses.
TEST(TimeParseTest, AcceptsWhatGoAccepts) {
  const TimeParseCase cases[] = {
      {"2026-03-04T05:06:07.12+01:00", D(2026, 3, 4, 5, 6, 7, 120'000'000, kHour),
       "2026-03-04T05:06:07.12+01:00"},
      {"2026-03-04T05:06:07Z", D(2026, 3, 4, 5, 6, 7, 0, 0), "2026-03-04T05:06:07Z"},
      {"2026-03-04T05:06:07.123456789Z", D(2026, 3, 4, 5, 6, 7, 123'456'789, 0),
       "2026-03-04T05:06:07.123456789Z"},
      {"2026-03-04T05:06:07.000000001Z", D(2026, 3, 4, 5, 6, 7, 1, 0),
       "2026-03-04T05:06:07.000000001Z"},
      {"2026-03-04T05:06:07.100Z", D(2026, 3, 4, 5, 6, 7, 100'000'000, 0),
       "2026-03-04T05:06:07.1Z"},
      // Past nine digits the fraction is cut, not rounded.
      {"2026-03-04T05:06:07.1234567899Z", D(2026, 3, 4, 5, 6, 7, 123'456'789, 0),
       "2026-03-04T05:06:07.123456789Z"},
      {"2026-03-04T05:06:07,5Z", D(2026, 3, 4, 5, 6, 7, 500'000'000, 0), "2026-03-04T05:06:07.5Z"},
      {"2026-03-04T05:06:07z", D(2026, 3, 4, 5, 6, 7, 0, 0), "2026-03-04T05:06:07Z"},
      {"2026-03-04T5:06:07Z", D(2026, 3, 4, 5, 6, 7, 0, 0), "2026-03-04T05:06:07Z"},
      {"1999-12-31T16:00:00-07:30", D(1999, 12, 31, 16, 0, 0, 0, -(7 * kHour + 1800)),
       "1999-12-31T16:00:00-07:30"},
      {"2026-03-04T05:06:07+00:00", D(2026, 3, 4, 5, 6, 7, 0, 0), "2026-03-04T05:06:07Z"},
      {"2026-03-04T05:06:07-00:00", D(2026, 3, 4, 5, 6, 7, 0, 0), "2026-03-04T05:06:07Z"},
      {"2026-03-04T05:06:07+24:00", D(2026, 3, 4, 5, 6, 7, 0, 24 * kHour),
       "2026-03-04T05:06:07+24:00"},
      {"2024-02-29T23:59:59Z", D(2024, 2, 29, 23, 59, 59, 0, 0), "2024-02-29T23:59:59Z"},
      {"2000-02-29T00:00:00Z", D(2000, 2, 29, 0, 0, 0, 0, 0), "2000-02-29T00:00:00Z"},
      {"0000-02-29T00:00:00Z", D(0, 2, 29, 0, 0, 0, 0, 0), "0000-02-29T00:00:00Z"},
      {"0001-01-01T00:00:00Z", Time(), "0001-01-01T00:00:00Z"},
      {"9999-12-31T23:59:59.999999999Z", D(9999, 12, 31, 23, 59, 59, 999'999'999, 0),
       "9999-12-31T23:59:59.999999999Z"},
  };
  for (const auto& c : cases) {
    Result<Time> got = ParseRFC3339(c.in);
    // ASSERT rather than EXPECT, so the loop stops before `*got` is read from a failed result.
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().Message();
    // == also compares the offset, so a right instant kept in the wrong zone fails here.
    EXPECT_EQ(*got, c.want) << c.in;
    EXPECT_EQ(got->FormatRFC3339Nano(), c.formatted) << c.in;
  }
}

struct ParseErrorCase {
  std::string in;
  std::string want;
};

// There are three message shapes. "cannot parse" names the unread rest of the input and the layout
// element expected at that point; "extra text" means the layout finished with input left over; the
// "out of range" forms come only after the whole layout has matched.
TEST(TimeParseTest, RejectsWithGoMessages) {
  // Shared middle part of the message that names the layout, Go's RFC 3339 form, so each case
  // spells out only the input and the failing element.
  const std::string as = R"( as "2006-01-02T15:04:05Z07:00": cannot parse )";
  const ParseErrorCase cases[] = {
      {"", R"(parsing time "")" + as + R"("" as "2006")"},
      {"26-03-04T05:06:07Z",
       R"(parsing time "26-03-04T05:06:07Z")" + as + R"("26-03-04T05:06:07Z" as "2006")"},
      {"2026/03/04T05:06:07Z",
       R"(parsing time "2026/03/04T05:06:07Z")" + as + R"("/03/04T05:06:07Z" as "-")"},
      {"2026-3-04T05:06:07Z",
       R"(parsing time "2026-3-04T05:06:07Z")" + as + R"("3-04T05:06:07Z" as "01")"},
      {"2026-03-04", R"(parsing time "2026-03-04")" + as + R"("" as "T")"},
      {"2026-03-04 05:06:07Z",
       R"(parsing time "2026-03-04 05:06:07Z")" + as + R"(" 05:06:07Z" as "T")"},
      {"2026-03-04T05:6:07Z", R"(parsing time "2026-03-04T05:6:07Z")" + as + R"("6:07Z" as "04")"},
      {"2026-03-04T05:06", R"(parsing time "2026-03-04T05:06")" + as + R"("" as ":")"},
      {"2026-03-04T05:06:07", R"(parsing time "2026-03-04T05:06:07")" + as + R"("" as "Z07:00")"},
      {"2026-03-04T05:06:07.Z",
       R"(parsing time "2026-03-04T05:06:07.Z")" + as + R"(".Z" as "Z07:00")"},
      {"2026-03-04T05:06:07+0100",
       R"(parsing time "2026-03-04T05:06:07+0100")" + as + R"("+0100" as "Z07:00")"},
      {"2026-03-04T05:06:07 01:00",
       R"(parsing time "2026-03-04T05:06:07 01:00")" + as + R"(" 01:00" as "Z07:00")"},
      {"2026-03-04T05:06:07+1x:00",
       R"(parsing time "2026-03-04T05:06:07+1x:00")" + as + R"("+1x:00" as "Z07:00")"},
      {"2026-03-04T05:06:07ZZ", R"(parsing time "2026-03-04T05:06:07ZZ": extra text: "Z")"},
      {"2026-03-04T05:06:07+01:00:00",
       R"(parsing time "2026-03-04T05:06:07+01:00:00": extra text: ":00")"},
      {"2026-13-04T05:06:07Z", R"(parsing time "2026-13-04T05:06:07Z": month out of range)"},
      {"2026-00-04T05:06:07Z", R"(parsing time "2026-00-04T05:06:07Z": month out of range)"},
      {"2026-03-04T24:00:00Z", R"(parsing time "2026-03-04T24:00:00Z": hour out of range)"},
      {"2026-03-04T05:60:07Z", R"(parsing time "2026-03-04T05:60:07Z": minute out of range)"},
      {"2026-03-04T05:06:60Z", R"(parsing time "2026-03-04T05:06:60Z": second out of range)"},
      {"2026-02-29T05:06:07Z", R"(parsing time "2026-02-29T05:06:07Z": day out of range)"},
      {"1900-02-29T05:06:07Z", R"(parsing time "1900-02-29T05:06:07Z": day out of range)"},
      {"2026-04-31T05:06:07Z", R"(parsing time "2026-04-31T05:06:07Z": day out of range)"},
      {"2026-03-00T05:06:07Z", R"(parsing time "2026-03-00T05:06:07Z": day out of range)"},
      {"2026-03-04T05:06:07+25:00",
       R"(parsing time "2026-03-04T05:06:07+25:00": time zone offset hour out of range)"},
      {"2026-03-04T05:06:07+01:61",
       R"(parsing time "2026-03-04T05:06:07+01:61": time zone offset minute out of range)"},
      // Bytes outside printable ASCII are quoted as \xNN.
      {"2026-03-04T05:06:07\xc2\xb5",
       R"(parsing time "2026-03-04T05:06:07\xc2\xb5")" + as + R"("\xc2\xb5" as "Z07:00")"},
  };
  for (const auto& c : cases) {
    Result<Time> got = ParseRFC3339(c.in);
    // The streamed `*got` is read only when the assertion fails, which is the case where a value
    // is present.
    ASSERT_FALSE(got.has_value()) << c.in << " parsed as " << *got;
    EXPECT_EQ(got.error().Message(), c.want);
  }
}

TEST(TimeTest, ZeroTimeIsYearOneInAnyZone) {
  const Time zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(zero.FormatRFC3339Nano(), "0001-01-01T00:00:00Z");
  EXPECT_EQ(zero.Unix(), -62135596800);
  EXPECT_EQ(zero.Civil(), (CivilTime{1, 1, 1, 0, 0, 0, 0}));

  Result<Time> parsed = ParseRFC3339("0001-01-01T00:00:00Z");
  ASSERT_TRUE(parsed.has_value());
  EXPECT_TRUE(parsed->IsZero());
  EXPECT_EQ(*parsed, zero);

  // The same instant written in another zone is still zero.
  Result<Time> shifted = ParseRFC3339("0000-12-31T23:00:00-01:00");
  ASSERT_TRUE(shifted.has_value());
  EXPECT_TRUE(shifted->IsZero());
  EXPECT_TRUE(shifted->Equal(zero));
  EXPECT_FALSE(*shifted == zero) << "the offsets differ";
  EXPECT_TRUE(zero.In(5 * kHour).IsZero());

  EXPECT_FALSE(zero.Add(nanoseconds(1)).IsZero());
  EXPECT_FALSE(zero.Add(nanoseconds(-1)).IsZero());
  EXPECT_FALSE(Time::FromUnix(0, 0).IsZero());
  // Midnight at +01:00 is 23:00 UTC in year 0, an hour before the zero instant.
  EXPECT_FALSE(ParseRFC3339("0001-01-01T00:00:00+01:00")->IsZero());
}

TEST(TimeTest, AddAndSubAcrossTheZeroTime) {
  const Time zero;
  const Time before = zero.Add(nanoseconds(-1));
  EXPECT_TRUE(before.Before(zero));
  EXPECT_TRUE(zero.After(before));
  EXPECT_EQ(before.Sub(zero), nanoseconds(-1));
  EXPECT_EQ(zero.Sub(before), nanoseconds(1));
  EXPECT_EQ(before.Add(nanoseconds(1)), zero);

  // Year 0 is a leap year, so one day and 500 ns before 0001-01-01 is 0000-12-30T23:59:59.9999995.
  const Time day_before = zero.Add(hours(-24) - nanoseconds(500));
  EXPECT_EQ(day_before.FormatRFC3339Nano(), "0000-12-30T23:59:59.9999995Z");
  EXPECT_EQ(zero.Sub(day_before), hours(24) + nanoseconds(500));

  // The whole Duration range, both ways, exactly.
  EXPECT_EQ(zero.Add(Duration::max()).Sub(zero), Duration::max());
  EXPECT_EQ(zero.Add(Duration::min()).Sub(zero), Duration::min());
  EXPECT_EQ(zero.Add(Duration::min() + nanoseconds(1)).Sub(zero), Duration::min() + nanoseconds(1));
  EXPECT_EQ(zero.Sub(zero.Add(Duration::max())), -Duration::max());
  // Duration::min() is one nanosecond below -max(), so adding both leaves the time 1 ns before
  // zero.
  EXPECT_EQ(zero.Add(Duration::max()).Add(Duration::min()), zero.Add(nanoseconds(-1)));

  // Spans longer than about 292 years are pinned to the Duration range.
  const Time epoch = Time::FromUnix(0, 0);
  EXPECT_EQ(epoch.Sub(zero), Duration::max());
  EXPECT_EQ(zero.Sub(epoch), Duration::min());
  // The Time one nanosecond past zero+max is still representable; only the Duration from Sub is
  // pinned.
  EXPECT_EQ(zero.Add(Duration::max()).Add(nanoseconds(1)).Sub(zero), Duration::max());
}

TEST(TimeTest, CompareIgnoresZoneButEqualityDoesNot) {
  const Time t = D(2026, 3, 4, 5, 6, 7, 8, 0);
  const Time east = t.In(kHour);
  EXPECT_EQ(east.FormatRFC3339Nano(), "2026-03-04T06:06:07.000000008+01:00");
  EXPECT_TRUE(east.Equal(t));
  EXPECT_FALSE(east.Before(t));
  EXPECT_FALSE(east.After(t));
  EXPECT_EQ(east.Sub(t), Duration::zero());
  EXPECT_NE(east, t);
  EXPECT_EQ(east.UTC(), t);
  EXPECT_EQ(east.Offset(), kHour);
  EXPECT_EQ(east.Unix(), t.Unix());

  // A later wall clock in a zone further east can be an earlier instant.
  const Time later_wall = D(2026, 3, 4, 6, 0, 0, 0, 2 * kHour);
  EXPECT_TRUE(later_wall.Before(t));
  EXPECT_EQ(t.Sub(later_wall), std::chrono::minutes(66) + seconds(7) + nanoseconds(8));
}

TEST(TimeTest, AddCarriesNanoseconds) {
  const Time t = D(2026, 12, 31, 23, 59, 59, 999'999'999, 0);
  EXPECT_EQ(t.Add(nanoseconds(1)).FormatRFC3339Nano(), "2027-01-01T00:00:00Z");
  EXPECT_EQ(t.Add(nanoseconds(-999'999'999)).FormatRFC3339Nano(), "2026-12-31T23:59:59Z");
  EXPECT_EQ(t.Add(nanoseconds(-1'000'000'000)).FormatRFC3339Nano(),
            "2026-12-31T23:59:58.999999999Z");
  // In(-kHour) shows 22:59:59.999999999; adding an hour moves the wall clock and keeps the -01:00
  // offset.
  EXPECT_EQ(t.In(-kHour).Add(hours(1)).FormatRFC3339Nano(), "2026-12-31T23:59:59.999999999-01:00");
}

struct UnixCase {
  Time in;
  std::string formatted;
  int64_t unix;
  int nanosecond;
  int64_t unix_milli;
  int64_t unix_nano;
};

// Negative nanoseconds borrow from the seconds: FromUnix(10, -2'500'000'000) is 7 s plus
// 500'000'000 ns, and UnixMilli rounds down, so FromUnix(0, -1) gives -1 ms rather than 0.
TEST(TimeTest, UnixConversions) {
  const UnixCase cases[] = {
      {Time::FromUnix(0, 0), "1970-01-01T00:00:00Z", 0, 0, 0, 0},
      {Time::FromUnix(0, -1), "1969-12-31T23:59:59.999999999Z", -1, 999'999'999, -1, -1},
      {Time::FromUnix(1, 1'500'000'000), "1970-01-01T00:00:02.5Z", 2, 500'000'000, 2500,
       2'500'000'000},
      {Time::FromUnix(10, -2'500'000'000), "1970-01-01T00:00:07.5Z", 7, 500'000'000, 7500,
       7'500'000'000},
      {Time::FromUnixMilli(-1), "1969-12-31T23:59:59.999Z", -1, 999'000'000, -1, -1'000'000},
      {Time::FromUnixMilli(1'772'600'767'120), "2026-03-04T05:06:07.12Z", 1'772'600'767,
       120'000'000, 1'772'600'767'120, 1'772'600'767'120'000'000},
      // UnixNano reaches exactly to both int64 ends and is pinned beyond them.
      {Time::FromUnix(0, kInt64Min), "1677-09-21T00:12:43.145224192Z", -9'223'372'037, 145'224'192,
       -9'223'372'036'855, kInt64Min},
      {Time::FromUnix(0, kInt64Min + 1), "1677-09-21T00:12:43.145224193Z", -9'223'372'037,
       145'224'193, -9'223'372'036'855, kInt64Min + 1},
      {Time::FromUnix(0, kInt64Max), "2262-04-11T23:47:16.854775807Z", 9'223'372'036, 854'775'807,
       9'223'372'036'854, kInt64Max},
      {Time::FromUnix(0, kInt64Min).Add(nanoseconds(-1)), "1677-09-21T00:12:43.145224191Z",
       -9'223'372'037, 145'224'191, -9'223'372'036'855, kInt64Min},
      {Time(), "0001-01-01T00:00:00Z", -62'135'596'800, 0, -62'135'596'800'000, kInt64Min},
      {D(9999, 12, 31, 23, 59, 59, 0, 0), "9999-12-31T23:59:59Z", 253'402'300'799, 0,
       253'402'300'799'000, kInt64Max},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.formatted);
    EXPECT_EQ(c.in.FormatRFC3339Nano(), c.formatted);
    EXPECT_EQ(c.in.Unix(), c.unix);
    EXPECT_EQ(c.in.Nanosecond(), c.nanosecond);
    EXPECT_EQ(c.in.UnixMilli(), c.unix_milli);
    EXPECT_EQ(c.in.UnixNano(), c.unix_nano);
    EXPECT_EQ(c.in.Offset(), 0);
  }
}

struct DateCase {
  Time in;
  std::string want;
};

// Out-of-range fields carry as in Go: month -11 of 2026 is twelve months before January 2026, and
// day 400 of January 2026 is day 35 of 2027 because 2026 has 365 days, which is 4 February.
TEST(TimeTest, DateNormalisesLikeGo) {
  const DateCase cases[] = {
      {D(2026, 13, 1, 0, 0, 0, 0, 0), "2027-01-01T00:00:00Z"},
      {D(2026, 0, 1, 0, 0, 0, 0, 0), "2025-12-01T00:00:00Z"},
      {D(2026, -11, 1, 0, 0, 0, 0, 0), "2025-01-01T00:00:00Z"},
      {D(2026, 3, 0, 0, 0, 0, 0, 0), "2026-02-28T00:00:00Z"},
      {D(2024, 3, 0, 0, 0, 0, 0, 0), "2024-02-29T00:00:00Z"},
      {D(2026, 2, 29, 0, 0, 0, 0, 0), "2026-03-01T00:00:00Z"},
      {D(2026, 1, 1, -1, 0, 0, 0, 0), "2025-12-31T23:00:00Z"},
      {D(2026, 1, 1, 0, 0, 0, -1, 0), "2025-12-31T23:59:59.999999999Z"},
      {D(2026, 1, 1, 23, 59, 60, 0, 0), "2026-01-02T00:00:00Z"},
      {D(2026, 1, 1, 0, 0, 0, 2'000'000'001, 0), "2026-01-01T00:00:02.000000001Z"},
      {D(2026, 1, 400, 0, 0, 0, 0, 3 * kHour), "2027-02-04T00:00:00+03:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.in.FormatRFC3339Nano(), c.want);

  // The offset shifts the instant, not the wall clock.
  EXPECT_EQ(D(2026, 1, 1, 0, 0, 0, 0, kHour).Sub(D(2026, 1, 1, 0, 0, 0, 0, 0)), hours(-1));
}

TEST(TimeTest, CivilFieldsAreInTheTimesOwnZone) {
  const Time t = D(2026, 12, 31, 23, 30, 15, 5, 0);
  EXPECT_EQ(t.Civil(), (CivilTime{2026, 12, 31, 23, 30, 15, 5}));
  EXPECT_EQ(t.In(kHour).Civil(), (CivilTime{2027, 1, 1, 0, 30, 15, 5}));
  // An offset of a whole day west keeps the time of day and moves the date back by one.
  EXPECT_EQ(t.In(-24 * kHour).Civil(), (CivilTime{2026, 12, 30, 23, 30, 15, 5}));
  EXPECT_EQ(Time().Add(nanoseconds(-1)).Civil(), (CivilTime{0, 12, 31, 23, 59, 59, 999'999'999}));
}

// The calendar arithmetic must agree with the C library over the whole range
// of years 1..9999, leap days and century rules included, and Date must invert
// the breakdown.
TEST(TimeTest, CalendarAgreesWithLibc) {
  const int64_t first = Time().Unix();
  const int64_t last = D(9999, 12, 31, 23, 59, 59, 0, 0).Unix();
  // A stride that is not a whole number of days or hours visits every time of
  // day and every day of the month over the run.
  const int64_t stride = 86'400 * 97 + 3'607;
  // The last value visited may fall short of `last`, because the stride does not divide the span
  // exactly.
  for (int64_t sec = first; sec <= last; sec += stride) {
    const Time t = Time::FromUnix(sec, 0);
    const CivilTime c = t.Civil();
    std::tm tm{};
    // gmtime_r returns null when it cannot break the value down, and the assertion then stops the
    // test instead of comparing an empty tm.
    const auto tt = static_cast<std::time_t>(sec);
    ASSERT_NE(gmtime_r(&tt, &tm), nullptr);
    // tm_year counts from 1900 and tm_mon from 0; the nanosecond is 0 because every instant in the
    // sweep is whole seconds.
    const CivilTime want{
        tm.tm_year + int64_t{1900}, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, 0};
    ASSERT_EQ(c, want) << sec;
    // Date takes an int year, and 1..9999 fits; this checks that Date inverts Civil for each
    // visited second.
    ASSERT_EQ(D(static_cast<int>(c.year), c.month, c.day, c.hour, c.minute, c.second, 0, 0), t)
        << sec;
  }
}

// Sets TZ for one test and puts the previous value back.
class ScopedTimeZone {
 public:
  // The old value is copied into a std::string before setenv, since the pointer returned by getenv
  // may not stay valid after the environment changes. tzset makes the C library read the new TZ.
  explicit ScopedTimeZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  // TZ is restored, or unset if it was unset before, and tzset runs again so that later tests see
  // the previous zone rules.
  ~ScopedTimeZone() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  // A copy would restore TZ a second time when it is destroyed.
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  // nullopt means TZ was not set before the test.
  std::optional<std::string> old_;
};

TEST(TimeTest, LocalZoneFollowsTZ) {
  const Time winter = D(2026, 1, 15, 12, 0, 0, 0, 0);
  const Time summer = D(2026, 7, 15, 12, 0, 0, 0, 0);
  const struct {
    const char* tz;
    Time at;
    std::string abbreviation;
    int offset;
  } cases[] = {
      {"CET-1", winter, "CET", 3600},
      {"XYZ+3:30", winter, "XYZ", -(3 * 3600 + 30 * 60)},
      {"EST5EDT,M3.2.0,M11.1.0", winter, "EST", -5 * 3600},
      {"EST5EDT,M3.2.0,M11.1.0", summer, "EDT", -4 * 3600},
      {"UTC0", summer, "UTC", 0},
  };
  for (const auto& c : cases) {
    // Declared inside the loop, so each case's zone is undone before the next one sets its own.
    ScopedTimeZone tz(c.tz);
    const LocalZone zone = LocalZoneAt(c.at);
    EXPECT_EQ(zone.Abbreviation, c.abbreviation) << c.tz;
    EXPECT_EQ(zone.OffsetSeconds, c.offset) << c.tz;
  }
}

TEST(TimeTest, LocalUsesTheOffsetInForceAtTheInstant) {
  {
    ScopedTimeZone tz("EST5EDT,M3.2.0,M11.1.0");
    const Time winter = D(2026, 1, 15, 12, 0, 0, 0, 0);
    const Time summer = D(2026, 7, 15, 12, 0, 0, 0, 0);
    // 12:00 UTC in January is 07:00 at -05:00; in July the -04:00 summer offset applies instead,
    // giving 08:00.
    EXPECT_EQ(winter.Local().FormatRFC3339(), "2026-01-15T07:00:00-05:00");
    EXPECT_EQ(summer.Local().FormatRFC3339(), "2026-07-15T08:00:00-04:00");
    EXPECT_TRUE(summer.Local().Equal(summer));
  }
  {
    ScopedTimeZone tz("IST-05:30");
    // 20:00 at -01:00 is 21:00 UTC, and +05:30 makes it 02:30 the next day; the nanoseconds
    // survive the zone change.
    EXPECT_EQ(D(2026, 3, 4, 20, 0, 0, 7, -kHour).Local().FormatRFC3339Nano(),
              "2026-03-05T02:30:00.000000007+05:30");
  }
  {
    ScopedTimeZone tz("UTC0");
    // With offset 0 the output ends in "Z", and 05:06:07 at +01:00 becomes 04:06:07.
    EXPECT_EQ(D(2026, 3, 4, 5, 6, 7, 0, kHour).Local().FormatRFC3339(), "2026-03-04T04:06:07Z");
  }
}

}  // namespace
}  // namespace nuvrel::base
