// Reading a record and writing it back gives the bytes it was read from, for
// one representative of every record.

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

using testing::Bytes;
using testing::Read;

// The bytes of `text` read as a T and written again.
template <typename T>
std::string RoundTrip(const char* text) {
  // The record starts default-built, so any field the text leaves out keeps its default, and for
  // the bytes to match it must be written back as absent.
  T record;
  // A failed read returns text that begins with "read failed: " instead of JSON. Every input
  // starts with "{", so the comparison fails and the gtest output shows the reader's error instead
  // of an empty string.
  if (auto ok = Read(text, record); !ok) return "read failed: " + ok.error().Message();
  // Bytes gives the written text, which is compared character for character with the input, so key
  // order, spacing and escapes all count, not only the values.
  return Bytes(record);
}

// One table row: a record type's name, the RoundTrip instantiation for that type, and the exact
// text that must survive a read and a write unchanged.
struct Case {
  // Used only as the failure label, so a failing row can be told apart inside the single loop
  // below.
  const char* record;
  // A plain function pointer lets rows of different record types sit in one array; each row holds
  // RoundTrip<T> for the type it names in record.
  std::string (*round_trip)(const char*);
  // Must be written in the key order and escaping the writer produces; a row in any other order
  // fails even when every value reads correctly.
  const char* text;
};

const Case
    kCases
        [] =
            {
                // Initialization.
                {"InitializeRequest", RoundTrip<InitializeRequest>,
                 R"({"protocolVersion":1,"clientCapabilities":{"fs":{"readTextFile":true,"writeTextFile":true},"terminal":true},"clientInfo":{"name":"zed","title":"Zed","version":"0.200.1"}})"},
                {"InitializeResponse", RoundTrip<InitializeResponse>,
                 R"({"protocolVersion":1,"agentCapabilities":{"auth":{"logout":{}},"loadSession":true,"mcpCapabilities":{"http":true,"sse":false},"promptCapabilities":{"audio":false,"embeddedContext":true,"image":true},"sessionCapabilities":{"close":{},"list":{},"resume":{}}},"agentInfo":{"name":"nuvrel","version":"1.0.0"},"authMethods":[{"id":"login","name":"Log in","description":null}]})"},
                {"AuthenticateRequest", RoundTrip<AuthenticateRequest>, R"({"methodId":"login"})"},
                {"AuthenticateResponse", RoundTrip<AuthenticateResponse>, R"({})"},
                // Sessions.
                {"NewSessionRequest", RoundTrip<NewSessionRequest>,
                 R"({"cwd":"/w","mcpServers":[{"name":"fs","command":"mcp-fs","args":["--root","/w"],"env":[]}]})"},
                {"NewSessionResponse", RoundTrip<NewSessionResponse>,
                 R"({"sessionId":"s1","configOptions":[{"type":"select","id":"effort","name":"Effort","description":"How hard to think","category":"thought_level","currentValue":"high","options":[{"value":"low","name":"Low"},{"value":"high","name":"High","description":"Slow"}]}],"modes":{"availableModes":[{"id":"ask","name":"Ask","description":"Asks first"},{"id":"code","name":"Code"}],"currentModeId":"ask"},"models":{"currentModelId":"m1","availableModels":[{"modelId":"m1","name":"One","description":"The first"},{"modelId":"m2","name":"Two"}]}})"},
                {"SessionListRequest", RoundTrip<SessionListRequest>,
                 R"({"cursor":"c2","cwd":"/w"})"},
                {"SessionListResponse", RoundTrip<SessionListResponse>,
                 R"({"sessions":[{"sessionId":"s1","cwd":"/w","title":"Fix","updatedAt":"2026-01-02T03:04:05Z"},{"sessionId":"s2"}],"nextCursor":"c3"})"},
                {"LoadSessionRequest", RoundTrip<LoadSessionRequest>,
                 R"({"sessionId":"s1","cwd":"/w","mcpServers":[]})"},
                {"ResumeSessionRequest", RoundTrip<ResumeSessionRequest>,
                 R"({"sessionId":"s1","cwd":"/w","mcpServers":null})"},
                {"LoadSessionResponse", RoundTrip<LoadSessionResponse>,
                 R"({"modes":{"availableModes":[],"currentModeId":""}})"},
                {"ResumeSessionResponse", RoundTrip<ResumeSessionResponse>,
                 R"({"configOptions":[{"type":"boolean","id":"yolo","name":"YOLO","currentValue":false}],"models":{"currentModelId":"m1","availableModels":[]}})"},
                {"CloseSessionRequest", RoundTrip<CloseSessionRequest>, R"({"sessionId":"s1"})"},
                {"SetSessionModeRequest", RoundTrip<SetSessionModeRequest>,
                 R"({"sessionId":"s1","modeId":"code"})"},
                {"SetSessionModelRequest", RoundTrip<SetSessionModelRequest>,
                 R"({"sessionId":"s1","modelId":"m2"})"},
                {"SetSessionConfigOptionRequest", RoundTrip<SetSessionConfigOptionRequest>,
                 R"({"sessionId":"s1","configId":"limits","type":"object","value":{"a":[1,2.5,"x",null,true],"b":{"c":{}}}})"},
                {"SetSessionConfigOptionResponse", RoundTrip<SetSessionConfigOptionResponse>,
                 R"({"configOptions":[{"type":"select","id":"model","name":"Model","currentValue":"m1","options":[{"value":"m1","name":"One"}]}]})"},
                // Prompt turn.
                {"PromptRequest", RoundTrip<PromptRequest>,
                 R"({"sessionId":"s1","messageId":"u1","prompt":[{"type":"text","text":"hi"},{"type":"image","mimeType":"image/png","data":"iVBO"}]})"},
                {"PromptResponse", RoundTrip<PromptResponse>, R"({"stopReason":"end_turn"})"},
                {"CancelNotification", RoundTrip<CancelNotification>, R"({"sessionId":"s1"})"},
                {"SessionNotification", RoundTrip<SessionNotification>,
                 R"({"sessionId":"s1","update":{"sessionUpdate":"agent_message_chunk","content":{"text":"hello","type":"text"}}})"},
                {"RequestPermissionRequest", RoundTrip<RequestPermissionRequest>, R"({"sessionId":"s1","toolCall":{"sessionUpdate":"tool_call_update","toolCallId":"c1","title":"rm -rf build","kind":"execute","status":"pending","rawInput":{"command":"rm -rf build"}},"options":[{"optionId":"allow_once","name":"Allow","kind":"allow_once"},{"optionId":"reject_once","name":"Reject","kind":"reject_once"}]})"},
                {"RequestPermissionResponse", RoundTrip<RequestPermissionResponse>,
                 R"({"outcome":{"outcome":"selected","optionId":"allow_once"}})"},
                {"TextContent", RoundTrip<TextContent>, R"({"type":"text","text":"hi"})"},
                {"ImageContent", RoundTrip<ImageContent>,
                 R"({"type":"image","mimeType":"image/png","data":"iVBO","name":"shot.png","uri":"file:///w/shot.png"})"},
                // Files and terminals.
                {"ReadTextFileRequest", RoundTrip<ReadTextFileRequest>,
                 R"({"sessionId":"s1","path":"/w/a.txt","line":10,"limit":0})"},
                {"ReadTextFileResponse", RoundTrip<ReadTextFileResponse>,
                 R"({"content":"a\nb\n"})"},
                {"WriteTextFileRequest", RoundTrip<WriteTextFileRequest>,
                 R"({"sessionId":"s1","path":"/w/a.txt","content":"\u003ctag\u003e \u0026"})"},
                {"WriteTextFileResponse", RoundTrip<WriteTextFileResponse>, R"({})"},
                {"CreateTerminalRequest", RoundTrip<CreateTerminalRequest>,
                 R"({"sessionId":"s1","command":"make","args":["-j","8"],"cwd":"/w","env":[{"name":"CC","value":"gcc"}],"outputByteLimit":1048576})"},
                {"CreateTerminalResponse", RoundTrip<CreateTerminalResponse>,
                 R"({"terminalId":"t1"})"},
                {"TerminalOutputRequest", RoundTrip<TerminalOutputRequest>,
                 R"({"sessionId":"s1","terminalId":"t1"})"},
                {"TerminalWaitForExitRequest", RoundTrip<TerminalWaitForExitRequest>,
                 R"({"sessionId":"s1","terminalId":"t1"})"},
                {"TerminalKillRequest", RoundTrip<TerminalKillRequest>,
                 R"({"sessionId":"s1","terminalId":"t1"})"},
                {"TerminalReleaseRequest", RoundTrip<TerminalReleaseRequest>,
                 R"({"sessionId":"s1","terminalId":"t1"})"},
                {"TerminalReleaseResponse", RoundTrip<TerminalReleaseResponse>, R"({})"},
                {"TerminalOutputResponse", RoundTrip<TerminalOutputResponse>,
                 R"({"output":"boom\n","truncated":true,"exitStatus":{"exitCode":-1,"signal":"SIGKILL"}})"},
                {"TerminalWaitForExitResponse", RoundTrip<TerminalWaitForExitResponse>,
                 R"({"exitCode":0})"},
                {"TerminalExitStatus", RoundTrip<TerminalExitStatus>, R"({"signal":""})"},
                // Update variants and their parts.
                {"ContentChunk", RoundTrip<ContentChunk>,
                 R"({"sessionUpdate":"user_message_chunk","content":{"resource":{"mimeType":"text/plain","text":"x","uri":"file:///a"},"type":"resource"}})"},
                {"ToolCall", RoundTrip<ToolCall>,
                 R"({"sessionUpdate":"tool_call","toolCallId":"c1","title":"Edit a.txt","kind":"edit","status":"pending","rawInput":{"path":"a.txt"},"rawOutput":"done","content":[{"type":"content","content":{"text":"ok","type":"text"}},{"type":"diff","content":{"newText":"b","oldText":"a","path":"/w/a.txt"}}],"locations":[{"path":"/w/a.txt","line":0}],"_meta":{"nuvrel":{"tool":"PATCH"}}})"},
                {"ToolCallUpdate", RoundTrip<ToolCallUpdate>,
                 R"({"sessionUpdate":"tool_call_update","toolCallId":"c1","title":"","rawOutput":0,"content":[{"type":"terminal","terminalId":"t1"}],"_meta":{"terminal_output":{"data":"line\n","terminal_id":"t1"}}})"},
                {"PlanUpdate", RoundTrip<PlanUpdate>,
                 R"({"sessionUpdate":"plan","entries":[{"content":"read","status":"completed","priority":"high"},{"content":"write","status":"pending","priority":"low"}]})"},
                {"CurrentModeUpdate", RoundTrip<CurrentModeUpdate>,
                 R"({"sessionUpdate":"current_mode_update","currentModeId":"code"})"},
                {"SessionInfoUpdate", RoundTrip<SessionInfoUpdate>,
                 R"({"sessionUpdate":"session_info_update","updatedAt":""})"},
                {"AvailableCommandsUpdate", RoundTrip<AvailableCommandsUpdate>,
                 R"({"sessionUpdate":"available_commands_update","availableCommands":[{"name":"init","description":"Write AGENTS.md","input":null},{"name":"review","input":{"hint":"what to review"}},{"name":"x","input":{}}]})"},
};

// Runs every row and keeps going after a failure, since EXPECT_EQ does not stop the test, so one
// run reports every record that fails to round-trip.
TEST(RoundTripTest, EveryRecordWritesBackTheBytesItWasReadFrom) {
  // Streaming c.record into the failure message names the record, not just the two differing
  // texts.
  for (const Case& c : kCases) EXPECT_EQ(c.round_trip(c.text), c.text) << c.record;
}

// Variants read through a notification come back as the same variant.
TEST(RoundTripTest, NotificationKeepsEachVariant) {
  // One text per sessionUpdate tag, each read through SessionNotification instead of its own
  // record type, so the tag alone must choose the variant that writes the same fields back. The
  // content values cover a text block, a bare string and null, and the tool call, info and command
  // entries carry field sets other than those in kCases.
  const char* const updates[] = {
      R"({"sessionUpdate":"user_message_chunk","content":{"text":"hi","type":"text"}})",
      R"({"sessionUpdate":"agent_message_chunk","content":"plain text"})",
      R"({"sessionUpdate":"agent_thought_chunk","content":null})",
      R"({"sessionUpdate":"tool_call","toolCallId":"c1","title":"t","locations":[{"path":"/a","line":7}]})",
      R"({"sessionUpdate":"tool_call_update","toolCallId":"c1","kind":"read","status":"completed"})",
      R"({"sessionUpdate":"plan","entries":[]})",
      R"({"sessionUpdate":"current_mode_update","currentModeId":"ask"})",
      R"({"sessionUpdate":"session_info_update","title":"T","updatedAt":"2026-01-02T03:04:05Z"})",
      R"({"sessionUpdate":"available_commands_update","availableCommands":[]})",
  };
  // Each update gets its own expectation, so one wrong variant does not hide the others.
  for (const char* update : updates) {
    // Wraps the update in a notification; for the plan entry this gives
    // {"sessionId":"s","update":{"sessionUpdate":"plan","entries":[]}}, which must come back byte
    // for byte.
    const std::string text = std::string(R"({"sessionId":"s","update":)") + update + "}";
    // text lives until the end of the loop body, so the c_str pointer stays valid while RoundTrip
    // reads it. A failure here prints both texts but has no row name to label it.
    EXPECT_EQ(RoundTrip<SessionNotification>(text.c_str()), text);
  }
}

}  // namespace
}  // namespace nuvrel::acp::schema
