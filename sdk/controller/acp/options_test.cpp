/*
 * Table-driven GoogleTest cases pin each function of the options module to literal inputs and
 * expected records, covering trimming, case folding, blank keys, the order of merged lists and
 * rank-based picks. Each test builds its own inputs and shares no state with the others. A failing
 * case is labelled with its input or name through the streamed message or SCOPED_TRACE.
 */
#include "sdk/controller/acp/options.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace nuvrel::sdk::controller::acp {
namespace {

namespace schema = ::nuvrel::acp::schema;
using base::Json;

using Choices = std::vector<ControllerConfigChoice>;
using Options = std::vector<ControllerConfigOption>;

// Walks seven raw command objects through the name and description fallbacks: the first yields key
// "review" from "/Review Now please", non-string values become text ("42", "true"), and a null
// name falls through to the title "Ship".
TEST(CommandsTest, FromACP) {
  std::vector<base::JSONMap> commands;
  for (const char* raw : {
           R"({"command":"  /Review Now please ","description":" look closely "})",
           R"({"name":"review","description":"again"})",  // the same key: dropped
           R"({"description":"no name at all"})",
           R"({"name":" ","id":"Plan","detail":" from detail "})",
           R"({"title":"/  "})",  // a bare slash is no name
           R"({"name":42,"description":true})",
           R"({"name":null,"title":"Ship","input":{"hint":"what"}})",
       }) {
    // Each parsed Json is stored as a JSONMap, the type StringMapValue reads through Get.
    commands.push_back(Json::parse(raw));
  }
  // Output follows first appearance; the nameless entry and the one titled only with a slash leave
  // no record, and "Ship" has no description or detail, so its description is empty.
  EXPECT_EQ(ControllerCommandsFromACP(commands),
            (std::vector<ControllerCommand>{{.Name = "review", .Description = "look closely"},
                                            {.Name = "plan", .Description = "from detail"},
                                            {.Name = "42", .Description = "true"},
                                            {.Name = "ship", .Description = ""}}));
  // An empty input gives an empty list, not an error.
  EXPECT_TRUE(ControllerCommandsFromACP({}).empty());
}

TEST(CommandsTest, Names) {
  struct Case {
    std::string in, want;
  };
  // The normalizer strips a single slash only, so "//x" keeps one; a lone slash or blanks give no
  // key, and of a sentence only the first word survives, lower-cased.
  for (const auto& c : std::vector<Case>{{" /Compact ", "compact"},
                                         {"//x", "/x"},
                                         {"/", ""},
                                         {"  ", ""},
                                         {"Fix the bug", "fix"}}) {
    EXPECT_EQ(NormalizeACPCommandName(c.in), c.want) << c.in;
  }
}

TEST(ValuesTest, StringFromACPValue) {
  struct Case {
    std::string raw, want;
  };
  // Each raw value is read twice, by a plain nlohmann parse and by base::Parse, and both must give
  // the same text: a whole float prints without its fraction, null gives empty text, and an array
  // comes out bracketed and space-separated.
  for (const auto& c : std::vector<Case>{{R"(" gpt-5 ")", "gpt-5"},
                                         {"true", "true"},
                                         {"42.0", "42"},
                                         {"0.25", "0.25"},
                                         {"null", ""},
                                         {R"(["a",1])", "[a 1]"}}) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(StringFromACPValue(Json::parse(c.raw)), c.want);
    // Numbers kept as text, the way the client decodes them, read the same.
    auto kept = base::Parse(c.raw, {.keep_number_text = true});
    // ASSERT ends this case when base::Parse fails, since *kept would then be invalid.
    ASSERT_TRUE(kept);
    EXPECT_EQ(StringFromACPValue(*kept), c.want);
  }
  EXPECT_EQ(StringMapValue(Json::parse(R"({"a":" x "})"), "a"), "x");
  // A missing key and a default JSONMap, which is no object, both give empty text rather than
  // failing.
  EXPECT_EQ(StringMapValue(Json::parse(R"({"a":" x "})"), "b"), "");
  EXPECT_EQ(StringMapValue(base::JSONMap(), "a"), "");
}

TEST(ConfigOptionsTest, FromACP) {
  // The first option has a blank id yet is kept with every text field trimmed, while its
  // blank-valued choice is dropped; the boolean and number current values become "true" and "42",
  // and the option without a current value gets empty text.
  std::vector<schema::SessionConfigOption> in = {
      {.Type = " select ",
       .ID = " ",
       .Name = " Model ",
       .Description = " d ",
       .Category = " model ",
       .CurrentValue = Json(" gpt-5 "),
       .Options = {{.Value = " gpt-5 ", .Name = " GPT-5 ", .Description = " big "},
                   {.Value = "  ", .Name = "blank value"}}},
      {.Type = "boolean", .ID = "fast", .CurrentValue = Json(true)},
      {.Type = "number", .ID = "temp", .CurrentValue = Json(42.0)},
      {.Type = "select", .ID = "absent"},
  };
  EXPECT_EQ(ControllerConfigOptionsFromACP(in),
            (Options{{.ID = "",
                      .Name = "Model",
                      .Type = "select",
                      .Category = "model",
                      .Description = "d",
                      .CurrentValue = "gpt-5",
                      .Options = {{.Value = "gpt-5", .Name = "GPT-5", .Description = "big"}}},
                     {.ID = "fast", .Type = "boolean", .CurrentValue = "true"},
                     {.ID = "temp", .Type = "number", .CurrentValue = "42"},
                     {.ID = "absent", .Type = "select"}}));
}

TEST(ModesTest, FromACPAndMatch) {
  // Null and empty mode states both give no modes.
  EXPECT_TRUE(ControllerModesFromACP(std::nullopt).empty());
  EXPECT_TRUE(ControllerModesFromACP(schema::SessionModeState{}).empty());
  auto modes = ControllerModesFromACP(schema::SessionModeState{
      .AvailableModes = {{.ID = " ask ", .Name = " Ask ", .Description = " d "},
                         {.ID = "  ", .Name = "nameless"},
                         {.ID = "code", .Name = "Full Auto"}},
      .CurrentModeID = "ask"});
  // The blank-id mode is gone even though it has a name, which is why "nameless" below finds
  // nothing.
  EXPECT_EQ(modes, (std::vector<ControllerMode>{{.ID = "ask", .Name = "Ask", .Description = "d"},
                                                {.ID = "code", .Name = "Full Auto"}}));
  struct Case {
    std::string wanted;
    std::optional<std::string> id;
  };
  // Matching folds case and ignores surrounding blanks: " CODE " hits by id and "full auto" by the
  // name "Full Auto".
  for (const auto& c : std::vector<Case>{{" CODE ", "code"},
                                         {"full auto", "code"},
                                         {"ask", "ask"},
                                         {"nameless", std::nullopt},
                                         {"  ", std::nullopt}}) {
    auto got = MatchControllerMode(modes, c.wanted);
    EXPECT_EQ(got ? std::optional(got->ID) : std::nullopt, c.id) << c.wanted;
  }
}

TEST(ModelStateTest, CloneAndReplaceCurrent) {
  EXPECT_FALSE(CloneACPSessionModelState(std::nullopt));
  // A state is dropped whole when its current id is blank and none of its models has an id.
  EXPECT_FALSE(CloneACPSessionModelState(
      schema::SessionModelState{.CurrentModelID = " ", .AvailableModels = {{.ModelID = " "}}}));
  schema::SessionModelState state{
      .CurrentModelID = " gpt-5/high ",
      .AvailableModels = {{.ModelID = " gpt-5/high ", .Name = " High ", .Description = " d "},
                          {.ModelID = "", .Name = "no id"}}};
  // The clone trims every field and loses the model without an id.
  EXPECT_EQ(
      CloneACPSessionModelState(state),
      (schema::SessionModelState{
          .CurrentModelID = "gpt-5/high",
          .AvailableModels = {{.ModelID = "gpt-5/high", .Name = "High", .Description = "d"}}}));
  // Replacing the current id leaves the model list alone; with no state at all the result holds
  // only the new id.
  EXPECT_EQ(WithACPCurrentModelID(state, " gpt-5/low ").CurrentModelID, "gpt-5/low");
  EXPECT_EQ(WithACPCurrentModelID(std::nullopt, " m "),
            (schema::SessionModelState{.CurrentModelID = "m"}));
}

TEST(EffortTest, SplitModelIDs) {
  struct Case {
    std::string id;
    ModelEffort want;
  };
  // Cases trace the split rule: the last slash decides, a tail that is no effort ("openai/gpt-5",
  // "a/high/gpt") leaves the id whole with OK false, a slash at either end never splits, and
  // blanks around either part are trimmed.
  const std::vector<Case> cases = {
      {"gpt-5/HIGH", {"gpt-5", "high", true}},
      {"  gpt-5/  XHigh  ", {"gpt-5", "xhigh", true}},
      {"gpt-5 /low", {"gpt-5", "low", true}},
      {"/high", {"/high", "", false}},
      {"gpt-5/", {"gpt-5/", "", false}},
      {"openai/gpt-5", {"openai/gpt-5", "", false}},
      {"openrouter/openai/gpt-5/max", {"openrouter/openai/gpt-5", "max", true}},
      {"a/high/gpt", {"a/high/gpt", "", false}},
      {" plain ", {"plain", "", false}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SplitACPModelIDEffort(c.id), c.want) << c.id;
  }

  // For the current model, OK is true for a plain id as well as a suffixed one, and false only
  // without a state or without a current id.
  EXPECT_EQ(SplitACPCurrentModelEffort(std::nullopt), (ModelEffort{}));
  EXPECT_EQ(SplitACPCurrentModelEffort(schema::SessionModelState{.CurrentModelID = " m/Low "}),
            (ModelEffort{"m", "low", true}));
  EXPECT_EQ(SplitACPCurrentModelEffort(schema::SessionModelState{.CurrentModelID = " m "}),
            (ModelEffort{"m", "", true}));
  EXPECT_EQ(SplitACPCurrentModelEffort(schema::SessionModelState{}), (ModelEffort{}));
}

TEST(EffortTest, ValuesAndDisplayNames) {
  struct Case {
    std::string in;
    bool effort;
    std::string display;
  };
  // Known efforts are found in any case with blanks ignored and shown by their table name, so
  // "XHIGH" and "xHigh" both give "Xhigh"; unknown text is only trimmed, and empty text is neither
  // an effort nor given a name.
  const std::vector<Case> cases = {
      {"none", true, "None"},      {"Minimal", true, "Minimal"},
      {" low ", true, "Low"},      {"MEDIUM", true, "Medium"},
      {"high", true, "High"},      {"XHIGH", true, "Xhigh"},
      {"xHigh", true, "Xhigh"},    {"max", true, "Max"},
      {" Turbo ", false, "Turbo"}, {"", false, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsReasoningEffortValue(c.in), c.effort) << c.in;
    EXPECT_EQ(ReasoningEffortDisplayName(c.in), c.display) << c.in;
  }
}

TEST(EffortTest, ChoicesByModel) {
  // A missing or model-less state gives no map, but models that carry no effort give an empty map,
  // so callers can tell the two apart.
  EXPECT_FALSE(ControllerEffortChoicesByModelFromModels(std::nullopt));
  EXPECT_FALSE(ControllerEffortChoicesByModelFromModels(schema::SessionModelState{}));
  auto none = ControllerEffortChoicesByModelFromModels(
      schema::SessionModelState{.AvailableModels = {{.ModelID = "plain"}}});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  // Base ids are folded, so "GPT-5/high" and "gpt-5/LOW" share the "gpt-5" entry; the repeated
  // "gpt-5/high" is dropped and the first description, "deep", is kept trimmed.
  auto map = ControllerEffortChoicesByModelFromModels(schema::SessionModelState{
      .AvailableModels = {{.ModelID = "GPT-5/high", .Description = " deep "},
                          {.ModelID = "gpt-5/LOW", .Description = "quick"},
                          {.ModelID = "gpt-5/high", .Description = "repeated"},
                          {.ModelID = "other"},
                          {.ModelID = "o3/medium"}}});
  ASSERT_TRUE(map);
  EXPECT_EQ(*map, (EffortChoicesByModel{{"gpt-5",
                                         {{.Value = "high", .Name = "High", .Description = "deep"},
                                          {.Value = "low", .Name = "Low", .Description = "quick"}}},
                                        {"o3", {{.Value = "medium", .Name = "Medium"}}}}));
  // Lookup trims and folds the model id; unknown, blank and empty-map lookups all give an empty
  // list.
  EXPECT_EQ(ControllerEffortChoicesFromMap(*map, " GPT-5 "), map->at("gpt-5"));
  EXPECT_TRUE(ControllerEffortChoicesFromMap(*map, "missing").empty());
  EXPECT_TRUE(ControllerEffortChoicesFromMap(*map, " ").empty());
  EXPECT_TRUE(ControllerEffortChoicesFromMap({}, "gpt-5").empty());
}

TEST(EffortTest, MatchModelIDForEffort) {
  // The state offers efforts only as suffixed ids, and its current model is "gpt-5/low".
  schema::SessionModelState state{
      .CurrentModelID = "gpt-5/low",
      .AvailableModels = {
          {.ModelID = "gpt-5/low"}, {.ModelID = " GPT-5/High "}, {.ModelID = "o3/high"}}};
  struct Case {
    const char* name;
    std::optional<schema::SessionModelState> state;
    std::string model, effort;
    std::optional<std::string> want;
  };
  // A listed id comes back in its listed case ("GPT-5/High"); a blank model uses the current base;
  // a model already carrying the wanted effort returns as is though "gpt-5/max" is unlisted; a
  // differing, unoffered or blank effort, or no model at all, gives none.
  const std::vector<Case> cases = {
      {"no state", std::nullopt, "gpt-5", "high", std::nullopt},
      {"listed effort of a base", state, " gpt-5 ", " HIGH ", "GPT-5/High"},
      {"blank model uses the current base", state, " ", "high", "GPT-5/High"},
      {"suffixed model with the wanted effort", state, "gpt-5/max", "Max", "gpt-5/max"},
      {"suffixed model with another effort", state, "gpt-5/low", "high", std::nullopt},
      {"effort not offered", state, "gpt-5", "minimal", std::nullopt},
      {"blank effort", state, "gpt-5", " ", std::nullopt},
      {"blank model without a current one",
       schema::SessionModelState{.AvailableModels = state.AvailableModels}, "", "high",
       std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MatchACPModelIDForEffort(c.state, c.model, c.effort), c.want) << c.name;
  }
}

TEST(OptionsTest, ModelAndEffortOptionRanks) {
  ControllerConfigOption reasoning{.ID = "reasoning", .Name = "Reasoning"};
  ControllerConfigOption model{.ID = " Model ", .Name = "Model"};
  ControllerConfigOption mentions{.ID = "llm", .Name = "Which model to use"};
  ControllerConfigOption both{.ID = "x", .Name = "Model", .Description = "reasoning level"};
  ControllerConfigOption model_reasoning{.ID = "model", .Description = "sets reasoning too"};
  ControllerConfigOption other{.ID = "approval", .Name = "Approval"};

  // The expected haystack has no "type" and no "model", showing that Type and CurrentValue stay
  // out of it.
  EXPECT_EQ(ControllerConfigOptionHaystack({.ID = " A ",
                                            .Name = " B ",
                                            .Type = "TYPE",
                                            .Category = " C ",
                                            .Description = " D ",
                                            .CurrentValue = "model"}),
            "a b c d");

  struct Case {
    const char* name;
    ControllerConfigOption option;
    std::optional<int> model, effort;
  };
  // The "model by id" case ranks as both kinds at once, while "both" mentions a model but is only
  // an effort option because its text also says reasoning.
  const std::vector<Case> cases = {
      {"id reasoning", reasoning, std::nullopt, 0},
      {"id model", model, 0, std::nullopt},
      {"model_id", {.ID = "MODEL_ID"}, 0, std::nullopt},
      {"modelId", {.ID = "modelId"}, 0, std::nullopt},
      {"text mentions a model", mentions, 1, std::nullopt},
      {"model and reasoning in the text", both, std::nullopt, 1},
      {"model by id, reasoning in the text", model_reasoning, 0, 1},
      {"effort ids", {.ID = " Reasoning_Effort "}, std::nullopt, 0},
      {"effort in category", {.ID = "e", .Category = "thought_effort"}, std::nullopt, 1},
      {"neither", other, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MatchModelConfigOption(c.option), c.model);
    EXPECT_EQ(MatchEffortConfigOption(c.option), c.effort);
  }

  // With model ranks 1, none and 0, the rank-0 option wins though it comes last; between two
  // rank-1 options the earlier one is picked.
  Options three{mentions, reasoning, model};
  EXPECT_EQ(PickModelConfigOption(three), model);
  EXPECT_EQ(PickEffortConfigOption(three), reasoning);
  ControllerConfigOption second{.ID = "m2", .Name = "Second model"};
  EXPECT_EQ(PickModelConfigOption({mentions, second}), mentions);
  // The "both" option can never be the model option, and an empty list picks nothing.
  EXPECT_EQ(PickModelConfigOption({both, other}), std::nullopt);
  EXPECT_EQ(PickEffortConfigOption({both, other}), both);
  EXPECT_EQ(PickEffortConfigOption({}), std::nullopt);
}

TEST(OptionsTest, CurrentModelAndSettingIt) {
  // The model option here is found at rank 1 through its name "Model", not through its id "llm".
  Options options{{.ID = "approval", .CurrentValue = "ask"},
                  {.ID = "llm", .Name = "Model", .CurrentValue = " gpt-5 "}};
  EXPECT_EQ(CurrentModelFromConfigOptions(options), "gpt-5");
  EXPECT_EQ(CurrentModelFromConfigOptions({}), "");

  // Setting trims the value and writes it into that same option in a copy.
  Options set = SetControllerConfigCurrentValue(options, " o3 ");
  EXPECT_EQ(set[1].CurrentValue, "o3");
  EXPECT_EQ(options[1].CurrentValue, " gpt-5 ");  // the argument is left alone
  // A blank value returns a list equal to the argument.
  EXPECT_EQ(SetControllerConfigCurrentValue(options, "  "), options);

  // Without any model option a full "model" select option is appended after the existing ones; an
  // empty list with a blank value stays empty.
  Options appended = SetControllerConfigCurrentValue({options[0]}, " o3 ");
  EXPECT_EQ(appended, (Options{options[0],
                               {.ID = "model",
                                .Name = "Model",
                                .Type = "select",
                                .Category = "model",
                                .CurrentValue = "o3"}}));
  EXPECT_TRUE(SetControllerConfigCurrentValue({}, "").empty());
}

TEST(OptionsTest, MatchChoice) {
  // The third choice is named "gpt-5" but comes after the choice whose value is " gpt-5 ", so the
  // earlier one wins for that text; the blank-valued choice cannot be matched even by its name.
  Choices choices{{.Value = " ", .Name = "Blank value"},
                  {.Value = " gpt-5 ", .Name = " GPT Five ", .Description = "d"},
                  {.Value = "o3", .Name = "gpt-5"}};
  struct Case {
    std::string wanted;
    std::optional<ControllerConfigChoice> want;
  };
  // The expected results are the stored choices, untrimmed, so the caller gets the value exactly
  // as the agent listed it.
  const std::vector<Case> cases = {
      {" GPT-5 ", choices[1]},       {"gpt five", choices[1]}, {"O3", choices[2]},
      {"blank value", std::nullopt}, {" ", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MatchControllerConfigChoice(choices, c.wanted), c.want) << c.wanted;
  }
}

TEST(MergeTest, Choices) {
  Choices base{{.Value = "High", .Name = "H"}, {.Value = "low"}};
  struct Case {
    const char* name;
    Choices base, incoming, want;
  };
  // With an empty base even a blank incoming value survives; otherwise " high " repeats "High",
  // the blank value is dropped and only the first of "max" and "MAX" is added.
  const std::vector<Case> cases = {
      {"empty base takes incoming as is",
       {},
       {{.Value = " "}, {.Value = "a"}},
       {{.Value = " "}, {.Value = "a"}}},
      {"base first, new values added, any case",
       base,
       {{.Value = " high ", .Name = "dup"}, {.Value = " "}, {.Value = "max"}, {.Value = "MAX"}},
       {{.Value = "High", .Name = "H"}, {.Value = "low"}, {.Value = "max"}}},
      {"empty incoming", base, {}, base},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MergeControllerConfigChoices(c.base, c.incoming), c.want) << c.name;
  }
}

TEST(MergeTest, OptionMergeAndFill) {
  // The base's empty category and untrimmed description let merge and fill be told apart below.
  ControllerConfigOption base{.ID = "model",
                              .Name = "Model",
                              .Type = "select",
                              .Category = "",
                              .Description = " keep ",
                              .CurrentValue = "gpt-5",
                              .Options = {{.Value = "gpt-5"}}};
  ControllerConfigOption incoming{.ID = " MODEL ",
                                  .Name = " ",
                                  .Type = " list ",
                                  .Category = " model ",
                                  .Description = "",
                                  .CurrentValue = "",
                                  .Options = {{.Value = "o3"}, {.Value = "GPT-5"}}};
  // Merge takes the trimmed incoming id, type and category, keeps the name and description the
  // update leaves blank, clears the current value because the update's is empty, and appends "o3"
  // while "GPT-5" folds into "gpt-5".
  EXPECT_EQ(MergeControllerConfigOption(base, incoming),
            (ControllerConfigOption{.ID = "MODEL",
                                    .Name = "Model",
                                    .Type = "list",
                                    .Category = "model",
                                    .Description = " keep ",
                                    .CurrentValue = "",
                                    .Options = {{.Value = "gpt-5"}, {.Value = "o3"}}}));

  // Fill writes only blank base fields: the blank current value takes the fallback's trimmed "o3"
  // and the empty category takes "model", while " keep " stays untrimmed.
  ControllerConfigOption empty_current = base;
  empty_current.CurrentValue = "  ";
  ControllerConfigOption fallback = incoming;
  fallback.CurrentValue = " o3 ";
  EXPECT_EQ(FillControllerConfigOption(empty_current, fallback),
            (ControllerConfigOption{.ID = "model",
                                    .Name = "Model",
                                    .Type = "select",
                                    .Category = "model",
                                    .Description = " keep ",
                                    .CurrentValue = "o3",
                                    .Options = {{.Value = "gpt-5"}, {.Value = "o3"}}}));
  // A non-blank current value is never overwritten by fill.
  EXPECT_EQ(FillControllerConfigOption(base, fallback).CurrentValue, "gpt-5");
}

TEST(MergeTest, OptionLists) {
  // Both lists hold options with blank ids, and the incoming one repeats "fast" in another case.
  Options base{{.ID = "model", .CurrentValue = "a"},
               {.ID = "", .Name = "no id"},
               {.ID = "mode", .CurrentValue = "ask"}};
  Options incoming{{.ID = " MODE ", .CurrentValue = "code"},
                   {.ID = "", .Name = "another no id"},
                   {.ID = "fast", .CurrentValue = "true"},
                   {.ID = "Fast", .Name = "Fast"}};

  // Merge updates "mode" in place under the incoming id "MODE", appends the blank-id option
  // without matching it, and folds "Fast" into the just-appended "fast", whose current value the
  // empty update then clears.
  EXPECT_EQ(MergeControllerConfigOptions(base, incoming),
            (Options{{.ID = "model", .CurrentValue = "a"},
                     {.ID = "", .Name = "no id"},
                     {.ID = "MODE", .CurrentValue = "code"},
                     {.ID = "", .Name = "another no id"},
                     {.ID = "Fast", .Name = "Fast", .CurrentValue = ""}}));
  // Fill keeps "mode" with "ask", and for the repeated id keeps "true" while only the blank name
  // takes "Fast".
  EXPECT_EQ(FillControllerConfigOptions(base, incoming),
            (Options{{.ID = "model", .CurrentValue = "a"},
                     {.ID = "", .Name = "no id"},
                     {.ID = "mode", .CurrentValue = "ask"},
                     {.ID = "", .Name = "another no id"},
                     {.ID = "fast", .Name = "Fast", .CurrentValue = "true"}}));
  // An empty side returns the other list unchanged, with its repeated ids left uncombined.
  EXPECT_EQ(MergeControllerConfigOptions(base, {}), base);
  EXPECT_EQ(MergeControllerConfigOptions({}, incoming), incoming);
  EXPECT_EQ(FillControllerConfigOptions({}, incoming), incoming);
}

TEST(MergeTest, CommandsAndModes) {
  std::vector<ControllerCommand> commands{{.Name = "review"}, {.Name = "plan"}};
  // Command keys are normalized, so "/Review" repeats "review" and "SHIP" repeats "ship"; the
  // blank name has an empty key and is appended as it is.
  EXPECT_EQ(MergeControllerCommands(commands, {{.Name = "/Review", .Description = "dup"},
                                               {.Name = " "},
                                               {.Name = "ship"},
                                               {.Name = "SHIP"}}),
            (std::vector<ControllerCommand>{
                {.Name = "review"}, {.Name = "plan"}, {.Name = " "}, {.Name = "ship"}}));
  // Either empty side returns the other list as it is.
  EXPECT_EQ(MergeControllerCommands({}, commands), commands);
  EXPECT_EQ(MergeControllerCommands(commands, {}), commands);

  std::vector<ControllerMode> modes{{.ID = "ask", .Name = "Ask"}};
  // Mode ids are trimmed and folded, so " ASK " is dropped as a repeat of "ask" while "code" is
  // appended.
  EXPECT_EQ(MergeControllerModes(modes, {{.ID = " ASK ", .Name = "dup"}, {.ID = "code"}}),
            (std::vector<ControllerMode>{{.ID = "ask", .Name = "Ask"}, {.ID = "code"}}));
  EXPECT_EQ(MergeControllerModes({}, modes), modes);
}

}  // namespace
}  // namespace nuvrel::sdk::controller::acp
