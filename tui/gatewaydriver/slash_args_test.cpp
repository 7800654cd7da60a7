/*
 * Tests CompleteSlashArg through a GatewayDriver built over fake stacks: slashStack adds model
 * choices, model configs and the two ACP agent option lists to the agent fakes, and slashValues
 * reduces each result to its row values or to one "error: …" entry. The cases cover the limit, the
 * fixed and local sources, the reasoning-level details, and the rows an external controller
 * answers once the driver has handed off to an agent.
 */
#include "tui/gatewaydriver/slash_args.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/strfmt/strfmt.h"
#include "tui/gatewaydriver/agent_fakes_test.h"
#include "tui/gatewaydriver/driver_fakes_test.h"
#include "tui/gatewaydriver/gateway_driver.h"

namespace nuvrel::tui::gatewaydriver {
namespace {

using SlashRows = std::vector<driver::SlashArgCandidate>;

// The values of the rows, or the error.
Names slashValues(GatewayDriver& d, const std::string& command, const std::string& query,
                  int limit = 8) {
  auto rows = d.CompleteSlashArg(kCtx, command, query, limit);
  // An error becomes a one-item list, so a case table can expect a failure the same way it expects
  // rows.
  if (!rows) return {"error: " + rows.error().Message()};
  Names out;
  for (const auto& row : *rows) out.push_back(row.Value);
  return out;
}

// The agent stack with stored models and the agent option lists.
struct slashStack : agentStack {
  slashStack() {
    // The fake choices cover each shape: ID with alias, ID only, padded alias only, and both
    // blank. The expected rows list the third as "deep" and drop the fourth.
    table->ListModelChoicesFn = [this](const base::Context&,
                                       const Ref&) -> base::Result<std::vector<ModelChoice>> {
      // The field is read on each call, so a test can set choices_error after the driver is built
      // to make the listing fail.
      if (choices_error) return std::unexpected(choices_error);
      return std::vector<ModelChoice>{
          {.ID = "gpt-5", .Alias = "fast", .Detail = "openai"},
          {.ID = "o3", .Alias = ""},
          {.ID = "", .Alias = " deep "},
          {.ID = "  ", .Alias = "  "},
      };
    };
    // Only "o3" and "gpt-5" have configs; any other ID yields no config and so no level rows.
    table->ModelConfigFn = [](const std::string& id) -> std::optional<ModelConfig> {
      if (id == "o3") {
        return ModelConfig{
            .Provider = "openai", .Model = "o3", .ReasoningLevels = {"High", "-", "low"}};
      }
      if (id == "gpt-5") return ModelConfig{.Provider = "local", .ReasoningLevels = {"none"}};
      return std::nullopt;
    };
    // Codex has a blank detail, so its row shows the built-in fallback detail.
    table->ListBuiltinACPAgentAddOptionsFn = [] {
      return std::vector<ACPAgentAddOption>{
          {.Value = "codex", .Display = "Codex", .Detail = ""},
          {.Value = "gemini", .Display = "Gemini", .Detail = "Google agent"}};
    };
    table->ListInstallableACPAgentOptionsFn = [] {
      return std::vector<ACPAgentAddOption>{{.Value = "claude", .Display = "Claude"}};
    };
  }
  base::Error choices_error;
};

TEST(SlashArgs, LimitsOfTheDispatch) {
  slashStack stack;
  stack.agents.clear();
  // Sixty agents, named a00 to a59, more than the default limit.
  for (int i = 0; i < 60; ++i) stack.agents.push_back({.Name = base::Sprintf("a%02d", i)});
  auto d = stack.driver();
  struct Case {
    int limit;
    std::size_t want;
  };
  // Zero and negative limits both fall back to eight rows; a limit above the catalog size returns
  // all sixty.
  for (const Case c : {Case{0, 8}, Case{-1, 8}, Case{2, 2}, Case{100, 60}}) {
    EXPECT_EQ(slashValues(*d, "agent remove", "", c.limit).size(), c.want) << c.limit;
  }
  // The query is applied before the limit: an agent late in the catalog is found.
  EXPECT_EQ(slashValues(*d, "agent remove", "A59", 0), (Names{"a59"}));
}

TEST(SlashArgs, FixedRowsAndLocalSources) {
  slashStack stack;
  auto d = stack.driver();
  struct Case {
    std::string command, query;
    Names want;
  };
  // Commands and queries are trimmed and lower-cased, so " MODEL " with "d" finds "del", and
  // "Switch" matches the detail of the "use" row.
  const Case cases[] = {
    {"model", "", {"use", "del"}},
    {" MODEL ", "d", {"del"}},
    {"model", "Switch", {"use"}},
    {"approval", "", {"auto-review", "manual"}},
    {"agent", "", {"use", "add", "install", "list", "remove"}},
#if defined(__APPLE__)
    {"sandbox", "", {"auto", "seatbelt"}},
#else
    {"sandbox", "", {"auto", "bwrap", "landlock"}},
#endif
    {"agent list", "", {}},
    {"frobnicate", "", {}},
    {"model use", "", {"gpt-5", "o3", "deep"}},
    {"model use  ", "f", {"gpt-5"}},
    {"model del", "o", {"o3"}},
    // The levels of the stored model the alias names, the model's first.
    {"model use o3", "", {"high", "low", "medium", "xhigh"}},
    {"model use O3", "l", {"low"}},
    {"model use nothing", "", {}},
    {"agent add", "", {"codex", "gemini"}},
    {"agent add", "goo", {"gemini"}},
    {"agent install", "", {"claude"}},
    {"agent add --install", "cl", {"claude"}},
    {"agent use", "ker", {"local"}},
    {"agent use", "", {"local", "Codex", "claude", "claude-code"}},
    {"agent use", "cl", {"claude", "claude-code"}},
    {"agent use", "openai", {"Codex"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(slashValues(*d, c.command, c.query), c.want) << c.command << " / " << c.query;
  }

  // The first alias row keeps the ID as value and the alias as display; the o3 row, with no
  // detail, shows the fallback.
  auto rows = d->CompleteSlashArg(kCtx, "model use", "", 8);
  ASSERT_TRUE(rows) << errText(rows);
  EXPECT_EQ((*rows)[0],
            (driver::SlashArgCandidate{.Value = "gpt-5", .Display = "fast", .Detail = "openai"}));
  EXPECT_EQ((*rows)[1].Detail, "configured model alias");
  // gpt-5 has only the "none" level, detailed as reasoning disabled.
  rows = d->CompleteSlashArg(kCtx, "model use gpt-5", "", 8);
  ASSERT_TRUE(rows) << errText(rows);
  EXPECT_EQ(*rows,
            (SlashRows{{.Value = "none", .Display = "none", .Detail = "reasoning disabled"}}));
  rows = d->CompleteSlashArg(kCtx, "agent add", "", 8);
  ASSERT_TRUE(rows) << errText(rows);
  EXPECT_EQ((*rows)[0].Detail, "built-in ACP agent");
  // With limit 2 the local row takes one slot, leaving room for one configured agent.
  rows = d->CompleteSlashArg(kCtx, "agent use", "", 2);
  ASSERT_TRUE(rows) << errText(rows);
  EXPECT_EQ(*rows,
            (SlashRows{{.Value = "local", .Display = "local", .Detail = "return to local kernel"},
                       {.Value = "Codex", .Display = "Codex", .Detail = "OpenAI coding agent"}}));

  // A listing failure surfaces as the completion's error.
  stack.choices_error = base::Error::New("gatewayapp: config is unreadable");
  EXPECT_EQ(slashValues(*d, "model del", ""), (Names{"error: gatewayapp: config is unreadable"}));
  // With no option lists set, the agent sources are expected to return empty results, not errors.
  stack.table->ListBuiltinACPAgentAddOptionsFn = nullptr;
  stack.table->ListInstallableACPAgentOptionsFn = nullptr;
  EXPECT_EQ(slashValues(*d, "agent add", ""), Names{});
  EXPECT_EQ(slashValues(*d, "agent install", ""), Names{});
}

// Level details are chosen after trimming and lower-casing the level.
TEST(SlashArgs, LevelDetails) {
  struct Case {
    std::string level, want;
  };
  const Case cases[] = {
      {" High ", "reasoning level"},  {"minimal", "reasoning level"}, {"xhigh", "reasoning level"},
      {"NONE", "reasoning disabled"}, {"turbo", "reasoning option"},
  };
  for (const Case& c : cases) EXPECT_EQ(modelReasoningLevelDetail(c.level), c.want) << c.level;
}

TEST(SlashArgs, ExternalControllerAnswersModelCommands) {
  slashStack stack;
  // The remote status has a blank-valued option, an option without a name, and one whose name and
  // description hold control bytes and a newline; the per-model table keys a padded "GPT-5" to two
  // efforts, one blank.
  stack.remote = sdk::controller::ControllerStatus{
      .ModelOptions = {{.Value = "gpt-5", .Name = "GPT-5"},
                       {.Value = "  ", .Name = "no value"},
                       {.Value = "o3"},
                       {.Value = "evil", .Name = "Evil\x1b]0;x\x07", .Description = "one\ntwo"}},
      .EffortOptions = {{.Value = "low"}, {.Value = "high"}},
      .EffortOptionsByModel = {{" GPT-5 ", {{.Value = "minimal"}, {.Value = ""}}}},
  };
  auto d = stack.driver();
  // The handoff binds the session to an ACP controller, so CompleteSlashArg consults the remote
  // status before the local sources.
  ASSERT_TRUE(d->HandoffAgent(kCtx, "codex"));
  struct Case {
    std::string command, query;
    Names want;
  };
  // Under the controller "model" offers only "use", the delete forms answer empty, blank option
  // values are dropped, "gpt-5" takes its per-model efforts and "o3", without an entry, the
  // general ones.
  const Case cases[] = {
      {"model", "", {"use"}},
      {"model", "switch", {"use"}},
      {"model", "d", {}},
      {"model del", "", {}},
      {"model rm", "", {}},
      {"model delete", "", {}},
      {"model use", "", {"gpt-5", "o3", "evil"}},
      {"model use", "g", {"gpt-5"}},
      {"model use gpt-5", "", {"minimal"}},
      {"model use o3", "", {"low", "high"}},
      {"model use o3", "h", {"high"}},
      // Not a /model command: the local table answers.
      {"approval", "m", {"manual"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(slashValues(*d, c.command, c.query), c.want) << c.command << " / " << c.query;
  }

  auto rows = d->CompleteSlashArg(kCtx, "model use", "", 8);
  ASSERT_TRUE(rows) << errText(rows);
  // A named option shows its name; o3, without one, shows its value and the remote fallback
  // detail.
  EXPECT_EQ((*rows)[0].Display, "GPT-5");
  EXPECT_EQ((*rows)[1], (driver::SlashArgCandidate{
                            .Value = "o3", .Display = "o3", .Detail = "remote ACP model"}));
  // What the agent names its models is shown made safe.
  EXPECT_EQ((*rows)[2],
            (driver::SlashArgCandidate{.Value = "evil", .Display = "Evil", .Detail = "one two"}));
  rows = d->CompleteSlashArg(kCtx, "model use o3", "", 8);
  ASSERT_TRUE(rows) << errText(rows);
  EXPECT_EQ((*rows)[0].Detail, "remote ACP reasoning effort");
  rows = d->CompleteSlashArg(kCtx, "model", "", 8);
  ASSERT_TRUE(rows) << errText(rows);
  EXPECT_EQ(*rows,
            (SlashRows{{.Value = "use", .Display = "use", .Detail = "switch remote ACP model"}}));

  // Once the controller status fails, every completion fails, even for a command outside /model.
  stack.table->ACPControllerStatusFn =
      [](const base::Context&,
         const Ref&) -> base::Result<std::optional<sdk::controller::ControllerStatus>> {
    return std::unexpected(base::Error::New("sdk/controller/acp: agent exited"));
  };
  EXPECT_EQ(slashValues(*d, "approval", ""), (Names{"error: sdk/controller/acp: agent exited"}));
}

// The display loses the control bytes but the value comes back unchanged, so the inserted value is
// the agent's exact model name.
TEST(SlashArgs, RemoteModelNamesKeepExactValues) {
  slashStack stack;
  const std::string name = "gpt\x1b]0;x\x07-5";
  stack.remote = sdk::controller::ControllerStatus{.ModelOptions = {{.Value = name, .Name = name}}};
  auto d = stack.driver();
  ASSERT_TRUE(d->HandoffAgent(kCtx, "codex"));
  auto rows = d->CompleteSlashArg(kCtx, "model use", "", 8);
  ASSERT_TRUE(rows) << errText(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].Value, name);
  EXPECT_EQ((*rows)[0].Display, "gpt-5");
}

}  // namespace
}  // namespace nuvrel::tui::gatewaydriver
