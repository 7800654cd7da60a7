/*
 * Tests the agent helpers and the GatewayDriver agent operations against fakes. agentStack
 * supplies a catalog table and a fake gateway that records state, handoff, attach, prompt and
 * detach requests, along with counters such as starts and registered. Pure helpers are checked
 * with case tables. Driver tests set up the fakes, build the driver with stack.driver(), and then
 * check both the returned snapshots and the requests the gateway recorded. Side-agent tests rely
 * on the fake giving participant IDs p-1, p-2 and so on in attach order.
 */
#include "tui/gatewaydriver/agents.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/strfmt/strfmt.h"
#include "tui/gatewaydriver/agent_fakes_test.h"
#include "tui/gatewaydriver/driver_fakes_test.h"
#include "tui/gatewaydriver/gateway_driver.h"

namespace nuvrel::tui::gatewaydriver {
namespace {

// Labels of the recorded attach requests, in order, to check which handles were handed out.
Names handlesOf(const std::vector<AttachParticipantRequest>& attaches) {
  Names out;
  for (const auto& a : attaches) out.push_back(a.Label);
  return out;
}

// ---------------------------------------------------------------------------
// Names, handles and controller rows

TEST(AgentNames, ResolvesExactUniqueAndSharedBeginnings) {
  agentStack stack;
  struct Case {
    std::string typed, want, err;
  };
  // Each case sets either want or err; errors quote the lower-cased key, not the text as typed.
  const Case cases[] = {
      {" CODEX ", "Codex", ""},
      {"co", "Codex", ""},
      // "claude" is exact, though "claude-code" begins with it too.
      {"Claude", "claude", ""},
      {"claude-", "claude-code", ""},
      {"cl", "", "tui/gatewaydriver: agent \"cl\" is ambiguous"},
      {"Gemini", "", "tui/gatewaydriver: agent \"gemini\" is not configured"},
      {"  ", "", "tui/gatewaydriver: agent name is required"},
  };
  for (const Case& c : cases) {
    auto got = resolveAgentName(*stack.table, c.typed);
    if (c.err.empty()) {
      // value_or puts the error text into the comparison, so a failed case shows why it failed.
      EXPECT_EQ(got.value_or("<" + errText(got) + ">"), c.want) << c.typed;
    } else {
      EXPECT_EQ(errText(got), c.err) << c.typed;
    }
  }
}

TEST(AgentNames, HandlesTakeTheNamesThenTheAgentsName) {
  std::set<std::string> used;
  // With an empty set, the first fixed handle comes back; the function never updates the set, so
  // the test fills it.
  EXPECT_EQ(allocateSideAgentHandle(used, "Codex"), "jeff");
  used = {"jeff", "kivo"};
  EXPECT_EQ(allocateSideAgentHandle(used, "Codex"), "amy");

  // With every fixed handle taken, handles fall back to the agent's trimmed, lower-cased name and
  // its numbered forms; a blank agent uses "agent".
  std::set<std::string> all(std::begin(kSideAgentHandles), std::end(kSideAgentHandles));
  struct Case {
    std::string agent;
    Names taken, want;
  };
  const Case cases[] = {
      {" Codex ", {}, {"codex", "codex2", "codex3"}},
      {"  ", {}, {"agent", "agent2"}},
  };
  for (const Case& c : cases) {
    std::set<std::string> in_use = all;
    Names got;
    for (std::size_t i = 0; i < c.want.size(); ++i) {
      got.push_back(allocateSideAgentHandle(in_use, c.agent));
      // Each handle is inserted before the next call, as callers must do, to get the numbered
      // sequence.
      in_use.insert(got.back());
    }
    EXPECT_EQ(got, c.want) << c.agent;
  }
  // Every candidate taken: the bare name again.
  std::set<std::string> full = all;
  full.insert("x");
  // Taking x and x2 through x1000 exhausts every try, so the bare name comes back despite the
  // clash.
  for (int n = 2; n <= 1000; ++n) full.insert("x" + std::to_string(n));
  EXPECT_EQ(allocateSideAgentHandle(full, "X"), "x");
}

TEST(AgentNames, CommandNamesAreFirstWordsOnce) {
  struct Case {
    std::vector<sdk::controller::ControllerCommand> commands;
    Names want;
  };
  // "/compact now" and "Compact" both reduce to "compact", kept once; a lone "/" and a blank name
  // drop out, and spaces before the slash are trimmed.
  const Case cases[] = {
      {{{.Name = "/compact now"}, {.Name = "Compact"}}, {"compact"}},
      {{{.Name = " /Review "}, {.Name = "/"}, {.Name = "  "}, {.Name = "init"}},
       {"review", "init"}},
      {{}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(controllerCommandNames(c.commands), c.want);
}

TEST(AgentNames, ControllerChoicesBecomeSafeRows) {
  // Covers a padded value, a blank value that is skipped, a value-only choice that takes its value
  // as display plus the fallback detail, and texts carrying control bytes.
  const std::vector<sdk::controller::ControllerConfigChoice> choices = {
      {.Value = " gpt-5 ", .Name = "GPT 5", .Description = "fast"},
      {.Value = "  ", .Name = "blank value"},
      {.Value = "o3"},
      {.Value = "evil\x1b]0;x\x07", .Name = "Evil\x1b]0;x\x07 model", .Description = "a\nb"},
  };
  using Row = driver::SlashArgCandidate;
  // The value stays byte for byte, while the display loses the control sequence and the detail
  // turns the newline into a space.
  EXPECT_EQ(
      controllerChoicesToSlashCandidates(choices, "remote ACP model", "", 0),
      (std::vector<Row>{{.Value = "gpt-5", .Display = "GPT 5", .Detail = "fast"},
                        {.Value = "o3", .Display = "o3", .Detail = "remote ACP model"},
                        {.Value = "evil\x1b]0;x\x07", .Display = "Evil model", .Detail = "a b"}}));
  // The query matches value, display or detail; the limit cuts.
  auto rows = controllerChoicesToSlashCandidates(choices, "remote ACP model", "remote", 0);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Value, "o3");
  EXPECT_EQ(controllerChoicesToSlashCandidates(choices, "d", "", 1).size(), 1u);
  EXPECT_TRUE(controllerChoicesToSlashCandidates({}, "d", "", 0).empty());
}

TEST(AgentNames, SideParticipantIsTheLastMatchingSidecar) {
  sdk::session::Session s = sessionNamed("s");
  // The delegated entry and the entry with a blank ID are passed over; the padded, differently
  // cased sidecar is the latest with a usable ID, so its trimmed ID wins for both the exact label
  // and a blank label.
  s.Participants = {
      {.ID = "old", .Kind = "acp", .Role = "sidecar", .AgentName = "codex", .Label = "@jeff"},
      {.ID = "del",
       .Kind = "subagent",
       .Role = "delegated",
       .AgentName = "codex",
       .Label = "@jeff"},
      {.ID = " new ", .Kind = "acp", .Role = "sidecar", .AgentName = " Codex ", .Label = "@JEFF"},
      {.ID = "  ", .Kind = "acp", .Role = "sidecar", .AgentName = "codex", .Label = "@jeff"},
  };
  EXPECT_EQ(sideAgentParticipantID("codex", "@jeff", s).value_or("?"), "new");
  EXPECT_EQ(sideAgentParticipantID("codex", "", s).value_or("?"), "new");
  // No sidecar has that label, and the error quotes the agent, not the label.
  EXPECT_EQ(errText(sideAgentParticipantID("codex", "@kivo", s)),
            "tui/gatewaydriver: side ACP participant \"codex\" was not attached");
}

// ---------------------------------------------------------------------------
// Listing, status, registry

TEST(Agents, ListLimitsAndStatusWithoutSession) {
  agentStack stack;
  stack.agents.clear();
  // Sixty agents exceed both limits the normalizer uses: 0 and negative give the default of 8, and
  // 100 is capped at 50.
  for (int i = 0; i < 60; ++i) stack.agents.push_back({.Name = base::Sprintf("a%02d", i)});
  auto d = stack.driver();
  struct Case {
    int limit;
    std::size_t want;
  };
  for (const Case c : {Case{0, 8}, Case{-3, 8}, Case{3, 3}, Case{100, 50}}) {
    auto listed = d->ListAgents(kCtx, c.limit);
    ASSERT_TRUE(listed) << errText(listed);
    EXPECT_EQ(listed->size(), c.want) << c.limit;
  }

  // With no session, status lists all 60 agents and neither starts a session nor asks the gateway
  // for state.
  auto status = d->AgentStatus(kCtx);
  ASSERT_TRUE(status) << errText(status);
  EXPECT_EQ(status->AvailableAgents.size(), 60u);
  EXPECT_EQ(status->SessionID, "");
  EXPECT_EQ(status->ControllerKind, "");
  EXPECT_EQ(stack.starts, 0);
  EXPECT_TRUE(stack.gateway->state_requests.empty());
}

TEST(Agents, StatusUnderAnExternalController) {
  agentStack stack;
  // The remote status has padded text with escape bytes and duplicate commands, so status must
  // trim, clean and deduplicate it.
  stack.remote = sdk::controller::ControllerStatus{
      .Model = " gpt-5\x1b[31m ",
      .ModelOptions = {{.Value = "gpt-5"}, {.Value = "o3", .Name = "O3"}},
      .ReasoningEffort = " high ",
      .EffortOptions = {{.Value = "low"}},
      .Commands = {{.Name = "/compact now"}, {.Name = "Compact"}, {.Name = "init"}},
  };
  stack.gateway->active_turn = true;
  stack.gateway->addParticipant({.ID = " p-a ",
                                 .Kind = "acp",
                                 .Role = "sidecar",
                                 .AgentName = "",
                                 .Label = "@jeff",
                                 .SessionID = " r-1 "});
  stack.gateway->addParticipant(
      {.ID = "p-d", .Kind = "subagent", .Role = "delegated", .AgentName = "worker"});
  stack.gateway->addParticipant({.ID = "p-b", .Kind = "subagent", .Role = "sidecar"});
  auto d = stack.driver();
  // The handoff makes the controller kind acp, which is what triggers reading the remote status.
  ASSERT_TRUE(d->HandoffAgent(kCtx, "codex"));

  auto status = d->AgentStatus(kCtx);
  ASSERT_TRUE(status) << errText(status);
  EXPECT_EQ(status->SessionID, "s-1");
  EXPECT_EQ(status->ControllerKind, "acp");
  // The label is the catalog spelling the handoff resolved, since the agent name comes first among
  // the fallbacks.
  EXPECT_EQ(status->ControllerLabel, "Codex");
  EXPECT_EQ(status->ControllerEpoch, "e1");
  EXPECT_TRUE(status->HasActiveTurn);
  EXPECT_EQ(status->ControllerModel, "gpt-5");
  EXPECT_EQ(status->ControllerReasoningEffort, "high");
  EXPECT_EQ(status->ControllerCommands, (Names{"compact", "init"}));
  ASSERT_EQ(status->ControllerModels.size(), 2u);
  EXPECT_EQ(status->ControllerModels[1].Display, "O3");
  EXPECT_EQ(status->ControllerModels[0].Detail, "remote ACP model");
  ASSERT_EQ(status->ControllerEfforts.size(), 1u);
  EXPECT_EQ(status->ControllerEfforts[0].Detail, "remote ACP reasoning effort");
  using P = driver::AgentParticipantSnapshot;
  // The delegated subagent is left out; a blank agent name falls back to the label, and a
  // participant with neither falls back to its ID.
  EXPECT_EQ(status->Participants, (std::vector<P>{{.ID = "p-a",
                                                   .Label = "@jeff",
                                                   .AgentName = "@jeff",
                                                   .Kind = "acp",
                                                   .Role = "sidecar",
                                                   .SessionID = "r-1"},
                                                  {.ID = "p-b",
                                                   .Label = "p-b",
                                                   .AgentName = "p-b",
                                                   .Kind = "subagent",
                                                   .Role = "sidecar"}}));
  // The state is asked without the binding key.
  EXPECT_EQ(stack.gateway->state_requests.back().BindingKey, "");

  // Once a session exists, a state error from the gateway is returned as it is.
  stack.gateway->state_error = base::Error::New("gateway: control plane is not available");
  EXPECT_EQ(errText(d->AgentStatus(kCtx)), "gateway: control plane is not available");
}

TEST(Agents, AddAndRemoveGoThroughTheStack) {
  agentStack stack;
  auto d = stack.driver();
  // AddAgent registers without install, and the snapshot lists one more agent than the fixture's
  // three.
  auto added = d->AddAgent(kCtx, "Gemini");
  ASSERT_TRUE(added) << errText(added);
  EXPECT_EQ(stack.registered, (std::vector<std::pair<std::string, bool>>{{"Gemini", false}}));
  EXPECT_EQ(added->AvailableAgents.size(), 4u);

  // The replacement register function makes every add fail, so the test can check that the error
  // passes through unchanged with install on.
  stack.table->RegisterBuiltinACPAgentWithOptionsFn =
      [](const base::Context&, const std::string& name,
         const RegisterBuiltinACPAgentOptions&) -> base::Status {
    return std::unexpected(base::Errorf("gatewayapp: unknown builtin ACP agent %q", name));
  };
  EXPECT_EQ(errText(d->AddAgentWithOptions(kCtx, "nope", {.Install = true})),
            "gatewayapp: unknown builtin ACP agent \"nope\"");

  EXPECT_EQ(errText(d->RemoveAgent(kCtx, "ghost")),
            "gatewayapp: ACP agent \"ghost\" is not registered");
  // The padded, mixed-case name is lowered before reaching the registry, so the capitalised name
  // registered above is not found.
  auto removed = d->RemoveAgent(kCtx, "  Gemini ");
  // Names are removed lower-cased, as the registry keeps them.
  EXPECT_EQ(errText(removed), "gatewayapp: ACP agent \"gemini\" is not registered");
  // An upper-case name for a default agent is found once lowered, which leaves three.
  removed = d->RemoveAgent(kCtx, " CLAUDE ");
  ASSERT_TRUE(removed) << errText(removed);
  EXPECT_EQ(removed->AvailableAgents.size(), 3u);
}

TEST(Agents, RemoveIsRefusedWhileAnAgentControlsTheSession) {
  agentStack stack;
  auto d = stack.driver();
  // An agent in control blocks removal of any agent, not only of itself, and the catalog stays
  // intact.
  ASSERT_TRUE(d->HandoffAgent(kCtx, "claude-code"));
  EXPECT_EQ(errText(d->RemoveAgent(kCtx, "claude")),
            "tui/gatewaydriver: an ACP agent is the active controller; run /agent use local "
            "before removing registered agents");
  EXPECT_EQ(stack.agents.size(), 3u);

  // After control returns to the kernel, the same removal succeeds.
  ASSERT_TRUE(d->HandoffAgent(kCtx, "local"));
  auto removed = d->RemoveAgent(kCtx, "claude");
  ASSERT_TRUE(removed) << errText(removed);
  EXPECT_EQ(removed->ControllerKind, "kernel");
  EXPECT_EQ(stack.agents.size(), 2u);
}

TEST(Agents, InterruptedInstallAnswersContextCanceled) {
  agentStack stack;
  // block_install keeps the fake's install running, so Interrupt can reach it mid-command.
  stack.block_install = true;
  auto d = stack.driver();
  base::Result<driver::AgentStatusSnapshot> got = driver::AgentStatusSnapshot{};
  std::thread install([&] { got = d->AddAgentWithOptions(kCtx, "codex", {.Install = true}); });
  // Waits up to about ten seconds for the fake to enter registration, then until the driver
  // exposes the command's interrupt, so Interrupt is not called too early.
  for (int i = 0; i < 2000 && !stack.registering; ++i) std::this_thread::sleep_for(5ms);
  while (!d->activeCommandInterrupt()) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(d->Interrupt(kCtx));
  install.join();
  // The cancelled context wins over the fake's own error, and the interrupt slot is cleared by
  // done().
  EXPECT_EQ(errText(got), "context canceled");
  EXPECT_FALSE(d->activeCommandInterrupt());
}

// ---------------------------------------------------------------------------
// Hand-off

TEST(Agents, HandoffToTheKernelNeedsNoCatalog) {
  // A blank target and every casing of the three kernel names take the kernel path.
  for (const std::string target : {"", "  ", "local", "MAIN", "Kernel", " LoCaL "}) {
    agentStack stack;
    int listings = 0;
    // Counting listings shows the target is not resolved against the catalog; the single listing
    // is AgentStatus filling AvailableAgents.
    stack.table->ListACPAgentsFn = [&listings] {
      ++listings;
      return std::vector<ACPAgentInfo>();
    };
    auto d = stack.driver();
    auto status = d->HandoffAgent(kCtx, target);
    ASSERT_TRUE(status) << target << ": " << errText(status);
    // The one listing is the status's own.
    EXPECT_EQ(listings, 1) << target;
    ASSERT_EQ(stack.gateway->handoffs.size(), 1u);
    const HandoffControllerRequest& r = stack.gateway->handoffs[0];
    EXPECT_EQ(r.Kind, "kernel") << target;
    EXPECT_EQ(r.Agent, "");
    EXPECT_EQ(r.Source, "tui_agent_handoff");
    EXPECT_EQ(r.Reason, "resume local control");
    // The request carries the driver's binding key and the session that ensureSession opened.
    EXPECT_EQ(r.BindingKey, "cli-tui");
    EXPECT_EQ(r.SessionRef.SessionID, "s-1");
    EXPECT_EQ(status->ControllerKind, "kernel");
  }
}

TEST(Agents, HandoffToAnAgentResolvesItsName) {
  agentStack stack;
  auto d = stack.driver();
  // A unique prefix resolves to the catalog spelling, which the request carries with the acp kind
  // and the agent reason.
  auto status = d->HandoffAgent(kCtx, "cod");
  ASSERT_TRUE(status) << errText(status);
  const HandoffControllerRequest& r = stack.gateway->handoffs.back();
  EXPECT_EQ(r.Kind, "acp");
  EXPECT_EQ(r.Agent, "Codex");
  EXPECT_EQ(r.Reason, "handoff to agent");
  EXPECT_EQ(status->ControllerKind, "acp");
  // The session the handoff returned was adopted by the driver.
  EXPECT_EQ(d->currentSession()->Controller.Kind, "acp");

  // The ambiguous prefix fails before the gateway is called, so only one handoff is recorded.
  EXPECT_EQ(errText(d->HandoffAgent(kCtx, "cl")), "tui/gatewaydriver: agent \"cl\" is ambiguous");
  EXPECT_EQ(stack.gateway->handoffs.size(), 1u);
}

// ---------------------------------------------------------------------------
// Side agents

TEST(SideAgents, StartLabelsAttachesAndPrompts) {
  agentStack stack;
  // A participant of any kind labelled @Jeff takes that handle.
  stack.gateway->addParticipant(
      {.ID = "x", .Kind = "subagent", .Role = "sidecar", .Label = "@Jeff"});
  auto d = stack.driver();
  // Names given exactly, in upper case, and as a prefix all resolve; the seeded label makes the
  // allocator skip the first fixed handle.
  for (const std::string agent : {"codex", "CLAUDE", "co"}) {
    auto turn = d->StartAgentSubagent(kCtx, agent, "  look at this  ");
    ASSERT_TRUE(turn) << errText(turn);
    ASSERT_TRUE(*turn);
  }
  EXPECT_EQ(handlesOf(stack.gateway->attaches), (Names{"@kivo", "@amy", "@mike"}));
  const AttachParticipantRequest& a = stack.gateway->attaches[1];
  EXPECT_EQ(a.Agent, "claude");
  EXPECT_EQ(a.Role, "sidecar");
  EXPECT_EQ(a.Source, "slash_claude");
  EXPECT_EQ(a.BindingKey, "cli-tui");
  const PromptParticipantRequest& p = stack.gateway->prompts[1];
  // The second attach gets the fake's second participant ID, and the prompt input arrives trimmed.
  EXPECT_EQ(p.ParticipantID, "p-2");
  EXPECT_EQ(p.Input, "look at this");
  EXPECT_EQ(p.Source, "slash_claude");
  EXPECT_TRUE(p.ContentParts.empty());
  // The attach answer is kept; the prompt's is not.
  EXPECT_EQ(d->currentSession()->Participants.size(), 4u);
  EXPECT_NE(d->currentSession()->Title, "after prompt");

  // no_handle makes the prompt succeed without a turn handle, which the driver returns as a null
  // turn rather than an error.
  stack.gateway->no_handle = true;
  auto none = d->StartAgentSubagent(kCtx, "codex", "again");
  ASSERT_TRUE(none) << errText(none);
  EXPECT_FALSE(*none);
}

TEST(SideAgents, RefusedFirstPromptDetachesAgain) {
  struct Case {
    std::string name;
    base::Error detach_error;
    std::string want;
  };
  // In the first case the detach succeeds and only the prompt error returns; in the second, both
  // errors come back joined by a newline, the prompt's first.
  const Case cases[] = {
      {"detached", {}, "gateway: session already has an active run"},
      {"detach fails too", base::Error::New("gateway: participant is busy"),
       "gateway: session already has an active run\ngateway: participant is busy"},
  };
  for (const Case& c : cases) {
    agentStack stack;
    stack.gateway->prompt_error = base::Error::New("gateway: session already has an active run");
    stack.gateway->detach_error = c.detach_error;
    auto d = stack.driver();
    // The caller gives up: the rollback must still reach the gateway.
    auto [ctx, cancel] = base::WithCancel(kCtx);
    // The context is cancelled before the call; the fake still accepts attach and prompt, and
    // detach_ctx_ended shows the rollback ran on a context that had not ended.
    cancel();
    auto turn = d->StartAgentSubagent(ctx, "codex", "hi");
    EXPECT_EQ(errText(turn), c.want) << c.name;
    ASSERT_EQ(stack.gateway->detaches.size(), 1u) << c.name;
    EXPECT_EQ(stack.gateway->detaches[0].ParticipantID, "p-1");
    EXPECT_EQ(stack.gateway->detaches[0].Source, "side_agent_prompt_rollback");
    EXPECT_FALSE(stack.gateway->detach_ctx_ended) << c.name;
    // When the detach succeeds, the session it returned replaces the cached one.
    if (!c.detach_error) {
      EXPECT_TRUE(stack.gateway->session.Participants.empty());
      EXPECT_EQ(d->currentSession()->Title, "after detach");
      EXPECT_TRUE(d->currentSession()->Participants.empty());
    }
  }
}

TEST(SideAgents, StartFailuresBeforeThePrompt) {
  agentStack stack;
  auto d = stack.driver();
  // An unknown name fails during resolution.
  EXPECT_EQ(errText(d->StartAgentSubagent(kCtx, "zed", "hi")),
            "tui/gatewaydriver: agent \"zed\" is not configured");
  // lose_attached leaves the new participant out of the attach answer, so the ID lookup fails and
  // quotes the catalog spelling of the agent.
  stack.gateway->lose_attached = true;
  EXPECT_EQ(errText(d->StartAgentSubagent(kCtx, "codex", "hi")),
            "tui/gatewaydriver: side ACP participant \"Codex\" was not attached");
  stack.gateway->lose_attached = false;
  stack.gateway->attach_error =
      base::Error::New("sdk/runtime/local: ACP controller backend is not configured");
  EXPECT_EQ(errText(d->StartAgentSubagent(kCtx, "codex", "hi")),
            "sdk/runtime/local: ACP controller backend is not configured");
  // None of these failures reached a prompt or a rollback.
  EXPECT_TRUE(stack.gateway->prompts.empty());
  EXPECT_TRUE(stack.gateway->detaches.empty());
}

TEST(SideAgents, ContinueFindsExternalParticipantsOnly) {
  agentStack stack;
  // Two ACP sidecars, a delegated subagent and a kernel controller are seeded; only the two ACP
  // participants can be reached.
  stack.gateway->session.Controller = {.Kind = "acp", .ControllerID = "ctl", .AgentName = "codex"};
  stack.gateway->addParticipant({.ID = "P-Jeff",
                                 .Kind = "acp",
                                 .Role = "sidecar",
                                 .AgentName = "codex",
                                 .Label = "@jeff",
                                 .SessionID = "Remote-9"});
  stack.gateway->addParticipant({.ID = "p-kivo",
                                 .Kind = "acp",
                                 .Role = "sidecar",
                                 .AgentName = "claude",
                                 .Label = "@kivo",
                                 .SessionID = "r-2"});
  stack.gateway->addParticipant({.ID = "jelly",
                                 .Kind = "subagent",
                                 .Role = "delegated",
                                 .AgentName = "worker",
                                 .Label = "@jelly"});
  stack.gateway->addParticipant(
      {.ID = "ctl", .Kind = "kernel", .Role = "controller", .Label = "@main"});
  auto d = stack.driver();
  struct Case {
    std::string typed, want;
  };
  // The found cases hit each kind of name: label, label without "@", a prefix of the handle, the
  // ID in another case, the remote session ID, and a padded label.
  const Case found[] = {
      {"@jeff", "P-Jeff"},  {"JEFF", "P-Jeff"},     {"je", "P-Jeff"},
      {"p-jeff", "P-Jeff"}, {"remote-9", "P-Jeff"}, {" @Kivo ", "p-kivo"},
  };
  for (const Case& c : found) {
    auto turn = d->ContinueSubagent(kCtx, c.typed, " more ");
    ASSERT_TRUE(turn) << c.typed << ": " << errText(turn);
    const PromptParticipantRequest& p = stack.gateway->prompts.back();
    EXPECT_EQ(p.ParticipantID, c.want) << c.typed;
    EXPECT_EQ(p.Input, "more");
    EXPECT_EQ(p.Source, "user_side_agent");
  }
  // Refused: a prefix of the subagent's label, the kernel controller by label or ID, and a prefix
  // shared by both ACP IDs, each quoting the lower-cased key.
  const Case refused[] = {
      {"jel", "tui/gatewaydriver: participant \"jel\" is not attached"},
      {"@main", "tui/gatewaydriver: participant \"@main\" is not attached"},
      {"ctl", "tui/gatewaydriver: participant \"ctl\" is not attached"},
      {"P-", "tui/gatewaydriver: participant \"p-\" is ambiguous"},
      {"  ", "tui/gatewaydriver: participant id is required"},
  };
  const std::size_t prompts = stack.gateway->prompts.size();
  for (const Case& c : refused) EXPECT_EQ(errText(d->ContinueSubagent(kCtx, c.typed, "x")), c.want);
  // Refusals send no prompts.
  EXPECT_EQ(stack.gateway->prompts.size(), prompts);

  // A refused prompt leaves the participant attached.
  stack.gateway->prompt_error = base::Error::New("gateway: session already has an active run");
  // A failed continue prompt is returned as it is and triggers no detach.
  EXPECT_EQ(errText(d->ContinueSubagent(kCtx, "jeff", "x")),
            "gateway: session already has an active run");
  EXPECT_TRUE(stack.gateway->detaches.empty());
}

}  // namespace
}  // namespace nuvrel::tui::gatewaydriver
