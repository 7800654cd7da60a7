/*
 * Pins the package's JSON output to exact expected byte strings, so any change in escaping, number
 * text, key order or layout breaks a test. Most tests are tables of input and wanted bytes, each
 * row traced by its wanted text so a failure names its case. Two helpers turn failures into
 * visible values so a table keeps running after a bad row. Several tests check two paths against
 * each other: AppendJsonString against Marshal, and MarshalIndent against IndentJson applied to
 * Marshal's compact output. No state is shared between tests.
 */
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json/json.h"

namespace nuvrel::base {
namespace {

// Returns the error text wrapped in a marker instead of failing, so a Marshal error shows up as a
// mismatch against the wanted bytes and the loop goes on to the next case.
std::string Encode(const Json& v) {
  auto r = Marshal(v);
  if (!r) return "<error: " + r.error().Message() + ">";
  return *r;
}

// A bad fixture is recorded as a non-fatal failure and becomes a default (null) value, so the test
// still runs and the later mismatch shows as well.
Json Raw(std::string text) {
  auto r = MakeRaw(std::move(text));
  EXPECT_TRUE(r.has_value()) << r.error().Message();
  return r.value_or(Json());
}

TEST(MarshalTest, StringsUseGoEscapes) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"<a&b>", R"("\u003ca\u0026b\u003e")"},
      {"\xff", R"("\ufffd")"},
      {"a\x01z", R"("a\u0001z")"},
      {"\x1b[0m", R"("\u001b[0m")"},
      {std::string("a\0b", 3), R"("a\u0000b")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")"},
      {"\x7f", "\"\x7f\""},
      {"\xc3\xa9\xf0\x9f\x98\x80", "\"\xc3\xa9\xf0\x9f\x98\x80\""},  // é😀 kept as UTF-8
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},                          // a real U+FFFD is valid
      {"\xe2\x82", R"("\ufffd\ufffd")"},                             // truncated sequence
      {"\xe2\x82x", R"("\ufffd\ufffdx")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // encoded surrogate
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                      // overlong
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"", R"("")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Encode(Json(c.in)), c.want);
    // A writer appending the string itself gets the same bytes.
    std::string appended = "[";
    // Appending onto a non-empty "[" checks that the string is added after existing text rather
    // than replacing it.
    AppendJsonString(appended, c.in);
    EXPECT_EQ(appended, "[" + c.want);
  }
  // Keys are escaped like any string.
  EXPECT_EQ(Encode(Json::object({{"<k>\xff", 1}})), R"({"\u003ck\u003e\ufffd":1})");
}

// Turning EscapeHTML off frees only `<`, `>` and `&`; U+2028, control bytes and invalid UTF-8 are
// still escaped, and the option also reaches the text of raw values.
TEST(MarshalTest, WithoutHTMLEscapingOnlyThoseThreeStayAsTheyAre) {
  const Json value = {{"<k>", "a<b>&c\n\xe2\x80\xa8\xff\x01"}, {"raw", Raw(R"({"x":"<&>"})")}};
  auto got = Marshal(value, {.EscapeHTML = false});
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, R"({"<k>":"a<b>&c\n\u2028\ufffd\u0001","raw":{"x":"<&>"}})");
  // The same value with default options escapes in keys, strings and raw text alike.
  EXPECT_EQ(Encode(value), R"({"\u003ck\u003e":"a\u003cb\u003e\u0026c\n\u2028\ufffd\u0001",)"
                           R"("raw":{"x":"\u003c\u0026\u003e"}})")
      << "escaping stays the default";
  std::string appended;
  AppendJsonString(appended, "a<b>&c", {.EscapeHTML = false});
  EXPECT_EQ(appended, R"("a<b>&c")");
}

// Go's cut-over: exponent form below 1e-6 and from 1e21 up, so 1e-6 is "0.000001" but 1e-7 is
// "1e-7", and 1e20 is plain while 1e21 is "1e+21". The exponent has no zero padding.
TEST(MarshalTest, NumbersAsGoWritesThem) {
  struct Case {
    Json in;
    std::string want;
  };
  const Case cases[] = {
      {1e21, "1e+21"},
      {-1e21, "-1e+21"},
      {1e-7, "1e-7"},
      {9.99e-7, "9.99e-7"},
      {1.5e-10, "1.5e-10"},
      {1e-6, "0.000001"},
      {3e-5, "0.00003"},
      {100.0, "100"},
      {0.5, "0.5"},
      {0.1, "0.1"},
      {12.5, "12.5"},
      {1.0 / 3.0, "0.3333333333333333"},
      {123456789.125, "123456789.125"},
      {0.0, "0"},
      {-0.0, "-0"},
      {1e20, "100000000000000000000"},
      {1.23e20, "123000000000000000000"},
      {9.999999999999999e20, "999999999999999900000"},
      // Shortest digits, zero padded: not the exact value 9223372036854775808.
      {9223372036854775808.0, "9223372036854776000"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {0, "0"},
      {-42, "-42"},
      {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
      {std::numeric_limits<std::int64_t>::max(), "9223372036854775807"},
      {std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Encode(c.in), c.want);
  }
}

TEST(MarshalTest, NonFiniteNumbersFail) {
  struct Case {
    double in;
    std::string want;
  };
  const Case cases[] = {
      {std::nan(""), "json: unsupported value: NaN"},
      {std::numeric_limits<double>::infinity(), "json: unsupported value: +Inf"},
      {-std::numeric_limits<double>::infinity(), "json: unsupported value: -Inf"},
  };
  for (const Case& c : cases) {
    // The bad number sits inside an array inside an object, so the failure has to travel up from
    // depth.
    const Json doc = {{"a", Json::array({1, c.in})}};
    auto r = Marshal(doc);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), c.want);
    EXPECT_FALSE(MarshalIndent(doc).has_value());
    // MustMarshal replaces only the bad element with null and keeps its sibling 1.
    EXPECT_EQ(MustMarshal(doc), R"({"a":[1,null]})");
  }
}

// Keys come out in insertion order, since Json is an ordered tree.
TEST(MarshalTest, KeysKeepInsertionOrderUnlessSorted) {
  Json doc = Json::object();
  doc["zeta"] = 1;
  doc["alpha"] = Json::object({{"y", 1}, {"B", 2}, {"\xc3\xa9", 3}, {"a", 4}});
  doc["Mid"] = Json::array({Json::object({{"d", 1}, {"c", 2}})});
  doc["raw"] = Raw(R"({"b":1,"a":2})");
  EXPECT_EQ(Encode(doc), R"({"zeta":1,"alpha":{"y":1,"B":2,"é":3,"a":4},"Mid":[{"d":1,"c":2}],)"
                         R"("raw":{"b":1,"a":2}})");
  // Byte order: upper case before lower case, non-ASCII last; raw text untouched.
  EXPECT_EQ(Encode(SortKeys(doc)),
            R"({"Mid":[{"c":2,"d":1}],"alpha":{"B":2,"a":4,"y":1,"é":3},"raw":{"b":1,"a":2},)"
            R"("zeta":1})");
  // The original is left as it was.
  EXPECT_EQ(doc.begin().key(), "zeta");
  // Only a tree whose every object is in order reads as sorted.
  EXPECT_FALSE(KeysAscend(doc));
  EXPECT_TRUE(KeysAscend(SortKeys(doc)));
  // One unsorted object inside an array is enough to fail, even though the array holds a sorted
  // one first.
  EXPECT_FALSE(
      KeysAscend(Json::array({Json::object({{"a", 1}}), Json::object({{"d", 1}, {"c", 2}})})));
  // The top-level keys a, b ascend, but the nested y, x do not, so the check must recurse.
  EXPECT_FALSE(KeysAscend(Json::object({{"a", Json::object({{"y", 1}, {"x", 2}})}, {"b", 1}})));

  // The initializer lists "b" first, but std::map yields "a" first; the values are still
  // HTML-escaped.
  const std::map<std::string, std::string> map = {{"b", "2"}, {"a", "<1>"}};
  EXPECT_EQ(Encode(ObjectFromMap(map)), R"({"a":"\u003c1\u003e","b":"2"})");
  const std::map<std::string, Json> values = {{"y", Json::array({1})}, {"x", nullptr}};
  EXPECT_EQ(Encode(ObjectFromMap(values)), R"({"x":null,"y":[1]})");
}

TEST(MarshalTest, BinaryIsBase64LikeGoBytes) {
  // Standard base64 with padding: three bytes give four characters, one byte gives two plus "==",
  // two bytes three plus "=", and no bytes an empty string.
  EXPECT_EQ(Encode(Json::binary({0x00, 0xff, 0x10})), R"("AP8Q")");
  EXPECT_EQ(Encode(Json::binary({'a'})), R"("YQ==")");
  EXPECT_EQ(Encode(Json::binary({'a', 'b'})), R"("YWI=")");
  EXPECT_EQ(Encode(Json::binary({})), R"("")");
}

TEST(MarshalIndentTest, NestedDocument) {
  Json doc = Json::object();
  doc["name"] = "x";
  doc["tags"] = {"a", "b"};
  doc["meta"] = Json::object();
  doc["list"] = Json::array();
  // Empty containers stay `{}` and `[]` even at depth, and punctuation inside the "punct" string
  // must not be read as structure.
  doc["deep"] = {{"n", Json::array({Json::object(), nullptr, Json::array({1.5})})}};
  doc["punct"] = "a,{b}:[\"c\"]";
  auto r = MarshalIndent(doc);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, R"({
  "name": "x",
  "tags": [
    "a",
    "b"
  ],
  "meta": {},
  "list": [],
  "deep": {
    "n": [
      {},
      null,
      [
        1.5
      ]
    ]
  },
  "punct": "a,{b}:[\"c\"]"
})");
}

TEST(MarshalIndentTest, PrefixAndScalars) {
  // The prefix starts every line after the first, never the opening brace's line.
  EXPECT_EQ(MarshalIndent({{"a", {1}}}, ">", "\t").value_or(""),
            "{\n>\t\"a\": [\n>\t\t1\n>\t]\n>}");
  // A scalar is unchanged by indentation, apart from the usual escaping.
  EXPECT_EQ(MarshalIndent(Json("s<")).value_or(""), R"("s\u003c")");
  EXPECT_EQ(MarshalIndent(Json::array()).value_or(""), "[]");
  EXPECT_EQ(MarshalIndent(Json::object(), "  ").value_or(""), "{}");
}

// MarshalIndent lays values out in one pass; Go defines it as Marshal followed
// by Indent, which the text-level IndentJson still does.
TEST(MarshalIndentTest, SameAsMarshalThenIndent) {
  Json deep = Json::object();
  deep["raw"] = Raw(R"( { "x" : [ ], "y" : { "z" : [1, {}, "a,b:{c}"] } } )");
  deep["empty_raw"] = Raw("[ ]");
  deep["list"] = Json::array({Json::object(), Json::array(), Raw(" \"<s>\" "), 1.5e-7});
  deep["key \"quoted\" <&>"] = "\\\"";
  const Json docs[] = {
      Json(nullptr),
      Json("top <&>"),
      Json::array(),
      Json::object(),
      Raw(" { } "),
      Raw(R"({"a":[1,[2,[]]]})"),
      Json{{"a", {{"b", deep}}}, {"c", Json::array({deep, deep})}},
      Json::array({Json::array({Json::array({Json::array({Json::array({1})})})})}),
  };
  // The last layout has an empty indent, which still breaks lines but adds no indentation.
  const std::pair<std::string_view, std::string_view> layouts[] = {
      {"", "  "}, {"    ", "  "}, {"> ", "\t"}, {"", ""}};
  for (const Json& doc : docs) {
    const std::string compact = Encode(doc);
    for (const auto& [prefix, indent] : layouts) {
      SCOPED_TRACE(compact + " prefix " + std::string(prefix));
      // The two fallbacks differ, so a failure on either side shows as a mismatch rather than two
      // equal error strings.
      EXPECT_EQ(MarshalIndent(doc, prefix, indent).value_or("<error>"),
                IndentJson(compact, prefix, indent).value_or("<indent error>"));
    }
  }
  // A failure deep inside leaves no partial output behind.
  Json bad = Json{{"ok", 1}, {"list", {1, std::nan("")}}};
  // Only the error comes back; the `ok` member written before the NaN is not returned.
  EXPECT_EQ(MarshalIndent(bad).error().Message(), "json: unsupported value: NaN");
}

TEST(RawTest, CompactedAndEscapedWhereverWritten) {
  const std::string text =
      " {\n  \"a\" : [ 1, 2.50 ],\n  \"h\" : \"<b> & \xe2\x80\xa8 \\u003c\",\n  \"s\": \" x  y \" "
      "} ";
  Json doc = Json::object();
  doc["raw"] = Raw(text);
  doc["e"] = Json::object();
  EXPECT_TRUE(IsRaw(doc["raw"]));
  // The stored text keeps its white space; only the writers compact it.
  EXPECT_EQ(RawText(doc["raw"]), text);
  EXPECT_EQ(
      Encode(doc),
      R"({"raw":{"a":[1,2.50],"h":"\u003cb\u003e \u0026 \u2028 \u003c","s":" x  y "},"e":{}})");
  EXPECT_EQ(MarshalIndent(doc).value_or(""), R"({
  "raw": {
    "a": [
      1,
      2.50
    ],
    "h": "\u003cb\u003e \u0026 \u2028 \u003c",
    "s": " x  y "
  },
  "e": {}
})");
  // As Go's compaction, invalid UTF-8 inside raw text is copied, not replaced.
  EXPECT_EQ(Encode(Raw("\"\xff\"")), "\"\xff\"");
  // A raw number is written as its text.
  EXPECT_EQ(Encode(Raw("7")), "7");
}

TEST(RawTest, MakeRawValidates) {
  struct Case {
    std::string in;
    std::string want;
  };
  // Errors carry Go's texts; white space alone counts as cut-short input, unlike the empty string
  // below.
  const Case cases[] = {
      {R"({"a":})", "invalid character '}' looking for beginning of value"},
      {"1 2", "invalid character '2' after top-level value"},
      {"  ", "unexpected end of JSON input"},
      {"[1", "unexpected end of JSON input"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = MakeRaw(c.in);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), c.want);
  }
  // No text is Go's nil RawMessage, written as null.
  auto empty = MakeRaw("");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->is_null());
  // Empty text gives plain null, not a raw value.
  EXPECT_FALSE(IsRaw(*empty));
  // Other values give their encoding as raw text.
  EXPECT_EQ(RawText(Json::object({{"k", "<"}})), R"({"k":"\u003c"})");
  // Plain binary lacks the raw subtype, so it does not count as raw.
  EXPECT_FALSE(IsRaw(Json::binary({1})));
}

TEST(TextTest, ValidCompactIndent) {
  // Invalid UTF-8 inside a string is still valid text, while a literal tab in a string, a leading
  // zero, a trailing comma and empty input are not.
  for (std::string_view good : {"1", " {\"a\": [true, null]} ", "\"\xff\"", "-0.5e+3"}) {
    EXPECT_TRUE(ValidJson(good)) << good;
  }
  for (std::string_view bad : {"", "{", "[1,]", "1 2", "\"a\tb\"", "01"}) {
    EXPECT_FALSE(ValidJson(bad)) << bad;
  }
  // Plain compaction does no HTML escaping.
  EXPECT_EQ(CompactJson(" { \"a\" : \"<&> x\" ,\"b\":[ ] } ").value_or("?"),
            R"({"a":"<&> x","b":[]})");
  EXPECT_EQ(CompactJson("[1,").error().Message(), "unexpected end of JSON input");
  // With an empty prefix and a one-space indent, each level adds one space.
  EXPECT_EQ(IndentJson(" {\"a\":[1,{}]} ", "", " ").value_or("?"),
            "{\n \"a\": [\n  1,\n  {}\n ]\n}");
  EXPECT_FALSE(IndentJson("{]", "", " ").has_value());
}

}  // namespace
}  // namespace nuvrel::base
