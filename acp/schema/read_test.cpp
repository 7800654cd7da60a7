// Reading records as they arrive from a peer: unknown keys and kinds, letter
// case, nulls, and values of the wrong JSON type.

#include <functional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "acp/schema/client_services.h"
#include "acp/schema/initialization.h"
#include "acp/schema/prompt.h"
#include "acp/schema/session.h"
#include "acp/schema/test_helpers.h"
#include "acp/schema/update.h"

namespace nuvrel::acp::schema {
namespace {

using base::Json;
using testing::Bytes;
using testing::Read;

TEST(ReadTest, PromptBlocksOfUnknownKindsPassThroughUnchanged) {
  // Key order, number digits and escapes as received.
  const std::string blocks[] = {
      R"({"type":"resource_link","uri":"file:///w/a.txt","name":"a.txt","size":12345678901234567890123})",
      R"({"zeta":1.50,"type":"x-custom","alpha":[1e3,{"nested":"\u003cb\u003e"}]})",
      R"("a bare string")",
  };
  const std::string text = std::string(R"({"sessionId":"s","prompt":[)") + blocks[0] + "," +
                           blocks[1] + "," + blocks[2] + "]}";
  PromptRequest request;
  ASSERT_TRUE(Read(text, request));
  ASSERT_EQ(request.Prompt.size(), 3u);
  EXPECT_EQ(request.Prompt[0], blocks[0]);
  EXPECT_EQ(request.Prompt[2], blocks[2]);
  // Writing back must give the input byte for byte: sessionId then prompt, with the unset
  // messageId left out.
  EXPECT_EQ(Bytes(request), text);
}

TEST(ReadTest, WrongJsonTypeFailsTheWholeRecord) {
  struct Case {
    const char* name;
    std::function<base::Status(const char*)> read;
    const char* text;
    const char* want;
  };
  // Reads into a record that already holds a value, to show a failure leaves it.
  auto keeps = []<typename T>(T seed) {
    return [seed](const char* text) -> base::Status {
      T record = seed;
      auto ok = Read(text, record);
      EXPECT_EQ(record, seed) << text;
      return ok;
    };
  };
  // Expected messages must match the converters' error text exactly, including the type name at
  // the end, since each case compares the whole string.
  const Case cases[] = {
      {"fraction in a line", keeps(ReadTextFileRequest{.Path = "kept"}),
       R"({"sessionId":"s","path":"/a","line":1.5})",
       "json: cannot unmarshal number 1.5 into Go value of type int64"},
      {"text in a limit", keeps(ReadTextFileRequest{.Path = "kept"}),
       R"({"sessionId":"s","path":"/a","limit":"1"})",
       "json: cannot unmarshal string into Go value of type int64"},
      {"text in the protocol version", keeps(InitializeRequest{.ProtocolVersion = 7}),
       R"({"protocolVersion":"1"})", "json: cannot unmarshal string into Go value of type int64"},
      {"fraction in an output byte limit", keeps(CreateTerminalRequest{.Command = "kept"}),
       R"({"sessionId":"s","command":"ls","outputByteLimit":2.25})",
       "json: cannot unmarshal number 2.25 into Go value of type int64"},
      {"fraction in a nested exit code", keeps(TerminalOutputResponse{.Output = "kept"}),
       R"({"output":"x","truncated":false,"exitStatus":{"exitCode":0.5}})",
       "json: cannot unmarshal number 0.5 into Go value of type int64"},
      {"fraction in a location inside an update", keeps(ToolCallUpdate{.ToolCallID = "kept"}),
       R"({"sessionUpdate":"tool_call_update","toolCallId":"c","locations":[{"path":"/a","line":2.5}]})",
       "json: cannot unmarshal number 2.5 into Go value of type int64"},
      {"number in a text", keeps(PromptResponse{.StopReason = "kept"}), R"({"stopReason":1})",
       "json: cannot unmarshal number into Go value of type string"},
      {"text in a flag", keeps(TerminalOutputResponse{.Output = "kept"}),
       R"({"output":"x","truncated":"yes"})",
       "json: cannot unmarshal string into Go value of type bool"},
      {"object where a list is expected", keeps(PromptRequest{.SessionID = "kept"}),
       R"({"sessionId":"s","prompt":{}})",
       "json: cannot unmarshal object into Go value of type []json.RawMessage"},
      {"list where a free-key object is expected", keeps(ToolCall{.ToolCallID = "kept"}),
       R"({"toolCallId":"c","_meta":[]})",
       "json: cannot unmarshal array into Go value of type map[string]interface {}"},
      {"list where a record is expected", keeps(CancelNotification{.SessionID = "kept"}), "[]",
       "json: cannot unmarshal array into Go value of type schema.CancelNotification"},
      {"fraction in an update inside a notification",
       keeps(SessionNotification{.SessionID = "kept"}),
       R"({"sessionId":"s","update":{"sessionUpdate":"tool_call","toolCallId":"c","locations":[{"path":"/a","line":"3"}]}})",
       "json: cannot unmarshal string into Go value of type int64"},
  };
  for (const Case& c : cases) {
    auto ok = c.read(c.text);
    // ASSERT stops at the first case that wrongly succeeds, because calling error() on a success
    // would be invalid.
    ASSERT_FALSE(ok) << c.name;
    EXPECT_EQ(ok.error().Message(), c.want) << c.name;
  }
}

TEST(ReadTest, KeysDifferingInLetterCaseAreTakenWhenTheExactOneIsAbsent) {
  PromptRequest prompt;
  // None of the exact keys is present, so each folded key is taken; the prompt element 1 is kept
  // as the raw text "1".
  ASSERT_TRUE(Read(R"({"sessionid":"s1","PROMPT":[1],"MessageId":"m"})", prompt));
  EXPECT_EQ(prompt.SessionID, "s1");
  EXPECT_EQ(prompt.Prompt, std::vector<RawJson>{"1"});
  EXPECT_EQ(prompt.MessageID, "m");

  CancelNotification cancel;
  // When both spellings are present the exact key wins, even though the folded one comes first in
  // the text.
  ASSERT_TRUE(Read(R"({"SessionID":"folded","sessionId":"exact"})", cancel));
  EXPECT_EQ(cancel.SessionID, "exact");

  ToolCall call;
  // _META folds to _meta and fills the free-key Meta map.
  ASSERT_TRUE(Read(R"({"toolcallid":"c1","_META":{"a":1}})", call));
  EXPECT_EQ(call.ToolCallID, "c1");
  EXPECT_EQ(call.Meta.Get(), (Json{{"a", 1}}));
}

TEST(ReadTest, NullLeavesFieldsEmptyAndUnknownKeysAreIgnored) {
  ToolCallUpdate update;
  ASSERT_TRUE(Read(R"({"sessionUpdate":null,"toolCallId":null,"title":null,"kind":null,)"
                   R"("status":null,"rawInput":null,"rawOutput":null,"content":null,)"
                   R"("locations":null,"_meta":null,"somethingNew":{"x":1}})",
                   update));
  // Every null leaves its field at the default, and the unknown key somethingNew is dropped
  // without error.
  EXPECT_EQ(update, ToolCallUpdate{});
  // Only sessionUpdate and toolCallId are written, both as empty strings, because the other fields
  // are left out when empty.
  EXPECT_EQ(Bytes(update), R"({"sessionUpdate":"","toolCallId":""})");

  NewSessionRequest session;
  ASSERT_TRUE(Read(R"({"cwd":null,"mcpServers":null})", session));
  // A null list leaves the optional unset, while the [] read next sets it to an empty vector; the
  // two stay distinct.
  EXPECT_FALSE(session.MCPServers.has_value());
  ASSERT_TRUE(Read(R"({"cwd":"/w","mcpServers":[]})", session));
  ASSERT_TRUE(session.MCPServers.has_value());
  EXPECT_TRUE(session.MCPServers->empty());

  AvailableCommand command;
  ASSERT_TRUE(Read(R"({"name":"x","description":null,"input":null})", command));
  EXPECT_EQ(command, AvailableCommand{.Name = "x"});

  TerminalOutputResponse output;
  ASSERT_TRUE(Read(R"({"output":null,"truncated":null,"exitStatus":null})", output));
  EXPECT_EQ(output, TerminalOutputResponse{});

  InitializeResponse init;
  ASSERT_TRUE(
      Read(R"({"protocolVersion":null,"agentCapabilities":null,"authMethods":null})", init));
  // Null for a whole nested record, here agentCapabilities, reads as its default value.
  EXPECT_EQ(init, InitializeResponse{});

  SessionNotification notification;
  ASSERT_TRUE(Read(R"({"sessionId":"s","update":null})", notification));
  EXPECT_FALSE(notification.Update.has_value());

  // A record that is null as a whole reads as an empty one.
  ReadTextFileRequest read_file{.Path = "old"};
  // A whole-record null resets the record, overwriting Path "old"; this differs from a failed
  // read, which leaves the record untouched.
  ASSERT_TRUE(Read("null", read_file));
  EXPECT_EQ(read_file, ReadTextFileRequest{});
}

TEST(ReadTest, UpdateIsChosenByItsExactSessionUpdateText) {
  struct Case {
    const char* text;
    std::function<bool(const Update&)> is_variant;
  };
  const Case cases[] = {
      {R"({"sessionUpdate":"agent_thought_chunk","content":{"type":"text","text":"hm"}})",
       [](const Update& u) { return u.As<ContentChunk>() != nullptr; }},
      {R"({"sessionUpdate":"tool_call","toolCallId":"c"})",
       [](const Update& u) { return u.As<ToolCall>() != nullptr; }},
      {R"({"sessionUpdate":"tool_call_update","toolCallId":"c"})",
       [](const Update& u) { return u.As<ToolCallUpdate>() != nullptr; }},
      {R"({"sessionUpdate":"plan","entries":[]})",
       [](const Update& u) { return u.As<PlanUpdate>() != nullptr; }},
      {R"({"sessionUpdate":"current_mode_update","currentModeId":"a"})",
       [](const Update& u) { return u.As<CurrentModeUpdate>() != nullptr; }},
      {R"({"sessionUpdate":"session_info_update"})",
       [](const Update& u) { return u.As<SessionInfoUpdate>() != nullptr; }},
      {R"({"sessionUpdate":"available_commands_update","availableCommands":[]})",
       [](const Update& u) { return u.As<AvailableCommandsUpdate>() != nullptr; }},
  };
  for (const Case& c : cases) {
    Update update;
    ASSERT_TRUE(Read(c.text, update)) << c.text;
    EXPECT_TRUE(c.is_variant(update)) << c.text;
    auto parsed = base::Parse(c.text);
    // SessionUpdateType must echo the exact kind text that was received.
    EXPECT_EQ(update.SessionUpdateType(), parsed->at("sessionUpdate").get<std::string>());
  }

  // These cover a kind that exists but is not an Update variant, a kind that differs only in case
  // ("Plan"), a missing kind (reported as ""), a non-string kind, and an update that is not an
  // object.
  const struct {
    const char* text;
    const char* want;
  } failures[] = {
      {R"({"sessionUpdate":"config_option_update","configOptions":[]})",
       R"(acp/schema: unknown session update "config_option_update")"},
      {R"({"sessionUpdate":"Plan","entries":[]})", R"(acp/schema: unknown session update "Plan")"},
      {R"({"content":"no kind"})", R"(acp/schema: unknown session update "")"},
      {R"({"sessionUpdate":7})", "json: cannot unmarshal number into Go value of type string"},
      {R"("plan")", "json: cannot unmarshal string into Go value of type schema.Update"},
  };
  for (const auto& f : failures) {
    SessionNotification notification{.SessionID = "kept"};
    auto ok = Read(std::string(R"({"sessionId":"s","update":)") + f.text + "}", notification);
    ASSERT_FALSE(ok) << f.text;
    EXPECT_EQ(ok.error().Message(), f.want);
    // The failure inside the nested update must leave the outer notification's SessionID
    // unchanged.
    EXPECT_EQ(notification.SessionID, "kept");
  }
}

// Raw values keep the digits received (see the prompt test above); any values
// are held as plain JSON, so their numbers read as numbers and are written as
// the doubles they are.
TEST(ReadTest, AnyValuesHoldPlainNumbers) {
  SetSessionConfigOptionRequest request;
  ASSERT_TRUE(Read(
      R"({"sessionId":"s","configId":"c","value":{"f":2.50,"n":[7],"big":123456789012345678901}})",
      request));
  const Json& value = request.Value.Get();
  // "2.50" reads as the number 2.5, since any values hold plain numbers rather than kept text.
  EXPECT_EQ(value.at("f"), 2.5);
  EXPECT_EQ(value.at("n").at(0), 7);
  // On writing, keys come out sorted (big, f, n), and 123456789012345678901 passes through a
  // double, giving 123456789012345680000.
  EXPECT_EQ(
      Bytes(request),
      R"({"sessionId":"s","configId":"c","value":{"big":123456789012345680000,"f":2.5,"n":[7]}})");

  ToolCall call;
  ASSERT_TRUE(Read(R"({"toolCallId":"c","_meta":{"terminal_exit":{"exit_code":2}}})", call));
  // Nested _meta numbers compare as plain integers, here exit_code 2.
  EXPECT_EQ(call.Meta->at("terminal_exit").at("exit_code"), 2);
}

TEST(ReadTest, EmptyResultsIgnoreTheirContents) {
  EmptyResponse empty;
  // Unknown content and a top-level null both succeed, and writing gives {} either way.
  EXPECT_TRUE(Read(R"({"unexpected":[1,2]})", empty));
  EXPECT_TRUE(Read("null", empty));
  EXPECT_EQ(Bytes(empty), "{}");
}

}  // namespace
}  // namespace nuvrel::acp::schema
