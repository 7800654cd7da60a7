/*
 * Table-driven tests pin down how the runtime's request records behave: how ModelRequestOptions
 * merges with defaults and copies its output spec, which submissions a run refuses, and the exact
 * JSON each record encodes to and decodes from. Each table case carries a name that is streamed
 * into its failure message, so a broken row can be found. Expected JSON is compared as encoded
 * strings, which makes key order, key spelling and the omission of empty fields part of what is
 * checked. The decode tests also require that a failed decode leaves the target record unchanged.
 */
#include "sdk/runtime/runtime.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace nuvrel::sdk::runtime {
namespace {

using base::Json;

// The zero time encodes as year one UTC. The empty-record cases below expect this literal in every
// time field, because time fields are written even when unset.
constexpr char kZero[] = "0001-01-01T00:00:00Z";
// An empty session record: the controller and the times are always written.
const std::string kEmptySession = std::string(R"({"controller":{"attached_at":")") + kZero +
                                  R"("},"created_at":")" + kZero + R"(","updated_at":")" + kZero +
                                  R"("})";

// Builds an output spec with only the mode and token cap set. The cap defaults to 0, so most cases
// name just the mode.
model::OutputSpec Spec(std::string mode, std::int64_t max_tokens = 0) {
  return model::OutputSpec{.Mode = std::move(mode), .MaxOutputTokens = max_tokens};
}

// Expected strings below are compact and keep field order rather than sorting keys, so an order or
// spacing change fails the comparison.
std::string Encode(const Json& json) {
  return base::MustMarshal(json);
}

// The receiver's own values win field by field, and a default fills only a field the receiver
// leaves absent. An explicit false counts as set, so {.Stream=false} over {.Stream=true} stays
// false.
TEST(ModelRequestOptionsTest, WithDefaultsLetsTheReceiverWin) {
  struct Case {
    const char* name;
    ModelRequestOptions options;
    ModelRequestOptions defaults;
    std::optional<bool> want_stream;
    std::optional<std::string> want_mode;
  };
  const Case cases[] = {
      {"nothing over nothing", {}, {}, std::nullopt, std::nullopt},
      {"absent flag takes the default false", {}, {.Stream = false}, false, std::nullopt},
      {"absent flag takes the default true", {}, {.Stream = true}, true, std::nullopt},
      {"set flag over false", {.Stream = true}, {.Stream = false}, true, std::nullopt},
      {"set flag over nothing", {.Stream = true}, {}, true, std::nullopt},
      {"false flag over true", {.Stream = false}, {.Stream = true}, false, std::nullopt},
      {"absent output takes the default", {}, {.Output = Spec("json")}, std::nullopt, "json"},
      {"own output wins",
       {.Output = Spec("schema")},
       {.Output = Spec("json")},
       std::nullopt,
       "schema"},
  };
  for (const Case& c : cases) {
    const ModelRequestOptions got = c.options.WithDefaults(c.defaults);
    EXPECT_EQ(got.Stream, c.want_stream) << c.name;
    // ASSERT rather than EXPECT, so the dereference that follows never touches an empty optional.
    ASSERT_EQ(got.Output.has_value(), c.want_mode.has_value()) << c.name;
    if (c.want_mode) {
      EXPECT_EQ(got.Output->Mode, *c.want_mode) << c.name;
    }
  }
}

// The merged spec must be an independent copy: editing its schema through Mutable must not reach
// the receiver's schema.
TEST(ModelRequestOptionsTest, WithDefaultsCopiesTheOwnOutputSpec) {
  ModelRequestOptions options{.Output = model::OutputSpec{
                                  .Mode = "schema",
                                  .JSONSchema = Json{{"type", "object"}},
                                  .MaxOutputTokens = 64,
                              }};
  // The default's mode "json" and cap 8 are both ignored because the receiver already has a spec;
  // the whole spec wins, not single fields inside it.
  ModelRequestOptions merged = options.WithDefaults({.Output = Spec("json", 8)});
  ASSERT_TRUE(merged.Output.has_value());
  EXPECT_EQ(merged.Output->Mode, "schema");
  EXPECT_EQ(merged.Output->MaxOutputTokens, 64);
  // Changing the merged schema to "array" must leave the source options still reading "object".
  merged.Output->JSONSchema.Mutable()["type"] = "array";
  EXPECT_EQ(options.Output->JSONSchema.Get(), (Json{{"type", "object"}}));
}

// StreamEnabled returns the set flag when there is one and the caller's default only when the flag
// is absent; for example, false with a default of true yields false.
TEST(ModelRequestOptionsTest, StreamEnabled) {
  struct Case {
    std::optional<bool> stream;
    bool default_value;
    bool want;
  };
  const Case cases[] = {
      {std::nullopt, true, true}, {std::nullopt, false, false}, {false, true, false},
      {true, false, true},        {true, true, true},
  };
  for (const Case& c : cases) {
    // These cases have no name, so the failure message prints whether the flag was set and what
    // the default was.
    EXPECT_EQ(ModelRequestOptions{.Stream = c.stream}.StreamEnabled(c.default_value), c.want)
        << c.stream.has_value() << c.default_value;
  }
}

// OutputSpec() returns nullopt when no output is set and otherwise a deep copy in which empty
// nested objects and arrays survive.
TEST(ModelRequestOptionsTest, OutputSpecCopyKeepsEmptyObjects) {
  EXPECT_FALSE(ModelRequestOptions{}.OutputSpec().has_value());

  const Json schema = Json::parse(R"({"type":"object","properties":{},"required":["a"]})");
  const ModelRequestOptions options{
      .Output = model::OutputSpec{.Mode = "schema", .JSONSchema = schema, .MaxOutputTokens = 10}};
  std::optional<model::OutputSpec> copy = options.OutputSpec();
  ASSERT_TRUE(copy.has_value());
  EXPECT_EQ(copy->Mode, "schema");
  EXPECT_EQ(copy->MaxOutputTokens, 10);
  // The encoded schema keeps the empty properties object and the original key order exactly.
  EXPECT_EQ(Encode(copy->JSONSchema.Get()),
            R"({"type":"object","properties":{},"required":["a"]})");

  // Mutating a nested object and a nested array in the copy must not reach the original options.
  copy->JSONSchema.Mutable()["properties"]["x"] = 1;
  copy->JSONSchema.Mutable()["required"].push_back("b");
  EXPECT_EQ(options.Output->JSONSchema.Get(), schema);

  // An empty schema stays an empty object rather than becoming absent.
  const ModelRequestOptions empty{.Output = model::OutputSpec{.JSONSchema = Json::object()}};
  ASSERT_TRUE(empty.OutputSpec().has_value());
  EXPECT_FALSE(empty.OutputSpec()->JSONSchema.IsAbsent());
  EXPECT_EQ(empty.OutputSpec()->JSONSchema.Get(), Json::object());
}

// RefuseSubmission errors only for a submission that carries something. Whitespace-only text and
// an empty metadata object count as nothing, while any kind, non-blank text or non-empty metadata
// is refused.
TEST(SubmissionTest, RefusedOnlyWhenItCarriesInput) {
  struct Case {
    const char* name;
    Submission submission;
    bool refused;
  };
  const Case cases[] = {
      {"nothing", {}, false},
      {"blank text", {.Text = " \n\t"}, false},
      {"empty metadata", {.Metadata = Json::object()}, false},
      {"text", {.Text = "also run the tests"}, true},
      {"kind only", {.Kind = "steer"}, true},
      {"metadata only", {.Metadata = Json{{"k", "v"}}}, true},
  };
  for (const Case& c : cases) {
    const base::Status st = RefuseSubmission(c.submission);
    // A status with no value is the refusal; it must wrap ErrRunTakesNoInput and carry the fixed
    // message.
    EXPECT_EQ(!st.has_value(), c.refused) << c.name;
    if (!st) {
      EXPECT_TRUE(base::Is(st.error(), ErrRunTakesNoInput)) << c.name;
      EXPECT_EQ(st.error().Message(), "sdk/runtime: run takes no input");
    }
  }
}

// Pins the wire keys of every record and which fields are dropped when empty. Optional flags are
// written whenever set, even to false, and empty strings and lists are dropped. Nested records
// such as session_ref, session, request, tool and call, and the time fields, are always written.
// AgentSpec writes its options under a capitalised "Request" key, unlike every other key here, and
// a tool call's Input string is written as a JSON object rather than a quoted string.
TEST(RuntimeJsonTest, KeysAndOmission) {
  const session::SessionRef ref{.AppName = "app", .UserID = "u", .SessionID = "s-1"};
  const std::string ref_json = R"({"app_name":"app","user_id":"u","session_id":"s-1"})";
  struct Case {
    const char* name;
    Json json;
    std::string want;
  };
  const Case cases[] = {
      {"empty options", ToJson(ModelRequestOptions{}), "{}"},
      {"a false flag is written", ToJson(ModelRequestOptions{.Stream = false}),
       R"({"stream":false})"},
      {"options", ToJson(ModelRequestOptions{.Stream = true, .Output = Spec("json", 5)}),
       R"({"stream":true,"output":{"mode":"json","max_output_tokens":5}})"},
      {"agent spec writes its options under the field name",
       ToJson(AgentSpec{.Name = "chat",
                        .Request = {.Stream = true},
                        .Metadata = Json{{"system_prompt", "Be brief."}}}),
       R"({"name":"chat","Request":{"stream":true},"metadata":{"system_prompt":"Be brief."}})"},
      {"empty agent spec", ToJson(AgentSpec{}), R"({"Request":{}})"},
      {"empty run request", ToJson(RunRequest{}), R"({"session_ref":{},"request":{}})"},
      {"run request",
       ToJson(RunRequest{.SessionRef = ref,
                         .Input = "hi",
                         .ContentParts = {model::ContentPart{.Type = "text", .Text = "a"}},
                         .Request = {.Stream = false}}),
       R"({"session_ref":)" + ref_json +
           R"(,"input":"hi","content_parts":[{"type":"text","text":"a"}],"request":{"stream":false}})"},
      {"run result", ToJson(RunResult{}), R"({"session":)" + kEmptySession + "}"},
      {"empty run state writes the zero time", ToJson(RunState{}),
       std::string(R"({"updated_at":")") + kZero + R"("})"},
      {"run state",
       ToJson(RunState{.Status = kRunStatusWaitingApproval,
                       .ActiveRunID = "run-1",
                       .WaitingApproval = true,
                       .LastError = "boom",
                       .UpdatedAt = base::Time::FromUnix(1, 0)}),
       R"({"status":"waiting_approval","active_run_id":"run-1","waiting_approval":true,"last_error":"boom","updated_at":"1970-01-01T00:00:01Z"})"},
      {"empty submission", ToJson(Submission{}), "{}"},
      {"submission", ToJson(Submission{.Kind = "k", .Text = "t", .Metadata = Json{{"a", 1}}}),
       R"({"kind":"k","text":"t","metadata":{"a":1}})"},
      {"empty approval request", ToJson(ApprovalRequest{}),
       R"({"session_ref":{},"session":)" + kEmptySession + R"(,"tool":{},"call":{}})"},
      {"approval request",
       ToJson(ApprovalRequest{
           .SessionRef = ref,
           .RunID = "run-1",
           .TurnID = "turn-1",
           .Mode = "manual",
           .Tool = tool::Definition{.Name = "BASH"},
           .Call = tool::Call{.ID = "c1", .Name = "BASH", .Input = R"({"command":"ls"})"},
           .Approval = session::ProtocolApproval{.ToolCall = {.ID = "c1"},
                                                 .Options = {{.ID = "allow_once"}}},
           .Metadata = Json{{"why", "write"}}}),
       R"({"session_ref":)" + ref_json + R"(,"session":)" + kEmptySession +
           R"(,"run_id":"run-1","turn_id":"turn-1","mode":"manual","tool":{"name":"BASH"},)"
           R"("call":{"id":"c1","name":"BASH","input":{"command":"ls"}},)"
           R"("approval":{"tool_call":{"id":"c1"},"options":[{"id":"allow_once"}]},)"
           R"("metadata":{"why":"write"}})"},
      {"empty approval response", ToJson(ApprovalResponse{}), "{}"},
      {"approval response",
       ToJson(ApprovalResponse{.Outcome = "selected",
                               .OptionID = "allow_once",
                               .Approved = true,
                               .Reason = "r",
                               .ReviewText = "fine"}),
       R"({"outcome":"selected","option_id":"allow_once","approved":true,"reason":"r","review_text":"fine"})"},
      {"attach",
       ToJson(AttachACPParticipantRequest{.SessionRef = ref,
                                          .Agent = "codex",
                                          .Role = session::kParticipantSidecar,
                                          .Source = "slash",
                                          .Label = "L"}),
       R"({"session_ref":)" + ref_json +
           R"(,"agent":"codex","role":"sidecar","source":"slash","label":"L"})"},
      {"empty detach", ToJson(DetachACPParticipantRequest{}), R"({"session_ref":{}})"},
      {"detach", ToJson(DetachACPParticipantRequest{.ParticipantID = "p1", .Source = "slash"}),
       R"({"session_ref":{},"participant_id":"p1","source":"slash"})"},
      {"handoff",
       ToJson(HandoffControllerRequest{
           .Kind = session::kControllerACP, .Agent = "codex", .Source = "s", .Reason = "why"}),
       R"({"session_ref":{},"kind":"acp","agent":"codex","source":"s","reason":"why"})"},
      {"prompt",
       ToJson(PromptACPParticipantRequest{.ParticipantID = "p1",
                                          .Input = "go",
                                          .ContentParts = {{.Type = "text", .Text = "x"}},
                                          .Source = "s",
                                          .Stream = true}),
       R"({"session_ref":{},"participant_id":"p1","input":"go","content_parts":[{"type":"text","text":"x"}],"source":"s","stream":true})"},
  };
  // Each encoding is compared as a whole string, so an extra, missing or reordered key fails the
  // case.
  for (const Case& c : cases) EXPECT_EQ(Encode(c.json), c.want) << c.name;
}

// Each record decodes from its own encoding and re-encodes to the same string, so no field is lost
// in either direction.
TEST(RuntimeJsonTest, DecodeRoundTrips) {
  const ApprovalRequest request{
      .SessionRef = {.AppName = "app", .SessionID = "s-1"},
      .RunID = "run-1",
      .Mode = "auto-review",
      .Tool = tool::Definition{.Name = "BASH", .InputSchema = Json{{"type", "object"}}},
      .Call = tool::Call{.ID = "c1", .Name = "BASH", .Input = R"({"command":"ls"})"},
      .Approval = session::ProtocolApproval{.ToolCall = {.ID = "c1", .Name = "BASH"},
                                            .Options = {{.ID = "allow_once", .Name = "Allow"}}},
      .Metadata = Json{{"k", 1}}};
  ApprovalRequest back;
  ASSERT_TRUE(FromJson(ToJson(request), back).has_value());
  EXPECT_EQ(Encode(ToJson(back)), Encode(ToJson(request)));

  const RunRequest run{.SessionRef = {.SessionID = "s-1"},
                       .Input = "hi",
                       .ContentParts = {{.Type = "image", .MimeType = "image/png", .Data = "AA=="}},
                       .Request = {.Stream = false, .Output = Spec("json", 3)}};
  RunRequest run_back;
  ASSERT_TRUE(FromJson(ToJson(run), run_back).has_value());
  EXPECT_EQ(Encode(ToJson(run_back)), Encode(ToJson(run)));
  // The explicit false must stay set after the round trip instead of collapsing to absent.
  EXPECT_EQ(run_back.Request.Stream, std::optional<bool>(false));

  const RunState state{
      .Status = kRunStatusFailed, .LastError = "boom", .UpdatedAt = base::Time::FromUnix(5, 7)};
  RunState state_back;
  ASSERT_TRUE(FromJson(ToJson(state), state_back).has_value());
  // RunState is compared directly, so both parts of the UpdatedAt value given to FromUnix must
  // come back unchanged.
  EXPECT_EQ(state_back, state);

  AgentSpec spec;
  // The keys here use different casing from what the encoder writes (NAME and lowercase request),
  // so both are decoded through case-insensitive matching.
  auto parsed = base::Parse(R"({"NAME":"chat","request":{"stream":true},"metadata":{"a":1}})");
  ASSERT_TRUE(parsed.has_value());
  ASSERT_TRUE(FromJson(*parsed, spec).has_value());
  EXPECT_EQ(spec.Name, "chat");  // keys match case-insensitively
  EXPECT_EQ(spec.Request.Stream, std::optional<bool>(true));
  EXPECT_EQ(spec.Metadata.Get(), (Json{{"a", 1}}));
}

// A decode that fails leaves the target as it was. A null, by contrast, decodes successfully and
// clears an optional field.
TEST(RuntimeJsonTest, DecodeFailuresLeaveTheRecord) {
  struct Case {
    const char* name;
    const char* json;
  };
  const Case cases[] = {
      {"stream is not a flag", R"({"stream":"yes"})"},
      {"output is not a record", R"({"output":[1]})"},
      {"not an object", "[]"},
  };
  for (const Case& c : cases) {
    auto parsed = base::Parse(c.json);
    ASSERT_TRUE(parsed.has_value()) << c.name;
    // Each case starts with Stream set, so any unwanted write would show.
    ModelRequestOptions options{.Stream = true};
    EXPECT_FALSE(FromJson(*parsed, options).has_value()) << c.name;
    EXPECT_EQ(options.Stream, std::optional<bool>(true)) << c.name;
  }

  ModelRequestOptions options{.Stream = true};
  auto null_stream = base::Parse(R"({"stream":null})");
  ASSERT_TRUE(FromJson(*null_stream, options).has_value());
  EXPECT_FALSE(options.Stream.has_value());

  // Here status decodes fine and only updated_at fails, yet the record keeps "kept". This shows
  // that no field is applied unless every field decodes.
  RunState state{.Status = "kept"};
  auto bad_time = base::Parse(R"({"status":"running","updated_at":12})");
  EXPECT_FALSE(FromJson(*bad_time, state).has_value());
  EXPECT_EQ(state.Status, "kept");
}

}  // namespace
}  // namespace nuvrel::sdk::runtime
