/*
 * Table tests that pin FormatDuration and ParseDuration to Go's texts and limits. They cover
 * formatting in each unit range, the accepted grammar, the exact error messages, and round trips
 * of formatted values back to the same count.
 */
#include "base/time/duration.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>

namespace nuvrel::base {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// The int64 ends. Formatting kMin checks that the unsigned negation keeps the magnitude 2^63,
// which prints ending in 808 nanoseconds.
constexpr Duration kMax = Duration::max();
constexpr Duration kMin = Duration::min();

struct FormatCase {
  Duration in;
  std::string want;
};

TEST(FormatDurationTest, MatchesGo) {
  // Below one second the unit follows the size, so 999999999ns stays in milliseconds with six
  // decimals. From one second up, zero minutes and seconds are still printed, as in 1h0m0s.
  const FormatCase cases[] = {
      {Duration::zero(), "0s"},
      {nanoseconds(1), "1ns"},
      {nanoseconds(-1), "-1ns"},
      {nanoseconds(1000), "1\u00b5s"},
      {nanoseconds(1100), "1.1\u00b5s"},
      {nanoseconds(1500), "1.5\u00b5s"},
      {microseconds(2500), "2.5ms"},
      {nanoseconds(999'999'999), "999.999999ms"},
      {milliseconds(100), "100ms"},
      {seconds(1), "1s"},
      {milliseconds(2500), "2.5s"},
      {milliseconds(-1500), "-1.5s"},
      {minutes(1), "1m0s"},
      {minutes(30), "30m0s"},
      {hours(1), "1h0m0s"},
      {minutes(4) + milliseconds(5001), "4m5.001s"},
      {minutes(8) + nanoseconds(1), "8m0.000000001s"},
      {hours(1) + minutes(2) + seconds(3) + nanoseconds(4'005'006), "1h2m3.004005006s"},
      {hours(-26), "-26h0m0s"},
      {kMax, "2562047h47m16.854775807s"},
      {kMin, "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    // The raw count is streamed so a failing case names its input.
    EXPECT_EQ(FormatDuration(c.in), c.want) << c.in.count() << "ns";
  }
}

struct ParseCase {
  std::string in;
  Duration want;
};

TEST(ParseDurationTest, AcceptsGoGrammar) {
  // Cases walk the grammar: optional sign, digits on either side of the point, each unit spelling,
  // units in any order and summed, and fractions longer than the kept precision. They also reach
  // the int64 ends through integer, fractional and mixed-unit forms.
  const ParseCase cases[] = {
      {"0", Duration::zero()},
      {"-0", Duration::zero()},
      {"+0", Duration::zero()},
      {"0s", Duration::zero()},
      {"5s", seconds(5)},
      {"+5s", seconds(5)},
      {"-2m", minutes(-2)},
      {"300ms", milliseconds(300)},
      {"1.5s", milliseconds(1500)},
      {"5.s", seconds(5)},
      {".5s", milliseconds(500)},
      {"1.0040s", seconds(1) + milliseconds(4)},
      {"1.5h", minutes(90)},
      {"10ns", nanoseconds(10)},
      {"11us", microseconds(11)},
      {"12\u00b5s", microseconds(12)},  // micro sign
      {"12\u03bcs", microseconds(12)},  // Greek mu
      {"13ms", milliseconds(13)},
      {"15m", minutes(15)},
      {"16h", hours(16)},
      {"1h30m", minutes(90)},
      {"10.5s4m", minutes(4) + milliseconds(10'500)},
      {"-2m3.4s", -(minutes(2) + milliseconds(3400))},
      {"1h2m3s4ms5us6ns",
       hours(1) + minutes(2) + seconds(3) + milliseconds(4) + microseconds(5) + nanoseconds(6)},
      // Integer parts stay exact beyond a double's 53 bits.
      {"9007199254740993ns", nanoseconds((int64_t{1} << 53) + 1)},
      // Fractions longer than the precision kept are cut, not rejected.
      {"0.3333333333333333333h", minutes(20)},
      {"0.100000000000000000000h", minutes(6)},
      {"0.830103483285477580700h", minutes(49) + seconds(48) + nanoseconds(372'539'827)},
      // The int64 ends.
      {"9223372036854775807ns", kMax},
      {"9223372036854775.807us", kMax},
      {"9223372036s854ms775us807ns", kMax},
      {"-9223372036854775808ns", kMin},
      {"-9223372036854775.808us", kMin},
      {"-2562047h47m16.854775808s", kMin},
  };
  // Example: for "0.100000000000000000000h", LeadingFraction stops growing at the 20th digit,
  // keeping 10^18 over a scale of 10^19. That is 0.1h, or 6 minutes.
  for (const auto& c : cases) {
    Result<Duration> got = ParseDuration(c.in);
    // error() is read only when no value is present, which is exactly when ASSERT_TRUE fails and
    // streams its message.
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().Message();
    EXPECT_EQ(got->count(), c.want.count()) << c.in;
  }
}

// want is the complete Message() text.
struct ErrorCase {
  std::string in;
  std::string want;
};

TEST(ParseDurationTest, RejectsWithGoMessages) {
  // The message depends on where ParseDuration stops. "3" and "00" run out before a unit. "1h-2m"
  // and "1.5 s" take everything up to the next digit as the unit. Overflow of any kind gives the
  // generic invalid text.
  const ErrorCase cases[] = {
      {"", R"(time: invalid duration "")"},
      {"-", R"(time: invalid duration "-")"},
      {"s", R"(time: invalid duration "s")"},
      {".", R"(time: invalid duration ".")"},
      {"-.", R"(time: invalid duration "-.")"},
      {".s", R"(time: invalid duration ".s")"},
      {"+.s", R"(time: invalid duration "+.s")"},
      {"1h-2m", R"(time: unknown unit "h-" in duration "1h-2m")"},
      {"3", R"(time: missing unit in duration "3")"},
      {"00", R"(time: missing unit in duration "00")"},
      {"1h30", R"(time: missing unit in duration "1h30")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"1.5 s", R"(time: unknown unit " s" in duration "1.5 s")"},
      {"2S", R"(time: unknown unit "S" in duration "2S")"},
      // Non-ASCII and control bytes are quoted byte by byte.
      {"\x85\x85", R"(time: invalid duration "\x85\x85")"},
      {"hello \xff world", R"(time: invalid duration "hello \xff world")"},
      {"\uFFFD", R"(time: invalid duration "\xef\xbf\xbd")"},
      {"1\ts", R"(time: unknown unit "\x09s" in duration "1\x09s")"},
      {"\"1\"", R"(time: invalid duration "\"1\"")"},
      // Overflow.
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"9223372036854775810ns", R"(time: invalid duration "9223372036854775810ns")"},
      {"-9223372036854775809ns", R"(time: invalid duration "-9223372036854775809ns")"},
      {"9223372036854776us", R"(time: invalid duration "9223372036854776us")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
      {"9223372036854775.808us", R"(time: invalid duration "9223372036854775.808us")"},
      {"9223372036854ms775us808ns", R"(time: invalid duration "9223372036854ms775us808ns")"},
      {"99999999999999999999s", R"(time: invalid duration "99999999999999999999s")"},
  };
  // Example: 9223372036854775810ns fails inside LeadingInt, because its first 18 digits already
  // exceed 2^63/10.
  for (const auto& c : cases) {
    Result<Duration> got = ParseDuration(c.in);
    // got is dereferenced only when the assertion fails, which is when it holds a value.
    ASSERT_FALSE(got.has_value()) << c.in << " parsed as " << got->count();
    EXPECT_EQ(got.error().Message(), c.want);
  }
}

TEST(ParseDurationTest, ReadsWhatFormatWrites) {
  // The round trips cover each formatting branch, including the micro sign and both int64 ends.
  // The negative end parses only because the total may reach 2^63 before the sign is applied.
  const Duration cases[] = {
      Duration::zero(),
      nanoseconds(1),
      nanoseconds(1500),
      nanoseconds(999'999'999),
      microseconds(2500),
      milliseconds(-1500),
      minutes(30),
      hours(1) + minutes(2) + seconds(3) + nanoseconds(4'005'006),
      nanoseconds(123'456'789'012'345),
      kMax,
      kMin,
  };
  for (Duration d : cases) {
    const std::string text = FormatDuration(d);
    Result<Duration> back = ParseDuration(text);
    ASSERT_TRUE(back.has_value()) << text << ": " << back.error().Message();
    EXPECT_EQ(back->count(), d.count()) << text;
  }
}

}  // namespace
}  // namespace nuvrel::base
