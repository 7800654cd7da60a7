/*
 * Covers query and path escaping and unescaping, round trips of every byte, EncodeQuery's ordering
 * and omissions, and ParseQuery's handling of empty parameters, '=' splitting and error
 * precedence. It ends with an encode-then-parse round trip.
 */
#include "base/encoding/url.h"

#include <gtest/gtest.h>

#include <string>

namespace nuvrel::base {
namespace {

// The long case runs through the special bytes. Path mode keeps & = + : @ $ where query mode
// escapes them, and each byte of the three-byte UTF-8 character is escaped separately.
TEST(URLEscapeTest, QueryAndPathEscape) {
  struct Case {
    std::string input, query, path;
  };
  // "10%" checks that a literal '%' is escaped, so unescaping cannot mistake it for the start of
  // an escape.
  const Case cases[] = {
      {"", "", ""},
      {"abcXYZ019", "abcXYZ019", "abcXYZ019"},
      {"-_.~", "-_.~", "-_.~"},
      {"one two", "one+two", "one%20two"},
      {"10%", "10%25", "10%25"},
      {"a/b", "a%2Fb", "a%2Fb"},
      {std::string("\x00\xff", 2), "%00%FF", "%00%FF"},
      {" ?&=#+%!<>#\"{}|\\^[]`\xe2\x98\xba\t:/@$'()*,;",
       "+%3F%26%3D%23%2B%25%21%3C%3E%23%22%7B%7D%7C%5C%5E%5B%5D%60%E2%98%BA%09%3A%2F%40%24%27%28%"
       "29%2A%2C%3B",
       "%20%3F&=%23+%25%21%3C%3E%23%22%7B%7D%7C%5C%5E%5B%5D%60%E2%98%BA%09:%2F@$%27%28%29%2A%2C%"
       "3B"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(QueryEscape(c.input), c.query);
    EXPECT_EQ(PathEscape(c.input), c.path);
  }
}

TEST(URLEscapeTest, Unescape) {
  struct Case {
    std::string input;
    std::string query;  // QueryUnescape result, or the error text
    std::string path;   // PathUnescape result, or the error text
  };
  const Case cases[] = {
      {"", "", ""},
      {"a+b", "a b", "a+b"},
      {"a%20b", "a b", "a b"},
      {"%41%4a%4A", "AJJ", "AJJ"},
      {"%2B%25", "+%", "+%"},
      {"%", R"(invalid URL escape "%")", R"(invalid URL escape "%")"},
      {"%a", R"(invalid URL escape "%a")", R"(invalid URL escape "%a")"},
      {"123%45%6", R"(invalid URL escape "%6")", R"(invalid URL escape "%6")"},
      {"%zzzzz", R"(invalid URL escape "%zz")", R"(invalid URL escape "%zz")"},
      {"%%41", R"(invalid URL escape "%%4")", R"(invalid URL escape "%%4")"},
      {"%\n1", R"(invalid URL escape "%\n1")", R"(invalid URL escape "%\n1")"},
      {"%\"\\", R"(invalid URL escape "%\"\\")", R"(invalid URL escape "%\"\\")"},
      {"%\xff", R"(invalid URL escape "%\xff")", R"(invalid URL escape "%\xff")"},
      {"%\xc2\x85", R"(invalid URL escape "%\u0085")", R"(invalid URL escape "%\u0085")"},
      {"%\xc3\xa9", "invalid URL escape \"%\xc3\xa9\"", "invalid URL escape \"%\xc3\xa9\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    auto q = QueryUnescape(c.input);
    // The value or the error text is folded into one string, so a single expectation covers both
    // outcomes.
    EXPECT_EQ(q ? *q : q.error().Message(), c.query);
    auto p = PathUnescape(c.input);
    EXPECT_EQ(p ? *p : p.error().Message(), c.path);
  }
}

// Query escaping writes '+' as %2B, so it does not come back as a space; in path mode '+' stays
// literal both ways.
TEST(URLEscapeTest, EveryByteRoundTrips) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  EXPECT_EQ(QueryUnescape(QueryEscape(all)).value(), all);
  EXPECT_EQ(PathUnescape(PathEscape(all)).value(), all);
}

// "none" has no values and is left out, while "e" with one empty value still writes "e=".
TEST(QueryTest, Encode) {
  const std::pair<Values, std::string> cases[] = {
      {{}, ""},
      {{{"q", {"puppies"}}, {"oe", {"utf8"}}}, "oe=utf8&q=puppies"},
      {{{"q", {"dogs", "&", "7"}}}, "q=dogs&q=%26&q=7"},
      {{{"b", {"b1", "b2"}}, {"a", {"a1", "a2"}}}, "a=a1&a=a2&b=b1&b=b2"},
      {{{"a b", {"c d"}}, {"none", {}}, {"e", {""}}}, "a+b=c+d&e="},
      // Bytewise key order: upper case, then lower case, then non-ASCII.
      {{{"\xc3\xa9", {"1"}}, {"a", {"2"}}, {"B", {"3"}}}, "B=3&a=2&%C3%A9=1"},
  };
  for (const auto& [values, want] : cases) {
    SCOPED_TRACE(want);
    EXPECT_EQ(EncodeQuery(values), want);
  }
}

TEST(QueryTest, Parse) {
  struct Case {
    std::string query;
    Values want;
    std::string error;  // empty when parsing succeeds
  };
  const std::string semicolon = "invalid semicolon separator in query";
  // "a=%3B" decodes to ";" without error because the semicolon check only sees raw text. "=x"
  // gives an empty key.
  const Case cases[] = {
      {"", {}, ""},
      {"a=1&b=2", {{"a", {"1"}}, {"b", {"2"}}}, ""},
      {"a=1&a=2&a=banana", {{"a", {"1", "2", "banana"}}}, ""},
      {"ascii=%3Ckey%3A+0x90%3E", {{"ascii", {"<key: 0x90>"}}}, ""},
      {"a+b=c%20d", {{"a b", {"c d"}}}, ""},
      {"a=%3B", {{"a", {";"}}}, ""},
      {"&a=1&&b=2&", {{"a", {"1"}}, {"b", {"2"}}}, ""},
      {"a&b=", {{"a", {""}}, {"b", {""}}}, ""},
      {"=x", {{"", {"x"}}}, ""},
      {"a=b=c", {{"a", {"b=c"}}}, ""},
      {"a=1;b=2", {}, semicolon},
      {"a;b=1", {}, semicolon},
      {"a=%zz", {}, R"(invalid URL escape "%zz")"},
      {"%zz=1", {}, R"(invalid URL escape "%zz")"},
      {"ok=1&a=%zz&b=%g1", {}, R"(invalid URL escape "%zz")"},  // the first bad escape
      {"a=%zz&b;c", {}, semicolon},  // a semicolon outranks an earlier bad escape
      {"b;c&a=%", {}, semicolon},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    auto r = ParseQuery(c.query);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().Message();
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Message(), c.error);
    }
  }
}

TEST(QueryTest, EncodeThenParseRoundTrips) {
  // These values contain '&', '=', ';', '%', an empty key, a non-ASCII key and an empty value.
  // They survive because QueryEscape escapes every separator and ParseQuery checks for ';' before
  // unescaping.
  const Values values = {
      {"redirect_uri", {"http://127.0.0.1:8080/callback?x=1&y=2"}},
      {"scope", {"openid profile", "a;b", "100%"}},
      {"", {"empty key"}},
      {"\xe2\x98\xba", {"\x01\xff", ""}},
  };
  auto parsed = ParseQuery(EncodeQuery(values));
  ASSERT_TRUE(parsed.has_value()) << parsed.error().Message();
  EXPECT_EQ(*parsed, values);
}

}  // namespace
}  // namespace nuvrel::base
