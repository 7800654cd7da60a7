/*
 * Tests the ACP surface in two layers. The first checks the pure steps alone: which model a
 * session resolves to, reasoning levels and effort, display text, the exact JSON of the slash
 * commands, and how a surface with no stack answers. The second builds a real stack through
 * StackFixture with three connected models and drives the surface against it. Those tests cover
 * the option list, every branch of SetSessionConfigOption, forwarding to fallback providers, a
 * stack with no model, image support taken from the catalog, the default approval mode, the
 * config.json written on a model switch, and the bridge's dependencies.
 */
#include "app/gatewayapp/acp_surface.h"

#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "acp/agent.h"
#include "app/gatewayapp/stack.h"
#include "app/gatewayapp/stack_testing.h"
#include "base/fs/fs.h"
#include "base/fs/test_fixture.h"
#include "base/json/json.h"

namespace nuvrel::app::gatewayapp {
namespace {

namespace schema = acp::schema;
using base::Json;
using base::testing_fs::ScopedEnv;
using stacktest::ErrText;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// One background context is passed to every surface call; none of these tests cancel it or use
// deadlines.
const base::Context kCtx = base::Context::Background();

// Only ID and Alias are set, because configByRef and pickCurrentModel look at nothing else.
ModelConfig Model(std::string id, std::string alias) {
  return {.ID = std::move(id), .Alias = std::move(alias)};
}

// ---------------------------------------------------------------------------
// Pure steps

TEST(ACPSurfaceSteps, CurrentModelFallsBackInOrder) {
  // Two models share the alias "x/one", so that alias resolves to nothing; "x/two" belongs to one
  // model only, so it resolves.
  const std::vector<ModelConfig> models = {Model("p@a/x/one", "x/one"), Model("p@b/x/one", "x/one"),
                                           Model("p@a/x/two", "x/two")};
  struct Case {
    const char* name;
    SessionRuntimeState state;
    std::string default_id;
    std::string default_alias;
    std::string want;
  };
  // The cases walk the order: state id, state alias, default id, default alias, first model. For
  // example, the fifth case has a shared state alias, so it falls to the default id "p@a/x/two".
  // The sixth finds its state alias and default alias both shared and no default id, so it ends on
  // the first configured model, "p@a/x/one".
  const Case cases[] = {
      {"state id wins, any case and padding",
       {.ModelID = " P@A/X/TWO "},
       "p@a/x/one",
       "",
       "p@a/x/two"},
      {"state alias when the id is blank", {.ModelAlias = "x/two"}, "p@a/x/one", "", "p@a/x/two"},
      {"default id when the state names none", {}, "p@b/x/one", "x/two", "p@b/x/one"},
      {"default alias when the default id is unknown", {}, "gone", "x/two", "p@a/x/two"},
      {"shared alias names no model: default id",
       {.ModelAlias = "x/one"},
       "p@a/x/two",
       "",
       "p@a/x/two"},
      {"nothing resolves: the first model", {.ModelAlias = "x/one"}, "", "x/one", "p@a/x/one"},
  };
  for (const Case& c : cases) {
    PersistedModelConfig snapshot{
        .DefaultAlias = c.default_alias, .DefaultID = c.default_id, .Configs = models};
    auto got = pickCurrentModel(snapshot, c.state);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(got->ID, c.want) << c.name;
  }
  // With no configured models nothing is returned, even though the state id and the default id
  // match each other.
  EXPECT_FALSE(pickCurrentModel({.DefaultID = "p@a/x/one"}, {.ModelID = "p@a/x/one"}));
  // A ref that is blank after trimming matches no model.
  EXPECT_EQ(configByRef(models, "  "), nullptr);
}

TEST(ACPSurfaceSteps, ReasoningLevelsAndEffort) {
  // The model is unknown to the catalog, so its levels come from its own list and its efforts. "
  // low " and "HIGH" become low and high, and the blank and the second "low" are dropped. "very
  // high" normalises to xhigh, and the effort "High" repeats high, so it is dropped.
  const ModelConfig model{.Provider = "acme",
                          .Model = "unknown-to-the-catalog",
                          .ReasoningEffort = "High",
                          .DefaultReasoningEffort = "very high",
                          .ReasoningLevels = {" low ", "HIGH", "", "low"}};
  EXPECT_THAT(reasoningLevelsForACPModel(model), ElementsAre("low", "high", "xhigh"));
  // No levels, no efforts and no catalog entry: an empty list, meaning no reasoning option is
  // offered.
  EXPECT_TRUE(reasoningLevelsForACPModel({.Provider = "acme", .Model = "plain"}).empty());

  const std::vector<std::string> levels = {"low", "high"};
  EXPECT_EQ(currentReasoningEffort("Very-High", model, levels), "xhigh")
      << "the session's effort counts even when the model does not offer it";
  // With no session effort, the model's own effort "High" is used, normalised to "high".
  EXPECT_EQ(currentReasoningEffort("", model, levels), "high");
  EXPECT_EQ(currentReasoningEffort("", {.DefaultReasoningEffort = "Medium"}, levels), "medium");
  // Nothing names an effort and the catalog has no default for this model, so the first level,
  // "low", is used.
  EXPECT_EQ(currentReasoningEffort("", {.Provider = "acme", .Model = "plain"}, levels), "low");
  // Without levels or any effort the result is empty.
  EXPECT_EQ(currentReasoningEffort("", {.Provider = "acme", .Model = "plain"}, {}), "");

  EXPECT_EQ(reasoningDisplayName(" xhigh "), "Xhigh");
  EXPECT_EQ(reasoningDisplayName("low"), "Low");
  EXPECT_EQ(reasoningDisplayName(" "), "");
  // The provider is trimmed before joining; a provider with no model name gives an empty
  // description.
  EXPECT_EQ(modelDescription({.Provider = " openai ", .Model = "gpt"}), "openai/gpt");
  EXPECT_EQ(modelDescription({.Model = "gpt"}), "gpt");
  EXPECT_EQ(modelDescription({.Provider = "openai"}), "");
}

TEST(ACPSurfaceSteps, CommandsEncodeExactly) {
  auto commands = gatewayACPSurface().AvailableCommands(kCtx, "any");
  ASSERT_TRUE(commands);
  Json list = Json::array();
  for (const auto& command : *commands) list.push_back(schema::ToJson(command));
  EXPECT_EQ(
      base::Marshal(list).value_or(""),
      R"([{"name":"approval","description":"Inspect or change the approval mode","input":{"hint":"auto-review|manual"}},)"
      R"({"name":"model","description":"Show the model, or switch it","input":{"hint":"use \u003calias\u003e [reasoning]"}},)"
      R"({"name":"compact","description":"Compact the current conversation","input":null}])");
}

// A default-constructed surface has no stack, so each operation has to check for it itself.
TEST(ACPSurfaceSteps, AbsentStack) {
  gatewayACPSurface surface;
  sdk::session::Session session;
  session.SessionID = "s";
  EXPECT_EQ(ErrText(surface.SessionModes(kCtx, session)), "gatewayapp: stack is unavailable");
  EXPECT_EQ(ErrText(surface.SetSessionMode(kCtx, {.SessionID = "s", .ModeID = "manual"})),
            "gatewayapp: stack is unavailable");
  EXPECT_EQ(ErrText(surface.SetSessionModel(kCtx, {.SessionID = "s", .ModelID = "m"})),
            "gatewayapp: stack is unavailable");
  // SessionModels succeeds with nothing rather than failing when there is no stack.
  auto models = surface.SessionModels(kCtx, session);
  ASSERT_TRUE(models);
  EXPECT_FALSE(*models);
  // The fallback value sets Audio, so an error here would make the comparison fail instead of
  // passing as empty capabilities.
  EXPECT_EQ(surface.PromptCapabilities(kCtx).value_or(schema::PromptCapabilities{.Audio = true}),
            schema::PromptCapabilities{});
  EXPECT_EQ(ErrText(acpAgentDependencies(nullptr)), "gatewayapp: stack is unavailable");
  // An id the surface does not know, with no fallback config provider, fails as an unsupported
  // capability before the stack is ever checked.
  auto other = surface.SetSessionConfigOption(kCtx, {.SessionID = "s", .ConfigID = "tone"});
  ASSERT_FALSE(other);
  EXPECT_TRUE(base::Is(other.error(), acp::ErrCapabilityUnsupported))
      << "the bridge answers it as an unknown method";
}

// ---------------------------------------------------------------------------
// Over a real stack

// Records what reaches it and answers with fixed modes and one option.
class FakeFallback final : public acpbridge::providers::ModeProvider,
                           public acpbridge::providers::ConfigProvider {
 public:
  // Fixed "plan" and "code" modes, with "code" current, let tests tell the fallback's modes apart
  // from the approval modes.
  base::Result<std::optional<schema::SessionModeState>> SessionModes(
      const base::Context&, const sdk::session::Session&) override {
    return schema::SessionModeState{
        .AvailableModes = {{.ID = "plan", .Name = "Plan"}, {.ID = "code", .Name = "Code"}},
        .CurrentModeID = "code"};
  }
  base::Result<schema::SetSessionModeResponse> SetSessionMode(
      const base::Context&, const schema::SetSessionModeRequest& request) override {
    // Each request is kept in call order so tests can check exactly what was forwarded.
    mode_requests.push_back(request);
    return schema::SetSessionModeResponse{};
  }
  base::Result<std::vector<schema::SessionConfigOption>> SessionConfigOptions(
      const base::Context&, const sdk::session::Session&) override {
    // A single option, which tests expect to be appended after the surface's own.
    return std::vector<schema::SessionConfigOption>{{.Type = "select", .ID = "plugin.tone"}};
  }
  base::Result<schema::SetSessionConfigOptionResponse> SetSessionConfigOption(
      const base::Context&, const schema::SetSessionConfigOptionRequest& request) override {
    config_requests.push_back(request);
    // The reply carries a distinct option id, so a test can see that the fallback's response is
    // returned as it stands.
    return schema::SetSessionConfigOptionResponse{
        .ConfigOptions = {{.Type = "select", .ID = "from-fallback"}}};
  }

  std::vector<schema::SetSessionModeRequest> mode_requests;
  std::vector<schema::SetSessionConfigOptionRequest> config_requests;
};

// Builds on StackFixture, which supplies MustStack, StackConfig, the fake server_ and the store_
// directory.
class ACPSurfaceTest : public stacktest::StackFixture {
 protected:
  // The run's model ("openai/m", no levels), "openai/t" whose reasoning is a
  // toggle without levels, and "openai/r" offering low, high and `top`, which
  // becomes the default.
  std::shared_ptr<Stack> StackWithModels(std::string top = "xhigh") {
    // The run's token "sk-run-secret" is later checked to be absent from config.json.
    auto stack = MustStack(StackConfig("sk-run-secret"));
    // Callers assert on the returned pointer, so a failed stack stops the test there.
    if (!stack) return nullptr;
    // Model t uses a toggle reasoning mode with no levels; the effort cases use it to check that
    // UseModel, not the level list, decides what is accepted.
    auto toggle = stack->Connect({.Provider = "openai",
                                  .API = "openai",
                                  .Model = "t",
                                  .BaseURL = server_.OpenAIBaseURL(),
                                  .ReasoningMode = "toggle"});
    EXPECT_TRUE(toggle) << ErrText(toggle);
    // value_or("") leaves the id empty on failure, and the EXPECT above reports why.
    t_id_ = toggle.value_or("");
    // Model r reads its token from the variable that env_token_ sets, so that config.json can be
    // checked to keep only the variable's name.
    auto id = stack->Connect({.Provider = "openai",
                              .API = "openai",
                              .Model = "r",
                              .BaseURL = server_.OpenAIBaseURL(),
                              .TokenEnv = "NUVREL_ACP_SURFACE_TOKEN",
                              .ReasoningLevels = {"low", "high", std::move(top)}});
    EXPECT_TRUE(id) << ErrText(id);
    r_id_ = id.value_or("");
    // The run's model is found by its alias "openai/m"; if it is missing, the id is empty.
    m_id_ = stack->ModelConfig("openai/m").value_or(ModelConfig{}).ID;
    return stack;
  }

  // A failed start is recorded, and an empty Session is returned so the test can continue to its
  // own assertions.
  sdk::session::Session MustSession(Stack& stack, std::string_view id) {
    auto session = stack.StartSession(kCtx, id, "acp-test");
    EXPECT_TRUE(session) << ErrText(session);
    return session.value_or(sdk::session::Session{});
  }

  // A failed snapshot gives null JSON, so comparisons fail rather than throw.
  Json State(Stack& stack, const sdk::session::Session& session) {
    return stack.Sessions()->SnapshotState(kCtx, session.Ref()).value_or(Json());
  }

  // Returns the option's current value as a string, or "<absent>" when no option has that id.
  static std::string Value(const std::vector<schema::SessionConfigOption>& options,
                           std::string_view id) {
    for (const auto& option : options) {
      if (option.ID == id) return option.CurrentValue->get<std::string>();
    }
    return "<absent>";
  }

  static std::vector<std::string> IDs(const std::vector<schema::SessionConfigOption>& options) {
    std::vector<std::string> out;
    for (const auto& option : options) out.push_back(option.ID);
    return out;
  }

  // Replaces "{r}" and "{m}" with the ids of the two models.
  std::string WithIDs(std::string text) const {
    // Each mark is three characters long, which is why replace takes 3. The search restarts from
    // the start after each replacement until the mark is gone.
    for (const auto& [mark, id] :
         {std::pair{"{r}", r_id_}, std::pair{"{m}", m_id_}, std::pair{"{t}", t_id_}}) {
      for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark)) {
        text.replace(at, 3, id);
      }
    }
    return text;
  }

  // The variable is set for the fixture's lifetime and holds a value that must never reach
  // config.json.
  ScopedEnv env_token_{"NUVREL_ACP_SURFACE_TOKEN", "sk-env-secret"};
  std::string r_id_;  // the fake's host makes the endpoint a custom one
  std::string m_id_;
  std::string t_id_;
};

TEST_F(ACPSurfaceTest, OptionsOfAFreshSession) {
  auto stack = StackWithModels();
  ASSERT_TRUE(stack);
  // The true flag is dropped because no mode provider is given.
  gatewayACPSurface surface = stack->ACPSurface(nullptr, true, nullptr);
  EXPECT_FALSE(surface.usesFallbackModes()) << "the flag needs a mode provider";
  const auto session = MustSession(*stack, "s1");

  auto options = surface.SessionConfigOptions(kCtx, session);
  ASSERT_TRUE(options) << ErrText(options);
  ASSERT_THAT(IDs(*options), ElementsAre("mode", "model", "reasoning_effort"));
  const auto& mode = (*options)[0];
  EXPECT_EQ(mode.Name, "Approval Preset");
  EXPECT_EQ(mode.Category, "mode");
  // A fresh session has no stored mode, so the stack's default, auto-review, is shown.
  EXPECT_EQ(Value(*options, "mode"), "auto-review");
  ASSERT_EQ(mode.Options.size(), 2u);
  EXPECT_EQ(mode.Options[1].Value, "manual");
  EXPECT_EQ(mode.Options[1].Description, "Prompt for user approval for sensitive requests.");

  const auto& model = (*options)[1];
  EXPECT_EQ(model.Type, "select");
  EXPECT_EQ(model.Description, "Choose which configured model Nuvrel should use");
  // r is current because its Connect made it the default. The option value is its id, not its
  // alias "openai/r".
  EXPECT_EQ(Value(*options, "model"), r_id_) << "the id, not the alias";
  ASSERT_EQ(model.Options.size(), 3u);
  // The run's model comes first: its name is the alias, and its description is provider/model.
  EXPECT_EQ(model.Options[0].Name, "openai/m");
  EXPECT_EQ(model.Options[0].Description, "openai/m");

  const auto& effort = (*options)[2];
  EXPECT_EQ(effort.Category, "thought_level");
  // Trace for r: the session has no effort, r has no effort or default effort, and the catalog
  // does not know it, so the first level, "low", is shown.
  EXPECT_EQ(Value(*options, "reasoning_effort"), "low");
  ASSERT_EQ(effort.Options.size(), 3u);
  EXPECT_EQ(effort.Options[2].Value, "xhigh");
  EXPECT_EQ(effort.Options[2].Name, "Xhigh");
  // The display name capitalises the level; no description is given for levels.
  EXPECT_EQ(effort.Options[2].Description, "");

  auto models = surface.SessionModels(kCtx, session);
  ASSERT_TRUE(models && *models) << ErrText(models);
  EXPECT_EQ((*models)->CurrentModelID, r_id_);
  EXPECT_EQ((*models)->AvailableModels[1],
            (schema::ModelInfo{.ModelID = r_id_, .Name = "openai/r", .Description = "openai/r"}));

  auto modes = surface.SessionModes(kCtx, session);
  ASSERT_TRUE(modes && *modes);
  // Without fallback modes, the modes listed are exactly acpSessionModes.
  EXPECT_EQ((*modes)->AvailableModes, acpSessionModes());
}

TEST_F(ACPSurfaceTest, SetConfigOptionCases) {
  struct Case {
    const char* name;
    std::string top_level;  // the reasoning model's highest level
    std::string before;     // an option set first, "id=value"
    std::string id;
    Json value;
    std::string want_error;  // empty: success
    std::string want_mode;
    std::string want_effort;  // the session state's, "<absent>" when removed
  };
  // With top "max", r's levels are low, high and max. "Very High" normalises to xhigh, which is
  // refused, and the error names the normalised level. The same words with top "xhigh" are stored
  // as xhigh.
  const Case cases[] = {
      {"Very High stores xhigh", "xhigh", "", "reasoning_effort", "Very High", "", "", "xhigh"},
      {"Very High refused naming xhigh", "max", "", "reasoning_effort", "Very High",
       R"(gatewayapp: model "{r}" does not support reasoning level "xhigh")", "", ""},
      {"a model without levels: UseModel refuses", "xhigh", "model=openai/t", "reasoning_effort",
       "low", R"(gatewayapp: model "{t}" does not support reasoning level "low")", "", ""},
      {"a model without levels: UseModel accepts", "xhigh", "model=openai/t", "reasoning_effort",
       "High", "", "", "high"},
      {"setting the model clears the effort", "xhigh", "reasoning_effort=high", "model", "openai/r",
       "", "", "<absent>"},
      {"MANUAL stores manual", "xhigh", "", "mode", "MANUAL", "", "manual", ""},
      {"any other mode word stores auto-review", "xhigh", "mode=manual", "mode", "plan", "",
       "auto-review", ""},
      {"padded id accepted", "xhigh", "", "  mode ", "manual", "", "manual", ""},
      {"model number refused", "xhigh", "", "model", 7, "gatewayapp: model value must be a string",
       "", ""},
      {"effort null refused", "xhigh", "", "reasoning_effort", nullptr,
       "gatewayapp: reasoning effort value must be a string", "", ""},
      {"mode number refused", "xhigh", "", "mode", 1, "gatewayapp: mode value must be a string", "",
       ""},
      {"letter case matters", "xhigh", "", "Model", "openai/m", "acp: capability unsupported", "",
       ""},
      {"blank session id", "xhigh", "", "model", "openai/m", "gatewayapp: session id is required",
       "", ""},
      {"blank model ref", "xhigh", "", "model", " ", "gatewayapp: model id is required", "", ""},
  };
  // Each case gets a new stack and session, so no state carries over from one case to the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto stack = StackWithModels(c.top_level);
    ASSERT_TRUE(stack);
    gatewayACPSurface surface = stack->ACPSurface(nullptr, false, nullptr);
    const auto session = MustSession(*stack, c.name);
    // Only this case swaps in a blank id; the session itself is still started under the case name.
    const std::string session_id = std::string_view(c.name) == "blank session id" ? " " : c.name;
    if (!c.before.empty()) {
      // "before" is split at its first '=' into the option id and a string value.
      const auto eq = c.before.find('=');
      auto set = surface.SetSessionConfigOption(kCtx, {.SessionID = session_id,
                                                       .ConfigID = c.before.substr(0, eq),
                                                       .Value = Json(c.before.substr(eq + 1))});
      ASSERT_TRUE(set) << ErrText(set);
    }
    // Taken before the call so a failure can be shown to leave the state unchanged.
    const Json state_before = State(*stack, session);

    auto got = surface.SetSessionConfigOption(
        kCtx, {.SessionID = session_id, .ConfigID = c.id, .Type = "select", .Value = c.value});
    if (!c.want_error.empty()) {
      // WithIDs substitutes the real model ids, which the fixture learns only at run time.
      EXPECT_EQ(ErrText(got), WithIDs(c.want_error));
      EXPECT_EQ(State(*stack, session), state_before) << "a failed change keeps the state";
      continue;
    }
    ASSERT_TRUE(got) << ErrText(got);
    const Json state = State(*stack, session);
    // Mode and effort are checked only where the case sets them, because effort cases leave mode
    // empty and the reverse.
    if (!c.want_mode.empty()) {
      EXPECT_EQ(state.value("gateway.current_session_mode", ""), c.want_mode);
      EXPECT_EQ(Value(got->ConfigOptions, "mode"), c.want_mode);
    }
    if (!c.want_effort.empty()) {
      EXPECT_EQ(state.value("gateway.current_reasoning_effort", "<absent>"), c.want_effort);
    }
    EXPECT_THAT(IDs(got->ConfigOptions), ElementsAre("mode", "model", "reasoning_effort"))
        << "the full option list after a change";
  }
}

TEST_F(ACPSurfaceTest, ClearedEffortShowsTheModelsConfiguredOne) {
  auto stack = StackWithModels();
  ASSERT_TRUE(stack);
  gatewayACPSurface surface = stack->ACPSurface(nullptr, false, nullptr);
  const auto session = MustSession(*stack, "s1");
  // Setting the effort first makes the later model switch have an effort to clear.
  ASSERT_TRUE(surface.SetSessionConfigOption(
      kCtx, {.SessionID = "s1", .ConfigID = "reasoning_effort", .Value = Json("high")}));
  // The effort is also stored as the model's own.
  auto set = surface.SetSessionConfigOption(
      kCtx, {.SessionID = "s1", .ConfigID = "model", .Value = Json("openai/r")});
  ASSERT_TRUE(set) << ErrText(set);
  EXPECT_FALSE(State(*stack, session).contains("gateway.current_reasoning_effort"));
  // The stored effort is gone, but "high" is still shown. The session has no effort, so
  // currentReasoningEffort falls to the model's own effort, which the earlier set also wrote.
  EXPECT_EQ(Value(set->ConfigOptions, "reasoning_effort"), "high");
}

TEST_F(ACPSurfaceTest, FallbackProviders) {
  auto stack = StackWithModels();
  ASSERT_TRUE(stack);
  auto fallback = std::make_shared<FakeFallback>();
  // One fake serves as both the mode fallback and the config fallback.
  gatewayACPSurface surface = stack->ACPSurface(fallback, true, fallback);
  const auto session = MustSession(*stack, "s1");

  auto options = surface.SessionConfigOptions(kCtx, session);
  ASSERT_TRUE(options) << ErrText(options);
  EXPECT_THAT(IDs(*options), ElementsAre("mode", "model", "reasoning_effort", "plugin.tone"));
  // With fallback modes in use, the mode option's current value and choices come from the
  // fallback's modes.
  EXPECT_EQ(Value(*options, "mode"), "code");
  ASSERT_EQ((*options)[0].Options.size(), 2u);
  EXPECT_EQ((*options)[0].Options[0].Value, "plan");

  const schema::SetSessionConfigOptionRequest unknown{
      .SessionID = "s1", .ConfigID = "Model", .Type = "select", .Value = Json("x")};
  auto got = surface.SetSessionConfigOption(kCtx, unknown);
  ASSERT_TRUE(got) << ErrText(got);
  // Only the fallback's own reply is returned; the surface adds none of its options to it.
  EXPECT_THAT(IDs(got->ConfigOptions), ElementsAre("from-fallback"));
  EXPECT_THAT(fallback->config_requests, ElementsAre(unknown)) << "the whole request, unchanged";

  // A "mode" change is forwarded to the fallback's SetSessionMode, with the option's value as the
  // mode id.
  ASSERT_TRUE(surface.SetSessionConfigOption(
      kCtx, {.SessionID = "s1", .ConfigID = "mode", .Value = Json("plan")}));
  ASSERT_EQ(fallback->mode_requests.size(), 1u);
  EXPECT_EQ(fallback->mode_requests[0].ModeID, "plan");
  EXPECT_FALSE(State(*stack, session).contains("gateway.current_session_mode"))
      << "the assembly's modes are not the approval mode";
}

TEST_F(ACPSurfaceTest, NoConfiguredModel) {
  LocalStackConfig config = StackConfig("");
  // Clearing Model leaves the stack with no configured model.
  config.Model = {};
  auto stack = MustStack(config);
  ASSERT_TRUE(stack);
  gatewayACPSurface surface = stack->ACPSurface(nullptr, false, nullptr);
  const auto session = MustSession(*stack, "s1");
  auto options = surface.SessionConfigOptions(kCtx, session);
  ASSERT_TRUE(options) << ErrText(options);
  // Without a model, only the mode option remains: no model option and no reasoning option.
  EXPECT_THAT(IDs(*options), ElementsAre("mode"));
  auto models = surface.SessionModels(kCtx, session);
  ASSERT_TRUE(models) << ErrText(models);
  EXPECT_FALSE(*models);
  EXPECT_FALSE(surface.PromptCapabilities(kCtx).value().Image);
  // A reasoning change fails before any level check, because no current model can be found.
  EXPECT_EQ(ErrText(surface.SetSessionConfigOption(
                kCtx, {.SessionID = "s1", .ConfigID = "reasoning_effort", .Value = Json("low")})),
            "gatewayapp: no model configured");
}

TEST_F(ACPSurfaceTest, ImagesFollowTheCatalog) {
  auto stack = StackWithModels();
  ASSERT_TRUE(stack);
  gatewayACPSurface surface = stack->ACPSurface(nullptr, false, nullptr);
  // Neither fake-server model is in the catalog, so images are off.
  EXPECT_FALSE(surface.PromptCapabilities(kCtx).value().Image) << "models the catalog lacks";
  // Connecting a model the catalog lists with image input turns images on for the same surface
  // object. This shows the registry is read again at each call.
  ASSERT_TRUE(stack->Connect({.Provider = "openai", .API = "openai", .Model = "gpt-4.1"}));
  EXPECT_EQ(surface.PromptCapabilities(kCtx).value(), (schema::PromptCapabilities{.Image = true}));
}

TEST_F(ACPSurfaceTest, UnstoredModeIsTheStacksDefault) {
  // The empty PermissionMode maps to auto-review; "manual" must come through as manual.
  for (const std::string permission : {"", "manual"}) {
    LocalStackConfig config = StackConfig("sk-run-secret");
    config.PermissionMode = permission;
    auto stack = MustStack(config);
    ASSERT_TRUE(stack);
    // Started on the store directly, so nothing is stored for it.
    auto session = stack->Sessions()->StartSession(kCtx, {.AppName = stack->AppName(),
                                                          .UserID = stack->UserID(),
                                                          .Workspace = stack->Workspace(),
                                                          .PreferredSessionID = "bare"});
    ASSERT_TRUE(session) << ErrText(session);
    // A session started on the store directly has an empty state object, so the mode must come
    // from the stack's config.
    ASSERT_EQ(State(*stack, *session), Json::object());
    auto modes = stack->ACPSurface(nullptr, false, nullptr).SessionModes(kCtx, *session);
    ASSERT_TRUE(modes && *modes) << ErrText(modes);
    EXPECT_EQ((*modes)->CurrentModeID, permission.empty() ? "auto-review" : "manual");
  }
}

TEST_F(ACPSurfaceTest, ModelSwitchSavesAPrivateConfigWithoutTokens) {
  auto stack = StackWithModels();
  ASSERT_TRUE(stack);
  const auto session = MustSession(*stack, "s1");
  gatewayACPSurface surface = stack->ACPSurface(nullptr, false, nullptr);
  // The padded session id still finds s1. The alias key stores the model's id, not the alias
  // given.
  ASSERT_TRUE(surface.SetSessionModel(kCtx, {.SessionID = " s1 ", .ModelID = "openai/m"}));
  EXPECT_EQ(State(*stack, session).value("gateway.current_model_alias", ""), m_id_);

  const std::string path = store_ + "/config.json";
  // The store directory must be 0700 and config.json 0600.
  EXPECT_EQ(base::Stat(store_).value_or(base::FileInfo{}).mode, 0700u);
  EXPECT_EQ(base::Stat(path).value_or(base::FileInfo{}).mode, 0600u);
  const std::string text = base::ReadFile(path).value_or("");
  EXPECT_THAT(text, HasSubstr("{\n  \"models\": {\n    \"default_alias\": \"openai/m\",\n"))
      << "two-space indentation";
  // Neither the run's token nor the environment token value may be written to the file.
  EXPECT_THAT(text, Not(HasSubstr("sk-run-secret")));
  EXPECT_THAT(text, Not(HasSubstr("sk-env-secret")));
  const Json file = Json::parse(text);
  EXPECT_EQ(file["models"].value("default_model_id", ""), m_id_);
  ASSERT_EQ(file["models"]["profiles"].size(), 1u);
  // The single profile written keeps only the name of r's token variable.
  EXPECT_EQ(file["models"]["profiles"][0].value("token_env", ""), "NUVREL_ACP_SURFACE_TOKEN");
}

TEST_F(ACPSurfaceTest, AgentDependencies) {
  auto stack = StackWithModels();
  ASSERT_TRUE(stack);
  auto deps = stack->ACPAgentDependencies();
  ASSERT_TRUE(deps) << ErrText(deps);
  // Each dependency must be the very object the stack holds, compared as a pointer, not a copy
  // built elsewhere.
  EXPECT_EQ(deps->Runtime, stack->engine());
  EXPECT_EQ(deps->Gateway, stack->Gateway());
  EXPECT_EQ(deps->Sessions, stack->Sessions());
  EXPECT_EQ(deps->AppName, stack->AppName());
  EXPECT_EQ(deps->UserID, stack->UserID());
  // The assembly must equal the one in the stack's runtime config.
  EXPECT_EQ(deps->Assembly, stack->runtimeConfig().Assembly);
}

}  // namespace
}  // namespace nuvrel::app::gatewayapp
