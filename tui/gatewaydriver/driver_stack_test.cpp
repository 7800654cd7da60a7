/*
 * Tests DriverStack when its dependency functions are unset, the fallback of ListModelChoices to
 * ListModelAliasesFn, and NewLocalDriver's refusal of a null stack. The first test runs a table of
 * cases over one default-constructed stack. Each case turns a call's result into one string,
 * either a success label or the error's message, so a single loop compares every method against
 * its expected text. The second test swaps the stack's function fields between calls to check
 * which one answers and what reference it receives.
 */
#include "tui/gatewaydriver/driver_stack.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tui/gatewaydriver/local.h"

namespace nuvrel::tui::gatewaydriver {
namespace {

using Ref = sdk::session::SessionRef;

// The error's text, or what the answer was when there was none.
template <typename T>
std::string answer(const base::Result<T>& r, const std::string& ok) {
  // Gives the success label when the result holds a value, else the error's message, so success
  // and failure compare as one string; an unset StartSession, for example, gives the "start
  // session dependency" message instead of "started".
  return r ? ok : r.error().Message();
}
std::string answer(const base::Status& s) {
  // The Status form has no value to label, so success is always "ok".
  return s ? "ok" : s.error().Message();
}

TEST(DriverStack, EmptyTableGivesTheFixedAnswers) {
  const DriverStack empty;
  const base::Context ctx;
  struct Case {
    const char* method;
    std::function<std::string(const DriverStack&)> call;
    std::string want;
  };
  // Every want is either the fixed empty answer or that method's own "dependency is unavailable"
  // message. ListModelChoices expects the model alias message, which shows it falls back to the
  // alias function when its own function is unset.
  const std::vector<Case> cases = {
      {"StartSession",
       [&](const DriverStack& s) { return answer(s.StartSession(ctx, "id", "key"), "started"); },
       "tui/gatewaydriver: start session dependency is unavailable"},
      {"ACPControllerStatus",
       [&](const DriverStack& s) {
         auto r = s.ACPControllerStatus(ctx, {});
         // A call that fails yields its error message. A call that succeeds yields "not found"
         // only when it holds an empty optional, so this case passes only when the call succeeds
         // and reports no controller.
         return answer(r, r && !r->has_value() ? "not found" : "found");
       },
       "not found"},
      {"DefaultModelAlias", [](const DriverStack& s) { return "[" + s.DefaultModelAlias() + "]"; },
       "[]"},
      {"SandboxStatus",
       [](const DriverStack& s) {
         // Compares against a value-initialized SandboxStatus, so any filled field would read
         // "filled".
         return s.SandboxStatus() == SandboxStatus{} ? "empty" : "filled";
       },
       "empty"},
      {"SessionRuntimeState",
       [&](const DriverStack& s) { return answer(s.SessionRuntimeState(ctx, {}), "state"); },
       "tui/gatewaydriver: session runtime state dependency is unavailable"},
      {"Doctor", [&](const DriverStack& s) { return answer(s.Doctor(ctx, {}), "report"); },
       "tui/gatewaydriver: doctor dependency is unavailable"},
      {"ModelConfig",
       [](const DriverStack& s) { return s.ModelConfig("m") ? "found" : "not found"; },
       "not found"},
      {"SessionUsageSnapshot",
       [&](const DriverStack& s) { return answer(s.SessionUsageSnapshot(ctx, {}, "m"), "usage"); },
       "tui/gatewaydriver: session usage dependency is unavailable"},
      {"CompactSession", [&](const DriverStack& s) { return answer(s.CompactSession(ctx, {})); },
       "tui/gatewaydriver: compact dependency is unavailable"},
      {"Connect", [](const DriverStack& s) { return answer(s.Connect({}), "id"); },
       "tui/gatewaydriver: connect dependency is unavailable"},
      {"UseModel", [&](const DriverStack& s) { return answer(s.UseModel(ctx, {}, "m", {"high"})); },
       "tui/gatewaydriver: use model dependency is unavailable"},
      {"DeleteModel", [&](const DriverStack& s) { return answer(s.DeleteModel(ctx, {}, "m")); },
       "tui/gatewaydriver: delete model dependency is unavailable"},
      {"SetACPControllerModel",
       [&](const DriverStack& s) {
         return answer(s.SetACPControllerModel(ctx, {}, "m", "high"), "status");
       },
       "tui/gatewaydriver: ACP controller model dependency is unavailable"},
      {"CycleSessionMode",
       [&](const DriverStack& s) { return answer(s.CycleSessionMode(ctx, {}), "mode"); },
       "tui/gatewaydriver: cycle mode dependency is unavailable"},
      {"SetSandboxBackend",
       [&](const DriverStack& s) { return answer(s.SetSandboxBackend(ctx, "auto"), "status"); },
       "tui/gatewaydriver: sandbox backend dependency is unavailable"},
      {"SetACPControllerMode",
       [&](const DriverStack& s) { return answer(s.SetACPControllerMode(ctx, {}, "x"), "status"); },
       "tui/gatewaydriver: ACP controller mode dependency is unavailable"},
      {"SetSessionMode",
       [&](const DriverStack& s) { return answer(s.SetSessionMode(ctx, {}, "manual"), "mode"); },
       "tui/gatewaydriver: session mode dependency is unavailable"},
      {"RegisterBuiltinACPAgentWithOptions",
       [&](const DriverStack& s) {
         // The designated initializer sets only Install; the other options keep their defaults.
         return answer(s.RegisterBuiltinACPAgentWithOptions(ctx, "a", {.Install = true}));
       },
       "tui/gatewaydriver: builtin ACP agent dependency is unavailable"},
      {"UnregisterACPAgent", [](const DriverStack& s) { return answer(s.UnregisterACPAgent("a")); },
       "tui/gatewaydriver: ACP agent unregister dependency is unavailable"},
      {"ListModelAliases",
       [&](const DriverStack& s) { return answer(s.ListModelAliases(ctx, {}), "aliases"); },
       "tui/gatewaydriver: model alias dependency is unavailable"},
      {"ListModelChoices",
       [&](const DriverStack& s) { return answer(s.ListModelChoices(ctx, {}), "choices"); },
       "tui/gatewaydriver: model alias dependency is unavailable"},
      {"ListProviderModels",
       [](const DriverStack& s) { return std::to_string(s.ListProviderModels("openai").size()); },
       "0"},
      {"ListBuiltinACPAgentAddOptions",
       [](const DriverStack& s) {
         return std::to_string(s.ListBuiltinACPAgentAddOptions().size());
       },
       "0"},
      {"ListInstallableACPAgentOptions",
       [](const DriverStack& s) {
         return std::to_string(s.ListInstallableACPAgentOptions().size());
       },
       "0"},
      {"ListACPAgents",
       [](const DriverStack& s) { return std::to_string(s.ListACPAgents().size()); }, "0"},
  };
  // Streaming the method name makes a failing row name the call that broke.
  for (const Case& c : cases) EXPECT_EQ(c.call(empty), c.want) << c.method;
}

TEST(DriverStack, ModelChoicesFallBackToTheAliases) {
  const base::Context ctx;
  const Ref ref{.SessionID = "s1"};
  Ref seen;
  DriverStack stack;
  // Records the reference it receives, so the test can check that ListModelChoices passes the
  // caller's reference through unchanged.
  stack.ListModelAliasesFn = [&](const base::Context&, const Ref& r) {
    seen = r;
    return base::Result<std::vector<std::string>>(std::vector<std::string>{"b/fast", "a/slow"});
  };
  auto choices = stack.ListModelChoices(ctx, ref);
  ASSERT_TRUE(choices) << choices.error().Message();
  // Each alias becomes a choice with the alias as both ID and Alias and an empty Provider. The
  // order stays as given: "b/fast" stays ahead of "a/slow" rather than being sorted.
  EXPECT_EQ(*choices, (std::vector<ModelChoice>{{.ID = "b/fast", .Alias = "b/fast"},
                                                {.ID = "a/slow", .Alias = "a/slow"}}));
  EXPECT_EQ(seen, ref);

  // The aliases' own error comes through.
  stack.ListModelAliasesFn = [](const base::Context&, const Ref&) {
    return base::Result<std::vector<std::string>>(
        std::unexpected(base::Error::New("gatewayapp: sessions service unavailable")));
  };
  EXPECT_EQ(answer(stack.ListModelChoices(ctx, ref), "choices"),
            "gatewayapp: sessions service unavailable");

  // A function of its own wins; the aliases are not asked.
  stack.ListModelAliasesFn = [](const base::Context&, const Ref&) {
    // ADD_FAILURE records the failure without leaving the lambda, so it still returns an empty
    // list if it is ever called.
    ADD_FAILURE() << "aliases asked although choices are offered";
    return base::Result<std::vector<std::string>>(std::vector<std::string>{});
  };
  stack.ListModelChoicesFn = [](const base::Context&, const Ref&) {
    return base::Result<std::vector<ModelChoice>>(
        std::vector<ModelChoice>{{.ID = "p/m", .Alias = "m", .Provider = "openai"}});
  };
  choices = stack.ListModelChoices(ctx, ref);
  ASSERT_TRUE(choices);
  EXPECT_EQ(*choices,
            (std::vector<ModelChoice>{{.ID = "p/m", .Alias = "m", .Provider = "openai"}}));
}

TEST(DriverStack, LocalDriverNeedsAStack) {
  // The null stack must fail with exactly the stack-required message checked below.
  auto driver = NewLocalDriver(base::Context(), nullptr, "s1", "cli-tui", "m");
  ASSERT_FALSE(driver);
  EXPECT_EQ(driver.error().Message(), "tui/gatewaydriver: stack is required");
  // driverStack of a null pointer gives null instead of failing.
  EXPECT_EQ(driverStack(nullptr), nullptr);
}

}  // namespace
}  // namespace nuvrel::tui::gatewaydriver
