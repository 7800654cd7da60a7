/*
 * Tests the JSON forms of the model records in three ways. Exact encoded bytes show which keys are
 * always written and in what order. Byte-for-byte round trips go through both parse modes. Decode
 * tests cover key case folding, ignored unknown keys, raw values keeping their text, Go-worded
 * type errors, and when a stream event gains a response. Shared fixtures and the Encode and
 * MustParse helpers come from test_records.
 */
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json/json.h"
#include "sdk/model/model.h"
#include "sdk/model/test_records.h"

namespace nuvrel::sdk::model {
namespace {

using base::Json;
using test_records::Encode;
using test_records::FullMessage;
using test_records::FullRequest;
using test_records::MustParse;

// Encodes `value`, decodes the bytes (with numbers kept as text and without)
// and checks that encoding the result gives the same bytes.
template <typename T>
void ExpectRoundTrip(const T& value) {
  // The first encoding is the reference, so any field the decoder drops, renames or reorders shows
  // up as a byte mismatch.
  const std::string bytes = Encode(ToJson(value));
  // Both parse modes must give the same bytes, so decoding cannot depend on whether number text
  // was kept.
  for (bool keep_number_text : {true, false}) {
    auto parsed = base::Parse(bytes, {.keep_number_text = keep_number_text});
    ASSERT_TRUE(parsed.has_value()) << bytes;
    T decoded;
    auto st = FromJson(*parsed, decoded);
    ASSERT_TRUE(st.has_value()) << st.error().Message();
    EXPECT_EQ(Encode(ToJson(decoded)), bytes);
  }
  // Straight from the tree, raw values still in place.
  T direct;
  // This path hands FromJson a tree that never went through base::Parse.
  ASSERT_TRUE(FromJson(ToJson(value), direct).has_value());
  EXPECT_EQ(Encode(ToJson(direct)), bytes);
}

TEST(JsonFormTest, FullMessage) {
  // Record keys come out in fixed field order, not sorted (role, then parts, then origin), and
  // empty fields are left out entirely.
  EXPECT_EQ(
      Encode(ToJson(FullMessage())),
      R"({"role":"assistant","parts":[)"
      R"({"kind":"reasoning","reasoning":{"visible_text":"thinking","visibility":"visible",)"
      R"("replay":{"provider":"anthropic","kind":"thinking_signature","token":"tok"},)"
      R"("provider_details":{"anthropic":{"data":"opaque"}}}},)"
      R"({"kind":"text","text":{"text":"answer"}},)"
      R"({"kind":"tool_use","tool_use":{"id":"c1","name":"BASH",)"
      R"("input":{"__nuvrel_raw_tool_input":"ls","__nuvrel_raw_tool_input_wrapped":true},)"
      R"("replay":{"token":"sig"},"provider_details":{"gemini":[1,2]}}},)"
      R"({"kind":"tool_result","tool_result":{"tool_use_id":"c1","name":"BASH","content":[)"
      R"({"kind":"json","json":{"value":{"out":"x"}}},)"
      R"({"kind":"media","media":{"modality":"image","source":{"kind":"inline","data":"b64"},)"
      R"("mime_type":"image/png","name":"a.png"}}]}},)"
      R"({"kind":"file_ref","file_ref":{"name":"f","mime_type":"text/plain","uri":"u",)"
      R"("file_id":"id","local_ref":"l"}}],)"
      R"("origin":{"provider":"p","model":"m","raw_finish_reason":"end_turn"}})");
}

// Each case shows the minimum a zero record writes: only keys that are written even when empty.
TEST(JsonFormTest, EmptyRecordsWriteOnlyWhatIsAlwaysWritten) {
  struct Case {
    const char* name;
    Json json;
    std::string want;
  };
  // Presence is told apart from emptiness. An absent VisibleText gives "{}", while "" gives
  // visible_text. A JSONPart holding the text "null" writes a JSON null. ToolResponse writes
  // result even when null. Parameters set to an empty object are dropped, as JSONMap::Empty
  // reports.
  const std::vector<Case> cases = {
      {"message", ToJson(Message{}), R"({"role":""})"},
      {"part", ToJson(Part{}), R"({"kind":""})"},
      {"empty text part", ToJson(Part{.Kind = "text", .Text = TextPart{}}),
       R"({"kind":"text","text":{"text":""}})"},
      {"reasoning, absent text", ToJson(ReasoningPart{}), "{}"},
      {"reasoning, empty text", ToJson(ReasoningPart{.VisibleText = ""}), R"({"visible_text":""})"},
      {"tool use", ToJson(ToolUsePart{}), "{}"},
      {"tool result", ToJson(ToolResultPart{.IsError = true}), R"({"is_error":true})"},
      {"media", ToJson(MediaPart{}), R"({"source":{}})"},
      {"json part", ToJson(JSONPart{}), "{}"},
      {"json part holding null", ToJson(JSONPart{.Value = "null"}), R"({"value":null})"},
      {"file ref", ToJson(FileRefPart{}), "{}"},
      {"content part", ToJson(ContentPart{}), R"({"type":""})"},
      {"tool call", ToJson(ToolCall{}), "{}"},
      {"tool response", ToJson(ToolResponse{}), R"({"id":"","name":"","result":null})"},
      {"tool response, empty result", ToJson(ToolResponse{.Result = Json::object()}),
       R"({"id":"","name":"","result":{}})"},
      {"origin", ToJson(MessageOrigin{}), "{}"},
      {"request", ToJson(Request{}), R"({"reasoning":{}})"},
      {"request, empty output", ToJson(Request{.Output = OutputSpec{}}),
       R"({"output":{},"reasoning":{}})"},
      {"tool spec", ToJson(ToolSpec{}), R"({"kind":""})"},
      {"function, empty parameters",
       ToJson(FunctionToolSpec{.Name = "n", .Parameters = Json::object()}), R"({"name":"n"})"},
      {"response", ToJson(Response{}), R"({"message":{"role":""},"usage":{}})"},
      {"usage", ToJson(Usage{.TotalTokens = 3}), R"({"total_tokens":3})"},
      {"part delta", ToJson(PartDelta{}), "{}"},
      {"stream event", ToJson(StreamEvent{}), R"({"type":""})"},
  };
  // The name goes into the failure message so a mismatch points to its case.
  for (const Case& c : cases) {
    EXPECT_EQ(Encode(c.json), c.want) << c.name;
  }
}

// Map keys are sorted at every depth, unlike record keys. In parameters, "properties" comes before
// "type", and "a" before "z" inside it.
TEST(JsonFormTest, MapsAreWrittenWithSortedKeys) {
  FunctionToolSpec spec{
      .Name = "n", .Parameters = MustParse(R"({"type":"object","properties":{"z":{},"a":{}}})")};
  EXPECT_EQ(Encode(ToJson(spec)),
            R"({"name":"n","parameters":{"properties":{"a":{},"z":{}},"type":"object"}})");
  ToolResponse response{.ID = "c", .Name = "n", .Result = MustParse(R"({"b":1,"a":2})")};
  EXPECT_EQ(Encode(ToJson(response)), R"({"id":"c","name":"n","result":{"a":2,"b":1}})");
  // Provider details are raw text: " [ 1 , 2 ] " is parsed and written compactly as [1,2], and "1"
  // becomes the number 1.
  ReasoningPart reasoning{.ProviderDetails = {{"z", "1"}, {"a", " [ 1 , 2 ] "}}};
  EXPECT_EQ(Encode(ToJson(reasoning)), R"({"provider_details":{"a":[1,2],"z":1}})");
}

// A stream event writes its response's fields beside its own instead of nesting them under a
// response key.
TEST(JsonFormTest, StreamEventPutsResponseKeysAtTopLevel) {
  Response response{.Message = FullMessage(),
                    .StepComplete = true,
                    .TurnComplete = true,
                    .Status = "completed",
                    .FinishReason = "tool_calls",
                    .RawFinishReason = "tool_use",
                    .Usage = Usage{1, 2, 3, 6},
                    .Model = "m",
                    .Provider = "p"};
  // FullMessage sits in the response, yet none of it appears below, because the event's "message"
  // key hides it.
  StreamEvent done{.Type = "turn_done", .Response = response};
  // The response's own message is hidden by the event's "message" key.
  EXPECT_EQ(Encode(ToJson(done)),
            R"({"type":"turn_done","step_complete":true,"turn_complete":true,"status":"completed",)"
            R"("finish_reason":"tool_calls","raw_finish_reason":"tool_use","usage":)"
            R"({"prompt_tokens":1,"cached_input_tokens":2,"completion_tokens":3,"total_tokens":6},)"
            R"("model":"m","provider":"p"})");

  // Here the event's own message is written and the response's "hidden" text is not. Usage is
  // still written as {} because the response exists. The raw provider event loses its surrounding
  // spaces.
  StreamEvent with_message{.Type = "turn_done",
                           .Message = NewTextMessage("assistant", "own"),
                           .Response = Response{.Message = NewTextMessage("assistant", "hidden")},
                           .RawProviderEvent = R"( {"raw": true} )"};
  EXPECT_EQ(Encode(ToJson(with_message)),
            R"({"type":"turn_done","message":{"role":"assistant","parts":[{"kind":"text",)"
            R"("text":{"text":"own"}}]},"usage":{},"raw_provider_event":{"raw":true}})");

  // A part delta is nested under its own key, not flattened, and its provider detail "1" is
  // written as the number 1.
  StreamEvent delta{.Type = "part_delta",
                    .PartDelta = PartDelta{.Index = 2,
                                           .Kind = "reasoning",
                                           .TextDelta = "th",
                                           .InputDelta = "{",
                                           .Replay = ReplayMeta{.Token = "s"},
                                           .ProviderDetails = {{"a", "1"}}}};
  EXPECT_EQ(Encode(ToJson(delta)),
            R"({"type":"part_delta","part_delta":{"index":2,"kind":"reasoning","text_delta":"th",)"
            R"("input_delta":"{","replay":{"token":"s"},"provider_details":{"a":1}}})");
}

// Each case covers a path the fixed-byte tests miss: empty requests, flattened responses, raw
// provider events, and the older content, call and response records.
TEST(JsonRoundTripTest, RecordsRoundTripByteForByte) {
  ExpectRoundTrip(FullMessage());
  ExpectRoundTrip(FullRequest());
  ExpectRoundTrip(Request{});
  ExpectRoundTrip(
      Response{.Message = FullMessage(), .TurnComplete = true, .Usage = Usage{.PromptTokens = 7}});
  ExpectRoundTrip(
      StreamEvent{.Type = "turn_done", .Response = Response{.StepComplete = true, .Model = "m"}});
  // The space inside [1, "x"] is gone from the reference bytes already, so the round trip compares
  // compact forms on both sides.
  ExpectRoundTrip(StreamEvent{.Type = "turn_done",
                              .Message = FullMessage(),
                              .Response = Response{},
                              .RawProviderEvent = R"({"n":[1, "x"]})"});
  ExpectRoundTrip(StreamEvent{.Type = "part_delta",
                              .PartDelta = PartDelta{.Kind = "text", .TextDelta = "<&>"}});
  ExpectRoundTrip(ContentPart{.Type = "image", .MimeType = "m", .Data = "d", .FileName = "f"});
  ExpectRoundTrip(ToolCall{.ID = "i", .Name = "n", .Args = "a", .ThoughtSignature = "t"});
  ExpectRoundTrip(ToolResponse{.ID = "i", .Name = "n", .Result = MustParse(R"({"a":[1,{}]})")});
  // An explicitly empty visible text must survive decoding and not collapse to absent.
  ExpectRoundTrip(Part{.Kind = "reasoning", .Reasoning = ReasoningPart{.VisibleText = ""}});
}

// Both tool_use and json are filled even though kind is tool_use, since every present key is
// decoded whatever the kind.
TEST(JsonDecodeTest, RawValuesKeepTheirText) {
  const std::string text =
      R"({"kind":"tool_use","tool_use":{"input":{"n":1.50,"big":12345678901234567890},)"
      R"("provider_details":{"x":null}},"json":{"value":null}})";
  Part part;
  auto parsed = base::Parse(text, {.keep_number_text = true});
  ASSERT_TRUE(parsed.has_value());
  ASSERT_TRUE(FromJson(*parsed, part).has_value());
  ASSERT_TRUE(part.ToolUse.has_value());
  // 1.50 keeps its trailing zero, and 12345678901234567890, which is above the int64 range, keeps
  // every digit, because raw input is kept as the parsed text.
  EXPECT_EQ(part.ToolUse->Input, R"({"n":1.50,"big":12345678901234567890})");
  // A null inside a raw map is kept as the text "null" rather than dropped.
  EXPECT_EQ(part.ToolUse->ProviderDetails.at("x"), "null");
  ASSERT_TRUE(part.JSON.has_value());
  // Unlike an optional record, a raw value stays present when it holds null, as the text "null".
  EXPECT_EQ(part.JSON->Value, "null");
}

// Parameters pass through JSONMapValue, so even with number text kept they read back as ordinary
// numbers that get<int> and get<double> accept.
TEST(JsonDecodeTest, MapsHoldPlainNumbersWhateverTheParseOptions) {
  auto parsed = base::Parse(R"({"name":"n","parameters":{"maxItems":3,"x":[1.5,{"y":2}]}})",
                            {.keep_number_text = true});
  ASSERT_TRUE(parsed.has_value());
  FunctionToolSpec spec;
  ASSERT_TRUE(FromJson(*parsed, spec).has_value());
  EXPECT_EQ(spec.Parameters->at("maxItems").get<int>(), 3);
  EXPECT_EQ(spec.Parameters->at("x")[0].get<double>(), 1.5);
  EXPECT_EQ(spec.Parameters->at("x")[1]["y"].get<int>(), 2);
}

// ROLE, Parts, Kind and Text all match their lower-case keys. extra and unknown are skipped
// without error, and a null origin leaves the optional empty.
TEST(JsonDecodeTest, KeysMatchCaseInsensitivelyAndUnknownKeysAreIgnored) {
  Message m;
  auto st = FromJson(MustParse(R"({"ROLE":"user","extra":[1],"Parts":[)"
                               R"({"Kind":"text","TEXT":{"Text":"hi"},"unknown":{}}],)"
                               R"("origin":null})"),
                     m);
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_EQ(m.Role, "user");
  EXPECT_EQ(m.TextContent(), "hi");
  EXPECT_FALSE(m.Origin.has_value());

  // A null messages list clears it, a null reasoning leaves the record untouched, and JSON_SCHEMA
  // still matches despite its case.
  Request r;
  ASSERT_TRUE(
      FromJson(MustParse(R"({"messages":null,"reasoning":null,"output":{"JSON_SCHEMA":{"a":1}}})"),
               r)
          .has_value());
  EXPECT_TRUE(r.Messages.empty());
  ASSERT_TRUE(r.Output.has_value());
  EXPECT_EQ((*r.Output->JSONSchema)["a"], 1);
}

TEST(JsonDecodeTest, TypeMismatchesFailAndLeaveTheTargetAlone) {
  struct Case {
    const char* name;
    std::function<base::Status(const Json&)> decode;
    std::string json;
    std::string want_error;
  };
  // Each case gets its own copy of the target, and the lambda is mutable so FromJson can write
  // into that copy.
  auto decode_as = [](auto target) {
    return [target](const Json& json) mutable { return FromJson(json, target); };
  };
  // Messages name the Go type of the innermost field that failed. For example, a number at
  // messages[0].parts[0].media.source reports model.MediaSource, not model.Request.
  const std::vector<Case> cases = {
      {"message not an object", decode_as(Message{}), "[1]",
       "json: cannot unmarshal array into Go value of type model.Message"},
      {"role a number", decode_as(Message{}), R"({"role":1})",
       "json: cannot unmarshal number into Go value of type string"},
      {"parts an object", decode_as(Message{}), R"({"parts":{}})",
       "json: cannot unmarshal object into Go value of type []model.Part"},
      {"part not an object", decode_as(Message{}), R"({"parts":["x"]})",
       "json: cannot unmarshal string into Go value of type model.Part"},
      {"is_error a string", decode_as(ToolResultPart{}), R"({"is_error":"yes"})",
       "json: cannot unmarshal string into Go value of type bool"},
      {"provider details a list", decode_as(ToolUsePart{}), R"({"provider_details":[]})",
       "json: cannot unmarshal array into Go value of type map[string]json.RawMessage"},
      {"parameters a list", decode_as(FunctionToolSpec{}), R"({"parameters":[]})",
       "json: cannot unmarshal array into Go value of type map[string]interface {}"},
      {"tokens a string", decode_as(Usage{}), R"({"prompt_tokens":"1"})",
       "json: cannot unmarshal string into Go value of type int64"},
      {"stream event usage", decode_as(StreamEvent{}), R"({"usage":3})",
       "json: cannot unmarshal number into Go value of type model.Usage"},
      {"nested deep", decode_as(Request{}), R"({"messages":[{"parts":[{"media":{"source":1}}]}]})",
       "json: cannot unmarshal number into Go value of type model.MediaSource"},
  };
  for (const Case& c : cases) {
    auto st = c.decode(MustParse(c.json));
    ASSERT_FALSE(st.has_value()) << c.name;
    EXPECT_EQ(st.error().Message(), c.want_error) << c.name;
  }

  // parts [1] fails, so the decoded role "x" is thrown away with the rest of the fresh record, and
  // kept keeps its old role and text.
  Message kept = NewTextMessage("user", "keep");
  ASSERT_FALSE(FromJson(MustParse(R"({"role":"x","parts":[1]})"), kept).has_value());
  EXPECT_EQ(kept.Role, "user");
  EXPECT_EQ(kept.TextContent(), "keep");
}

// The response is created when any of its keys appears, whatever the value. The event's own
// message key alone never creates it.
TEST(JsonDecodeTest, StreamEventResponseExistsWhenOneOfItsKeysAppears) {
  struct Case {
    std::string json;
    bool has_response;
    bool has_message;
  };
  // "Model" with an empty value and turn_complete set to null still count, since only the key's
  // presence, matched case-insensitively, decides.
  const std::vector<Case> cases = {
      {R"({"type":"part_delta","part_delta":{"kind":"text"}})", false, false},
      {R"({"type":"turn_done","usage":{}})", true, false},
      {R"({"type":"turn_done","Model":""})", true, false},
      {R"({"type":"turn_done","turn_complete":null})", true, false},
      {R"({"type":"turn_done","message":{"role":"assistant"}})", false, true},
      {R"({"type":"turn_done","message":{"role":"assistant"},"turn_complete":true})", true, true},
  };
  for (const Case& c : cases) {
    StreamEvent event;
    ASSERT_TRUE(FromJson(MustParse(c.json), event).has_value()) << c.json;
    EXPECT_EQ(event.Response.has_value(), c.has_response) << c.json;
    EXPECT_EQ(event.Message.has_value(), c.has_message) << c.json;
    // The "message" key is the event's, never the response's.
    if (event.Response) {
      EXPECT_TRUE(event.Response->Message.Parts.empty()) << c.json;
    }
  }
}

}  // namespace
}  // namespace nuvrel::sdk::model
