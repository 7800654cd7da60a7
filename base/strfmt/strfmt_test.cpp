/*
 * Checks Quote, Sprintf and Errorf against the text Go's fmt package prints for the same calls.
 * The calls cover strings, integers, floats, bools, containers, errors, type names, malformed
 * verbs and star widths. Each test builds a list of Case values, each holding a formatted result,
 * the expected text and the line it was written on. ExpectAll compares the cases one by one, so a
 * failure names its case. The demo namespace supplies types that format through a free GoString
 * overload, and the Errorf tests check which arguments become causes that Is can find.
 */
#include "base/strfmt/strfmt.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <source_location>
#include <span>
#include <stdexcept>
#include <unordered_map>
#include <vector>

namespace demo {

// A type printed through the GoString extension point.
struct Point {
  int x;
  int y;
};
// Sprintf uses this for %v, %s and %q of a Point, and for Points inside a list, as the
// GoStringExtension cases show; Point{1, 2} gives (1,2).
std::string GoString(const Point& p) {
  return "(" + std::to_string(p.x) + "," + std::to_string(p.y) + ")";
}

enum class Mode { kRead = 1, kWrite = 2 };
// Maps kRead to read and every other value to write; numeric verbs ignore it, so %d of kWrite
// still prints 2.
std::string GoString(Mode m) {
  return m == Mode::kRead ? "read" : "write";
}

struct Broken {};
// Throws for every value, so the test can check that Sprintf reports the exception as a PANIC note
// inside its output instead of letting it escape.
std::string GoString(const Broken&) {
  throw std::runtime_error("no text");
}

}  // namespace demo

namespace nuvrel::base {
namespace {

// One formatted result and what Go prints for the same call.
struct Case {
  // The default argument is evaluated at each call site, so every brace-initialised Case in a list
  // records the line where it was written, not the line of this constructor.
  Case(std::string got, std::string want,
       std::source_location where = std::source_location::current())
      : got(std::move(got)), want(std::move(want)), line(where.line()) {}
  std::string got;
  std::string want;
  // Only the line number is kept; it is used solely in the failure message.
  unsigned line;
};

void ExpectAll(const std::vector<Case>& cases) {
  // EXPECT rather than ASSERT, so one wrong case does not hide the failures of the cases after it.
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << "case at line " << c.line;
}

TEST(QuoteTest, GoEscapes) {
  ExpectAll({
      {Quote("a\"b\n\x01\xc3\xa9\xff"), "\"a\\\"b\\n\\x01\xc3\xa9\\xff\""},
      {Quote(""), "\"\""},
      {Quote("\a\b\f\r\t\v\\"), "\"\\a\\b\\f\\r\\t\\v\\\\\""},
      {Quote(std::string("\0\x1f\x7f", 3)), "\"\\x00\\x1f\\x7f\""},
      {Quote("'single'"), "\"'single'\""},
      // Soft hyphen and no-break space are not printable; Go escapes them.
      {Quote("\xc2\xad|\xc2\xa0"), "\"\\u00ad|\\u00a0\""},
      // Printable astral rune is kept; a format character beyond the BMP is escaped.
      {Quote("\xf0\x9f\x98\x80"), "\"\xf0\x9f\x98\x80\""},
      {Quote("\xf3\xa0\x80\x81"), "\"\\U000e0001\""},
      // A surrogate, an overlong form and a truncated sequence are invalid bytes.
      {Quote("\xed\xa0\x80"), "\"\\xed\\xa0\\x80\""},
      {Quote("\xc0\xaf"), "\"\\xc0\\xaf\""},
      {Quote("x\xe2\x82"), "\"x\\xe2\\x82\""},
      // An encoded U+FFFD is a valid, printable rune.
      {Quote("\xef\xbf\xbd"), "\"\xef\xbf\xbd\""},
  });
}

// The %#q case shows that backquotes are chosen only when the text can be written raw; a tab or
// newline forces the double-quoted form.
TEST(SprintfTest, Strings) {
  const std::string s = "hi";
  const std::string_view sv = "view";
  // A std::string, a string_view, a C string and a literal check that each kind is accepted as a
  // string argument.
  const char* cs = "c-str";
  // The %05s case shows that the 0 flag does not apply to strings, so padding stays spaces. A null
  // const char* prints as a bad-argument note instead of being read.
  ExpectAll({
      {Sprintf("%s|%v|%s|%s", s, sv, cs, "lit"), "hi|view|c-str|lit"},
      {Sprintf("%q", "a\"b\n\x01\xc3\xa9\xff"), "\"a\\\"b\\n\\x01\xc3\xa9\\xff\""},
      {Sprintf("%+q", "\xc3\xa9"), "\"\\u00e9\""},
      {Sprintf("%#q|%#q", "a\"b", "tab\there\n"), "`a\"b`|\"tab\\there\\n\""},
      {Sprintf("[%5s][%-5s][%.3s]", "ab", "ab", "abcdef"), "[   ab][ab   ][abc]"},
      // Width and precision count runes, not bytes.
      {Sprintf("[%4s][%.2s]", "\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"),
       "[ \xc3\xa9t\xc3\xa9][\xc3\xa9t]"},
      {Sprintf("%-10s|", "left"), "left      |"},
      {Sprintf("%05s", "ab"), "   ab"},
      {Sprintf("%x|%X|% x|%#x|%# x", "hi", "hi", "hi", "hi", "hi"),
       "6869|6869|68 69|0x6869|0x68 0x69"},
      {Sprintf("%8q", "a"), "     \"a\""},
      {Sprintf("%s", static_cast<const char*>(nullptr)), "%!s(<nil>)"},
      // %#v is Go syntax: strings quoted, unsigned numbers in hexadecimal.
      {Sprintf("%#v|%#v|%#v", "a\n", 255u, -3), "\"a\\n\"|0xff|-3"},
  });
}

// In %06.3d the precision wins over the 0 flag: 7 becomes 007 and is then padded with spaces to
// six. %+v gives 5 with no sign, because + with v is the struct-field flag. Hex of -255 keeps its
// sign as -ff instead of showing a two's-complement pattern.
TEST(SprintfTest, Integers) {
  ExpectAll({
      {Sprintf("%d|%v|%d", 42, -7, 0), "42|-7|0"},
      {Sprintf("[%5d][%-5d][%05d][%05d]", 42, 42, 42, -42), "[   42][42   ][00042][-0042]"},
      {Sprintf("%+d|% d|%+v", 5, 5, 5), "+5| 5|5"},
      {Sprintf("%x|%X|%#x|%08x|%x", 255, 255, 255, 255, -255), "ff|FF|0xff|000000ff|-ff"},
      {Sprintf("%o|%#o|%O|%b|%#b", 8, 8, 8, 5, 5), "10|010|0o10|101|0b101"},
      {Sprintf("%.3d|%6.3d|%06.3d", 7, 7, 7), "007|   007|   007"},
      // Precision 0 prints nothing for zero, but still pads.
      {Sprintf("[%.0d][%3.0d]", 0, 0), "[][   ]"},
      {Sprintf("%d|%d", std::numeric_limits<std::int64_t>::min(),
               std::numeric_limits<std::uint64_t>::max()),
       "-9223372036854775808|18446744073709551615"},
      {Sprintf("%d|%d", static_cast<signed char>(-1), static_cast<unsigned short>(65535)),
       "-1|65535"},
      {Sprintf("%c|%c|%q|%U|%#U", 'x', 0x1F600, 'x', 'x', 0x1F600),
       "x|\xf0\x9f\x98\x80|'x'|U+0078|U+1F600 '\xf0\x9f\x98\x80'"},
      {Sprintf("%q|%q|%c", '\'', '\n', -1), "'\\''|'\\n'|\xef\xbf\xbd"},
      // char is a byte: a number for %d and %v, a character for %c.
      {Sprintf("%d|%v|%c", 'a', 'a', 'a'), "97|97|a"},
      {Sprintf("%d", static_cast<char>('\xe9')), "233"},
  });
}

TEST(SprintfTest, Floats) {
  // Used to check that specials print as +Inf, -Inf and NaN, and that they take a sign flag but
  // never zero padding.
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The rounding cases follow round-half-even on the exact binary value: %.0f of 2.5 gives 2, of
  // 3.5 gives 4, and %.2f of 0.125 gives 0.12. The float 0.1f prints 0.1 because the shortest
  // digits are chosen for float32, but once widened to double it shows every digit it needs.
  ExpectAll({
      {Sprintf("%v|%v|%v|%v|%v", 1e21, 1e-5, 0.5, 100.0, 3.14), "1e+21|1e-05|0.5|100|3.14"},
      // Shortest digits; %e form from exponent 6 on, as Go's %g.
      {Sprintf("%v|%v|%v|%v", 1e6, 123456.0, 123456789.0, 0.0001),
       "1e+06|123456|1.23456789e+08|0.0001"},
      {Sprintf("%v|%v|%v", 0.1, 1.0 / 3, 2.5e-300), "0.1|0.3333333333333333|2.5e-300"},
      {Sprintf("%v|%v", 0.1f, static_cast<double>(0.1f)), "0.1|0.10000000149011612"},
      {Sprintf("%v|%v|%v|%v", 0.0, -0.0, -2.5, 1e100), "0|-0|-2.5|1e+100"},
      {Sprintf("%v|%v|%v|%f", inf, -inf, nan, inf), "+Inf|-Inf|NaN|+Inf"},
      {Sprintf("%f|%.2f|%.0f|%.0f|%.2f", 3.14159, 3.14159, 2.5, 3.5, 0.125),
       "3.141590|3.14|2|4|0.12"},
      {Sprintf("%e|%E|%.2e|%e", 1e6, 1234.5678, 1234.5678, 0.0),
       "1.000000e+06|1.234568E+03|1.23e+03|0.000000e+00"},
      {Sprintf("%g|%g|%.3g|%.3g|%G", 1e6, 100000.0, 1234.5678, 9.9999, 1e-10),
       "1e+06|100000|1.23e+03|10|1E-10"},
      {Sprintf("%.2v|%10.3v|", 3.14159, 3.14159), "3.1|      3.14|"},
      {Sprintf("[%05.1f][%8.3f][%08.3f][%-8.2f]", 3.14159, -3.14159, -3.14159, 1.5),
       "[003.1][  -3.142][-003.142][1.50    ]"},
      {Sprintf("%+.1f|% .1f|% .1f|%+v", 2.0, 2.0, -2.0, 2.0), "+2.0| 2.0|-2.0|2"},
      // Infinities and NaN are padded with spaces, never zeros.
      {Sprintf("[%06v][%+f][% v][%5.1f]", inf, nan, nan, -inf), "[  +Inf][+NaN][ NaN][ -Inf]"},
      // %+v is Go's struct-field form; for numbers it adds no sign.
      {Sprintf("%+v|%+v", nan, 1.5), "NaN|1.5"},
      {Sprintf("%x|%X|%.1x|%x|%x", 1.0, 3.0, 1.96875, 0.0, -0.375),
       "0x1p+00|0X1.8P+01|0x1.0p+01|0x0p+00|-0x1.8p-02"},
      {Sprintf("%b|%x", 1.0, 1.5f), "4503599627370496p-52|0x1.8p+00"},
      {Sprintf("%.1f", 1e20), "100000000000000000000.0"},
  });
}

// %5% prints a bare percent sign and ignores the width; %%d is a literal percent sign followed by
// d.
TEST(SprintfTest, BoolsAndPercent) {
  ExpectAll({
      {Sprintf("%t|%v|%6t|%-6t|", true, false, true, false), "true|false|  true|false |"},
      {Sprintf("100%%|%5%|%%d"), "100%|%|%d"},
      {Sprintf("no verbs"), "no verbs"},
  });
}

// Maps print with their keys sorted whatever order the container keeps. by_id comes out as -1, 2,
// 10, which is numeric order, not text order. A key that a verb cannot format gets a bad-verb
// note, while the value is still printed.
TEST(SprintfTest, ListsAndMaps) {
  const std::vector<std::string> xy = {"x", "y"};
  const std::vector<int> nums = {1, 2};
  const std::array<double, 2> reals = {0.5, 1e6};
  const std::vector<std::vector<std::string>> nested = {{"a", "b"}, {}, {"c"}};
  const std::vector<std::uint8_t> bytes = {'h', 'i'};
  const std::map<std::string, int> ages = {{"b", 2}, {"a", 1}};
  // The keys are inserted out of order so the sorted output cannot come from the insertion order.
  const std::unordered_map<int, std::string> by_id = {{10, "ten"}, {2, "two"}, {-1, "neg"}};
  // One real error and one default, nil Error.
  const std::vector<Error> errs = {Error::New("boom"), Error()};
  // A plain array is passed through std::span to check that spans format as lists too.
  const int raw[] = {3, 4};
  ExpectAll({
      {Sprintf("%v|%s|%q", xy, xy, xy), "[x y]|[x y]|[\"x\" \"y\"]"},
      {Sprintf("%d|%v|%5d|%x", nums, nums, nums, nums), "[1 2]|[1 2]|[    1     2]|[1 2]"},
      {Sprintf("%v|%v", reals, std::span<const int>(raw)), "[0.5 1e+06]|[3 4]"},
      {Sprintf("%v|%v", nested, std::vector<int>{}), "[[a b] [] [c]]|[]"},
      {Sprintf("%v|%t", std::vector<bool>{true, false}, std::vector<bool>{true}),
       "[true false]|[true]"},
      // Bytes print as text for %s %q %x and as numbers otherwise.
      {Sprintf("%s|%q|%x|%v", bytes, bytes, bytes, bytes), "hi|\"hi\"|6869|[104 105]"},
      {Sprintf("%v|%d", ages, ages), "map[a:1 b:2]|map[%!d(string=a):1 %!d(string=b):2]"},
      {Sprintf("%v", by_id), "map[-1:neg 2:two 10:ten]"},
      // A nil error inside a list prints <nil> whatever the verb.
      {Sprintf("%v|%s", errs, errs), "[boom <nil>]|[boom <nil>]"},
      {Sprintf("%d", xy), "[%!d(string=x) %!d(string=y)]"},
      {Sprintf("%T|%T|%T|%T", xy, ages, bytes, nested),
       "[]string|map[string]int|[]uint8|[][]string"},
  });
}

// These expectations map C++ types to Go names by size and sign: size_t prints as uint64, short as
// int16 and char as uint8, while a nil Error reports <nil>.
TEST(SprintfTest, TypeNames) {
  ExpectAll({
      {Sprintf("%T %T %T %T %T", 1, 1u, std::int64_t{1}, std::size_t{1}, short{1}),
       "int uint int64 uint64 int16"},
      {Sprintf("%T %T %T %T %T", 'a', true, 1.0, 1.0f, "s"), "uint8 bool float64 float32 string"},
      {Sprintf("%T %T", Error::New("e"), Error()), "error <nil>"},
  });
}

// A nil Error prints <nil> under %v but is a bad argument under %s. %d of a real error names its
// type as error and prints its message.
TEST(SprintfTest, Errors) {
  const Error boom = Error::New("boom");
  const Error nil;
  ExpectAll({
      {Sprintf("%v|%s|%q|%12v|%w", boom, boom, boom, boom, boom),
       "boom|boom|\"boom\"|        boom|boom"},
      {Sprintf("%v|%s|%d", nil, nil, boom), "<nil>|%!s(<nil>)|%!d(error=boom)"},
  });
}

// Errorf formats like Sprintf, with %w printing the error's message, and it records each %w
// argument as a cause so that Is finds it.
TEST(ErrorfTest, WrapsEveryPercentW) {
  const Error canceled = Error::New("context canceled");
  const Error timeout = Error::New("deadline exceeded");

  const Error one = Errorf("x: %w", canceled);
  EXPECT_EQ(one.Message(), "x: context canceled");
  EXPECT_TRUE(Is(one, canceled));
  EXPECT_FALSE(Is(one, timeout));

  // Two %w verbs give two causes, and Is must find both; the %s argument between them does not
  // shift which argument each %w takes.
  const Error two =
      Errorf("sdk/session/file: decode %s: %w (then %w)", "a.json", canceled, timeout);
  EXPECT_EQ(two.Message(),
            "sdk/session/file: decode a.json: context canceled (then deadline exceeded)");
  EXPECT_TRUE(Is(two, canceled));
  EXPECT_TRUE(Is(two, timeout));

  // Chains hold through several layers.
  EXPECT_TRUE(Is(Errorf("outer: %w", one), canceled));
}

TEST(ErrorfTest, OnlyPercentWWraps) {
  const Error canceled = Error::New("context canceled");
  // %v prints the same message that %w would, but adds no cause.
  const Error printed = Errorf("x: %v", canceled);
  EXPECT_EQ(printed.Message(), "x: context canceled");
  EXPECT_FALSE(Is(printed, canceled));
  EXPECT_TRUE(printed.Causes().empty());

  const Error plain = Errorf("providers: unknown model alias %q", "gpt");
  EXPECT_EQ(plain.Message(), "providers: unknown model alias \"gpt\"");
  EXPECT_TRUE(plain.Causes().empty());

  // %w of something that is not an error, or of nil, prints Go's complaint.
  EXPECT_EQ(Errorf("a: %w", "text").Message(), "a: %!w(string=text)");
  // A nil Error under %w prints the %!w(<nil>) note and adds no cause.
  const Error nil_wrap = Errorf("a: %w", Error());
  EXPECT_EQ(nil_wrap.Message(), "a: %!w(<nil>)");
  EXPECT_TRUE(nil_wrap.Causes().empty());
}

// MISSING marks a verb with no argument left, and EXTRA lists leftover arguments with their types
// after the output. NOVERB marks a percent sign, with or without flags, that ends the format.
TEST(SprintfTest, BadArgumentsPrintAsGo) {
  ExpectAll({
      {Sprintf("%d", "hi"), "%!d(string=hi)"},
      {Sprintf("%s"), "%!s(MISSING)"},
      {Sprintf("a %s b %d", "x"), "a x b %!d(MISSING)"},
      {Sprintf("x", 1), "x%!(EXTRA int=1)"},
      {Sprintf("%s", "a", 1, "b"), "a%!(EXTRA int=1, string=b)"},
      {Sprintf("%s", "a", Error()), "a%!(EXTRA <nil>)"},
      {Sprintf("%z", 1), "%!z(int=1)"},
      // Flags stay in force while Go prints the offending value.
      {Sprintf("%5z", 1), "%!z(int=    1)"},
      {Sprintf("%t|%s|%d|%s", 1, 5, 1.5, 'a'),
       "%!t(int=1)|%!s(int=5)|%!d(float64=1.5)|%!s(uint8=97)"},
      {Sprintf("%d|%s", true, 1.5f), "%!d(bool=true)|%!s(float32=1.5)"},
      {Sprintf("%\xc3\xa9", 1), "%!\xc3\xa9(int=1)"},
      {Sprintf("trailing %"), "trailing %!(NOVERB)"},
      {Sprintf("%-"), "%!(NOVERB)"},
      {Sprintf("%w", "s"), "%!w(string=s)"},
      {Sprintf("%w", std::vector<std::string>{"a"}), "%!w([]string=[a])"},
  });
}

// %*d takes its width from the argument before the value, and a negative width such as -4 means
// left-align in 4, so 7 prints as [7   ]. A width or precision argument that is not an integer
// prints BADWIDTH or BADPREC, and the value is then formatted without it.
TEST(SprintfTest, StarWidthAndPrecision) {
  ExpectAll({
      {Sprintf("[%*d][%-*d][%*d]", 5, 42, 4, 7, -4, 7), "[   42][7   ][7   ]"},
      {Sprintf("[%.*f][%*.*s]", 2, 3.14159, 6, 2, "abcdef"), "[3.14][    ab]"},
      {Sprintf("%*d", "x", 5), "%!(BADWIDTH)5"},
      {Sprintf("%.*d", "x", 5), "%!(BADPREC)5"},
  });
}

TEST(SprintfTest, GoStringExtension) {
  const demo::Point p{1, 2};
  const std::vector<demo::Point> points = {{1, 2}, {3, 4}};
  // Enum values inside a map check that GoString is used for nested values too.
  const std::map<std::string, demo::Mode> modes = {{"in", demo::Mode::kRead},
                                                   {"out", demo::Mode::kWrite}};
  // %t of kRead reports int=1: a bad-verb note shows the enum as its number with type int, not as
  // its GoString text.
  ExpectAll({
      {Sprintf("%v|%s|%q|%8v", p, p, p, p), "(1,2)|(1,2)|\"(1,2)\"|   (1,2)"},
      {Sprintf("%v", points), "[(1,2) (3,4)]"},
      // An enum with a name still prints its number for numeric verbs.
      {Sprintf("%v|%d|%q|%x", demo::Mode::kWrite, demo::Mode::kWrite, demo::Mode::kRead,
               demo::Mode::kWrite),
       "write|2|\"read\"|7772697465"},
      {Sprintf("%v", modes), "map[in:read out:write]"},
      {Sprintf("%t", demo::Mode::kRead), "%!t(int=1)"},
      // A throwing GoString is reported in the text, never thrown out.
      {Sprintf("%v", demo::Broken{}), "%!v(PANIC=GoString method: no text)"},
  });
}

}  // namespace
}  // namespace nuvrel::base
