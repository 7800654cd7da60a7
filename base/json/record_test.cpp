/*
 * Checks the record helpers against Go's encoding/json behavior. It covers Put* leaving out empty
 * values, Field matching an exact key before a case-folded one, the readers' zero values and Go
 * error texts, raw values read by their text, PlainValue and CheckObject. A sample Settings record
 * shows the intended use: it is written with Put* and read back with Get*, including keys in
 * another case.
 */
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json/json.h"

namespace nuvrel::base {
namespace {

// A parse failure is recorded as a test failure and yields null, so the remaining cases keep
// running.
Json MustParse(std::string_view text) {
  auto r = Parse(text);
  EXPECT_TRUE(r.has_value()) << r.error().Message();
  return r.value_or(Json());
}

TEST(PutTest, OmitsEmptyValuesLikeGo) {
  Json obj = Json::object();
  PutString(obj, "s0", "");
  PutString(obj, "s", "x");
  PutInt(obj, "i0", 0);
  PutInt(obj, "i", -3);
  PutUint(obj, "u0", 0);
  PutUint(obj, "u", 5);
  PutBool(obj, "b0", false);
  PutBool(obj, "b", true);
  PutDouble(obj, "d0", 0.0);
  // Negative zero counts as zero and is left out.
  PutDouble(obj, "d00", -0.0);
  PutDouble(obj, "d", 1.5);
  PutStringList(obj, "l0", {});
  PutStringList(obj, "l", {"a", ""});
  PutStringMap(obj, "m0", {});
  PutStringMap(obj, "m", {{"z", "1"}, {"a", "2"}});
  PutArray(obj, "a0", nullptr);
  PutArray(obj, "a00", Json::array());
  PutArray(obj, "a", {1});
  PutObject(obj, "o0", Json::object());
  PutObject(obj, "o", {{"k", 1}});
  PutOmitEmpty(obj, "g0", "");
  PutOmitEmpty(obj, "g00", 0);
  // A raw null is not an empty value, so it is written and marshals as null.
  PutOmitEmpty(obj, "g", MakeRaw("null").value());
  // Members keep insertion order, while the std::map entries come out sorted by key.
  EXPECT_EQ(Marshal(obj).value_or(""),
            R"({"s":"x","i":-3,"u":5,"b":true,"d":1.5,"l":["a",""],"m":{"a":"2","z":"1"},)"
            R"("a":[1],"o":{"k":1},"g":null})");

  // Writing a key again replaces the value in place.
  PutString(obj, "s", "y");
  // The rewritten key keeps its first position.
  EXPECT_EQ(obj.begin().key(), "s");
  EXPECT_EQ(obj["s"], "y");
}

TEST(PutTest, TargetMustBeAnObject) {
  Json null_obj;
  // A null target becomes an object on the first write that is not skipped.
  PutString(null_obj, "a", "b");
  EXPECT_EQ(Marshal(null_obj).value_or(""), R"({"a":"b"})");
  Json skipped;
  PutString(skipped, "a", "");
  EXPECT_TRUE(skipped.is_null());
  Json array = Json::array({1});
  PutString(array, "a", "b");  // ignored rather than thrown
  EXPECT_EQ(array, Json::array({1}));
}

TEST(FieldTest, ExactKeyFirstThenCaseFolded) {
  const Json obj = MustParse(R"({"Name":1,"name":2,"NAME":3,"\u212aey":4,"\u00c9t\u00c9":5,)"
                             R"("stra\u00dfe":6,"\u0130d":7,"ſeen":8})");
  struct Case {
    std::string key;
    int want;  // 0: not found
  };
  const Case cases[] = {
      {"name", 2},               // exact
      {"NAME", 3},               // exact
      {"nAmE", 1},               // no exact match: the first folded match
      {"key", 4},                // KELVIN SIGN folds to k
      {"KEY", 4},                // both sides fold
      {"\xc3\xa9t\xc3\xa9", 5},  // été
      {"STRASSE", 0},            // simple folding only: ß is not ss
      {"id", 0},                 // dotted capital I does not fold
      {"SEEN", 8},               // long s folds to s
      {"missing", 0},            // absent
      {"", 0},                   // only an empty key would match
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    const Json* f = Field(obj, c.key);
    if (c.want == 0) {
      EXPECT_EQ(f, nullptr);
    } else {
      ASSERT_NE(f, nullptr);
      EXPECT_EQ(*f, c.want);
    }
  }
  // Non-objects have no fields, even when the key looks like an index.
  EXPECT_EQ(Field(Json::array({1}), "0"), nullptr);
  EXPECT_EQ(Field(Json(), "a"), nullptr);
}

TEST(GetTest, ValuesAndZeroValues) {
  const Json obj =
      MustParse(R"({"s":"x","i":-3,"big":18446744073709551615,"b":true,"d":2.5,"di":4,"n":null,)"
                R"("l":["a",null,"c"],"m":{"k":"v","z":null},"MODEL":"m"})");
  EXPECT_EQ(GetString(obj, "s").value(), "x");
  // No model key exists, so MODEL is found by case folding.
  EXPECT_EQ(GetString(obj, "model").value(), "m");
  EXPECT_EQ(GetInt(obj, "i").value(), -3);
  EXPECT_EQ(GetUint(obj, "big").value(), 18446744073709551615u);
  EXPECT_EQ(GetBool(obj, "b").value(), true);
  EXPECT_EQ(GetDouble(obj, "d").value(), 2.5);
  EXPECT_EQ(GetDouble(obj, "di").value(), 4.0);
  // null elements decode to the zero value, as Go leaves them untouched.
  EXPECT_EQ(GetStringList(obj, "l").value(), (std::vector<std::string>{"a", "", "c"}));
  EXPECT_EQ(GetStringMap(obj, "m").value(),
            (std::map<std::string, std::string>{{"k", "v"}, {"z", ""}}));
  // A null member and a missing one both read as each type's zero value.
  for (std::string_view key : {"n", "absent"}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(GetString(obj, key).value(), "");
    EXPECT_EQ(GetInt(obj, key).value(), 0);
    EXPECT_EQ(GetUint(obj, key).value(), 0u);
    EXPECT_EQ(GetBool(obj, key).value(), false);
    EXPECT_EQ(GetDouble(obj, key).value(), 0.0);
    EXPECT_TRUE(GetStringList(obj, key).value().empty());
    EXPECT_TRUE(GetStringMap(obj, key).value().empty());
  }
}

TEST(GetTest, TypeMismatchesGiveGoErrors) {
  using Getter = std::function<Error(const Json&)>;
  const Getter str = [](const Json& v) { return ErrorOf(StringValue(v)); };
  const Getter i64 = [](const Json& v) { return ErrorOf(IntValue(v)); };
  const Getter u64 = [](const Json& v) { return ErrorOf(UintValue(v)); };
  const Getter boolean = [](const Json& v) { return ErrorOf(BoolValue(v)); };
  const Getter f64 = [](const Json& v) { return ErrorOf(DoubleValue(v)); };
  const Getter list = [](const Json& v) { return ErrorOf(StringListValue(v)); };
  const Getter map = [](const Json& v) { return ErrorOf(StringMapValue(v)); };
  struct Case {
    std::string json;
    Getter get;
    std::string want;
  };
  const std::string p = "json: cannot unmarshal ";
  // String, bool and container errors name the kind alone, while failed integer conversions add
  // the number's text. A bad list element or map member reports the element type, string, rather
  // than the container's type.
  const Case cases[] = {
      {"1", str, p + "number into Go value of type string"},
      {"true", str, p + "bool into Go value of type string"},
      {"[]", str, p + "array into Go value of type string"},
      {"{}", str, p + "object into Go value of type string"},
      {R"("1")", i64, p + "string into Go value of type int64"},
      {"1.5", i64, p + "number 1.5 into Go value of type int64"},
      {"18446744073709551615", i64, p + "number 18446744073709551615 into Go value of type int64"},
      {"-1", u64, p + "number -1 into Go value of type uint64"},
      {R"("true")", boolean, p + "string into Go value of type bool"},
      {"0", boolean, p + "number into Go value of type bool"},
      {R"("x")", f64, p + "string into Go value of type float64"},
      {R"("a")", list, p + "string into Go value of type []string"},
      {R"(["a",1])", list, p + "number into Go value of type string"},
      {"[]", map, p + "array into Go value of type map[string]string"},
      {R"({"a":{}})", map, p + "object into Go value of type string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json + " -> " + c.want);
    EXPECT_EQ(c.get(MustParse(c.json)).Message(), c.want);
  }
}

TEST(GetTest, RawValuesReadLikeTheirText) {
  // keep_number_text stores numbers as raw text, so the conversions see 1.50 and 2.0 as written.
  const Json doc = Parse(R"({"p":1.50,"i":42,"neg":-7,"big":1e400,"tiny":1e-400,"f":2.0})",
                         {.keep_number_text = true})
                       .value();
  EXPECT_EQ(GetDouble(doc, "p").value(), 1.5);
  EXPECT_EQ(GetInt(doc, "i").value(), 42);
  EXPECT_EQ(GetUint(doc, "i").value(), 42u);
  EXPECT_EQ(GetInt(doc, "neg").value(), -7);
  // 1e-400 rounds to zero instead of failing, while 1e400 below is out of range.
  EXPECT_EQ(GetDouble(doc, "tiny").value(), 0.0);
  // The error quotes the kept literal 1.50, not a reformatted 1.5.
  EXPECT_EQ(GetInt(doc, "p").error().Message(),
            "json: cannot unmarshal number 1.50 into Go value of type int64");
  EXPECT_EQ(GetInt(doc, "f").error().Message(),
            "json: cannot unmarshal number 2.0 into Go value of type int64");
  EXPECT_EQ(GetUint(doc, "neg").error().Message(),
            "json: cannot unmarshal number -7 into Go value of type uint64");
  EXPECT_EQ(GetDouble(doc, "big").error().Message(),
            "json: cannot unmarshal number 1e400 into Go value of type float64");
  // A raw number is still a number to the string reader, which names it without its text.
  EXPECT_EQ(GetString(doc, "i").error().Message(),
            "json: cannot unmarshal number into Go value of type string");

  Json obj = Json::object();
  // Raw text with surrounding spaces and an escape is parsed before reading, giving aA.
  obj["s"] = MakeRaw(R"( "a\u0041" )").value();
  obj["l"] = MakeRaw(R"(["x", "y"])").value();
  obj["o"] = MakeRaw(R"({"k":1})").value();
  EXPECT_EQ(GetString(obj, "s").value(), "aA");
  EXPECT_EQ(GetStringList(obj, "l").value(), (std::vector<std::string>{"x", "y"}));
  // A raw list read as bool fails under its parsed kind, array.
  EXPECT_EQ(GetBool(obj, "l").error().Message(),
            "json: cannot unmarshal array into Go value of type bool");
  EXPECT_TRUE(CheckObject(obj["o"], "Config").has_value());
  EXPECT_EQ(CheckObject(obj["l"], "Config").error().Message(),
            "json: cannot unmarshal array into Go value of type Config");
}

TEST(PlainValueTest, RawNumbersBecomeNumbersAtAnyDepth) {
  auto kept = Parse(R"({"a":[1,2.50,{"b":-3}],"c":"4","d":null})", {.keep_number_text = true});
  ASSERT_TRUE(kept);
  const Json plain = PlainValue(*kept);
  EXPECT_EQ(plain, MustParse(R"({"a":[1,2.5,{"b":-3}],"c":"4","d":null})"));
  // The integer 1 stays an integer and 2.50 becomes a float, so PlainValue keeps the number kinds
  // apart.
  EXPECT_TRUE(plain.at("a").at(0).is_number_integer());
  EXPECT_TRUE(plain.at("a").at(1).is_number_float());
}

TEST(CheckObjectTest, ObjectsAndNullPass) {
  EXPECT_TRUE(CheckObject(Json(), "Config").has_value());
  EXPECT_TRUE(CheckObject(Json::object(), "Config").has_value());
  EXPECT_EQ(CheckObject(Json("x"), "session.Meta").error().Message(),
            "json: cannot unmarshal string into Go value of type session.Meta");
}

// How packages use the helpers: a record written in declaration order with
// omitempty fields, read back through Field's case-insensitive matching.
struct Settings {
  std::string model;
  std::int64_t max_tokens = 0;
  bool stream = false;
  std::vector<std::string> tools;
  std::map<std::string, std::string> env;
};

Json ToJson(const Settings& s) {
  Json obj = Json::object();
  obj["model"] = s.model;  // always written
  PutInt(obj, "max_tokens", s.max_tokens);
  PutBool(obj, "stream", s.stream);
  PutStringList(obj, "tools", s.tools);
  PutStringMap(obj, "env", s.env);
  return obj;
}

// Every field is read before any error is checked, and the first error in field order is returned;
// only on success are all fields assigned.
Result<Settings> FromJson(const Json& obj) {
  if (auto st = CheckObject(obj, "Settings"); !st) return std::unexpected(st.error());
  Settings s;
  auto model = GetString(obj, "model");
  auto max = GetInt(obj, "max_tokens");
  auto stream = GetBool(obj, "stream");
  auto tools = GetStringList(obj, "tools");
  auto env = GetStringMap(obj, "env");
  for (const Error& e :
       {ErrorOf(model), ErrorOf(max), ErrorOf(stream), ErrorOf(tools), ErrorOf(env)}) {
    if (e) return std::unexpected(e);
  }
  s.model = *model;
  s.max_tokens = *max;
  s.stream = *stream;
  s.tools = *tools;
  s.env = *env;
  return s;
}

TEST(RecordTest, RoundTrip) {
  // The env map is given out of order; std::map sorts it, so it marshals as A then B.
  const Settings full{"m<1>", 4096, true, {"read", "write"}, {{"B", "2"}, {"A", "1"}}};
  const std::string text = Marshal(ToJson(full)).value();
  EXPECT_EQ(text,
            R"({"model":"m\u003c1\u003e","max_tokens":4096,"stream":true,"tools":["read","write"],)"
            R"("env":{"A":"1","B":"2"}})");
  auto back = FromJson(MustParse(text));
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(back->model, full.model);
  EXPECT_EQ(back->max_tokens, full.max_tokens);
  EXPECT_EQ(back->stream, full.stream);
  EXPECT_EQ(back->tools, full.tools);
  EXPECT_EQ(back->env, full.env);

  // An empty record writes only model, the one field written without omitempty.
  EXPECT_EQ(Marshal(ToJson(Settings{})).value(), R"({"model":""})");
  // Keys in another case match by folding, and the unknown key is ignored.
  auto other_case = FromJson(MustParse(R"({"Model":"x","MAX_TOKENS":7,"unknown":[1]})"));
  ASSERT_TRUE(other_case.has_value());
  EXPECT_EQ(other_case->model, "x");
  EXPECT_EQ(other_case->max_tokens, 7);
  // A wrong field type fails the whole record with Go's message.
  EXPECT_EQ(FromJson(MustParse(R"({"stream":"yes"})")).error().Message(),
            "json: cannot unmarshal string into Go value of type bool");
}

}  // namespace
}  // namespace nuvrel::base
