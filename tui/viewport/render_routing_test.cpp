/*
 * Tests the routing decisions. Each routed message type gets its lane and flags, and input or
 * terminal messages get no policy. Gateway envelopes route by exact event kind, with failed
 * envelopes in lifecycle. Transcript event lists take the lane of the first matching rule, and
 * only structural kinds ask for an immediate sync. Two small builders make envelopes by kind,
 * optionally failed, and transcript events by kind and scope.
 */
#include "tui/viewport/render_routing.h"

#include <gtest/gtest.h>

#include "tui/program/app_messages.h"

namespace nuvrel::tui::tuiapp {
namespace {

namespace core = gateway::core;
using base::term::Msg;

core::EventEnvelope envelopeOf(std::string kind, bool failed = false) {
  core::EventEnvelope env;
  env.Event.Kind = std::move(kind);
  // A default Error is enough to make the envelope count as failed here.
  if (failed) env.Err = core::Error{};
  return env;
}

TranscriptEvent eventOf(std::string kind, std::string scope) {
  TranscriptEvent e;
  e.Kind = std::move(kind);
  e.Scope = std::move(scope);
  return e;
}

TEST(RenderPolicyTest, MessagesRouteToTheirLaneWithTheirDrainAndHintRules) {
  // Each case gives the expected lane, whether held output is flushed first, and whether hints are
  // dismissed.
  const struct {
    std::string name;
    Msg msg;
    std::string lane;
    bool drain;
    bool dismiss;
  } cases[] = {
      {"side answer", BTWOverlayMsg{"x"}, "overlay", false, false},
      {"side error", BTWErrorMsg{"x"}, "overlay", false, false},
      {"attachment count", AttachmentCountMsg{1}, "ui_state", false, false},
      {"status", SetStatusMsg{}, "ui_state", false, false},
      {"running", SetRunningMsg{true}, "ui_state", false, false},
      {"plan", PlanUpdateMsg{}, "ui_state", false, false},
      {"review hint", ApprovalReviewHintMsg{}, "ui_state", false, false},
      {"commands", SetCommandsMsg{}, "ui_state", false, false},
      {"hint", SetHintMsg{"h"}, "ui_state", false, false},
      {"history cleared", ClearHistoryMsg{}, "lifecycle", true, true},
      {"task result", TaskResultMsg{}, "lifecycle", true, true},
      {"user message", UserMessageMsg{"hi"}, "lifecycle", true, true},
      {"participant", ParticipantStatusMsg{}, "participant", true, false},
      {"sub-agent status", SubagentStatusMsg{}, "subagent", true, false},
      {"sub-agent done", SubagentDoneMsg{}, "subagent", true, false},
      {"sub-agent start", SubagentStartMsg{}, "subagent", true, true},
      {"prompt", PromptRequestMsg{}, "prompt", true, false},
      {"log chunk", LogChunkMsg{"x"}, "log", false, true},
      {"status tick", TickStatusMsg{}, "tick", false, false},
      {"drain tick", frameTickMsg{{}, "render_drain"}, "tick", false, false},
      {"sync tick", frameTickMsg{{}, "viewport_sync"}, "tick", true, false},
      {"scrollbar tick", frameTickMsg{{}, "scrollbar_visibility"}, "tick", true, false},
      {"answer delta", envelopeOf(core::kEventAssistantMessage), "main_stream", true, true},
      {"no events", TranscriptEventsMsg{}, "lifecycle", false, false},
  };
  // Every listed message must get a policy. A missing one fails the case before its fields are
  // read.
  for (const auto& c : cases) {
    const auto p = renderEventPolicyFor(c.msg);
    ASSERT_TRUE(p.has_value()) << c.name;
    EXPECT_EQ(p->lane, c.lane) << c.name;
    EXPECT_EQ(p->flushPendingBefore, c.drain) << c.name;
    EXPECT_EQ(p->dismissHints, c.dismiss) << c.name;
  }
}

TEST(RenderPolicyTest, InputAndTerminalMessagesAreLeftToTheUpdateStep) {
  // These messages must get no policy, including the internal hint-clearing and palette animation
  // messages.
  const Msg others[] = {base::term::KeyMsg{},      base::term::WindowSizeMsg{80, 24},
                        base::term::PasteMsg{"x"}, base::term::FocusMsg{},
                        clearHintMsg{1},           paletteAnimationMsg{}};
  for (const Msg& m : others) EXPECT_FALSE(renderEventPolicyFor(m).has_value());
}

TEST(RenderPolicyTest, EnvelopesRouteByTheirEventKind) {
  // Kinds are the literal strings. The case-changed "Tool_Call" and the failed envelopes both end
  // up in lifecycle.
  const struct {
    std::string kind;
    bool failed;
    std::string lane;
  } cases[] = {
      {"tool_call", false, "tool_stream"},       {"tool_result", false, "tool_stream"},
      {"approval_review", false, "tool_stream"}, {"approval_requested", false, "tool_stream"},
      {"participant", false, "participant"},     {"plan_update", false, "ui_state"},
      {"user_message", false, "main_stream"},    {"assistant_message", false, "main_stream"},
      {"lifecycle", false, "lifecycle"},         {"usage", false, "lifecycle"},
      {"Tool_Call", false, "lifecycle"},         {"assistant_message", true, "lifecycle"},
      {"tool_call", true, "lifecycle"},
  };
  for (const auto& c : cases) {
    const renderEventPolicy p = renderEventPolicyForGatewayEnvelope(envelopeOf(c.kind, c.failed));
    EXPECT_EQ(p.lane, c.lane) << c.kind << (c.failed ? " failed" : "");
    // Every envelope flushes held output and dismisses hints, whatever its lane or error.
    EXPECT_TRUE(p.flushPendingBefore) << c.kind;
    EXPECT_TRUE(p.dismissHints) << c.kind;
  }
}

TEST(RenderPolicyTest, TranscriptEventListsRouteByTheFirstMatchingRule) {
  using Events = std::vector<TranscriptEvent>;
  // Each list is routed by the first rule that any of its events matches: sub-agent scope, then
  // participant scope, then tool or approval kinds, and otherwise main_stream.
  const struct {
    std::string name;
    Events events;
    std::string lane;
  } cases[] = {
      {"sub-agent wins over participant",
       {eventOf("narrative", "participant"), eventOf("narrative", "subagent")},
       "subagent"},
      {"participant wins over tool",
       {eventOf("tool", "main"), eventOf("narrative", "participant")},
       "participant"},
      {"tool with main narrative",
       {eventOf("narrative", "main"), eventOf("tool", "main")},
       "tool_stream"},
      {"approval", {eventOf("approval", "main")}, "tool_stream"},
      {"main narrative and usage",
       {eventOf("narrative", "main"), eventOf("usage", "main")},
       "main_stream"},
  };
  for (const auto& c : cases) {
    const renderEventPolicy p = renderEventPolicyForTranscriptEvents(c.events);
    EXPECT_EQ(p.lane, c.lane) << c.name;
    EXPECT_TRUE(p.flushPendingBefore) << c.name;
    EXPECT_TRUE(p.dismissHints) << c.name;
  }
}

TEST(RenderPolicyTest, OnlyStructuralKindsAskForAnImmediateSync) {
  // A failed envelope of a structural kind still asks for a sync, and a failed lifecycle envelope
  // does not.
  const struct {
    std::string kind;
    bool failed;
    bool want;
  } cases[] = {
      {"tool_call", false, true},          {"plan_update", false, true},
      {"approval_review", false, true},    {"approval_requested", false, true},
      {"approval_requested", true, true},  {"tool_result", false, false},
      {"assistant_message", false, false}, {"lifecycle", true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(gatewayEnvelopeWantsImmediateViewportSync(envelopeOf(c.kind, c.failed)), c.want)
        << c.kind;
  }
}

}  // namespace
}  // namespace nuvrel::tui::tuiapp
