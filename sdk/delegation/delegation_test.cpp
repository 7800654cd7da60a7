/*
 * Tests for the delegation records. Normalising and cloning trim only the text fields. Encoding
 * writes snake_case keys and drops empty fields. Decoding restores an encoded Result, matches
 * differently cased keys, skips unknown keys and leaves the target unchanged when it fails.
 */
#include "sdk/delegation/delegation.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace nuvrel::sdk::delegation {
namespace {

std::string Encode(const base::Json& json) {
  return base::MustMarshal(json);
}

TEST(DelegationTest, NormalizeAndCloneTrimTextOnly) {
  EXPECT_EQ(NormalizeAgent({.Name = "  reviewer ", .Description = "\treads diffs\n"}),
            (Agent{.Name = "reviewer", .Description = "reads diffs"}));

  EXPECT_EQ(CloneAnchor({.TaskID = " task-3 ",
                         .SessionID = "s-1\n",
                         .Agent = "  Claude Code  ",
                         .AgentID = " claude code-1"}),
            (Anchor{.TaskID = "task-3",
                    .SessionID = "s-1",
                    .Agent = "Claude Code",
                    .AgentID = "claude code-1"}));

  const base::Time at = base::Time::Date(2026, 3, 4, 5, 6, 7, 8, 3600);
  const Result in{.TaskID = " task-3",
                  .State = " running ",
                  .Running = true,
                  .Yielded = true,
                  .OutputPreview = "partial line\n",
                  .Result = "  done \n",
                  .UpdatedAt = at};
  const Result out = CloneResult(in);
  // The padded " running " trims to kStateRunning's text, so the clone equals a Result built from
  // the constant.
  EXPECT_EQ(out, (Result{.TaskID = "task-3",
                         .State = kStateRunning,
                         .Running = true,
                         .Yielded = true,
                         .OutputPreview = "partial line",
                         .Result = "done",
                         .UpdatedAt = at}));
  EXPECT_EQ(out.UpdatedAt.Offset(), 3600);
}

TEST(DelegationTest, JsonKeysAndOmission) {
  struct Case {
    const char* name;
    base::Json json;
    const char* want;
  };
  // An empty Agent encodes as "{}", and false booleans and empty strings are left out. A zero
  // Result still writes updated_at, and a sub-second time keeps its fraction (500 ns becomes
  // .0000005).
  const Case cases[] = {
      {"empty agent", ToJson(Agent{}), "{}"},
      {"agent", ToJson(Agent{.Name = "a", .Description = "d"}),
       R"({"name":"a","description":"d"})"},
      {"request", ToJson(Request{.Agent = "a", .Prompt = "p<"}),
       R"({"agent":"a","prompt":"p\u003c"})"},
      {"continue without yield", ToJson(ContinueRequest{.Agent = "a"}), R"({"agent":"a"})"},
      {"continue", ToJson(ContinueRequest{.Agent = "a", .Prompt = "p", .YieldTimeMS = 1500}),
       R"({"agent":"a","prompt":"p","yield_time_ms":1500})"},
      {"anchor", ToJson(Anchor{.TaskID = "t", .SessionID = "s", .Agent = "a", .AgentID = "a-1"}),
       R"({"task_id":"t","session_id":"s","agent":"a","agent_id":"a-1"})"},
      {"empty result writes the zero time", ToJson(Result{}),
       R"({"updated_at":"0001-01-01T00:00:00Z"})"},
      {"result",
       ToJson(Result{.TaskID = "t",
                     .State = kStateCompleted,
                     .Running = false,
                     .Yielded = false,
                     .OutputPreview = "o",
                     .Result = "r",
                     .UpdatedAt = base::Time::FromUnix(1, 500)}),
       R"({"task_id":"t","state":"completed","output_preview":"o","result":"r","updated_at":"1970-01-01T00:00:01.0000005Z"})"},
  };
  // Each case's name is streamed into the failure message, so a failing row names itself.
  for (const Case& c : cases) EXPECT_EQ(Encode(c.json), c.want) << c.name;
}

TEST(DelegationTest, DecodeRoundTripsAndRejectsMismatches) {
  const Result in{.TaskID = "t",
                  .State = kStateRunning,
                  .Running = true,
                  .Yielded = true,
                  .OutputPreview = "o",
                  .Result = "",
                  .UpdatedAt = base::Time::Date(2026, 1, 2, 3, 4, 5, 6, -7200)};
  Result back;
  ASSERT_TRUE(FromJson(ToJson(in), back));
  EXPECT_EQ(back, in);

  ContinueRequest req;
  // "Agent" and "YIELD_TIME_MS" decode into agent and yield_time_ms, and the unknown array under
  // "x" is skipped without error. The missing prompt decodes as empty.
  ASSERT_TRUE(FromJson(base::Json::parse(R"({"Agent":"a","YIELD_TIME_MS":20,"x":[]})"), req));
  EXPECT_EQ(req, (ContinueRequest{.Agent = "a", .Prompt = "", .YieldTimeMS = 20}));

  struct Bad {
    const char* json;
    const char* error;
  };
  // Each row fails for a different reason: a non-string time, an unparsable time string, a string
  // for a bool and a non-object document. An empty error means only the failure itself is checked.
  const Bad bad[] = {
      {R"({"updated_at":12})", "Time.UnmarshalJSON: input is not a JSON string"},
      {R"({"updated_at":"yesterday"})", ""},
      {R"({"running":"yes"})", "json: cannot unmarshal string into Go value of type bool"},
      {R"("text")", "json: cannot unmarshal string into Go value of type delegation.Result"},
  };
  for (const Bad& b : bad) {
    Result kept{.TaskID = "kept"};
    auto st = FromJson(base::Json::parse(b.json), kept);
    ASSERT_FALSE(st) << b.json;
    // Rows with an empty error string skip the message comparison.
    if (*b.error != '\0') {
      EXPECT_EQ(st.error().Message(), b.error) << b.json;
    }
    EXPECT_EQ(kept.TaskID, "kept") << "a failed decode must leave the target alone: " << b.json;
  }
}

}  // namespace
}  // namespace nuvrel::sdk::delegation
