/*
 * Pins the exact serialised SPAWN definition for several agent lists, and checks that the
 * unwrapped tool's Call fails. The serialised keys come out in sorted order, so the fixed text
 * before and after the agent property is shared by every case. Only that property is written out
 * per case.
 */
#include "sdk/tool/builtin/spawn/tool.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace nuvrel::sdk::tool::builtin::spawn {
namespace {

// The definition's JSON form up to the agent property, which the cases vary.
constexpr char kHead[] =
    R"({"name":"SPAWN","description":"Delegate a sub-task to self or one registered ACP agent. )"
    R"(SPAWN starts a child session and returns a task handle; use that handle with TASK wait, )"
    R"(cancel, or write for follow-up control.","input_schema":{"additionalProperties":false,)"
    R"("properties":{"agent":)";
// Begins with the comma after the agent object. It ends the properties, then adds "required" and
// "type", which sort after "properties".
constexpr char kTail[] =
    R"(,"prompt":{"description":"The sub-task for the selected agent. Keep it specific and )"
    R"(self-contained.","type":"string"}},"required":["prompt"],"type":"object"}})";

TEST(SpawnTest, Definition) {
  struct Case {
    const char* name;
    std::vector<delegation::Agent> agents;
    const char* agent_property;
  };
  // The cases cover the edge inputs. A blank-named agent vanishes from both the description and
  // the enum. Padding and a trailing newline are trimmed from names and descriptions. An empty
  // list and an all-blank list give the same short text with no enum. A repeated name appears
  // twice in both places.
  const Case cases[] = {
      {"self, a blank name and a reviewer",
       {{.Name = "self"},
        {.Name = "  ", .Description = "nameless"},
        {.Name = " reviewer ", .Description = " Reviews diffs\n"}},
       R"({"description":"Optional ACP agent name. Available agents include self plus attached )"
       R"(external ACP agents: self; reviewer: Reviews diffs. Omit to use self.",)"
       R"("enum":["self","reviewer"],"type":"string"})"},
      {"no agents",
       {},
       R"({"description":"Optional ACP agent name. Omit to use self.","type":"string"})"},
      {"only blank names",
       {{.Name = ""}, {.Name = "\t", .Description = "x"}},
       R"({"description":"Optional ACP agent name. Omit to use self.","type":"string"})"},
      {"the same name twice",
       {{.Name = "codex", .Description = "first"}, {.Name = "codex"}},
       R"({"description":"Optional ACP agent name. Available agents include self plus attached )"
       R"(external ACP agents: codex: first; codex. Omit to use self.",)"
       R"("enum":["codex","codex"],"type":"string"})"},
  };
  for (const Case& c : cases) {
    auto spawn = New(c.agents);
    // The whole JSON text is compared as one string, so any change to wording, key order or an
    // omitted key fails the case.
    EXPECT_EQ(base::MustMarshal(tool::ToJson(spawn->Definition())),
              std::string(kHead) + c.agent_property + kTail)
        << c.name;
  }
}

TEST(SpawnTest, CallNeedsTheRuntimeWrapper) {
  // The input is a valid prompt and a named agent is offered, so the error comes from Call itself
  // and not from the arguments.
  auto got = New({{.Name = "self"}})
                 ->Call(base::Context::Background(),
                        tool::Call{.Name = "SPAWN", .Input = R"({"prompt":"x"})"});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "tool: SPAWN must be executed by the runtime wrapper");
}

}  // namespace
}  // namespace nuvrel::sdk::tool::builtin::spawn
