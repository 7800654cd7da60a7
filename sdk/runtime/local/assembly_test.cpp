/*
 * Tests the assembly step by building a runtime with a given assembly and reading the metadata
 * applyAssemblySpec leaves, compared as key-sorted JSON. Each check also verifies that the
 * caller's spec is not written and that a second application changes nothing. A second test calls
 * the helpers directly with blank ids, case differences, values that are not offered and metadata
 * that is not an array.
 */
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json/json.h"
#include "base/text/text.h"
#include "sdk/runtime/local/internal.h"
#include "sdk/runtime/local/runtime.h"
#include "sdk/runtime/local/testing_test.h"

namespace nuvrel::sdk::runtime::local {
namespace {

using base::Json;

using testing::J;

plugin::RuntimeOverrides Prompt(std::string prompt) {
  return {.SystemPrompt = std::move(prompt)};
}

plugin::RuntimeOverrides ReadRoots(std::vector<std::string> roots) {
  return {.ExtraReadRoots = std::move(roots)};
}

// Each value gets PolicyMode "mode-<trimmed value>", so policy_mode in the result shows which
// value was selected.
plugin::ConfigOption Option(std::string id, std::string default_value,
                            std::vector<std::string> values) {
  plugin::ConfigOption option{.ID = std::move(id), .DefaultValue = std::move(default_value)};
  for (std::string& value : values) {
    option.Options.push_back(
        {.Value = value, .Runtime = {.PolicyMode = "mode-" + base::TrimSpace(value)}});
  }
  return option;
}

class AssemblyTest : public testing::StoreFixture {
 protected:
  // The metadata the assembly leaves on an `AgentSpec`, "absent" for no map.
  std::string Apply(const plugin::ResolvedAssembly& assembly, const Json& state,
                    const base::JSONMap& metadata) {
    RuntimeConfig config = Config();
    config.Assembly = assembly;
    auto rt = NewRuntime(config);
    const runtime::AgentSpec spec{.Name = "main", .Metadata = metadata};
    const runtime::AgentSpec got = rt->applyAssemblySpec(state, spec);
    EXPECT_EQ(got.Name, "main");
    // Compares by marshalled JSON, which fails if applyAssemblySpec wrote through to the caller's
    // metadata map.
    EXPECT_EQ(base::MustMarshal(spec.Metadata.Get()), base::MustMarshal(metadata.Get()))
        << "the caller's metadata was written";
    if (got.Metadata.IsAbsent()) return "absent";
    // Applying the same assembly again changes nothing.
    const runtime::AgentSpec again = rt->applyAssemblySpec(state, got);
    EXPECT_EQ(base::MustMarshal(again.Metadata.Get()), base::MustMarshal(got.Metadata.Get()));
    // Keys are sorted so the expected strings do not depend on insertion order.
    return base::MustMarshal(base::SortKeys(got.Metadata.Get()));
  }
};

TEST_F(AssemblyTest, OverridesOfModesAndOptions) {
  const plugin::ResolvedAssembly modes{
      .Modes = {{.ID = " plan ", .Runtime = {.PolicyMode = "plan-mode"}},
                {.ID = "Default",
                 .Runtime = {.PolicyMode = " manual ",
                             .SystemPrompt = " be brief ",
                             .Reasoning = {.BudgetTokens = 2048, .Effort = " high "}}}}};
  const plugin::ResolvedAssembly levels{.Configs = {Option("level", "high", {"low", "high"})}};
  // The default "huge" is not offered and the first value " " is blank, so "low" is expected.
  const plugin::ResolvedAssembly bad_default{.Configs = {Option("level", "huge", {" ", "low", "high"})}};
  // The option "extra" has no default, so its only value "on" is selected unasked. Request ["c"]
  // plus mode {a, b} plus option {b, c} merges to c, a, b.
  const plugin::ResolvedAssembly roots{
      .Modes = {{.ID = "default", .Runtime = ReadRoots({"a", " b"})}},
      .Configs = {{.ID = "extra", .Options = {{.Value = "on", .Runtime = ReadRoots({"b", "c"})}}}}};
  // The mode's blank prompt keeps the request's prompt, then "short" is written and "kindly"
  // overwrites it, since tone follows style in the assembly.
  const plugin::ResolvedAssembly prompts{
      .Modes = {{.ID = "default", .Runtime = Prompt("  ")}},
      .Configs = {{.ID = "style", .Options = {{.Value = "terse", .Runtime = Prompt("short")}}},
                  {.ID = "tone", .Options = {{.Value = "kind", .Runtime = Prompt("kindly")}}}}};
  // The existing metadata is a plain string, not an array, so it is discarded rather than merged.
  const plugin::ResolvedAssembly writes{
      .Modes = {{.ID = "w", .Runtime = {.ExtraWriteRoots = {"/out"}}}}};

  const struct {
    const char* name;
    plugin::ResolvedAssembly assembly;
    Json state;
    base::JSONMap metadata;
    std::string want;
  } cases[] = {
      {"no modes or options: untouched",
       {.Agents = {{.Name = "self", .Command = "nuvrel"}}},
       Json(),
       J(R"({"policy_mode":"x"})"), R"({"policy_mode":"x"})"},
      {"no modes or options: an empty map stays", {}, Json(), Json::object(), "{}"},
      {"no chosen mode: the default mode", modes, Json(), {},
       R"({"policy_mode":"manual","reasoning_budget_tokens":2048,"reasoning_effort":"high","system_prompt":"be brief"})"},
      {"chosen mode", modes, J(R"({"plugin.current_mode_id":" plan "})"), {},
       R"({"policy_mode":"plan-mode"})"},
      {"a chosen mode that names none applies none", modes,
       J(R"({"plugin.current_mode_id":"gone"})"), {}, "absent"},
      {"a mode id that is not text counts as absent", modes,
       J(R"({"plugin.current_mode_id":3})"), {}, 
       R"({"policy_mode":"manual","reasoning_budget_tokens":2048,"reasoning_effort":"high","system_prompt":"be brief"})"},
      {"the mode overrides the request's metadata", modes, Json(),
       J(R"({"policy_mode":"auto","other":1})"),
       R"({"other":1,"policy_mode":"manual","reasoning_budget_tokens":2048,"reasoning_effort":"high","system_prompt":"be brief"})"},
      {"option default when nothing is chosen", levels, Json(), {}, R"({"policy_mode":"mode-high"})"},
      {"chosen option value", levels,
       J(R"({"plugin.current_config_values":{"level":" low "}})"), {},
       R"({"policy_mode":"mode-low"})"},
      {"a chosen value that is not offered gives the default", levels,
       J(R"({"plugin.current_config_values":{"level":"medium"}})"), {},
       R"({"policy_mode":"mode-high"})"},
      {"a default that is not offered gives the first value", bad_default, Json(), {},
       R"({"policy_mode":"mode-low"})"},
      {"root lists accumulate", roots, Json(), J(R"({"policy_extra_read_roots":["c"]})"),
       R"({"policy_extra_read_roots":["c","a","b"]})"},
      {"a blank prompt keeps the one present; later options win", prompts, Json(),
       J(R"({"system_prompt":"from request"})"), R"({"system_prompt":"kindly"})"},
      {"roots given as a single string are replaced", writes,
       J(R"({"plugin.current_mode_id":"w"})"), J(R"({"policy_extra_write_roots":"/old"})"),
       R"({"policy_extra_write_roots":["/out"]})"},
      {"an empty map of the request takes the option", levels,
       J(R"({"plugin.current_config_values":{"level":"low"}})"), Json::object(),
       R"({"policy_mode":"mode-low"})"},
      {"an empty result leaves no map", {.Modes = {{.ID = "default"}}}, Json(), Json::object(),
       "absent"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Apply(c.assembly, c.state, c.metadata), c.want) << c.name;
  }
}

TEST(AssemblyHelpersTest, SelectionsAndDefaults) {
  const plugin::ResolvedAssembly assembly{
      .Modes = {{.ID = " "}, {.ID = " first "}, {.ID = "DEFAULT "}},
      .Configs = {Option(" a ", "", {"x", "y"}), Option(" ", "", {"z"}), Option("none", "", {" "}),
                  Option("b", "y", {"x", "y"})}};
  // "DEFAULT " matches "default" ignoring case even though " first " comes earlier.
  EXPECT_EQ(defaultAssemblyModeID(assembly), "DEFAULT");
  // With no default-named mode, the first non-blank id, trimmed, is returned.
  EXPECT_EQ(defaultAssemblyModeID({.Modes = {{.ID = ""}, {.ID = " p "}}}), "p");
  EXPECT_EQ(defaultAssemblyModeID({}), "");

  const auto selections = assemblyConfigSelections(
      J(R"({"plugin.current_config_values":{" a ":"y","b":"nope"}})"), assembly);
  // The blank-id option is skipped, "none" has only a blank value and so yields nothing, and "b"
  // with the unoffered "nope" falls back to its default "y".
  EXPECT_EQ(selections, (std::vector<assemblyConfigSelection>{{"a", "y"}, {"b", "y"}}));

  EXPECT_TRUE(assemblyConfigHasValue(" y ", assembly.Configs[0]));
  EXPECT_FALSE(assemblyConfigHasValue("Y", assembly.Configs[0]));
  EXPECT_FALSE(assemblyConfigHasValue(" ", assembly.Configs[2]));

  EXPECT_EQ(mergeStringSliceMetadata(J(R"(["c", 1, " a ", ""])"), {"a", "b", " "}),
            (std::vector<std::string>{"c", "a", "b"}));
  // The existing string "c" is not an array and is dropped.
  EXPECT_EQ(mergeStringSliceMetadata(J(R"("c")"), {"a"}), (std::vector<std::string>{"a"}));

  applyRuntimeOverrides(nullptr, {.PolicyMode = "x"});  // nothing to write into
  runtime::AgentSpec spec;
  // A negative budget and a blank effort write nothing, yet the metadata becomes "{}" because a
  // non-object map is replaced by an object.
  applyRuntimeOverrides(&spec, {.Reasoning = {.BudgetTokens = -1, .Effort = " "}});
  EXPECT_EQ(base::MustMarshal(spec.Metadata.Get()), "{}");
}

}  // namespace
}  // namespace nuvrel::sdk::runtime::local
