/*
 * Tests the PLAN tool through Tool::Call, reducing each call to one string: the JSON text of its
 * single content part, or the error message. The table covers trimming, empty and null inputs, key
 * case, and which validation error wins when several apply. The other tests check that the
 * result's metadata carries the same object its content serializes, and pin the definition's
 * schema text exactly.
 */
#include "sdk/tool/builtin/plan/plan.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace nuvrel::sdk::tool::builtin::plan {
namespace {

using base::Json;

// Success and failure fold into one string so every case compares against a single expected value;
// a result whose content is not exactly one JSON part becomes "no json part" instead of being
// read.
std::string CallPlan(const std::string& input) {
  Tool plan;
  auto got = plan.Call(base::Context::Background(), tool::Call{.Name = "PLAN", .Input = input});
  if (!got) return "error: " + got.error().Message();
  if (got->Content.size() != 1 || !got->Content[0].JSON) return "no json part";
  return got->Content[0].JSON->Value;
}

TEST(PlanTest, Call) {
  struct Case {
    const char* name;
    const char* input;
    const char* want;
  };
  const Case cases[] = {
      {"three statuses",
       R"({"explanation":"  split the work ","entries":[
           {"content":"read","status":"completed"},
           {"content":" write ","status":"in_progress"},
           {"content":"test","status":"pending"}]})",
       R"({"entries":[{"content":"read","status":"completed"},)"
       R"({"content":"write","status":"in_progress"},{"content":"test","status":"pending"}],)"
       R"("explanation":"split the work","message":"Plan updated"})"},
      {"padded status", R"({"entries":[{"content":"a","status":"  pending\t"}]})",
       R"({"entries":[{"content":"a","status":"pending"}],"explanation":"","message":"Plan updated"})"},
      {"empty list", R"({"entries":[]})",
       R"({"entries":[],"explanation":"","message":"Plan updated"})"},
      {"empty object", "{}", R"({"entries":[],"explanation":"","message":"Plan updated"})"},
      {"null entries", R"({"entries":null,"other":1})",
       R"({"entries":[],"explanation":"","message":"Plan updated"})"},
      {"keys in other case", R"({"Entries":[{"Content":"<a>","STATUS":"completed"}]})",
       R"({"entries":[{"content":"\u003ca\u003e","status":"completed"}],"explanation":"",)"
       R"("message":"Plan updated"})"},
      {"two in progress",
       R"({"entries":[{"content":"a","status":"in_progress"},{"content":"b","status":"in_progress"}]})",
       R"(error: tool: "PLAN" allows at most one in_progress entry)"},
      {"capital status", R"({"entries":[{"content":"a","status":"Pending"}]})",
       R"(error: tool: "PLAN" entries.status must be pending, in_progress, or completed)"},
      {"missing status", R"({"entries":[{"content":"a"}]})",
       R"(error: tool: "PLAN" entries.status must be pending, in_progress, or completed)"},
      {"blank content before bad status",
       R"({"entries":[{"content":"  ","status":"pending"},{"content":"b","status":"done"}]})",
       R"(error: tool: "PLAN" entries.content is required)"},
      {"null entry", R"({"entries":[null]})", R"(error: tool: "PLAN" entries.content is required)"},
      {"bad status before a second in progress",
       R"({"entries":[{"content":"a","status":"in_progress"},{"content":"b","status":"in_progress"},)"
       R"({"content":"c","status":"later"}]})",
       R"(error: tool: "PLAN" entries.status must be pending, in_progress, or completed)"},
      {"entries as text", R"({"entries":"read, write"})",
       R"(error: tool: decode args for "PLAN": json: cannot unmarshal string into Go value of type []plan.Entry)"},
      {"content as number", R"({"entries":[{"content":1,"status":"pending"}]})",
       R"(error: tool: decode args for "PLAN": json: cannot unmarshal number into Go value of type string)"},
      {"array input", "[]",
       R"(error: tool: decode args for "PLAN": json: cannot unmarshal array into Go value of type plan.Args)"},
      {"empty input", "", R"(error: tool: decode args for "PLAN": unexpected end of JSON input)"},
  };
  for (const Case& c : cases) EXPECT_EQ(CallPlan(c.input), c.want) << c.name;
}

// The call's ID comes back trimmed and its name as "PLAN" although the call spelled it "plan"; the
// content text equals the sorted-key marshal of Meta, so a reader of either sees the same entries.
TEST(PlanTest, ResultCarriesTheObjectTwice) {
  Tool plan;
  auto got = plan.Call(base::Context::Background(),
                       tool::Call{.ID = " call-1 ",
                                  .Name = "plan",
                                  .Input = R"({"entries":[{"content":"a","status":"pending"}]})"});
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->ID, "call-1");
  EXPECT_EQ(got->Name, "PLAN");
  EXPECT_FALSE(got->IsError);
  EXPECT_TRUE(got->Metadata.IsAbsent());
  ASSERT_EQ(got->Content.size(), 1U);
  EXPECT_EQ(got->Content[0].Kind, model::kPartJSON);
  EXPECT_EQ(got->Content[0].JSON->Value, base::MustMarshal(base::SortKeys(got->Meta.Get())));
  EXPECT_EQ(got->Meta.Get()["entries"], Json::parse(R"([{"content":"a","status":"pending"}])"));
}

// Pins the definition exactly; SortKeys makes the schema text independent of the order in which
// keys were inserted.
TEST(PlanTest, Definition) {
  const tool::Definition def = Tool().Definition();
  EXPECT_EQ(def.Name, "PLAN");
  EXPECT_EQ(def.Description,
            "Replace the current execution plan for non-trivial multi-step work. Keep steps "
            "concise and provide the full current list.");
  EXPECT_TRUE(def.Metadata.IsAbsent());
  EXPECT_EQ(
      base::MustMarshal(base::SortKeys(def.InputSchema.Get())),
      R"({"properties":{"entries":{"description":"The complete current plan.",)"
      R"("items":{"properties":{"content":{"type":"string"},)"
      R"("status":{"enum":["pending","in_progress","completed"],"type":"string"}},)"
      R"("required":["content","status"],"type":"object"},"type":"array"},)"
      R"("explanation":{"description":"Optional short note explaining why the plan changed.",)"
      R"("type":"string"}},"required":["entries"],"type":"object"})");
}

}  // namespace
}  // namespace nuvrel::sdk::tool::builtin::plan
