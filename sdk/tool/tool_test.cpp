/*
 * Tests the tool contract's helpers: building definitions and model specs from a tool list,
 * cloning calls, definitions and results, and the JSON encoding and decoding of those records.
 * FakeTool hands back its stored definition untouched, so any trimming seen comes from the helpers
 * under test. RecordingObserver collects the IDs it is given, which shows that a cloned call
 * reaches the same observer.
 */
#include "sdk/tool/tool.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace nuvrel::sdk::tool {
namespace {

using base::Json;

// Returns the definition exactly as constructed, and its Call echoes only the call's ID and Name.
class FakeTool : public Tool {
 public:
  explicit FakeTool(tool::Definition def) : def_(std::move(def)) {}
  base::Result<tool::Result> Call(const base::Context&, const tool::Call& call) override {
    return tool::Result{.ID = call.ID, .Name = call.Name};
  }
  tool::Definition Definition() const override { return def_; }

 private:
  tool::Definition def_;
};

class RecordingObserver : public Observer {
 public:
  // Appends each observed result's ID in arrival order.
  void ObserveToolResult(const Result& result) override { seen.push_back(result.ID); }
  std::vector<std::string> seen;
};

Json Schema() {
  // Parses a fresh copy on every call, so tests can compare against it after mutating other
  // copies.
  return Json::parse(R"({"type":"object","properties":{"path":{"type":"string"}}})");
}

TEST(ToolSpecsTest, DefinitionsSkipNullToolsAndTrim) {
  std::vector<std::shared_ptr<Tool>> tools = {
      std::make_shared<FakeTool>(Definition{.Name = " READ ", .Description = " reads\n"}),
      nullptr,
      std::make_shared<FakeTool>(Definition{.Name = "BASH"}),
  };
  const std::vector<Definition> defs = Definitions(tools);
  // The null entry is dropped, so three entries give two definitions. The trailing newline of "
  // reads\n" is trimmed as well as the spaces.
  ASSERT_EQ(defs.size(), 2u);
  EXPECT_EQ(defs[0].Name, "READ");
  EXPECT_EQ(defs[0].Description, "reads");
  EXPECT_EQ(defs[1].Name, "BASH");

  // Empty lists, and lists holding only null tools, give empty results.
  EXPECT_TRUE(Definitions({}).empty());
  EXPECT_TRUE(ModelSpecs({}).empty());
  EXPECT_TRUE(ModelSpecs({nullptr}).empty());
}

TEST(ToolSpecsTest, ModelSpecsAreFunctionSpecsInOrder) {
  std::vector<std::shared_ptr<Tool>> tools = {
      std::make_shared<FakeTool>(
          Definition{.Name = " READ ", .Description = " Read a file. ", .InputSchema = Schema()}),
      std::make_shared<FakeTool>(Definition{.Name = "PLAN", .InputSchema = Json::object()}),
      std::make_shared<FakeTool>(Definition{.Name = "WRITE"}),
  };
  const std::vector<model::ToolSpec> specs = ModelSpecs(tools);
  ASSERT_EQ(specs.size(), 3u);
  for (const model::ToolSpec& spec : specs) {
    EXPECT_EQ(spec.Kind, model::kToolSpecFunction);
    ASSERT_TRUE(spec.Function.has_value());
  }
  EXPECT_EQ(specs[0].Function->Name, "READ");
  EXPECT_EQ(specs[0].Function->Description, "Read a file.");
  // The parameters carry the whole schema object, not only its "properties".
  EXPECT_EQ(specs[0].Function->Parameters.Get(), Schema());
  // An empty schema gives a `ToolSpec` without parameters.
  EXPECT_EQ(specs[1].Function->Name, "PLAN");
  // An empty object schema and a default, absent schema both give absent parameters.
  EXPECT_TRUE(specs[1].Function->Parameters.IsAbsent());
  EXPECT_TRUE(specs[2].Function->Parameters.IsAbsent());
}

TEST(ToolCloneTest, TrimsOnlyTheNamedTexts) {
  auto observer = std::make_shared<RecordingObserver>();
  const Call call{.ID = " call-1 ",
                  .Name = " BASH ",
                  .Input = R"({"command":"ls"})",
                  .Metadata = Json{{"k", "v"}},
                  .Observer = observer};
  const Call cc = CloneCall(call);
  // Only Name is trimmed; the ID keeps its surrounding spaces.
  EXPECT_EQ(cc.ID, " call-1 ");
  EXPECT_EQ(cc.Name, "BASH");
  EXPECT_EQ(cc.Input, call.Input);
  EXPECT_EQ(cc.Metadata, call.Metadata);
  EXPECT_EQ(cc.Observer, call.Observer);  // the same observer, not a copy
  // Calling through the clone's observer lands in the original recorder, proving the pointer is
  // shared.
  cc.Observer->ObserveToolResult(Result{.ID = "interim"});
  EXPECT_EQ(observer->seen, std::vector<std::string>{"interim"});

  const Definition dc = CloneDefinition(
      Definition{.Name = "\tREAD ", .Description = " d ", .Metadata = Json{{"x", 1}}});
  EXPECT_EQ(dc.Name, "READ");
  EXPECT_EQ(dc.Description, "d");
  EXPECT_EQ(dc.Metadata.Get(), (Json{{"x", 1}}));

  const Result result{
      .ID = " r ",
      .Name = " READ ",
      .Content = {model::Part{.Kind = model::kPartText, .Text = model::TextPart{.Text = "body"}}},
      .Meta = Json{{"bytes", 4}},
      .IsError = true};
  const Result rc = CloneResult(result);
  EXPECT_EQ(rc.ID, " r ");
  EXPECT_EQ(rc.Name, "READ");
  EXPECT_TRUE(rc.IsError);
  ASSERT_EQ(rc.Content.size(), 1u);
  EXPECT_EQ(rc.Content[0].Text->Text, "body");
  EXPECT_EQ(rc.Meta, result.Meta);
}

TEST(ToolCloneTest, ChangingACloneLeavesTheSource) {
  const Definition def{.Name = "READ", .InputSchema = Schema(), .Metadata = Json{{"a", 1}}};
  Definition clone = CloneDefinition(def);
  // Writing through the clone's Mutable maps must leave the source's maps unchanged.
  clone.Metadata.Mutable()["b"] = 2;
  clone.InputSchema.Mutable()["properties"]["path"]["type"] = "number";
  EXPECT_EQ(def.Metadata.Get(), (Json{{"a", 1}}));
  EXPECT_EQ(def.InputSchema.Get(), Schema());

  const Result result{.Meta = Json{{"a", 1}}, .Metadata = Json::object()};
  Result rc = CloneResult(result);
  rc.Meta.Mutable()["b"] = 2;
  rc.Metadata.Mutable()["c"] = 3;
  // Content is also a separate vector: appending to the clone leaves the source empty.
  rc.Content.push_back(model::Part{.Kind = model::kPartText});
  EXPECT_EQ(result.Meta.Get(), (Json{{"a", 1}}));
  EXPECT_EQ(result.Metadata.Get(), Json::object());  // an empty map stays empty, not absent
  EXPECT_TRUE(result.Content.empty());
}

TEST(ToolJsonTest, KeysAndOmission) {
  struct Case {
    const char* name;
    Json json;
    const char* want;
  };
  const Case cases[] = {
      {"empty definition", ToJson(Definition{}), "{}"},
      {"definition",
       ToJson(Definition{.Name = "READ",
                         .Description = "a<b",
                         .InputSchema = Json{{"type", "object"}, {"additionalProperties", false}},
                         .Metadata = Json{{"z", 1}, {"a", 2}}}),
       R"({"name":"READ","description":"a\u003cb","input_schema":{"additionalProperties":false,"type":"object"},"metadata":{"a":2,"z":1}})"},
      {"empty call", ToJson(Call{.Metadata = Json::object()}), "{}"},
      {"call keeps the raw input bytes",
       ToJson(Call{.ID = "c1", .Name = "BASH", .Input = R"({"n": 1.50, "a":[ 1 ]})"}),
       R"({"id":"c1","name":"BASH","input":{"n":1.50,"a":[1]}})"},
      {"call with invalid raw input", ToJson(Call{.Input = "{oops"}), R"({"input":null})"},
      {"empty result", ToJson(Result{}), "{}"},
      {"result",
       ToJson(Result{.ID = "c1",
                     .Name = "READ",
                     .Content = {model::Part{.Kind = model::kPartText,
                                             .Text = model::TextPart{.Text = "hi"}}},
                     .Meta = Json{{"ok", true}},
                     .IsError = true,
                     .Metadata = Json{{"m", "v"}}}),
       R"({"id":"c1","name":"READ","content":[{"kind":"text","text":{"text":"hi"}}],"meta":{"ok":true},"is_error":true,"metadata":{"m":"v"}})"},
  };
  for (const Case& c : cases) EXPECT_EQ(base::MustMarshal(c.json), c.want) << c.name;
}

TEST(ToolJsonTest, DecodeRoundTripsAndRejectsMismatches) {
  // The upper-case "ID" key still matches, and the unknown "extra" key is ignored.
  auto parsed = base::Parse(
      R"({"ID":"c1","name":"BASH","input":{"command":"ls -la"},"metadata":{"k":[1]},"extra":1})");
  ASSERT_TRUE(parsed.has_value());
  Call call;
  ASSERT_TRUE(FromJson(*parsed, call).has_value());
  EXPECT_EQ(call.ID, "c1");  // keys match case-insensitively
  // An object-valued "input" is stored back as its raw JSON text.
  EXPECT_EQ(call.Input, R"({"command":"ls -la"})");
  EXPECT_EQ(call.Metadata.Get(), (Json{{"k", {1}}}));
  // Decoding never sets an observer.
  EXPECT_EQ(call.Observer, nullptr);

  const Result result{.ID = "c1",
                      .Name = "READ",
                      .Content = {model::Part{.Kind = model::kPartJSON,
                                              .JSON = model::JSONPart{.Value = R"({"a":1})"}}},
                      .Meta = Json{{"ok", true}},
                      .IsError = true};
  Result back;
  ASSERT_TRUE(FromJson(ToJson(result), back).has_value());
  // Result has no equality operator, so the round trip is checked by comparing re-encoded strings.
  EXPECT_EQ(base::MustMarshal(ToJson(back)), base::MustMarshal(ToJson(result)));

  Definition def{.Name = "kept"};
  auto bad = base::Parse(R"({"name":"READ","input_schema":[1]})");
  ASSERT_TRUE(bad.has_value());
  // An array where an object schema is expected fails the decode. The Name then stays "kept"
  // although the JSON's "name" was readable.
  EXPECT_FALSE(FromJson(*bad, def).has_value());
  EXPECT_EQ(def.Name, "kept");
  // A top-level array is rejected for a Call.
  EXPECT_FALSE(FromJson(Json::array(), call).has_value());
}

}  // namespace
}  // namespace nuvrel::sdk::tool
