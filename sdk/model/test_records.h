/*
 * Builds fully populated model records so tests can exercise every field without assembling them
 * by hand. MustParse and Encode wrap base::Parse and base::Marshal: a failure is recorded as a
 * non-fatal gtest failure, and a fallback value is returned so the test keeps running. FullRequest
 * is built from FullMessage, FunctionSpec and ImageInput, so a change to any of those also changes
 * the request.
 */
#pragma once
// Records with every field and payload filled, shared by the package's tests.

#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json/json.h"
#include "sdk/model/model.h"

namespace nuvrel::sdk::model::test_records {

// On a parse failure the offending text is shown in the test failure, and a default Json is
// returned in place of the value.
inline base::Json MustParse(std::string_view text) {
  auto r = base::Parse(text);
  EXPECT_TRUE(r.has_value()) << text;
  return r.value_or(base::Json());
}

// A marshal failure returns the placeholder text, so any comparison against expected JSON then
// fails visibly.
inline std::string Encode(const base::Json& json) {
  auto r = base::Marshal(json);
  // The error is read only when marshalling failed; on success an empty string is streamed.
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Message());
  return r.value_or("<marshal failed>");
}

inline ContentPart ImageInput() {
  return ContentPart{.Type = "image", .MimeType = "image/png", .Data = "b64", .FileName = "a.png"};
}

// The description is derived from the name, for example "LIST" gives "does LIST".
inline ToolSpec FunctionSpec(const std::string& name, std::string_view params) {
  return ToolSpec{
      .Kind = "function",
      .Function = FunctionToolSpec{
          .Name = name, .Description = "does " + name, .Parameters = MustParse(params)}};
}

// A message with every kind of payload and every nested record filled.
inline Message FullMessage() {
  // The lines below write through Parts[0].Reasoning and Parts[2].ToolUse, so changing these
  // arguments can move the parts those optionals are read from.
  Message m = MessageFromAssistantParts(
      "answer", "thinking",
      {{.ID = "c1", .Name = "BASH", .Args = "ls", .ThoughtSignature = "sig"}});
  m.Parts[0].Reasoning->Replay =
      ReplayMeta{.Provider = "anthropic", .Kind = "thinking_signature", .Token = "tok"};
  m.Parts[0].Reasoning->ProviderDetails = {{"anthropic", R"({"data":"opaque"})"}};
  m.Parts[2].ToolUse->ProviderDetails = {{"gemini", "[1,2]"}};
  Part result = NewToolResultJSONPart("c1", "BASH", base::Json{{"out", "x"}}, false);
  // Nests a user image part inside the tool result, taking Parts[0] of a message built only from
  // ImageInput.
  result.ToolResult->Content.push_back(MessageFromContentParts("user", {ImageInput()}).Parts[0]);
  m.Parts.push_back(result);
  m.Parts.push_back(Part{
      .Kind = "file_ref",
      .FileRef = FileRefPart{
          .Name = "f", .MimeType = "text/plain", .URI = "u", .FileID = "id", .LocalRef = "l"}});
  m.Origin = MessageOrigin{.Provider = "p", .Model = "m", .RawFinishReason = "end_turn"};
  return m;
}

// A request with every field, tool kind and nested schema filled.
inline Request FullRequest() {
  Request r;
  // Only the parts of the system text message are kept, not the message itself.
  r.Instructions = NewTextMessage("system", "be brief").Parts;
  r.Messages = {NewTextMessage("user", "hi"), FullMessage()};
  // Covers one tool of each kind: function, provider_defined, provider_executed and mcp.
  r.Tools = {
      FunctionSpec(
          "LIST",
          R"({"type":"object","properties":{"path":{"type":"string"}},"required":["path"]})"),
      ToolSpec{.Kind = "provider_defined",
               .ProviderDefined =
                   ProviderDefinedToolSpec{
                       .Name = "web", .Provider = "x", .ProviderDetails = {{"x", R"({"k":1})"}}}},
      ToolSpec{.Kind = "provider_executed",
               .ProviderExecuted =
                   ProviderExecutedToolSpec{
                       .Name = "code", .Provider = "y", .ProviderDetails = {{"y", "true"}}}},
      ToolSpec{.Kind = "mcp", .MCP = MCPToolSpec{.Name = "m", .Server = "s", .Tool = "t"}}};
  r.Output = OutputSpec{
      .Mode = "schema",
      .JSONSchema = MustParse(R"({"type":"object","properties":{"a":{"enum":[1,{"b":2}]}}})"),
      .MaxOutputTokens = 512};
  r.Reasoning = ReasoningConfig{.BudgetTokens = 1024, .Effort = "high"};
  r.Stream = true;
  return r;
}

}  // namespace nuvrel::sdk::model::test_records
