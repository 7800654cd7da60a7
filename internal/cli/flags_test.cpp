// The flag layer against Go's flag package: spellings, values, where parsing
// stops, integer bases, errors with their texts, and the usage text.

#include <cstdint>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/cli/flags.h"

namespace nuvrel::internal::cli {
namespace {

using ::testing::ElementsAreArray;

struct Parsed {
  std::string p = "d";
  std::int64_t n = 7;
  bool b = false;
  std::string secret;
  std::vector<std::string> rest;
  std::string err;     // empty: parsed
  std::string output;  // what the set wrote
};

Parsed Parse(const std::vector<std::string>& args) {
  Parsed out;
  std::ostringstream output;
  FlagSet flags("t", output);
  flags.String(&out.p, "p", "d", "a prompt");
  flags.Int(&out.n, "n", 7, "a number");
  flags.Bool(&out.b, "b", false, "a bool");
  flags.String(&out.secret, "s", "from-env", "secret", /*secret=*/true);
  if (auto st = flags.Parse(args); !st) out.err = st.error().Message();
  out.rest = flags.Args();
  out.output = output.str();
  return out;
}

constexpr char kUsage[] =
    "Usage of t:\n"
    "  -b\ta bool\n"
    "  -n int\n"
    "    \ta number (default 7)\n"
    "  -p string\n"
    "    \ta prompt (default \"d\")\n"
    "  -s string\n"
    "    \tsecret\n";

TEST(FlagSetTest, Values) {
  struct Case {
    std::vector<std::string> args;
    std::string p;
    std::int64_t n;
    bool b;
    std::vector<std::string> rest;
  };
  const std::vector<Case> cases = {
      {{}, "d", 7, false, {}},
      {{"-p", "hi"}, "hi", 7, false, {}},
      {{"--p", "hi"}, "hi", 7, false, {}},
      {{"-p=a=b"}, "a=b", 7, false, {}},
      {{"--p="}, "", 7, false, {}},
      {{"-p", "-n"}, "-n", 7, false, {}},
      {{"-p", "a", "-p", "b"}, "b", 7, false, {}},
      {{"-n", "0x1f"}, "d", 31, false, {}},
      {{"-n=0o17"}, "d", 15, false, {}},
      {{"-n", "017"}, "d", 15, false, {}},
      {{"-n", "0b101"}, "d", 5, false, {}},
      {{"-n", "1_000"}, "d", 1000, false, {}},
      {{"-n", "-12"}, "d", -12, false, {}},
      {{"-n", "+0"}, "d", 0, false, {}},
      {{"-b"}, "d", 7, true, {}},
      {{"-b=false"}, "d", 7, false, {}},
      {{"-b=T", "-b=0"}, "d", 7, false, {}},
      {{"-b", "false"}, "d", 7, true, {"false"}},
      {{"x", "-p", "hi"}, "d", 7, false, {"x", "-p", "hi"}},
      {{"-p", "a", "x", "-n", "1"}, "a", 7, false, {"x", "-n", "1"}},
      {{"--", "-p", "hi"}, "d", 7, false, {"-p", "hi"}},
      {{"-", "-p"}, "d", 7, false, {"-", "-p"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const Parsed got = Parse(c.args);
    EXPECT_EQ(got.err, "");
    EXPECT_EQ(got.output, "") << "nothing written when parsing succeeds";
    EXPECT_EQ(got.p, c.p);
    EXPECT_EQ(got.n, c.n);
    EXPECT_EQ(got.b, c.b);
    EXPECT_THAT(got.rest, ElementsAreArray(c.rest));
  }
}

TEST(FlagSetTest, ErrorsWriteTheirMessageAndTheUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--x=1"}, "flag provided but not defined: -x"},
      {{"-p"}, "flag needs an argument: -p"},
      {{"-b=maybe"}, "invalid boolean value \"maybe\" for -b: parse error"},
      {{"-b="}, "invalid boolean value \"\" for -b: parse error"},
      {{"-n", "ten"}, "invalid value \"ten\" for flag -n: parse error"},
      {{"-n", "1__0"}, "invalid value \"1__0\" for flag -n: parse error"},
      {{"-n", "9223372036854775808"},
       "invalid value \"9223372036854775808\" for flag -n: value out of range"},
      {{"---p"}, "bad flag syntax: ---p"},
      {{"-=p"}, "bad flag syntax: -=p"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    const Parsed got = Parse(c.args);
    EXPECT_EQ(got.err, c.err);
    EXPECT_EQ(got.output, c.err + "\n" + kUsage);
  }
}

TEST(FlagSetTest, HelpWritesOnlyTheUsage) {
  for (const char* help : {"-h", "-help", "--help", "--h"}) {
    SCOPED_TRACE(help);
    const Parsed got = Parse({"-p", "x", help, "-n", "1"});
    EXPECT_EQ(got.err, "flag: help requested");
    EXPECT_EQ(got.output, kUsage) << "a secret flag's default never shows";
  }
}

TEST(ParseGoIntTest, BasesSignsAndLimits) {
  struct Case {
    const char* text;
    std::int64_t want;
    const char* err;
  };
  const std::vector<Case> cases = {
      {"0", 0, ""},
      {"42", 42, ""},
      {"-0x_1F", -31, ""},
      {"0X10", 16, ""},
      {"0o_7", 7, ""},
      {"0B11", 3, ""},
      {"0_7", 7, ""},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max(), ""},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min(), ""},
      {"-9223372036854775809", 0, "value out of range"},
      {"0xffffffffffffffffff", 0, "value out of range"},
      {"", 0, "parse error"},
      {"-", 0, "parse error"},
      {"08", 0, "parse error"},
      {"0x", 0, "parse error"},
      {"1_", 0, "parse error"},
      {"_1", 0, "parse error"},
      {"0b2", 0, "parse error"},
      {" 1", 0, "parse error"},
      {"1.5", 0, "parse error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseGoInt(c.text);
    if (*c.err == '\0') {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.err);
    }
  }
}

TEST(ParseGoBoolTest, Words) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"})
    EXPECT_EQ(ParseGoBool(t), true) << t;
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"})
    EXPECT_EQ(ParseGoBool(f), false) << f;
  for (const char* bad : {"", "yes", "tRUE", " true", "2"}) EXPECT_FALSE(ParseGoBool(bad)) << bad;
}

TEST(MaskURLUserInfoTest, HidesPasswordsAndBareUserInfo) {
  const struct {
    const char* text;
    const char* want;
  } cases[] = {
      {"https://user:pw@proxy/v1", "https://user:***@proxy/v1"},
      {"https://tok3n@proxy", "https://***@proxy"},
      {"http://a:b@c@host:8080?x=@y", "http://a:***@host:8080?x=@y"},
      {"https://proxy/v1?user=a@b", "https://proxy/v1?user=a@b"},
      {"x https://u:p@h y http://v:q@i", "x https://u:***@h y http://v:***@i"},
      {"no url @ all", "no url @ all"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskURLUserInfo(c.text), c.want) << c.text;

  std::ostringstream out;
  FlagSet flags("t", out);
  std::string url;
  flags.String(&url, "base-url", "https://user:pw@proxy/v1", "URL");
  EXPECT_FALSE(flags.Parse({"-nope"}));
  EXPECT_THAT(out.str(), ::testing::HasSubstr("(default \"https://user:***@proxy/v1\")"));
  EXPECT_EQ(url, "https://user:pw@proxy/v1") << "the value itself stays whole";
  EXPECT_FALSE(flags.WasSet("base-url"));
  ASSERT_TRUE(flags.Parse({"-base-url", "x"}));
  EXPECT_TRUE(flags.WasSet("base-url"));
}

}  // namespace
}  // namespace nuvrel::internal::cli
