// The exact bytes of the records whose presence rules are easy to get wrong.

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
#include "base/json/json.h"

namespace nuvrel::acp::schema {
namespace {

using base::Json;
using testing::Bytes;

// One expectation: a label printed on failure, a callback that produces the rendered bytes, and
// the exact text wanted.
struct Golden {
  const char* name;
  // A callback rather than a string, so the record is built and rendered inside the loop, under
  // EXPECT_EQ.
  std::function<std::string()> bytes;
  const char* want;
};

void ExpectGolden(const std::vector<Golden>& cases) {
  // Checks every case without stopping at the first mismatch, since EXPECT_EQ does not abort the
  // test.
  for (const Golden& c : cases) EXPECT_EQ(c.bytes(), c.want) << c.name;
}

// Pins which keys appear for unset, empty and set values: depending on the record, an unset member
// may be left out or written as null, and an empty value may be kept or dropped.
TEST(GoldenTest, PresenceRules) {
  ExpectGolden({
      {"capabilities with nothing set keep both nested records whole",
       [] { return Bytes(AgentCapabilities{}); },
       R"({"mcpCapabilities":{"http":false,"sse":false},"promptCapabilities":{"audio":false,"embeddedContext":false,"image":false}})"},
      {"MCP servers never filled", [] { return Bytes(NewSessionRequest{.CWD = "/w"}); },
       R"({"cwd":"/w","mcpServers":null})"},
      {"MCP servers empty",
       [] { return Bytes(NewSessionRequest{.CWD = "/w", .MCPServers = std::vector<RawJson>{}}); },
       R"({"cwd":"/w","mcpServers":[]})"},
      {"resume with MCP servers never filled",
       [] { return Bytes(ResumeSessionRequest{.SessionID = "s", .CWD = "/w"}); },
       R"({"sessionId":"s","cwd":"/w","mcpServers":null})"},
      {"command without input", [] { return Bytes(AvailableCommand{.Name = "review"}); },
       R"({"name":"review","input":null})"},
      {"command with an empty input",
       [] { return Bytes(AvailableCommand{.Name = "review", .Input = AvailableCommandInput{}}); },
       R"({"name":"review","input":{}})"},
      {"tool call update setting only the status",
       [] {
         // Only the members that are set appear after toolCallId; the unset title, kind and raw
         // values are absent.
         return Bytes(ToolCallUpdate{
             .SessionUpdate = kUpdateToolCallUpdate, .ToolCallID = "c1", .Status = "completed"});
       },
       R"({"sessionUpdate":"tool_call_update","toolCallId":"c1","status":"completed"})"},
      {"tool call update setting title, kind and status to empty texts",
       [] {
         // Title, kind and status set to empty text are still written here, unlike the next case,
         // where a ToolCall leaves out its empty kind and status but keeps its title.
         return Bytes(ToolCallUpdate{.SessionUpdate = kUpdateToolCallUpdate,
                                     .ToolCallID = "c1",
                                     .Title = "",
                                     .Kind = "",
                                     .Status = ""});
       },
       R"({"sessionUpdate":"tool_call_update","toolCallId":"c1","title":"","kind":"","status":""})"},
      {"tool call with empty kind and status leaves them out but keeps the title",
       [] { return Bytes(ToolCall{.SessionUpdate = kUpdateToolCall, .ToolCallID = "c1"}); },
       R"({"sessionUpdate":"tool_call","toolCallId":"c1","title":""})"},
      {"tool call told to write absent raw values as null",
       [] {
         // Without the Null flags, missing raw values are left out, as the previous case shows;
         // with the flags they appear as null.
         ToolCall call{.SessionUpdate = kUpdateToolCall, .ToolCallID = "c1"};
         call.NullRawInput = call.NullRawOutput = true;
         return Bytes(call);
       },
       R"({"sessionUpdate":"tool_call","toolCallId":"c1","title":"","rawInput":null,"rawOutput":null})"},
      {"update writing only an absent raw output as null",
       [] {
         ToolCallUpdate update{.SessionUpdate = kUpdateToolCallUpdate, .ToolCallID = "c1"};
         // Only rawOutput is flagged, so rawInput stays out of the output.
         update.NullRawOutput = true;
         return Bytes(update);
       },
       R"({"sessionUpdate":"tool_call_update","toolCallId":"c1","rawOutput":null})"},
      {"outcome without option id",
       [] { return Bytes(RequestPermissionResponse{.Outcome = {.Outcome = "cancelled"}}); },
       R"({"outcome":{"outcome":"cancelled"}})"},
      {"terminal output without exit status",
       [] { return Bytes(TerminalOutputResponse{.Output = "ok\n"}); },
       R"({"output":"ok\n","truncated":false})"},
      {"terminal output with an exit status that has only a code",
       [] {
         // Output is left empty yet still written, and the nested status holds only exitCode 0,
         // which shows that 0 counts as set.
         return Bytes(TerminalOutputResponse{.Truncated = true,
                                             .ExitStatus = TerminalExitStatus{.ExitCode = 0}});
       },
       R"({"output":"","truncated":true,"exitStatus":{"exitCode":0}})"},
      {"read from line 0",
       [] { return Bytes(ReadTextFileRequest{.SessionID = "s", .Path = "/a", .Line = 0}); },
       R"({"sessionId":"s","path":"/a","line":0})"},
      {"read without line",
       [] { return Bytes(ReadTextFileRequest{.SessionID = "s", .Path = "/a"}); },
       R"({"sessionId":"s","path":"/a"})"},
      {"location at line 0", [] { return Bytes(ToolCallLocation{.Path = "/a", .Line = 0}); },
       R"({"path":"/a","line":0})"},
      {"session info with an empty title",
       [] { return Bytes(SessionInfoUpdate{.SessionUpdate = kUpdateSessionInfo, .Title = ""}); },
       R"({"sessionUpdate":"session_info_update","title":""})"},
      {"prompt with a message id set to empty text",
       [] { return Bytes(PromptRequest{.SessionID = "s", .MessageID = ""}); },
       R"({"sessionId":"s","messageId":"","prompt":[]})"},
      {"notification without update", [] { return Bytes(SessionNotification{.SessionID = "s"}); },
       R"({"sessionId":"s","update":null})"},
      {"config option without current value",
       [] { return Bytes(SessionConfigOption{.Type = "select", .ID = "model", .Name = "Model"}); },
       R"({"type":"select","id":"model","name":"Model","currentValue":null})"},
      {"raw values: text kept as written, compacted; empty or broken text is null",
       [] {
         return Bytes(PromptRequest{
             .SessionID = "s", .Prompt = {R"({ "type" : "text", "text" : "<b>" })", "", "{oops"}});
       },
       R"({"sessionId":"s","prompt":[{"type":"text","text":"\u003cb\u003e"},null,null]})"},
      {"empty result", [] { return Bytes(CloseSessionResponse{}); }, R"({})"},
  });
}

// Objects with free keys are written in the byte order of their keys at every depth, while records
// keep their own key order.
TEST(GoldenTest, FreeKeyObjectsAreSortedByByte) {
  ExpectGolden({
      {"client capabilities, nested objects included",
       [] {
         // Byte order puts "Zed" before "fs" and "terminal" because uppercase Z sorts before
         // lowercase letters, and it puts readTextFile before writeTextFile inside fs.
         return Bytes(InitializeRequest{
             .ProtocolVersion = kProtocolVersion,
             .ClientCapabilities =
                 Json{{"terminal", true},
                      {"fs", Json{{"writeTextFile", true}, {"readTextFile", false}}},
                      {"Zed", 1}}});
       },
       R"({"protocolVersion":1,"clientCapabilities":{"Zed":1,"fs":{"readTextFile":false,"writeTextFile":true},"terminal":true}})"},
      {"session capabilities keep their raw values",
       [] {
         // Starts from default capabilities, so the mcp and prompt records appear with every flag
         // false.
         AgentCapabilities caps;
         // Raw texts given out of order come back sorted as close, list, resume, and the spaced
         // page object is compacted.
         caps.SessionCapabilities = {
             {"resume", "{}"}, {"list", R"({ "page" : 10 })"}, {"close", "{}"}};
         // The wanted bytes list loadSession first, ahead of the nested records that are always
         // written.
         caps.LoadSession = true;
         return Bytes(caps);
       },
       R"({"loadSession":true,"mcpCapabilities":{"http":false,"sse":false},"promptCapabilities":{"audio":false,"embeddedContext":false,"image":false},"sessionCapabilities":{"close":{},"list":{"page":10},"resume":{}}})"},
      {"the terminal a tool call opens, with its _meta",
       [] {
         // The record's own keys follow its order, with sessionUpdate first and _meta last, while
         // rawInput and the _meta object are sorted, which puts cwd before terminal_id.
         return Bytes(ToolCall{
             .SessionUpdate = kUpdateToolCall,
             .ToolCallID = "c1",
             .Title = "make test",
             .Kind = "execute",
             .Status = "in_progress",
             .RawInput = Json{{"command", "make test"}, {"cwd", "/w"}},
             .Content = {{.Type = kToolCallContentTerminal, .TerminalID = "t1"}},
             .Meta = Json{{kMetaTerminalInfo, Json{{"terminal_id", "t1"}, {"cwd", "/w"}}}}});
       },
       R"({"sessionUpdate":"tool_call","toolCallId":"c1","title":"make test","kind":"execute","status":"in_progress","rawInput":{"command":"make test","cwd":"/w"},"content":[{"type":"terminal","terminalId":"t1"}],"_meta":{"terminal_info":{"cwd":"/w","terminal_id":"t1"}}})"},
      {"the last update of that terminal",
       [] {
         // Inside terminal_exit the keys are sorted to exit_code, signal, terminal_id, and the
         // null signal is kept.
         return Bytes(ToolCallUpdate{
             .SessionUpdate = kUpdateToolCallUpdate,
             .ToolCallID = "c1",
             .Status = "failed",
             .Meta = Json{{kMetaTerminalExit,
                           Json{{"terminal_id", "t1"}, {"exit_code", 2}, {"signal", nullptr}}}}});
       },
       R"({"sessionUpdate":"tool_call_update","toolCallId":"c1","status":"failed","_meta":{"terminal_exit":{"exit_code":2,"signal":null,"terminal_id":"t1"}}})"},
  });
}

// Each variant inside a notification: `sessionUpdate` leads, the variant's own
// keys follow in the same object.
TEST(GoldenTest, NotificationWritesEachVariantWithItsOwnKeys) {
  // Pairs an Update variant with the JSON wanted for that variant alone, without the notification
  // wrapper.
  struct Case {
    Update update;
    const char* want;
  };
  // Covers seven variants; the available-commands case shows input written as null when absent and
  // as an object when set.
  const Case cases[] = {
      {ContentChunk{.SessionUpdate = kUpdateAgentThoughtChunk,
                    .Content = Json{{"type", "text"}, {"text", "hm"}}},
       R"({"sessionUpdate":"agent_thought_chunk","content":{"text":"hm","type":"text"}})"},
      {ToolCall{.SessionUpdate = kUpdateToolCall, .ToolCallID = "c1", .Title = "read"},
       R"({"sessionUpdate":"tool_call","toolCallId":"c1","title":"read"})"},
      {ToolCallUpdate{.SessionUpdate = kUpdateToolCallUpdate,
                      .ToolCallID = "c1",
                      .RawOutput = Json{{"ok", true}},
                      .Locations = {{.Path = "/a", .Line = 3}, {.Path = "/b"}}},
       R"({"sessionUpdate":"tool_call_update","toolCallId":"c1","rawOutput":{"ok":true},"locations":[{"path":"/a","line":3},{"path":"/b"}]})"},
      {PlanUpdate{.SessionUpdate = kUpdatePlan,
                  .Entries = {{.Content = "read", .Status = "pending", .Priority = ""}}},
       R"({"sessionUpdate":"plan","entries":[{"content":"read","status":"pending","priority":""}]})"},
      {CurrentModeUpdate{.SessionUpdate = kUpdateCurrentMode, .CurrentModeID = "plan"},
       R"({"sessionUpdate":"current_mode_update","currentModeId":"plan"})"},
      {SessionInfoUpdate{.SessionUpdate = kUpdateSessionInfo,
                         .Title = "Fix the build",
                         .UpdatedAt = "2026-01-02T03:04:05Z"},
       R"({"sessionUpdate":"session_info_update","title":"Fix the build","updatedAt":"2026-01-02T03:04:05Z"})"},
      {AvailableCommandsUpdate{
           .SessionUpdate = kUpdateAvailableCommands,
           .AvailableCommands = {{.Name = "compact", .Description = "Compact the session"},
                                 {.Name = "model", .Input = AvailableCommandInput{.Hint = "id"}}}},
       R"({"sessionUpdate":"available_commands_update","availableCommands":[{"name":"compact","description":"Compact the session","input":null},{"name":"model","input":{"hint":"id"}}]})"},
  };
  for (const Case& c : cases) {
    // The wanted notification is the wrapper text with the variant's bytes spliced in as the
    // update value.
    const std::string want = std::string(R"({"sessionId":"s1","update":)") + c.want + "}";
    // Assigning each case's variant to Update shows that one notification encoding covers every
    // variant.
    EXPECT_EQ(Bytes(SessionNotification{.SessionID = "s1", .Update = c.update}), want);
  }
}

}  // namespace
}  // namespace nuvrel::acp::schema
