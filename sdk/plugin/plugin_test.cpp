/*
 * Tests the plugin helpers against one shared assembly. The tests cover lookups that trim and
 * match case, copies that share nothing with their source, the state helpers on hand-built maps,
 * and the JSON form of RuntimeOverrides. One test writes the chosen mode and values through a
 * file-backed session service. It then opens a new store on the same directory and reads them
 * back. This checks that the state survives the disk, and that a stored mode id picks a mode only
 * while it matches one in the assembly.
 */
#include "sdk/plugin/plugin.h"

#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/context/context.h"
#include "base/testing/temp_dir.h"
#include "sdk/session/file/store.h"

namespace nuvrel::sdk::plugin {
namespace {

using base::Json;
using Values = std::map<std::string, std::string>;

// Built fresh on each call, so a test can compare a changed copy against an untouched assembly. It
// holds two modes whose IDs both trim to "plan", plus stored IDs and values with blanks, and a
// choice carrying overrides.
ResolvedAssembly Assembly() {
  return ResolvedAssembly{
      .Agents = {AgentConfig{.Name = "codex",
                             .Command = "codex",
                             .Args = {"acp"},
                             .Env = {{"CODEX_HOME", "/tmp/c"}},
                             .WorkDir = "/w"}},
      .Skills = {SkillBundle{.Plugin = "p", .Root = "/skills", .Disabled = {"old"}}},
      .Modes = {ModeConfig{.ID = " plan ",
                           .Name = "Plan",
                           .Runtime = {.PolicyMode = "manual", .ExtraReadRoots = {"/docs"}}},
                ModeConfig{.ID = "plan", .Name = "Second plan"},
                ModeConfig{.ID = "Build", .Name = "Build"}},
      .Configs = {ConfigOption{.ID = "model",
                               .Name = "Model",
                               .DefaultValue = "fast",
                               .Options = {{.Value = " fast ", .Name = "Fast"},
                                           {.Value = "deep",
                                            .Name = "Deep",
                                            .Runtime = {.Reasoning = {.Effort = "high"},
                                                        .ExtraWriteRoots = {"/out"}}}}},
                  ConfigOption{.ID = "style", .Options = {{.Value = "terse", .Name = "Terse"}}}},
  };
}

TEST(PluginLookupTest, ModesMatchTrimmedAndCaseSensitive) {
  const ResolvedAssembly assembly = Assembly();
  struct Case {
    const char* id;
    const char* want_name;  // null: not found
  };
  // A null want_name means the lookup must return nothing. The ASSERT on has_value runs first, so
  // a mismatch stops before Name is read.
  const Case cases[] = {
      {"plan", "Plan"},      // the first of two matching modes; its ID is stored with blanks
      {"  plan\t", "Plan"},  // the asked id is trimmed too
      {"PLAN", nullptr},     // case matters
      {"build", nullptr},   {"Build", "Build"}, {"", nullptr}, {"ghost", nullptr},
  };
  for (const Case& c : cases) {
    auto mode = LookupMode(c.id, assembly);
    ASSERT_EQ(mode.has_value(), c.want_name != nullptr) << c.id;
    if (mode) {
      EXPECT_EQ(mode->Name, c.want_name) << c.id;
    }
  }
  // The returned record keeps its stored text.
  auto plan = LookupMode("plan", assembly);
  ASSERT_TRUE(plan.has_value());
  // The ID comes back with its blanks and the mode's overrides come with it, which shows the
  // stored record is returned, not a trimmed one.
  EXPECT_EQ(plan->ID, " plan ");
  EXPECT_EQ(plan->Runtime.ExtraReadRoots, std::vector<std::string>{"/docs"});
}

TEST(PluginLookupTest, ConfigOptionsAndChoices) {
  const ResolvedAssembly assembly = Assembly();

  auto model = LookupConfig(" model ", assembly);
  ASSERT_TRUE(model.has_value());
  EXPECT_EQ(model->Options.size(), 2u);
  // The option ID is "model", so "Model" misses: option ids are case-sensitive, like mode ids.
  EXPECT_FALSE(LookupConfig("Model", assembly).has_value());

  struct Case {
    const char* id;
    const char* value;
    const char* want_name;  // null: not found
  };
  // The rows cover trimming of the asked value, case, a value that belongs to another option, and
  // an unknown option id.
  const Case cases[] = {
      {"model", "fast", "Fast"},  // the stored value has blanks
      {"model", " deep ", "Deep"},
      {"model", "Deep", nullptr},
      {"model", "terse", nullptr},  // a choice of another option
      {"nothing", "terse", nullptr},
      {"style", "Terse", nullptr},  // values compare case-sensitively
      {"style", "terse", "Terse"},
  };
  for (const Case& c : cases) {
    auto choice = LookupConfigSelectOption(c.id, c.value, assembly);
    ASSERT_EQ(choice.has_value(), c.want_name != nullptr) << c.id << "/" << c.value;
    if (choice) {
      EXPECT_EQ(choice->Name, c.want_name) << c.id << "/" << c.value;
    }
  }
  auto deep = LookupConfigSelectOption("model", "deep", assembly);
  ASSERT_TRUE(deep.has_value());
  // The matched choice carries its runtime overrides, here the reasoning effort and an extra write
  // root.
  EXPECT_EQ(deep->Runtime.Reasoning.Effort, "high");
  EXPECT_EQ(deep->Runtime.ExtraWriteRoots, std::vector<std::string>{"/out"});
  auto fast = LookupConfigSelectOption("model", "fast", assembly);
  ASSERT_TRUE(fast.has_value());
  // Asked with "fast", the returned Value still has its stored blanks.
  EXPECT_EQ(fast->Value, " fast ");
}

TEST(PluginCloneTest, CopiesOwnTheirListsAndMaps) {
  const ResolvedAssembly source = Assembly();
  ResolvedAssembly clone = CloneResolvedAssembly(source);
  // Uses the defaulted equality operators; RuntimeOverrides compares its two reasoning fields one
  // by one.
  EXPECT_EQ(clone, source);

  // Each edit reaches a list or map at a different depth. Comparing the source with a freshly
  // built assembly afterwards shows that none of them was shared.
  clone.Agents[0].Env["EXTRA"] = "1";
  clone.Agents[0].Args.push_back("--verbose");
  clone.Skills[0].Disabled.clear();
  clone.Modes[0].Runtime.ExtraReadRoots.push_back("/more");
  clone.Configs[0].Options[1].Runtime.ExtraWriteRoots[0] = "/elsewhere";
  EXPECT_EQ(source, Assembly());

  AgentConfig agent = CloneAgentConfig(source.Agents[0]);
  // The single-agent clone is checked the same way, through its Env map.
  agent.Env.erase("CODEX_HOME");
  EXPECT_EQ(source.Agents[0].Env.size(), 1u);

  const ResolvedAssembly empty = CloneResolvedAssembly(ResolvedAssembly{});
  EXPECT_TRUE(empty.Agents.empty());
  EXPECT_TRUE(empty.Skills.empty());
  EXPECT_TRUE(empty.Modes.empty());
  EXPECT_TRUE(empty.Configs.empty());
}

TEST(PluginStateTest, CurrentConfigValuesReadsOnlyTextChoices) {
  struct Case {
    const char* name;
    Json state;
    std::optional<Values> want;
  };
  // Early rows have a missing or unusable entry. The last one mixes good and bad values: numbers,
  // booleans and blank text are dropped, and " model ":" deep " reads as model=deep.
  const Case cases[] = {
      {"no state", Json(), std::nullopt},
      {"no entry", Json{{"other", 1}}, std::nullopt},
      {"null entry", Json{{kStateCurrentConfigValues, nullptr}}, std::nullopt},
      {"text entry", Json{{kStateCurrentConfigValues, "model=deep"}}, std::nullopt},
      {"list entry", Json{{kStateCurrentConfigValues, Json::array({"deep"})}}, std::nullopt},
      {"only blank and non-text values",
       Json{{kStateCurrentConfigValues, {{"a", " "}, {"b", 3}, {"c", nullptr}}}}, std::nullopt},
      {"values trimmed, others dropped",
       Json{{kStateCurrentConfigValues,
             {{" model ", " deep "}, {"n", 1}, {"flag", true}, {"blank", ""}, {"style", "terse"}}}},
       Values{{"model", "deep"}, {"style", "terse"}}},
  };
  for (const Case& c : cases) EXPECT_EQ(CurrentConfigValues(c.state), c.want) << c.name;
}

TEST(PluginStateTest, SetCurrentModeID) {
  // Carries an unrelated key, so each case can check that the setter leaves other state alone.
  const Json with_mode = Json{{kStateCurrentModeID, "plan"}, {"other", 1}};
  struct Case {
    const char* name;
    Json state;
    const char* id;
    Json want;
  };
  // A null state acts as empty: setting gives a one-key object, and clearing gives {} rather than
  // null.
  const Case cases[] = {
      {"on no state", Json(), " build ", Json{{kStateCurrentModeID, "build"}}},
      {"replaces", with_mode, "build", Json{{kStateCurrentModeID, "build"}, {"other", 1}}},
      {"blank removes", with_mode, " \t", Json{{"other", 1}}},
      {"blank on no state", Json(), "", Json::object()},
  };
  for (const Case& c : cases) {
    const Json before = c.state;
    EXPECT_EQ(SetCurrentModeID(c.state, c.id), c.want) << c.name;
    EXPECT_EQ(c.state, before) << c.name << ": the caller's map changed";
  }
}

TEST(PluginStateTest, SetCurrentConfigValue) {
  // Holds one chosen value beside an unrelated key, so the rows can add, replace and clear against
  // it.
  const Json one = Json{{kStateCurrentConfigValues, {{"model", "deep"}}}, {"other", 1}};
  struct Case {
    const char* name;
    Json state;
    const char* id;
    const char* value;
    Json want;
  };
  // The rows cover the entry being created on null state, and a blank option id returning the
  // input unchanged. They also cover values added beside or replacing one another, and the entry
  // removed with its last value. A stored entry of another type, or one with non-text values, is
  // rewritten in cleaned form.
  const Case cases[] = {
      {"on no state", Json(), " model ", " deep ",
       Json{{kStateCurrentConfigValues, {{"model", "deep"}}}}},
      {"blank option id changes nothing", one, "  ", "fast", one},
      {"blank option id on no state", Json(), "", "fast", Json::object()},
      {"adds beside", one, "style", "terse",
       Json{{kStateCurrentConfigValues, {{"model", "deep"}, {"style", "terse"}}}, {"other", 1}}},
      {"replaces", one, "model", "fast",
       Json{{kStateCurrentConfigValues, {{"model", "fast"}}}, {"other", 1}}},
      {"clearing the last value removes the entry", one, "model", " ", Json{{"other", 1}}},
      {"clearing an unset value keeps the others", one, "style", "",
       Json{{kStateCurrentConfigValues, {{"model", "deep"}}}, {"other", 1}}},
      {"a stored entry of another type is replaced", Json{{kStateCurrentConfigValues, 7}}, "model",
       "deep", Json{{kStateCurrentConfigValues, {{"model", "deep"}}}}},
      {"stored non-text values are dropped on write",
       Json{{kStateCurrentConfigValues, {{"n", 1}, {" model ", "deep "}}}}, "style", "terse",
       Json{{kStateCurrentConfigValues, {{"model", "deep"}, {"style", "terse"}}}}},
  };
  for (const Case& c : cases) {
    const Json before = c.state;
    EXPECT_EQ(SetCurrentConfigValue(c.state, c.id, c.value), c.want) << c.name;
    EXPECT_EQ(c.state, before) << c.name << ": the caller's map changed";
  }
}

TEST(PluginStateTest, RoundTripsThroughTheFileSessionStore) {
  base::testkit::TempDir dir;
  const base::Context ctx;
  session::SessionRef ref;
  {
    // The first service lives in an inner block, so it is destroyed before the second one opens
    // the same directory.
    auto service = session::file::NewService(session::file::NewStore(dir.Join("sessions")));
    auto s = service->StartSession(ctx, {.AppName = "app", .UserID = "u"});
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    ref = s->Ref();
    // The setters are chained, each taking the previous result, all inside one update of the
    // stored state.
    ASSERT_TRUE(service->UpdateState(ctx, ref, [](const Json& state) -> base::Result<Json> {
      Json next = SetCurrentModeID(state, " plan ");
      next = SetCurrentConfigValue(next, "model", "deep");
      next = SetCurrentConfigValue(next, "style", "terse");
      // What a hand-edited or older document may hold beside the chosen values.
      next[kStateCurrentConfigValues][" spaced "] = " value ";
      next[kStateCurrentConfigValues]["count"] = 3;
      next[kStateCurrentConfigValues]["blank"] = "  ";
      return next;
    }));
  }

  // A new store reads the document back from disk.
  auto service = session::file::NewService(session::file::NewStore(dir.Join("sessions")));
  auto state = service->SnapshotState(ctx, ref);
  ASSERT_TRUE(state.has_value()) << state.error().Message();
  EXPECT_EQ((*state)[kStateCurrentModeID], "plan");
  EXPECT_EQ(CurrentConfigValues(*state),
            (Values{{"model", "deep"}, {"spaced", "value"}, {"style", "terse"}}));
  // The stored "plan" matches the assembly's " plan " mode only because both sides are trimmed.
  ASSERT_TRUE(LookupMode((*state)[kStateCurrentModeID].get<std::string>(), Assembly()));

  // A stored mode id that matches no mode of the assembly is no choice.
  ASSERT_TRUE(service->UpdateState(ctx, ref, [](const Json& s) -> base::Result<Json> {
    // SetCurrentModeID stores any non-blank id without checking it against an assembly, so "ghost"
    // is kept.
    return SetCurrentModeID(SetCurrentConfigValue(s, "model", ""), "ghost");
  }));
  state = service->SnapshotState(ctx, ref);
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ((*state)[kStateCurrentModeID], "ghost");
  EXPECT_FALSE(LookupMode((*state)[kStateCurrentModeID].get<std::string>(), Assembly()));
  // Only model was cleared; the hand-written spaced value and style remain.
  EXPECT_EQ(CurrentConfigValues(*state), (Values{{"spaced", "value"}, {"style", "terse"}}));

  // Clearing both choices removes both entries from the stored state.
  ASSERT_TRUE(service->UpdateState(ctx, ref, [](const Json& s) -> base::Result<Json> {
    Json next = SetCurrentModeID(s, "");
    // spaced is cleared by its trimmed key. Once style goes too, the whole entry is removed.
    next = SetCurrentConfigValue(next, "spaced", "");
    return SetCurrentConfigValue(next, "style", "");
  }));
  state = service->SnapshotState(ctx, ref);
  ASSERT_TRUE(state.has_value());
  // Both setters removed their keys rather than leaving empty values, so an empty object is
  // stored.
  EXPECT_EQ(*state, Json::object());
  EXPECT_FALSE(CurrentConfigValues(*state).has_value());
}

TEST(PluginJsonTest, RuntimeOverrides) {
  struct Case {
    const char* name;
    RuntimeOverrides overrides;
    const char* want;
  };
  // Empty overrides write only the reasoning key. The full row pins the exact output text, key
  // order included.
  const Case cases[] = {
      {"empty: the nested reasoning record is still written", {}, R"({"reasoning":{}})"},
      {"full",
       {.PolicyMode = "manual",
        .SystemPrompt = "Plan first.",
        .Reasoning = {.BudgetTokens = 2048, .Effort = "high"},
        .ExtraReadRoots = {"/docs"},
        .ExtraWriteRoots = {"/out", "/tmp"}},
       R"({"policy_mode":"manual","system_prompt":"Plan first.","reasoning":{"budget_tokens":2048,"effort":"high"},"extra_read_roots":["/docs"],"extra_write_roots":["/out","/tmp"]})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(base::MustMarshal(ToJson(c.overrides)), c.want) << c.name;
    RuntimeOverrides back;
    // Decoding the encoded form and comparing it with the input checks the round trip for both
    // rows.
    ASSERT_TRUE(FromJson(ToJson(c.overrides), back).has_value()) << c.name;
    EXPECT_EQ(back, c.overrides) << c.name;
  }

  // The target starts non-default, so a failed decode that had touched it would show.
  RuntimeOverrides kept{.PolicyMode = "kept"};
  // policy_mode is valid but extra_read_roots is text where a list is expected. The check below
  // therefore shows that a failed decode does not keep the field it read first.
  auto bad = base::Parse(R"({"policy_mode":"manual","extra_read_roots":"/docs"})");
  ASSERT_TRUE(bad.has_value());
  EXPECT_FALSE(FromJson(*bad, kept).has_value());
  EXPECT_EQ(kept.PolicyMode, "kept");
}

}  // namespace
}  // namespace nuvrel::sdk::plugin
