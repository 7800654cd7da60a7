/*
 * Table tests for the three readers. Most cases feed JSON text parsed the way a call's input is.
 * Hand-built values reach types the parser does not produce, such as small integer widths,
 * single-precision floats, infinities and NaN. Describe folds a value or an error into one string,
 * so each case compares a single expected text.
 */
#include "sdk/tool/internal/argparse/argparse.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include <nlohmann/json.hpp>

namespace nuvrel::sdk::tool::internal::argparse {
namespace {

using base::Json;

// The argument map as the JSON reader produces it from a call's input.
Json Args(std::string_view input) {
  // A parse failure is reported but the case still runs with null, which every reader treats as a
  // missing map.
  auto parsed = base::Parse(input);
  EXPECT_TRUE(parsed.has_value()) << input;
  return parsed.value_or(Json());
}

template <typename T>
std::string Describe(const base::Result<T>& r) {
  // An error prints as "error: " plus its message; a value prints through gtest, so strings show
  // quoted.
  if (!r) return "error: " + r.error().Message();
  return ::testing::PrintToString(*r);
}

TEST(ArgparseTest, Int) {
  struct Case {
    const char* input;
    std::string want;
  };
  // Worked traces: 7.0 is an integral float and gives 7; 9223372036854775808 is unsigned and over
  // the int64 maximum; 1e19 and 1e300 are floats at or above 2^63; 1e3 is a float that gives 1000.
  const Case cases[] = {
      {R"({"n":7})", "7"},
      {R"({"n":7.0})", "7"},
      {R"({"n":-3})", "-3"},
      {R"({"n":0})", "0"},
      {R"({"n":null})", "42"},
      {R"({})", "42"},
      {"null", "42"},
      {R"({"N":5})", "42"},  // keys match exactly
      {R"({"n":-9223372036854775808})", "-9223372036854775808"},
      {R"({"n":9223372036854775807})", "9223372036854775807"},
      {R"({"n":9223372036854775808})", R"(error: tool: arg "n" is out of int range)"},
      {R"({"n":18446744073709551615})", R"(error: tool: arg "n" is out of int range)"},
      {R"({"n":1e19})", R"(error: tool: arg "n" is out of int range)"},
      {R"({"n":-1e19})", R"(error: tool: arg "n" is out of int range)"},
      {R"({"n":1e300})", R"(error: tool: arg "n" is out of int range)"},
      {R"({"n":1e3})", "1000"},
      {R"({"n":7.5})", R"(error: tool: arg "n" must be integer)"},
      {R"({"n":-0.5})", R"(error: tool: arg "n" must be integer)"},
      {R"({"n":"7"})", R"(error: tool: arg "n" must be integer)"},
      {R"({"n":true})", R"(error: tool: arg "n" must be integer)"},
      {R"({"n":[7]})", R"(error: tool: arg "n" must be integer)"},
      {R"({"n":{"v":7}})", R"(error: tool: arg "n" must be integer)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Describe(Int(Args(c.input), "n", 42)), c.want) << c.input;
  }
}

// The key contains a tab, which checks that the error text escapes it as \t.
TEST(ArgparseTest, IntOfHandBuiltValues) {
  struct Case {
    const char* name;
    Json value;
    std::string want;
  };
  const Case cases[] = {
      {"int8", Json(std::int8_t{-8}), "-8"},
      {"uint16", Json(std::uint16_t{65535}), "65535"},
      {"uint32", Json(std::uint32_t{4294967295U}), "4294967295"},
      {"uint64 max int", Json(std::uint64_t{9223372036854775807ULL}), "9223372036854775807"},
      {"float", Json(3.0F), "3"},
      {"float fraction", Json(2.5F), R"(error: tool: arg "k\tey" must be integer)"},
      {"infinity", Json(std::numeric_limits<double>::infinity()),
       R"(error: tool: arg "k\tey" is out of int range)"},
      {"minus infinity", Json(-std::numeric_limits<double>::infinity()),
       R"(error: tool: arg "k\tey" is out of int range)"},
      {"nan", Json(std::nan("")), R"(error: tool: arg "k\tey" must be integer)"},
      {"minus 2^63 as float", Json(-9223372036854775808.0), "-9223372036854775808"},
      {"2^63 as float", Json(9223372036854775808.0),
       R"(error: tool: arg "k\tey" is out of int range)"},
  };
  for (const Case& c : cases) {
    // A fresh object per case keeps the key as the only entry.
    Json args = Json::object();
    args["k\tey"] = c.value;
    EXPECT_EQ(Describe(Int(args, "k\tey", 0)), c.want) << c.name;
  }
}

// Each input is tried as both required and optional, to show that only missing or blank values
// behave differently between the two modes.
TEST(ArgparseTest, String) {
  struct Case {
    const char* input;
    bool required;
    std::string want;
  };
  const Case cases[] = {
      {R"({"path":"  a b \n"})", true, R"("a b")"},
      {R"({"path":"  a b \n"})", false, R"("a b")"},
      {R"({"path":" \t "})", true, R"(error: tool: arg "path" must be non-empty)"},
      {R"({"path":" \t "})", false, R"("")"},
      {R"({})", true, R"(error: tool: missing required arg "path")"},
      {R"({"path":null})", true, R"(error: tool: missing required arg "path")"},
      {"null", true, R"(error: tool: missing required arg "path")"},
      {R"({})", false, R"("")"},
      {R"({"path":12})", false, R"(error: tool: arg "path" must be string)"},
      {R"({"path":["a"]})", true, R"(error: tool: arg "path" must be string)"},
      {R"({"path":false})", true, R"(error: tool: arg "path" must be string)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Describe(String(Args(c.input), "path", c.required)), c.want)
        << c.input << " required=" << c.required;
  }
}

// Only JSON booleans pass; the text "true" and the number 1 are rejected, not coerced.
TEST(ArgparseTest, Bool) {
  struct Case {
    const char* input;
    bool def;
    std::string want;
  };
  const Case cases[] = {
      {R"({"f":true})", false, "true"},
      {R"({"f":false})", true, "false"},
      {R"({"f":null})", true, "true"},
      {R"({})", true, "true"},
      {R"({})", false, "false"},
      {R"({"f":"true"})", true, R"(error: tool: arg "f" must be boolean)"},
      {R"({"f":1})", false, R"(error: tool: arg "f" must be boolean)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Describe(Bool(Args(c.input), "f", c.def)), c.want) << c.input;
  }
}

// Trimming " x " and reading 2.0 as an integer must not write the converted values back into the
// map.
TEST(ArgparseTest, ReadersLeaveTheMapAlone) {
  const Json before = Args(R"({"s":"  x  ","n":2.0,"b":true})");
  Json args = before;
  ASSERT_TRUE(String(args, "s", true).has_value());
  ASSERT_TRUE(Int(args, "n", 0).has_value());
  ASSERT_TRUE(Bool(args, "b", false).has_value());
  // The map is compared in full with its copy, so any added, changed or removed key fails.
  EXPECT_EQ(args, before);
}

}  // namespace
}  // namespace nuvrel::sdk::tool::internal::argparse
