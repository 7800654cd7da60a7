/*
 * Checks that CloneRequest gives a copy whose edits never reach the source, including the rule
 * that an empty top-level schema becomes absent while nested empty objects stay. It also checks
 * that FunctionToolDefinitions keeps only payloads of kind "function" and hands out copies of
 * them. The last test covers the context-overflow error's text, its cause and how it is found.
 * Requests are compared through their encoded JSON, so equal text stands for equal content.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/errors/errors.h"
#include "base/json/json.h"
#include "sdk/model/model.h"
#include "sdk/model/test_records.h"

namespace nuvrel::sdk::model {
namespace {

using base::Json;
using test_records::FullRequest;
using test_records::FunctionSpec;

// Compares whole requests by their JSON text, so the copy test can prove independence with one
// equality before the edits and one after.
std::string Encode(const Request& r) {
  return test_records::Encode(ToJson(r));
}

TEST(CloneRequestTest, CopyIsIndependentOfTheSource) {
  const Request source = FullRequest();
  const std::string before = Encode(source);

  Request clone = CloneRequest(source);
  EXPECT_EQ(Encode(clone), before);

  // Each edit reaches a different depth: an instruction part, a part inside a message, removal
  // from the message list, nested schema keys and list entries, each tool kind's payload, and the
  // output and reasoning settings. The source's JSON must stay as it was after all of them.
  clone.Instructions[0].Text->Text = "changed";
  clone.Messages.Mutable(1).Parts[2].ToolUse->Input = "[]";
  clone.Messages.pop_back();
  clone.Tools[0].Function->Parameters.Mutable()["properties"]["path"]["type"] = "number";
  clone.Tools[0].Function->Parameters.Mutable()["required"].push_back("x");
  clone.Tools[1].ProviderDefined->ProviderDetails["x"] = "2";
  clone.Tools[2].ProviderExecuted->Name = "other";
  clone.Tools[3].MCP->Server = "other";
  clone.Output->JSONSchema.Mutable()["properties"]["a"]["enum"][1]["b"] = 3;
  clone.Output->MaxOutputTokens = 1;
  clone.Reasoning.Effort = "low";
  clone.Stream = false;

  EXPECT_EQ(Encode(source), before);
}

TEST(CloneRequestTest, AbsentAndEmptyParts) {
  EXPECT_FALSE(CloneRequest(std::optional<Request>()).has_value());
  // A present but empty request stays present; only an absent one comes back absent.
  EXPECT_TRUE(CloneRequest(std::optional<Request>(Request{})).has_value());

  Request r;
  r.Tools = {};
  r.Output = OutputSpec{.Mode = "json", .JSONSchema = Json::object(), .MaxOutputTokens = 0};
  Request clone = CloneRequest(r);
  EXPECT_TRUE(clone.Tools.empty());
  ASSERT_TRUE(clone.Output.has_value());
  EXPECT_EQ(clone.Output->Mode, "json");
  EXPECT_TRUE(clone.Output->JSONSchema.IsAbsent());  // an empty top-level map is dropped
}

TEST(CloneRequestTest, NestedEmptyObjectsStayObjects) {
  // A tool without parameters still needs "properties": {} on the wire;
  // empty objects deeper down and inside lists are kept the same way.
  Request r;
  r.Tools = {FunctionSpec("PLAN", R"({"type":"object","properties":{},"x":[{},[]]})"),
             FunctionSpec("NONE", "{}")};
  Request clone = CloneRequest(r);
  ASSERT_EQ(clone.Tools.size(), 2u);
  EXPECT_EQ(base::Marshal(*clone.Tools[0].Function->Parameters).value_or(""),
            R"({"type":"object","properties":{},"x":[{},[]]})");
  // The tool whose parameters were exactly "{}" has an empty top-level map, so its parameters
  // become absent, like the output schema above.
  EXPECT_TRUE(clone.Tools[1].Function->Parameters.IsAbsent());
}

TEST(FunctionToolDefinitionsTest, TakesFunctionPayloadsOfFunctionKindOnly) {
  std::vector<ToolSpec> specs = {
      FunctionSpec("READ", R"({"type":"object"})"),
      ToolSpec{.Kind = "function"},  // no payload
      ToolSpec{.Kind = "mcp", .Function = FunctionToolSpec{.Name = "wrong kind"}},
      FunctionSpec("EMPTY", "{}"),
  };
  std::vector<FunctionToolSpec> defs = FunctionToolDefinitions(specs);
  // Of the four specs only READ and EMPTY count: the second has kind "function" but no payload,
  // and the third has a payload under another kind.
  ASSERT_EQ(defs.size(), 2u);
  EXPECT_EQ(defs[0].Name, "READ");
  EXPECT_EQ(defs[0].Description, "does READ");
  EXPECT_EQ(base::Marshal(*defs[0].Parameters).value_or(""), R"({"type":"object"})");
  EXPECT_TRUE(defs[1].Parameters.IsAbsent());

  // The definitions are copies: this edit leaves the spec's own "type" at "object".
  defs[0].Parameters.Mutable()["type"] = "changed";
  EXPECT_EQ((*specs[0].Function->Parameters)["type"], "object");

  EXPECT_TRUE(FunctionToolDefinitions({}).empty());
  EXPECT_TRUE(CloneToolSpecs({}).empty());
}

TEST(ContextOverflowErrorTest, TextsRoleAndCause) {
  const base::Error cause = base::Error::New("model: http status 400 body=too long");
  const base::Error err = NewContextOverflowError(cause);
  EXPECT_EQ(err.Message(), "model: context overflow: model: http status 400 body=too long");
  EXPECT_TRUE(base::Is(err, cause));
  const auto* role = base::As<ContextOverflowError>(err);
  ASSERT_NE(role, nullptr);
  EXPECT_TRUE(role->Cause.SameAs(cause));

  const base::Error bare = NewContextOverflowError(base::Error());
  // With a null cause the text has no ": " suffix and no cause is recorded, yet the role is still
  // found.
  EXPECT_EQ(bare.Message(), "model: context overflow");
  EXPECT_TRUE(bare.Causes().empty());
  ASSERT_NE(base::As<ContextOverflowError>(bare), nullptr);

  // Found through further wrapping.
  const base::Error wrapped = base::Error::Wrap("compact: summary", {err});
  EXPECT_NE(base::As<ContextOverflowError>(wrapped), nullptr);
}

}  // namespace
}  // namespace nuvrel::sdk::model
