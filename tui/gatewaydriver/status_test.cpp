/*
 * Checks the status texts and session token sums from status.h against tables of inputs and
 * expected results, then checks the driver's Status snapshot over a scripted stack. The token
 * tests build events whose _meta holds a usage record and compare their sums. Each status case
 * scripts every stack function from a statusSources value, starts a driver with " flag-model " as
 * its model text and adopts a session if the case has one. It then compares the result with
 * quietSnapshot plus that case's edits. script() captures the sources by reference, so fields
 * changed after scripting still change what later calls answer.
 */
#include "tui/gatewaydriver/status.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testing/temp_dir.h"
#include "sdk/session/file/store.h"
#include "tui/gatewaydriver/driver_fakes_test.h"
#include "tui/gatewaydriver/gateway_driver.h"

namespace nuvrel::tui::gatewaydriver {
namespace {

using ControllerStatus = sdk::controller::ControllerStatus;

// Each branch is covered: a blank model gives "", and a blank or "none" effort in any case or
// padding gives the trimmed model alone. Any other effort is added lower-cased in brackets, so "
// m1 " with " Low\t" becomes "m1 [low]".
TEST(StatusTexts, ModelDisplay) {
  struct Case {
    std::string model, effort, want;
  };
  const std::vector<Case> cases = {
      {"", "high", ""},
      {"   ", "high", ""},
      {"gpt-4o", "", "gpt-4o"},
      {"gpt-4o", "NONE", "gpt-4o"},
      {"gpt-4o", " none ", "gpt-4o"},
      {"gpt-4o", "High", "gpt-4o [high]"},
      {"  m1 ", " Low\t", "m1 [low]"},
  };
  for (const Case& c : cases) {
    // The inputs are printed in quotes so that cases differing only in whitespace can be told
    // apart on failure.
    EXPECT_EQ(formatReasoningModelDisplay(c.model, c.effort), c.want)
        << "'" << c.model << "' '" << c.effort << "'";
  }
}

TEST(StatusTexts, ControllerModelTextFallsBackThroughTheBinding) {
  sdk::session::Session session;
  // AgentName is a single space, so it counts as blank and the fallback passes on to Label.
  session.Controller = {
      .Kind = "acp", .ControllerID = "ctl-1", .AgentName = " ", .Label = "Claude"};
  struct Case {
    ControllerStatus status;
    std::string want;
  };
  // The status's Model " gpt-5 " wins over its Agent and is trimmed; Agent alone is used next; an
  // empty status falls back to the binding, where the blank agent name gives way to "Claude".
  const std::vector<Case> cases = {
      {{.Agent = "codex", .Model = " gpt-5 "}, "gpt-5"},
      {{.Agent = " codex "}, "codex"},
      {{}, "Claude"},
  };
  for (const Case& c : cases) EXPECT_EQ(acpControllerModelText(c.status, session), c.want);
  // With Label cleared too, ControllerID "ctl-1" is the last non-blank value left.
  session.Controller.Label = "";
  EXPECT_EQ(acpControllerModelText({}, session), "ctl-1");
  // An empty status with a default session has nothing non-blank to show, so the text is "".
  EXPECT_EQ(acpControllerModelText({}, {}), "");
}

TEST(StatusTexts, UsageKey) {
  // An all-zero usage has no key, so it cannot match any real usage.
  EXPECT_EQ(usageSnapshotDedupeKey({}), "");
  EXPECT_EQ(usageSnapshotDedupeKey({.PromptTokens = 10, .CompletionTokens = 5, .TotalTokens = 15}),
            "10/0/5/15");
  // One non-zero field is enough for a key; the order is prompt/cached/completion/total.
  EXPECT_EQ(usageSnapshotDedupeKey({.CachedInputTokens = 3}), "0/3/0/0");
}

// An event of `type` whose _meta carries `usage` (none: no usage at all).
sdk::session::Event usageEvent(const std::string& type, std::optional<base::Json> usage) {
  sdk::session::Event e;
  e.Type = type;
  // Meta is set only when a usage is given, so nullopt gives an event with no _meta at all rather
  // than an empty usage.
  if (usage) e.Meta = base::Json{{"usage", *usage}};
  return e;
}

// kUsage10 gives cached_input_tokens explicitly as 0, while kUsage7 leaves it out; both sum the
// same way.
const base::Json kUsage10 = {{"prompt_tokens", 10},
                             {"cached_input_tokens", 0},
                             {"completion_tokens", 5},
                             {"total_tokens", 15}};
const base::Json kUsage7 = {{"prompt_tokens", 4}, {"completion_tokens", 3}, {"total_tokens", 7}};
// kUsageZero has the empty dedupe key, so the sum treats it like a tool call without usage.
const base::Json kUsageZero = {{"prompt_tokens", 0}, {"completion_tokens", 0}, {"total_tokens", 0}};

TEST(SessionTokenUsage, ToolCallsOfOneReplyCountOnce) {
  struct Case {
    const char* name;
    std::vector<sdk::session::Event> events;
    gateway::core::UsageSnapshot want;
  };
  // UsageSnapshot wants read {input, cached, completion, total}. Three equal tool calls count once
  // and the answer after them counts again, giving 10+10=20/0/5+5=10/30. Usages differing from the
  // one before all count: 10+4+10=24, 5+3+5=13, 15+7+15=37. Repeated assistant events always
  // count. The cached-input record has no total_tokens, yet the expected total is 10, which is its
  // prompt 9 plus completion 1.
  const std::vector<Case> cases = {
      {"no events", {}, {}},
      {"three tool calls then the answer",
       {usageEvent("tool_call", kUsage10), usageEvent("tool_call", kUsage10),
        usageEvent("tool_call", kUsage10), usageEvent("assistant", kUsage10)},
       {20, 0, 10, 30}},
      {"usage-less tool calls keep the run",
       {usageEvent("tool_call", kUsage10), usageEvent("tool_call", std::nullopt),
        usageEvent("tool_call", kUsage10)},
       {10, 0, 5, 15}},
      {"an all-zero usage is none and keeps the run",
       {usageEvent("tool_call", kUsage10), usageEvent("tool_call", kUsageZero),
        usageEvent("tool_call", kUsage10)},
       {10, 0, 5, 15}},
      {"another event without usage ends the run",
       {usageEvent("tool_call", kUsage10), usageEvent("tool_result", std::nullopt),
        usageEvent("tool_call", kUsage10)},
       {20, 0, 10, 30}},
      {"a different usage counts",
       {usageEvent("tool_call", kUsage10), usageEvent("tool_call", kUsage7),
        usageEvent("tool_call", kUsage10)},
       {24, 0, 13, 37}},
      {"repeated answers all count",
       {usageEvent("assistant", kUsage7), usageEvent("assistant", kUsage7)},
       {8, 0, 6, 14}},
      {"cached input summed",
       {usageEvent(
           "assistant",
           base::Json{{"prompt_tokens", 9}, {"cached_input_tokens", 4}, {"completion_tokens", 1}})},
       {9, 4, 1, 10}},
  };
  for (const Case& c : cases) EXPECT_EQ(sumSessionTokenUsage(c.events), c.want) << c.name;
}

// The tally kept between status ticks counts only what was stored since, run
// state included, and counts afresh when the history is not the one it saw.
TEST(SessionTokenUsage, TallyCountsOnlyNewEventsOfTheSameHistory) {
  // Each event gets an ID, so two histories of equal length can still differ, as "e2" and
  // "e2-other" do.
  auto shared = [](const std::string& id, const std::string& type, base::Json usage) {
    sdk::session::Event e = usageEvent(type, std::move(usage));
    e.ID = id;
    return std::make_shared<const sdk::session::Event>(std::move(e));
  };
  const std::vector<sdk::session::SharedEvent> history = {
      shared("e1", "tool_call", kUsage10), shared("e2", "tool_call", kUsage10),
      shared("e3", "assistant", kUsage7), shared("e4", "tool_call", kUsage10)};
  // prefix(n) shares the history's own event pointers, so a longer prefix continues a shorter one.
  auto prefix = [&](std::size_t n) {
    return std::vector<sdk::session::SharedEvent>(history.begin(), history.begin() + n);
  };
  std::vector<sdk::session::SharedEvent> rewritten = prefix(2);
  // rewritten keeps e1 but replaces the second event, so it is as long as prefix(2) but is not the
  // same history.
  rewritten[1] = shared("e2-other", "assistant", kUsage7);

  const sdk::session::SessionRef s1{.SessionID = "s1"}, s2{.SessionID = "s2"};
  struct Step {
    const char* name;
    sdk::session::SessionRef session;
    std::vector<sdk::session::SharedEvent> events;
    gateway::core::UsageSnapshot want;
  };
  // Tick 2's tool call e2 has e1's usage, and the run carries over across Count calls, so the sum
  // stays 15. "two more" adds assistant e3 (4/3/7) and then tool call e4, which counts again after
  // the assistant: 24/13/37. The tally restarts for a new session, for an equal-length history
  // with another last event (10+7 gives 14/8/22, not an unchanged 15) and for a shorter one.
  const std::vector<Step> steps = {
      {"first tick", s1, prefix(1), {10, 0, 5, 15}},
      {"the run goes on across ticks", s1, prefix(2), {10, 0, 5, 15}},
      {"no new events", s1, prefix(2), {10, 0, 5, 15}},
      {"two more", s1, prefix(4), {24, 0, 13, 37}},
      {"another session", s2, prefix(2), {10, 0, 5, 15}},
      {"as long, with another last event", s2, rewritten, {14, 0, 8, 22}},
      {"a shorter history", s2, prefix(1), {10, 0, 5, 15}},
  };
  sessionTokenTally tally;
  for (const Step& step : steps) {
    EXPECT_EQ(tally.Count(step.session, step.events), step.want) << step.name;
    std::vector<sdk::session::Event> copies;
    for (const auto& e : step.events) copies.push_back(*e);
    // After every step the running sums must equal a full recount of the same events, so counting
    // in steps never drifts from counting in one pass.
    EXPECT_EQ(tally.Sums(), sumSessionTokenUsage(copies)) << step.name;
  }
}

// ---------------------------------------------------------------------------
// Status over a scripted stack

// What each of the stack's status sources answers; nothing where it fails.
struct statusSources {
  std::string default_alias{};
  SandboxStatus sandbox{};
  // Present but empty by default, so the source answers; setting it to nullopt makes answer() fail
  // with kSourceFailed.
  std::optional<SessionRuntimeState> state = SessionRuntimeState{};
  std::optional<ControllerStatus> controller{};  // none: the stack knows no controller
  // When set, this error wins over `controller`, whatever that holds.
  base::Error controller_error{};
  std::optional<DoctorReport> doctor = DoctorReport{};
  std::optional<ModelConfig> model_config{};  // for any alias
  // Context usage; nullopt makes this source fail.
  std::optional<sdk::compact::UsageSnapshot> usage = sdk::compact::UsageSnapshot{};
};

// This one error is what every source scripted through answer() returns when it fails.
const base::Error kSourceFailed = base::Error::New("gatewayapp: source failed");

template <typename T>
base::Result<T> answer(const std::optional<T>& v) {
  if (!v) return std::unexpected(kSourceFailed);
  return *v;
}

// The stack's functions answer from `s`; the model configuration lookups are
// recorded in `aliases`.
void script(DriverStack& table, const statusSources& s, std::vector<std::string>* aliases) {
  using Ref = sdk::session::SessionRef;
  // Each lambda reads `s` when it is called, so `s` must outlive the table. This is also why edits
  // to the sources after script() show up in later Status calls.
  table.DefaultModelAliasFn = [&s] { return s.default_alias; };
  table.SandboxStatusFn = [&s] { return s.sandbox; };
  table.SessionRuntimeStateFn = [&s](const base::Context&, const Ref&) { return answer(s.state); };
  table.ACPControllerStatusFn = [&s](const base::Context&,
                                     const Ref&) -> base::Result<std::optional<ControllerStatus>> {
    if (s.controller_error) return std::unexpected(s.controller_error);
    return s.controller;
  };
  table.DoctorFn = [&s](const base::Context&, const DoctorRequest&) { return answer(s.doctor); };
  // `aliases` may be null, in which case lookups are not recorded; every call shown here passes
  // nullptr.
  table.ModelConfigFn = [&s, aliases](const std::string& alias) {
    if (aliases) aliases->push_back(alias);
    return s.model_config;
  };
  table.SessionUsageSnapshotFn = [&s](const base::Context&, const Ref&, const std::string&) {
    return answer(s.usage);
  };
}

// The remote session id is padded, and the active-controller test expects it trimmed.
sdk::session::Session acpSession(const std::string& agent, const std::string& label) {
  sdk::session::Session s = sessionNamed("s-acp");
  s.Controller = {.Kind = "acp",
                  .ControllerID = "ctl-9",
                  .AgentName = agent,
                  .Label = label,
                  .RemoteSessionID = " remote-1 "};
  return s;
}

// The snapshot of a session with every source answering empty.
driver::StatusSnapshot quietSnapshot(const std::string& session_id) {
  // This is the baseline every status case edits. Model is the trimmed construction text "
  // flag-model ". The sandbox fields are all "auto", the mode is "auto-review" and the surface is
  // "cli-tui".
  return {.SessionID = session_id,
          .Workspace = "/work/space",
          .Model = "flag-model",
          .ModeLabel = "auto-review",
          .SessionMode = "auto-review",
          .SandboxType = "auto",
          .SandboxRequestedBackend = "auto",
          .SandboxResolvedBackend = "auto",
          .Surface = "cli-tui"};
}

TEST(GatewayDriverStatus, MergesItsSourcesInOrder) {
  using Snap = driver::StatusSnapshot;
  struct Case {
    const char* name;
    std::optional<sdk::session::Session> session;
    statusSources sources;
    std::function<void(Snap&)> want;  // changes to the quiet snapshot
  };
  const std::vector<Case> cases = {
      {"no session, every source empty", std::nullopt, {}, [](Snap& w) { w.SessionID = ""; }},
      {"a session, every source empty", sessionNamed("s-1"), {}, [](Snap&) {}},
      {"every source failing",
       sessionNamed("s-1"),
       {.state = std::nullopt, .doctor = std::nullopt, .usage = std::nullopt},
       [](Snap&) {}},
      {"default alias over the construction text",
       sessionNamed("s-1"),
       {.default_alias = " def "},
       [](Snap& w) { w.Model = "def"; }},
      {"runtime state with effort in capitals",
       sessionNamed("s-1"),
       {.default_alias = "def",
        .state =
            SessionRuntimeState{
                .ModelAlias = " gpt-4o ", .ReasoningEffort = " High ", .SessionMode = "manual"}},
       [](Snap& w) {
         // The runtime alias wins over the default alias "def". The display lower-cases the
         // effort, while ReasoningEffort keeps the trimmed "High".
         w.Model = "gpt-4o [high]";
         w.ReasoningEffort = "High";
         w.ModeLabel = w.SessionMode = "manual";
       }},
      {"effort none shows the model alone",
       sessionNamed("s-1"),
       {.state = SessionRuntimeState{.ModelAlias = "gpt-4o", .ReasoningEffort = "none"}},
       [](Snap& w) {
         // The effort "none" is still reported in ReasoningEffort, but the display leaves it out.
         w.Model = "gpt-4o";
         w.ReasoningEffort = "none";
       }},
      {"the model's configured effort fills a missing one",
       sessionNamed("s-1"),
       {.state = SessionRuntimeState{.ModelAlias = "m1"},
        .model_config = ModelConfig{.ReasoningEffort = " ", .DefaultReasoningEffort = "Medium"}},
       [](Snap& w) {
         // The configured ReasoningEffort " " is blank, so DefaultReasoningEffort "Medium" fills
         // in and shows as "m1 [medium]".
         w.Model = "m1 [medium]";
         w.ReasoningEffort = "Medium";
       }},
      {"context usage of 1200 tokens",
       sessionNamed("s-1"),
       {.usage = sdk::compact::UsageSnapshot{.TotalTokens = 1200, .ContextWindowTokens = 8000}},
       [](Snap& w) {
         // The usage total of 1200 fills both PromptTokens and TotalTokens.
         w.PromptTokens = w.TotalTokens = 1200;
         w.ContextWindowTokens = 8000;
       }},
      {"sandbox status without a report",
       sessionNamed("s-1"),
       {.sandbox = {.RequestedBackend = "bwrap", .Route = " HOST ", .FallbackReason = "no userns"},
        .doctor = std::nullopt},
       [](Snap& w) {
         // With no report, the requested backend "bwrap" also fills the type and the resolved
         // backend. Route is kept as given, padding and case included, while HostExecution is
         // still set.
         w.SandboxType = "bwrap";
         w.SandboxRequestedBackend = "bwrap";
         w.SandboxResolvedBackend = "bwrap";
         w.Route = " HOST ";
         w.FallbackReason = "no userns";
         w.HostExecution = true;
       }},
      {"the report overrides what it names",
       sessionNamed("s-1"),
       {.sandbox = {.RequestedBackend = "auto", .ResolvedBackend = "bwrap", .Route = "sandbox"},
        .state = SessionRuntimeState{.ModelAlias = "m1", .ReasoningEffort = "low"},
        .doctor = DoctorReport{.StoreDir = " /store ",
                               .SessionID = "s-from-report",
                               .SessionMode = "manual",
                               .ActiveModelAlias = "m2",
                               .ActiveProvider = " openai ",
                               .ActiveModel = "gpt-4.1",
                               .MissingAPIKey = true,
                               .SandboxResolvedBackend = "landlock",
                               .SandboxSecuritySummary = "landlock"}},
       [](Snap& w) {
         // The report replaces the session id and the alias (m2 over m1), but the runtime effort
         // "low" stays. StoreDir and Provider are trimmed. SandboxType takes the sandbox status's
         // resolved "bwrap", while SandboxResolvedBackend takes the report's "landlock". With no
         // runtime mode, the report's mode applies.
         w.SessionID = "s-from-report";
         w.StoreDir = "/store";
         w.Model = "m2 [low]";
         w.ReasoningEffort = "low";
         w.Provider = "openai";
         w.ModelName = "gpt-4.1";
         w.ModeLabel = w.SessionMode = "manual";
         w.SandboxType = "bwrap";
         w.SandboxResolvedBackend = "landlock";
         w.Route = "sandbox";
         w.SecuritySummary = "landlock";
         w.MissingAPIKey = true;
       }},
      {"the session's mode in force over the one the report would start with",
       sessionNamed("s-1"),
       {.state = SessionRuntimeState{.SessionMode = "manual"},
        .doctor = DoctorReport{.SessionMode = "auto-review"}},
       [](Snap& w) { w.ModeLabel = w.SessionMode = "manual"; }},
      {"full access runs on the host whatever the sandbox says",
       sessionNamed("s-1"),
       {.sandbox = {.ResolvedBackend = "bwrap", .Route = "sandbox"},
        .doctor = DoctorReport{.SandboxRoute = "sandbox", .FullAccessMode = true}},
       [](Snap& w) {
         // Full access forces Route "host" and HostExecution, even though both the sandbox status
         // and the report say "sandbox".
         w.SandboxType = w.SandboxResolvedBackend = "bwrap";
         w.Route = "host";
         w.HostExecution = true;
         w.FullAccessMode = true;
       }},
      {"an external controller",
       acpSession("claude", "Claude"),
       {.state = SessionRuntimeState{.ModelAlias = "m1", .ReasoningEffort = "low"},
        .controller =
            ControllerStatus{.Agent = "claude", .Model = " opus ", .ReasoningEffort = " Max "},
        .doctor = DoctorReport{.ActiveProvider = "openai",
                               .ActiveModel = "gpt-4.1",
                               .MissingAPIKey = true,
                               .FullAccessMode = true},
        .model_config = ModelConfig{.ReasoningEffort = "high"},
        .usage = sdk::compact::UsageSnapshot{.TotalTokens = 1200, .ContextWindowTokens = 8000}},
       [](Snap& w) {
         // Under an external controller, its status alone sets the display ("opus [max]"), the raw
         // effort "Max" and the trimmed ModelName, and Provider becomes "acp". The runtime alias,
         // model config, the report's provider, model, key and access flags, and the context usage
         // all leave the quiet values unchanged.
         w.SessionID = "s-acp";
         w.Model = "opus [max]";
         w.ReasoningEffort = "Max";
         w.Provider = "acp";
         w.ModelName = "opus";
       }},
      {"a controller the stack does not know yet",
       acpSession(" ", "Claude Code"),
       {.state = SessionRuntimeState{.ModelAlias = "m1", .ReasoningEffort = "low"},
        .model_config = ModelConfig{.ReasoningEffort = "high"}},
       [](Snap& w) {
         // The stack has no controller status, so the display comes from the binding: the blank
         // agent name gives way to the Label, and no effort is shown.
         w.SessionID = "s-acp";
         w.Model = "Claude Code";
         w.Provider = "acp";
       }},
  };
  for (const Case& c : cases) {
    recordingStack stack;
    script(*stack.table, c.sources, nullptr);
    auto driver = NewGatewayDriver(base::Context(), stack.table, "", "", " flag-model ");
    ASSERT_TRUE(driver);
    // Without a session nothing is adopted, so SessionID stays "".
    if (c.session) (*driver)->adoptSession(base::Context(), *c.session);

    auto got = (*driver)->Status(base::Context());
    ASSERT_TRUE(got) << c.name << ": " << errText(got);
    Snap want = quietSnapshot(c.session ? c.session->SessionID : "");
    c.want(want);
    EXPECT_EQ(*got, want) << c.name;
  }
}

// Failing state, doctor and usage sources are absorbed, so the controller status is the only
// source whose error reaches the caller.
TEST(GatewayDriverStatus, FailsOnlyWithTheControllerStatus) {
  recordingStack stack;
  statusSources sources{.state = std::nullopt, .doctor = std::nullopt, .usage = std::nullopt};
  script(*stack.table, sources, nullptr);
  auto driver = stack.driver();

  // A local session does not ask for a controller status at all.
  sources.controller_error = base::Error::New("sdk/runtime/local: controller status failed");
  driver->adoptSession(base::Context(), sessionNamed("s-1"));
  EXPECT_TRUE(driver->Status(base::Context()));

  // An ACP binding makes Status ask for the controller status, and both Status and
  // activeACPControllerStatus pass that error on unchanged.
  driver->adoptSession(base::Context(), acpSession("claude", ""));
  auto got = driver->Status(base::Context());
  EXPECT_EQ(errText(got), "sdk/runtime/local: controller status failed");
  auto active = driver->activeACPControllerStatus(base::Context());
  EXPECT_EQ(errText(active), "sdk/runtime/local: controller status failed");
}

TEST(GatewayDriverStatus, ActiveControllerFromTheStackOrTheBinding) {
  recordingStack stack;
  statusSources sources;
  script(*stack.table, sources, nullptr);
  auto driver = stack.driver();

  // With no session adopted, the result succeeds but holds no status.
  auto none = driver->activeACPControllerStatus(base::Context());
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  sdk::session::Session kernel = acpSession("claude", "");
  // Only the "acp" kind counts as an external controller here; "kernel" gives no status.
  kernel.Controller.Kind = "kernel";
  driver->adoptSession(base::Context(), kernel);
  none = driver->activeACPControllerStatus(base::Context());
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  // The agent name and label are blank and the stack knows no controller, so the status is built
  // from the binding: ControllerID "ctl-9" as the agent and the remote session id trimmed.
  driver->adoptSession(base::Context(), acpSession(" ", " "));
  auto built = driver->activeACPControllerStatus(base::Context());
  ASSERT_TRUE(built && built->has_value());
  EXPECT_EQ(**built, (ControllerStatus{.SessionRef = sessionNamed("s-acp").Ref(),
                                       .Agent = "ctl-9",
                                       .RemoteSessionID = "remote-1"}));

  // Once the stack answers, its status is returned as it is, and the binding is not used.
  sources.controller = ControllerStatus{.Agent = "codex", .Model = "gpt-5"};
  auto known = driver->activeACPControllerStatus(base::Context());
  ASSERT_TRUE(known && known->has_value());
  EXPECT_EQ(**known, *sources.controller);
}

TEST(GatewayDriverStatus, OnlyTheControllerSharesTheCallersContext) {
  recordingStack stack;
  using Ref = sdk::session::SessionRef;
  // Each entry records a source and whether its context was already done when that source was
  // called.
  std::vector<std::pair<std::string, bool>> done;  // source, its context ended
  stack.table->SessionRuntimeStateFn = [&](const base::Context& ctx,
                                           const Ref&) -> base::Result<SessionRuntimeState> {
    done.emplace_back("state", ctx.Done());
    return SessionRuntimeState{};
  };
  stack.table->ACPControllerStatusFn =
      [&](const base::Context& ctx, const Ref&) -> base::Result<std::optional<ControllerStatus>> {
    done.emplace_back("controller", ctx.Done());
    return std::nullopt;
  };
  stack.table->DoctorFn = [&](const base::Context& ctx,
                              const DoctorRequest& request) -> base::Result<DoctorReport> {
    done.emplace_back("doctor", ctx.Done());
    // The doctor request carries only the adopted session's ref.
    EXPECT_EQ(request, (DoctorRequest{.SessionRef = sessionNamed("s-acp").Ref()}));
    return DoctorReport{};
  };
  stack.table->SessionUsageSnapshotFn =
      [&](const base::Context& ctx, const Ref&,
          const std::string&) -> base::Result<sdk::compact::UsageSnapshot> {
    done.emplace_back("usage", ctx.Done());
    return sdk::compact::UsageSnapshot{};
  };
  auto driver = stack.driver();
  driver->adoptSession(base::Context(), acpSession("claude", ""));
  done.clear();  // adopting read the runtime state too

  // The caller's context is cancelled before Status runs. Only the controller call sees it done,
  // while the state and doctor calls see contexts that are not done. The controlled session asks
  // for no context usage.
  auto [ctx, cancel] = base::WithCancel(base::Context());
  cancel();
  ASSERT_TRUE(driver->Status(ctx));
  // Controlled: no context usage is asked for.
  EXPECT_EQ(done, (std::vector<std::pair<std::string, bool>>{
                      {"state", false}, {"controller", true}, {"doctor", false}}));
}

TEST(GatewayDriverStatus, SumsTheStoredTokenUsageAlsoUnderAController) {
  base::testkit::TempDir dir;
  // A real file store holds three equal tool calls and an answer, so the stored sum is 20/0/10/30.
  auto sessions = sdk::session::file::NewService(sdk::session::file::NewStore(dir.path()));
  auto started = sessions->StartSession(
      base::Context(), {.AppName = "app", .UserID = "user", .Workspace = {.Key = "ws"}});
  ASSERT_TRUE(started) << errText(started);
  for (const sdk::session::Event& e :
       {usageEvent("tool_call", kUsage10), usageEvent("tool_call", kUsage10),
        usageEvent("tool_call", kUsage10), usageEvent("assistant", kUsage10)}) {
    ASSERT_TRUE(sessions->AppendEvent(base::Context(), {.SessionRef = started->Ref(), .Event = e}));
  }

  for (const bool controlled : {false, true}) {
    recordingStack stack;
    stack.table->Sessions = sessions;
    statusSources sources{
        .usage = sdk::compact::UsageSnapshot{.TotalTokens = 1200, .ContextWindowTokens = 8000}};
    script(*stack.table, sources, nullptr);
    auto driver = stack.driver();
    sdk::session::Session session = *started;
    // An "acp" binding makes the session controlled. The stored sums stay the same, but the
    // context usage of 1200/8000 is reported only for the local session.
    if (controlled) session.Controller = {.Kind = "acp", .AgentName = "claude"};
    driver->adoptSession(base::Context(), session);

    auto got = driver->Status(base::Context());
    ASSERT_TRUE(got) << errText(got);
    EXPECT_EQ(got->SessionInputTokens, 20) << controlled;
    EXPECT_EQ(got->SessionCachedInputTokens, 0) << controlled;
    EXPECT_EQ(got->SessionOutputTokens, 10) << controlled;
    EXPECT_EQ(got->SessionTotalTokens, 30) << controlled;
    EXPECT_EQ(got->TotalTokens, controlled ? 0 : 1200) << controlled;
    EXPECT_EQ(got->ContextWindowTokens, controlled ? 0 : 8000) << controlled;
  }

  // An unknown session's store error leaves the sums at 0; Status still answers.
  recordingStack stack;
  stack.table->Sessions = sessions;
  auto driver = stack.driver();
  // This session is not in the store, so sessionTokenUsage fails, yet Status still answers with
  // all sums at 0.
  driver->adoptSession(base::Context(), sessionNamed("missing"));
  EXPECT_FALSE(driver->sessionTokenUsage(base::Context(), sessionNamed("missing").Ref()));
  auto got = driver->Status(base::Context());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->SessionTotalTokens, 0);
}

}  // namespace
}  // namespace nuvrel::tui::gatewaydriver
