/*
 * Tests the toolutil helpers case by case. It covers decoding call input into an argument map with
 * its exact error wording, and the context check for background, live, cancelled and expired
 * contexts. It also covers JSONResult's sorted encoding and separate Meta copy, and reading
 * constraints out of call metadata.
 */
#include "sdk/tool/builtin/internal/toolutil/toolutil.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>

#include <nlohmann/json.hpp>

#include "sdk/tool/internal/argparse/argparse.h"

namespace nuvrel::sdk::tool::builtin::internal::toolutil {
namespace {

using base::Json;
namespace argparse = tool::internal::argparse;

TEST(ToolutilTest, DecodeArgs) {
  struct Case {
    const char* input;
    // Each case compares one string, either the compact encoding on success or "error: " plus the
    // message, so a success can never match an expected failure.
    const char* want;  // the compact map, or the error text
  };
  const Case cases[] = {
      {"", "{}"},
      {"null", "null"},
      {" {\"a\": [1, {\"b\": null}]} ", R"({"a":[1,{"b":null}]})"},
      {"[1,2]",
       "error: tool: invalid json input: json: cannot unmarshal array into Go value of type "
       "map[string]interface {}"},
      {"\"text\"",
       "error: tool: invalid json input: json: cannot unmarshal string into Go value of type "
       "map[string]interface {}"},
      {"{\"a\":", "error: tool: invalid json input: unexpected end of JSON input"},
      {"   ", "error: tool: invalid json input: unexpected end of JSON input"},
  };
  for (const Case& c : cases) {
    auto got = DecodeArgs(tool::Call{.Name = "READ", .Input = c.input});
    const std::string text = got ? base::MustMarshal(*got) : "error: " + got.error().Message();
    EXPECT_EQ(text, c.want) << c.input;
  }
}

TEST(ToolutilTest, DecodeArgsWrapsTheReadersError) {
  auto got = DecodeArgs(tool::Call{.Input = "{,}"});
  ASSERT_FALSE(got.has_value());
  // Exactly one cause is wrapped, and it is the reader's syntax error, so callers can find the
  // error type through the wrap.
  ASSERT_EQ(got.error().Causes().size(), 1U);
  EXPECT_NE(base::As<base::JsonSyntaxError>(got.error()), nullptr);
}

// Empty input and `null` leave every argument at its default and make every
// required one missing.
TEST(ToolutilTest, NoInputMeansDefaults) {
  // "{}" is the baseline that the empty and null inputs must match.
  for (const char* input : {"", "null", "{}"}) {
    auto args = DecodeArgs(tool::Call{.Input = input});
    ASSERT_TRUE(args.has_value()) << input;
    // The value_or fallbacks differ from the defaults, so a failed lookup cannot pass by accident.
    EXPECT_EQ(argparse::Int(*args, "limit", 50).value_or(-1), 50) << input;
    EXPECT_TRUE(argparse::Bool(*args, "all", true).value_or(false)) << input;
    auto path = argparse::String(*args, "path", true);
    ASSERT_FALSE(path.has_value()) << input;
    EXPECT_EQ(path.error().Message(), R"(tool: missing required arg "path")");
  }
}

TEST(ToolutilTest, WithContextCancel) {
  EXPECT_TRUE(WithContextCancel(base::Context::Background()).has_value());

  auto [live, cancel_live] = base::WithCancel(base::Context::Background());
  EXPECT_TRUE(WithContextCancel(live).has_value());

  auto [cancelled, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  auto st = WithContextCancel(cancelled);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(base::Is(st.error(), base::Canceled));

  auto [expired, stop] =
      base::WithTimeout(base::Context::Background(), std::chrono::nanoseconds(0));
  expired.Wait();
  st = WithContextCancel(expired);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(base::Is(st.error(), base::DeadlineExceeded));
  // Both cancel functions are called at the end to release the contexts.
  stop();
  cancel_live();
}

TEST(ToolutilTest, JSONResult) {
  Json map = Json::object();
  map["b"] = 1;
  map["a"] = "<x> & \xff \u2028";
  map["c"] = Json::parse(R"({"z":true,"y":[{"q":1,"p":2}]})");

  // The padded name shows trimming. ID stays empty because JSONResult never sets it, and Metadata,
  // which is distinct from Meta, stays absent.
  auto got = JSONResult("  READ \n", map);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->ID, "");
  EXPECT_EQ(got->Name, "READ");
  EXPECT_FALSE(got->IsError);
  EXPECT_TRUE(got->Metadata.IsAbsent());
  ASSERT_EQ(got->Content.size(), 1U);
  EXPECT_EQ(got->Content[0].Kind, model::kPartJSON);
  ASSERT_TRUE(got->Content[0].JSON.has_value());
  // Nested keys are sorted too, including those inside array elements ("p" before "q").
  EXPECT_EQ(
      got->Content[0].JSON->Value,
      R"({"a":"\u003cx\u003e \u0026 \ufffd \u2028","b":1,"c":{"y":[{"p":2,"q":1}],"z":true}})");
  EXPECT_EQ(got->Meta.Get(), map);

  // Meta is the caller's to extend; the content keeps the answer as built.
  const std::string content = got->Content[0].JSON->Value;
  got->Meta.Mutable()["hunks"] = Json::array({1});
  EXPECT_EQ(got->Content[0].JSON->Value, content);
  // map is untouched, so Meta holds its own copy of the input rather than a reference to it.
  EXPECT_FALSE(map.contains("hunks"));
}

TEST(ToolutilTest, JSONResultOfNoMapAndOfUnencodableValues) {
  auto absent = JSONResult("TASK", Json());
  ASSERT_TRUE(absent.has_value());
  EXPECT_TRUE(absent->Meta.IsAbsent());
  // A null result still produces one content part, holding the text "null".
  EXPECT_EQ(absent->Content.at(0).JSON->Value, "null");

  auto bad = JSONResult("BASH", Json{{"x", std::nan("")}});
  ASSERT_FALSE(bad.has_value());
  // NaN has no JSON form, so the whole call fails with the encoder's message.
  EXPECT_EQ(bad.error().Message(), "json: unsupported value: NaN");
}

TEST(ToolutilTest, ConstraintsFromMetadata) {
  struct Case {
    const char* name;
    const char* metadata;
    std::optional<sandbox::Constraints> want;
  };
  const Case cases[] = {
      {"no metadata", "null", std::nullopt},
      {"no entry", R"({"policy_metadata":{"a":1}})", std::nullopt},
      {"null entry", R"({"sandbox_constraints":null})", std::nullopt},
      {"text entry", R"({"sandbox_constraints":"host"})", std::nullopt},
      {"array entry", R"({"sandbox_constraints":[]})", std::nullopt},
      {"wrong field type", R"({"sandbox_constraints":{"route":1}})", std::nullopt},
      {"key in other case", R"({"Sandbox_Constraints":{"route":"host"}})", std::nullopt},
      {"empty object", R"({"sandbox_constraints":{}})", sandbox::Constraints{}},
      {"unknown keys only", R"({"sandbox_constraints":{"mode":"x"}})", sandbox::Constraints{}},
      {"host",
       R"({"sandbox_constraints":{"route":" host ","permission":"danger_full_access\n",
           "backend":"host","isolation":"host","network":"inherit","workspace":" /w ",
           "path_rules":[{"path":" /tmp/x ","access":" read_only"}]}})",
       sandbox::Constraints{.Route = "host",
                            .Backend = "host",
                            .Permission = "danger_full_access",
                            .Isolation = "host",
                            .Network = "inherit",
                            .PathRules = {{.Path = "/tmp/x", .Access = "read_only"}},
                            .Workspace = "/w"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(constraintsFromMetadata(base::JSONMap(Json::parse(c.metadata))), c.want) << c.name;
  }
}

// What the policy gate writes is what the tools read back.
TEST(ToolutilTest, ConstraintsRoundTripThroughMetadata) {
  // Backend and Isolation are left out, so the round trip also checks that empty fields come back
  // empty.
  const sandbox::Constraints sent{.Route = "sandbox",
                                  .Permission = "workspace_write",
                                  .Network = "disabled",
                                  .PathRules = {{.Path = "/data", .Access = "read_write"}},
                                  .Workspace = "/home/u/project"};
  Json meta = Json::object();
  meta[kSandboxConstraintsKey] = sandbox::ToJson(sent);
  EXPECT_EQ(constraintsFromMetadata(base::JSONMap(meta)), sent);
}

}  // namespace
}  // namespace nuvrel::sdk::tool::builtin::internal::toolutil
