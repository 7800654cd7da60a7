/*
 * Checks that Parse, DecodeFirst and the keep_number_text option give the same trees and error
 * texts as Go's encoding/json. Most cases parse the input and encode it again with Marshal, so
 * what a tree holds is compared as text, escapes and number forms included. DecodeFirst is tested
 * alone and also in a loop that walks a stream by the byte counts it returns, until it reports
 * ErrJsonEOF.
 */
#include <cstddef>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json/json.h"

namespace nuvrel::base {
namespace {

// Parse, then encode again: shows what the decoded tree holds.
std::string Reencode(std::string_view text, JsonParseOptions options = {}) {
  // A parse or encode failure is folded into the returned text, so one EXPECT_EQ shows which step
  // failed and with what message.
  auto parsed = Parse(text, options);
  if (!parsed) return "<error: " + parsed.error().Message() + ">";
  auto out = Marshal(*parsed);
  if (!out) return "<error: " + out.error().Message() + ">";
  return *out;
}

TEST(ParseTest, DecodesAsGo) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {R"({"b":1,"a":[true,false,null,"x",{}]})", R"({"b":1,"a":[true,false,null,"x",{}]})"},
      {" \t\r\n{ \"a\" : [ 1 , 2 ] }\n", R"({"a":[1,2]})"},
      // Escapes; a surrogate escape outside a valid pair becomes U+FFFD.
      {R"("\u00e9\ud83d\ude00\/\"\\\b\f\n\r\t")",
       "\"\xc3\xa9\xf0\x9f\x98\x80/\\\"\\\\\\b\\f\\n\\r\\t\""},
      {R"("\ud800")", "\"\xef\xbf\xbd\""},
      {R"("\ud800\u0041")", "\"\xef\xbf\xbd\x41\""},
      {R"("\udc00\ud800")", "\"\xef\xbf\xbd\xef\xbf\xbd\""},
      {R"("\ud83d\ud83d\ude00")", "\"\xef\xbf\xbd\xf0\x9f\x98\x80\""},
      // Each invalid UTF-8 byte becomes U+FFFD.
      {"\"a\xff\xe2\x82z\"", "\"a\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbdz\""},
      {R"("<\u003c\u0026>")", R"("\u003c\u003c\u0026\u003e")"},
      // A repeated key keeps its first place and its last value.
      {R"({"a":1,"b":2,"a":{"c":3}})", R"({"a":{"c":3},"b":2})"},
      {R"({"a":{"c":[{"d":1,"d":{}}]},"b":{},"a":{"e":2}})", R"({"a":{"e":2},"b":{}})"},
      // Plain runs between escapes and multi-byte characters are kept whole.
      {"\"one \\\"two\\\" caf\xc3\xa9 three\\n\"", "\"one \\\"two\\\" caf\xc3\xa9 three\\n\""},
      // Numbers: integers stay exact, the rest are doubles as in Go.
      {"-0", "-0"},
      {"1.0", "1"},
      {"1E2", "100"},
      {"0.1", "0.1"},
      {"1e-400", "0"},
      {"-1e-400", "-0"},
      {"18446744073709551615", "18446744073709551615"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"18446744073709551616", "18446744073709552000"},
      {"12345678901234567890123", "1.2345678901234568e+22"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Reencode(c.in), c.want);
  }
  // Non-negative integers are stored unsigned and negative ones signed, and a decimal point makes
  // a float even when the value is integral.
  EXPECT_TRUE(Parse("5")->is_number_unsigned());
  EXPECT_TRUE(Parse("-5")->is_number_integer());
  EXPECT_TRUE(Parse("5.0")->is_number_float());
}

// Past a few members an object finds repeated names through an index: the rule
// stays the same for wide objects, nested ones and every position of the repeat.
TEST(ParseTest, WideObjectsKeepRepeatedKeyRule) {
  // Each width gets three repeats: one inside member k3, one of the first member and one of the
  // last.
  for (int width : {15, 16, 17, 40}) {
    std::string in = "{";
    std::string want = "{";
    for (int i = 0; i < width; ++i) {
      if (i > 0) in += ',', want += ',';
      const std::string name = "\"k" + std::to_string(i) + "\":";
      in += name + (i == 3 ? "{\"x\":1,\"x\":2}" : std::to_string(i));
      // Every key stays at its first position: k0 stays first but holds the last of its three
      // values, the last member takes [7], and k3's inner object keeps x once, with its later
      // value 2.
      want += name + (i == 3 ? "{\"x\":2}" : i == 0 ? "\"last\"" : i == width - 1 ? "[7]" : std::to_string(i));
    }
    in += ",\"k0\":\"first again\",\"k" + std::to_string(width - 1) + "\":[7],\"k0\":\"last\"}";
    want += "}";
    EXPECT_EQ(Reencode(in), want) << "width " << width;
  }
}

// A cut where a whole value or token is still expected gives the end-of-input text; a cut inside a
// token gives the blank-character texts below.
TEST(ParseTest, ErrorsUseGoTexts) {
  struct Case {
    std::string in;
    std::string want;
  };
  const std::string eof = "unexpected end of JSON input";
  const Case cases[] = {
      {"", eof},
      {" \n", eof},
      {"{", eof},
      {R"({"a")", eof},
      {R"({"a":)", eof},
      {"[1,2", eof},
      {R"("abc)", eof},
      // Cut inside a literal, number or escape, Go's scanner meets the blank
      // it is fed at the end.
      {R"("ab\)", "invalid character ' ' in string escape code"},
      {R"("\u12)", R"(invalid character ' ' in \u hexadecimal character escape)"},
      {"tru", "invalid character ' ' in literal true (expecting 'e')"},
      {"[nul", "invalid character ' ' in literal null (expecting 'l')"},
      {"-", "invalid character ' ' in numeric literal"},
      {"1.", "invalid character ' ' after decimal point in numeric literal"},
      {"1e", "invalid character ' ' in exponent of numeric literal"},
      {"1e+", "invalid character ' ' in exponent of numeric literal"},
      {"[1", eof},
      {"x", "invalid character 'x' looking for beginning of value"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"'a'", R"(invalid character '\'' looking for beginning of value)"},
      {"\\", R"(invalid character '\\' looking for beginning of value)"},
      {"\xff", "invalid character '\xc3\xbf' looking for beginning of value"},  // 'ÿ'
      {"\x80", R"(invalid character '\u0080' looking for beginning of value)"},
      {R"({"a" 1})", "invalid character '1' after object key"},
      {R"({"a":1 "b":2})", R"(invalid character '"' after object key:value pair)"},
      {"[1 2]", "invalid character '2' after array element"},
      {"{1:2}", "invalid character '1' looking for beginning of object key string"},
      {R"({"a":1,})", "invalid character '}' looking for beginning of object key string"},
      {R"({"a":1} x)", "invalid character 'x' after top-level value"},
      {"01", "invalid character '1' after top-level value"},
      {"\"a\tb\"", R"(invalid character '\t' in string literal)"},
      {"\"\x01\"", R"(invalid character '\x01' in string literal)"},
      {R"("\q")", "invalid character 'q' in string escape code"},
      {R"("\u12g4")", R"(invalid character 'g' in \u hexadecimal character escape)"},
      {"-a", "invalid character 'a' in numeric literal"},
      {"1.e5", "invalid character 'e' after decimal point in numeric literal"},
      {"1e+x", "invalid character 'x' in exponent of numeric literal"},
      {"trux", "invalid character 'x' in literal true (expecting 'e')"},
      {"nul1", "invalid character '1' in literal null (expecting 'l')"},
      {"fx", "invalid character 'x' in literal false (expecting 'a')"},
      {"1e400", "json: cannot unmarshal number 1e400 into Go value of type float64"},
      {"[-1e400]", "json: cannot unmarshal number -1e400 into Go value of type float64"},
      // A syntax error anywhere is reported before a number out of range.
      {"[1e400, x]", "invalid character 'x' looking for beginning of value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = Parse(c.in);
    // ASSERT_FALSE ends the case before r.error() is read on a successful result.
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), c.want);
  }
}

// The offset counts the bytes read up to and including the offending one. In "[1 2]" the '2' is
// the fourth byte, so the offset is 4, and a cut input reports its full length.
TEST(ParseTest, SyntaxErrorsCarryOffset) {
  struct Case {
    std::string in;
    std::int64_t offset;
  };
  for (const Case& c : {Case{"[1 2]", 4}, Case{"[1", 2}, Case{"  x", 3}, Case{"nul", 3}}) {
    auto r = Parse(c.in);
    ASSERT_FALSE(r.has_value());
    const auto* syntax = As<JsonSyntaxError>(r.error());
    ASSERT_NE(syntax, nullptr) << c.in;
    EXPECT_EQ(syntax->offset, c.offset) << c.in;
  }
  // A number out of range is not a syntax error, so it carries no offset.
  EXPECT_EQ(As<JsonSyntaxError>(Parse("1e400").error()), nullptr);
}

// Arrays nested 10000 deep parse, and the tree goes back through Marshal and SortKeys unchanged.
// One more level fails with Go's depth message.
TEST(ParseTest, NestingLimit) {
  const std::size_t limit = 10000;
  std::string deep = std::string(limit, '[') + std::string(limit, ']');
  auto parsed = Parse(deep);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().Message();
  EXPECT_EQ(Marshal(*parsed).value_or(""), deep);
  EXPECT_EQ(Marshal(SortKeys(*parsed)).value_or(""), deep);

  // Objects count toward the same depth; 10000 nested one-member objects still parse.
  std::string objects;
  for (std::size_t i = 0; i < limit; ++i) objects += "{\"k\":";
  objects += "1" + std::string(limit, '}');
  EXPECT_TRUE(Parse(objects).has_value());

  auto too_deep = Parse("[" + deep + "]");
  ASSERT_FALSE(too_deep.has_value());
  EXPECT_EQ(too_deep.error().Message(), "invalid character '[' exceeded max depth");
}

// The count includes leading whitespace but stops right after the value. A byte that cannot
// continue the value ends it instead of failing, so "-4x" consumes 2 and "truex" consumes 4.
TEST(DecodeFirstTest, ConsumesOneValue) {
  struct Case {
    std::string in;
    std::size_t consumed;
    std::string value;
  };
  const Case cases[] = {
      {R"({"a":1} tail)", 7, R"({"a":1})"},
      {R"({"a":1}{"b":2})", 7, R"({"a":1})"},
      {"  [1] [2]", 5, "[1]"},
      {"123 x", 3, "123"},
      {"123", 3, "123"},
      {"-4x", 2, "-4"},
      {R"("s"x)", 3, R"("s")"},
      {"truex", 4, "true"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    Json v;
    auto n = DecodeFirst(c.in, v);
    ASSERT_TRUE(n.has_value()) << n.error().Message();
    EXPECT_EQ(*n, c.consumed);
    EXPECT_EQ(Marshal(v).value_or(""), c.value);
  }
}

// Each call gets the unread rest, and pos moves on by the count it returns. Values may follow each
// other with no whitespace between them.
TEST(DecodeFirstTest, ReadsAStreamUntilEOF) {
  const std::string_view text = " {\"a\":1}\n[2, 3]\"x\" 4.5\n";
  std::vector<std::string> seen;
  std::size_t pos = 0;
  for (;;) {
    Json v;
    auto n = DecodeFirst(text.substr(pos), v);
    if (!n) {
      // Only whitespace is left after the four values, which gives ErrJsonEOF with the plain "EOF"
      // text.
      EXPECT_TRUE(Is(n.error(), ErrJsonEOF())) << n.error().Message();
      EXPECT_EQ(n.error().Message(), "EOF");
      break;
    }
    pos += *n;
    seen.push_back(Marshal(v).value_or(""));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{R"({"a":1})", "[2,3]", R"("x")", "4.5"}));
}

TEST(DecodeFirstTest, Errors) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", "EOF"},
      {" \n\t", "EOF"},
      {R"({"a":)", "unexpected EOF"},
      {R"(  "abc)", "unexpected EOF"},
      {"tru", "unexpected EOF"},
      {R"("\u1)", "unexpected EOF"},
      {R"({"a" x})", "invalid character 'x' after object key"},
      {"]", "invalid character ']' looking for beginning of value"},
      {"1e400 2", "json: cannot unmarshal number 1e400 into Go value of type float64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    // The target is filled in advance so that a write on failure would show.
    Json v = "untouched";
    auto n = DecodeFirst(c.in, v);
    ASSERT_FALSE(n.has_value());
    EXPECT_EQ(n.error().Message(), c.want);
    EXPECT_EQ(v, "untouched");
  }
  Json v;
  // A truncated value is not ErrJsonEOF, so a stream reader can tell a clean end from a cut one.
  EXPECT_FALSE(Is(DecodeFirst("[", v).error(), ErrJsonEOF()));
}

// With keep_number_text each number is kept as a raw value holding its source text. So 1.50, 1E+2
// and -0 keep their spelling, and 1e400 parses instead of failing the range check.
TEST(KeepNumberTextTest, DigitsSurviveRoundTrip) {
  const std::string text =
      R"({"p":1.50,"big":1e400,"z":-0,"i":12345678901234567890123,"e":1E+2,"s":"1.50","n":[0.10]})";
  EXPECT_EQ(Reencode(text, {.keep_number_text = true}), text);

  auto doc = Parse(text, {.keep_number_text = true});
  ASSERT_TRUE(doc.has_value()) << doc.error().Message();
  const Json& p = (*doc)["p"];
  EXPECT_TRUE(IsRaw(p));
  EXPECT_EQ(NumberText(p).value_or(""), "1.50");
  EXPECT_EQ(RawText(p), "1.50");
  // Only numbers are kept raw; the string "1.50" stays a string.
  EXPECT_TRUE((*doc)["s"].is_string());
  EXPECT_EQ(NumberText((*doc)["big"]).value_or(""), "1e400");

  // Numbers that were never raw give the encoder's text.
  EXPECT_EQ(NumberText(Json(2.50)).value_or(""), "2.5");
  EXPECT_EQ(NumberText(Json(-7)).value_or(""), "-7");
  // A string is not a number, and the error names its kind in Go's wording.
  EXPECT_EQ(NumberText(Json("7")).error().Message(),
            "json: cannot unmarshal string into Go value of type json.Number");
  // A raw value whose text is not a number gives no number text.
  EXPECT_FALSE(NumberText(MakeRaw("[1]").value()).has_value());

  Json first;
  // The five bytes of "3.000" are consumed and the blank after them is left.
  ASSERT_EQ(DecodeFirst("3.000 rest", first, {.keep_number_text = true}).value_or(0), 5u);
  EXPECT_EQ(NumberText(first).value_or(""), "3.000");
}

}  // namespace
}  // namespace nuvrel::base
