/*
 * Table-driven tests for the text helpers and for the UTF-8 decoder they use. Inputs with
 * non-ASCII runes are built by joining named byte constants with Cat. Each TrimSpace case runs
 * through the copying, view and in-place routes, so all three must agree. The second namespace
 * block checks DecodeRune's rune and width for valid and invalid sequences, then RuneCount and
 * AppendRune.
 */
#include "base/text/text.h"
#include "base/text/utf8.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace nuvrel::base {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Runes used below, spelled out so the cases stay readable.
constexpr const char* kNbsp = "\xc2\xa0";           // U+00A0 no-break space
constexpr const char* kNel = "\xc2\x85";            // U+0085 next line
constexpr const char* kIdeoSpace = "\xe3\x80\x80";  // U+3000
constexpr const char* kLineSep = "\xe2\x80\xa8";    // U+2028
constexpr const char* kZwsp = "\xe2\x80\x8b";       // U+200B, not white space
constexpr const char* kKelvin = "\xe2\x84\xaa";     // U+212A KELVIN SIGN

// Joins the parts into one std::string, so the named constants can be mixed with literals inside a
// case table.
std::string Cat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto p : parts) out += p;
  return out;
}

// Invalid bytes stop trimming only where they stand at an end: " \xff " trims to "\xff", while
// "\xff x \xfe" stays as it is. A leading zero-width space also stays, because it is not white
// space.
TEST(TextTest, TrimSpace) {
  struct {
    std::string in, want;
  } cases[] = {
      {"  a b \t\n", "a b"},
      {"", ""},
      {" \t\r\n\v\f ", ""},
      {Cat({kNbsp, kIdeoSpace, "x", kLineSep, kNel}), "x"},
      {Cat({"\xe2\x80\x82", "x", "\xe2\x80\x8a"}), "x"},  // U+2002 and U+200A
      {Cat({kZwsp, "x"}), Cat({kZwsp, "x"})},
      {"\xff x \xfe", "\xff x \xfe"},
      {" \xff ", "\xff"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TrimSpace(c.in), c.want) << c.in;
    EXPECT_EQ(TrimRightSpace(TrimLeftSpace(c.in)), c.want) << c.in;
    std::string in_place = c.in;
    TrimSpaceInPlace(in_place);
    EXPECT_EQ(in_place, c.want) << c.in;
  }
  // Each one-sided trim leaves the other end untouched, including the two-byte space there.
  EXPECT_EQ(TrimLeftSpace(Cat({kNbsp, " x ", kNbsp})), Cat({"x ", kNbsp}));
  EXPECT_EQ(TrimRightSpace(Cat({kNbsp, " x ", kNbsp})), Cat({kNbsp, " x"}));
  EXPECT_EQ(TrimRightSpace("x\x80 "), "x\x80");  // a stray continuation byte is no space
}

// The cutset is a set of runes, in any order: "aaa" with "a" leaves nothing, and an empty cutset
// or empty input returns the input.
TEST(TextTest, TrimFamily) {
  EXPECT_EQ(Trim("\xc2\xa1\xc2\xa1\xc2\xa1Hello, Gophers!!!", "!\xc2\xa1"), "Hello, Gophers");
  EXPECT_EQ(Trim("xxaxbxx", "x"), "axb");
  EXPECT_EQ(Trim("aaa", "a"), "");
  EXPECT_EQ(Trim("abc", ""), "abc");
  EXPECT_EQ(Trim("", "abc"), "");
  // A cutset rune must match whole; its bytes alone do not trim.
  EXPECT_EQ(Trim("\xc2\xa2x\xc2\xa2", "\xc2\xa1"), "\xc2\xa2x\xc2\xa2");

  EXPECT_EQ(TrimRight("//a//b///", "/"), "//a//b");
  EXPECT_EQ(TrimRight("///", "/"), "");
  EXPECT_EQ(TrimRight("x\xc2\xa1\xc2\xa1", "\xc2\xa1"), "x");
  EXPECT_EQ(TrimRight("abc", ""), "abc");

  EXPECT_TRUE(IsBlank(""));
  EXPECT_TRUE(IsBlank(Cat({" \t\n", kNbsp, kIdeoSpace})));
  EXPECT_FALSE(IsBlank(Cat({" ", kZwsp})));
  EXPECT_FALSE(IsBlank(" \xff "));

  EXPECT_EQ(TrimPrefix("prefix-body", "prefix-"), "body");
  EXPECT_EQ(TrimPrefix("prefix-body", "body"), "prefix-body");
  EXPECT_EQ(TrimSuffix("name.json", ".json"), "name");
  EXPECT_EQ(TrimSuffix("name.json", "name"), "name.json");
}

// 0 comes back both for a real counter of 0 and for every rejected id: an empty number, trailing
// text, a sign, a leading space or another prefix. UINT64_MAX still parses, and one more overflows
// to 0.
TEST(TextTest, CounterOf) {
  const struct {
    const char* id;
    std::uint64_t want;
  } cases[] = {
      {"task-12", 12},
      {"task-0", 0},
      {"task-", 0},
      {"task-1x", 0},
      {"task--1", 0},
      {"task-+1", 0},
      {" task-3", 0},
      {"run-3", 0},
      {"task-18446744073709551615", UINT64_MAX},
      {"task-18446744073709551616", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(CounterOf(c.id, "task-"), c.want) << c.id;
}

// Each input is checked in both directions. In the invalid-byte case the ASCII letters around 0xff
// are still mapped, because that byte sends the whole string through the per-rune path.
TEST(TextTest, CaseMapping) {
  struct {
    std::string in, lower, upper;
  } cases[] = {
      {"Gopher 42", "gopher 42", "GOPHER 42"},
      {"\xc3\x80\xc3\xa9\xc3\x8e \xce\xa3", "\xc3\xa0\xc3\xa9\xc3\xae \xcf\x83",
       "\xc3\x80\xc3\x89\xc3\x8e \xce\xa3"},
      // U+00DF has no simple upper-case form; long s upper-cases to S.
      {"stra\xc3\x9f"
       "e \xc5\xbf",
       "stra\xc3\x9f"
       "e \xc5\xbf",
       "STRA\xc3\x9f"
       "E S"},
      // Mappings that change the encoded length.
      {"\xc4\xb0", "i", "\xc4\xb0"},
      {"\xc4\xb1", "\xc4\xb1", "I"},
      // Invalid bytes pass through.
      {"A\xff"
       "b",
       "a\xff"
       "b",
       "A\xff"
       "B"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToLower(c.in), c.lower) << c.in;
    EXPECT_EQ(ToUpper(c.in), c.upper) << c.in;
  }
}

// Each pair is also run with its arguments swapped, because EqualFold checks its two arguments
// differently: b must be consumed as a prefix of a, and then a must be used up.
TEST(TextTest, EqualFoldAndContainsFold) {
  struct {
    std::string a, b;
    bool equal;
  } cases[] = {
      {"Go", "GO", true},
      {"", "", true},
      {"\xcf\x83", "\xce\xa3", true},      // σ Σ
      {"\xcf\x82", "\xce\xa3", true},      // ς Σ
      {kKelvin, "k", true},                // Kelvin sign folds to k
      {"\xc3\x9f", "\xe1\xba\x9e", true},  // ß ẞ
      {"\xc3\x9f", "ss", false},           // only simple folding
      {"\xc4\xb0", "i", false},            // İ folds only to itself
      {"\xc4\xb1", "I", false},            // ı likewise
      {"a", "ab", false},
      {"ab", "a", false},
      {"abc", "abd", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EqualFold(c.a, c.b), c.equal) << c.a << " vs " << c.b;
    EXPECT_EQ(EqualFold(c.b, c.a), c.equal) << c.b << " vs " << c.a;
  }

  // The Kelvin case matches runes of different encoded widths. "ba b" fails against "abab" because
  // the space never matches.
  EXPECT_TRUE(ContainsFold("Hello WORLD", "o w"));
  EXPECT_TRUE(ContainsFold(Cat({"unit: ", kKelvin, "elvin"}), "KELVIN"));
  EXPECT_TRUE(ContainsFold("abc", ""));
  EXPECT_FALSE(ContainsFold("abc", "abcd"));
  EXPECT_FALSE(ContainsFold("", "a"));
  EXPECT_FALSE(ContainsFold("abab", "ba b"));
}

// Splitting on "" emits an invalid byte as its own element. An empty input gives one empty element
// for a non-empty separator but none for an empty one.
TEST(TextTest, SplitFieldsJoin) {
  EXPECT_THAT(Split("a,b,c", ","), ElementsAre("a", "b", "c"));
  EXPECT_THAT(Split("a man a plan a canal panama", "a "),
              ElementsAre("", "man ", "plan ", "canal panama"));
  EXPECT_THAT(Split(",a,", ","), ElementsAre("", "a", ""));
  EXPECT_THAT(Split(" xyz ", ""), ElementsAre(" ", "x", "y", "z", " "));
  EXPECT_THAT(Split("\xc3\xa9\xff", ""), ElementsAre("\xc3\xa9", "\xff"));
  EXPECT_THAT(Split("", "sep"), ElementsAre(""));
  EXPECT_THAT(Split("", ""), IsEmpty());

  EXPECT_THAT(Fields("  foo bar  baz   "), ElementsAre("foo", "bar", "baz"));
  EXPECT_THAT(Fields(Cat({kIdeoSpace, "a", kNbsp, "b\n"})), ElementsAre("a", "b"));
  EXPECT_THAT(Fields(Cat({"a", kZwsp, "b"})), ElementsAre(Cat({"a", kZwsp, "b"})));
  EXPECT_THAT(Fields(" \t "), IsEmpty());

  // Joining two empty strings still places the separator between them.
  EXPECT_EQ(Join({"foo", "bar", "baz"}, ", "), "foo, bar, baz");
  EXPECT_EQ(Join({"", ""}, "/"), "/");
  EXPECT_EQ(Join({}, ","), "");
}

// "aaa" with "aa" shows that matches are taken left to right and do not overlap.
TEST(TextTest, ReplaceAll) {
  struct {
    std::string s, old, repl, want;
  } cases[] = {
      {"oink oink oink", "oink", "moo", "moo moo moo"},
      {"aaa", "aa", "b", "ba"},
      {"abc", "x", "y", "abc"},
      {"abc", "b", "", "ac"},
      // An empty pattern matches around every rune.
      {"oink", "", "-", "-o-i-n-k-"},
      {"a\xc3\xa9", "", "|", "|a|\xc3\xa9|"},
      {"", "", "x", "x"},
  };
  for (const auto& c : cases) EXPECT_EQ(ReplaceAll(c.s, c.old, c.repl), c.want) << c.s;
}

// Trimming runs before the duplicate check: "a\t" becomes a duplicate of "a", and a name made only
// of a no-break space trims to empty and is dropped. Trace for NormalizeNames: " b " gives "b",
// then "a" is kept, the blanks are dropped, "b" is a duplicate, "A" is new, and "a\t" is a
// duplicate, giving b, a, A.
TEST(TextTest, NormalizeNames) {
  const std::vector<std::string> names = {" b ", "a", "", "  ", "b", "A", "a\t", kNbsp};
  EXPECT_THAT(NormalizeNames(names), ElementsAre("b", "a", "A"));
  EXPECT_THAT(NormalizeNamesLower(names), ElementsAre("b", "a"));
  EXPECT_THAT(NormalizeNamesFold({" Fast", "fast", "slow ", "FAST", "Slow"}),
              ElementsAre("Fast", "slow"));
  // The lower-casing happens before the duplicate check, so the capital spelling and the trimmed
  // small spelling become the same key and only one is kept.
  EXPECT_THAT(NormalizeNamesLower({"\xc3\x89"
                                   "cole",
                                   " \xc3\xa9"
                                   "cole"}),
              ElementsAre("\xc3\xa9"
                          "cole"));
  EXPECT_THAT(NormalizeNames({}), IsEmpty());
}

}  // namespace
}  // namespace nuvrel::base

namespace nuvrel::base {
namespace {

// Every invalid sequence, truncated ones included, decodes as kRuneError with width 1, so a
// caller's loop moves on one byte at a time. An empty input gives width 0. RuneCount counts an
// invalid byte as one rune, and AppendRune writes a three-byte sequence for the surrogate 0xD800
// instead of encoding it.
TEST(Utf8Test, DecodeRuneFollowsGo) {
  struct Case {
    std::string in;
    char32_t rune;
    std::size_t width;
  };
  const Case cases[] = {
      {"", kRuneError, 0},
      {"a", U'a', 1},
      {"\xc3\xa9x", U'\u00e9', 2},
      {"\xf0\x9f\x98\x80", U'\U0001F600', 4},
      {"\xc0\x80", kRuneError, 1},          // overlong NUL
      {"\xe0\x80\x80", kRuneError, 1},      // overlong
      {"\xed\xa0\x80", kRuneError, 1},      // surrogate half
      {"\xf4\x90\x80\x80", kRuneError, 1},  // above U+10FFFF
      {"\xe2\x82", kRuneError, 1},          // truncated
      {"\xff", kRuneError, 1},
  };
  for (const Case& c : cases) {
    DecodedRune d = DecodeRune(c.in);
    EXPECT_EQ(d.rune, c.rune) << c.in;
    EXPECT_EQ(d.width, c.width) << c.in;
  }
  EXPECT_EQ(RuneCount("a\xc3\xa9\xff"), 3u);
  std::string out;
  AppendRune(out, 0xD800);
  AppendRune(out, U'\u00e9');
  EXPECT_EQ(out, "\xef\xbf\xbd\xc3\xa9");
}

}  // namespace
}  // namespace nuvrel::base
