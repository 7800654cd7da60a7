// The router and the render queue inside the model's update step. The
// commands the model returns are unpacked into their timers, which are
// recorded and never fired: the test delivers each tick itself.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "base/json/json.h"
#include "tui/transcript/turn_blocks.h"
#include "tui/tuiapp/model_test_access.h"
#include "tui/tuiapp/model_test_fixture.h"

namespace nuvrel::tui::tuiapp {

namespace {

namespace core = gateway::core;
using base::term::Cmd;
using base::term::Msg;
using std::chrono::milliseconds;
using Access = ModelTestAccess;

// Builds an assistant narrative for "turn-1" marked ui_only. The cursor is given by the caller,
// and s seconds are added to a fixed OccurredAt, so merged deltas can be told apart by cursor and
// time.
core::EventEnvelope delta(std::string text, std::string cursor = "", int s = 0) {
  core::EventEnvelope env;
  env.Cursor = std::move(cursor);
  env.Event.Kind = core::kEventAssistantMessage;
  env.Event.TurnID = "turn-1";
  env.Event.OccurredAt = base::Time::FromUnix(1'700'000'000 + s, 0);
  env.Event.Narrative = core::NarrativePayload{
      .Role = core::kRoleAssistant, .Text = std::move(text), .Visibility = "ui_only"};
  return env;
}

// Marking the narrative final and clearing its visibility turns it into an envelope that flushes
// held output instead of being held itself.
core::EventEnvelope finalAnswer(std::string text) {
  core::EventEnvelope env = delta(std::move(text));
  env.Event.Narrative->Final = true;
  env.Event.Narrative->Visibility.clear();
  return env;
}

// A tool result whose raw output reports that the call is still running and carries its text so
// far.
core::EventEnvelope running(std::string callID, std::string text) {
  core::EventEnvelope env;
  env.Event.Kind = core::kEventToolResult;
  env.Event.ToolResult = core::ToolResultPayload{.CallID = std::move(callID), .ToolName = "BASH"};
  env.Event.ToolResult->RawOutput = base::Json{{"running", true}, {"text", std::move(text)}};
  return env;
}

// An envelope that sets only its event kind, for checking how kinds alone are routed.
core::EventEnvelope ofKind(std::string kind) {
  core::EventEnvelope env;
  env.Event.Kind = std::move(kind);
  return env;
}

// One recorded frame timer: its tick kind and the delay it was armed with.
struct timer {
  std::string kind;
  base::Duration after;
};

// The model behind a harness that only sized it; Update is called directly.
struct Router {
  // With the scheduler on, the stream tick interval is 16 ms; otherwise the configured default is
  // kept.
  explicit Router(bool scheduler = true) : f(config(scheduler)) {}

  static Config config(bool scheduler) {
    Config cfg = modeltest::baseConfig();
    cfg.ShowWelcomeCard = false;
    if (scheduler) cfg.StreamTickInterval = milliseconds(16);
    return cfg;
  }

  // The command of the last message, opened into its frame ticks.
  void send(const Msg& msg) {
    // The model's Update is called directly, and the command it returns is opened to record the
    // timers it arms.
    last = f.model->Update(msg);
    open(last);
  }
  // The first recorded timer of this kind is dropped, if there is one, and its tick is delivered
  // at the clock's current time. A tick can be sent even when no timer was recorded.
  void tick(const std::string& kind) {
    for (auto it = timers.begin(); it != timers.end(); ++it) {
      if (it->kind == kind) {
        timers.erase(it);
        break;
      }
    }
    send(frameTickMsg{f.harness.clock().Now(), kind});
  }
  int pending(const std::string& kind) const {
    int n = 0;
    for (const timer& t : timers) n += t.kind == kind ? 1 : 0;
    return n;
  }
  std::vector<std::string> transcript() const {
    // Log lines and the answer text of turn blocks, in document order.
    std::vector<std::string> out;
    // Only transcript lines and the narrative events of turn blocks contribute text; blocks with
    // no text are skipped.
    for (const BlockPtr& b : f.model->doc().Blocks()) {
      std::string text;
      if (const auto* line = dynamic_cast<const TranscriptBlock*>(b.get())) text = line->Raw;
      if (const auto* turn = dynamic_cast<const MainACPTurnBlock*>(b.get())) {
        for (const SubagentEvent& ev : turn->Events()) {
          if (ev.Kind == SubagentEventKind::Narrative) text += ev.Text;
        }
      }
      if (!text.empty()) out.push_back(text);
    }
    return out;
  }
  const pendingRenderEvents& queue() const { return Access::queue(*f.model); }
  // Full and incremental syncs are summed, so a test can tell whether any sync ran.
  std::uint64_t syncs() const {
    return f.model->diag().ViewportFullSyncs + f.model->diag().ViewportIncrementalSyncs;
  }

  // A batch is opened recursively. A tick is fired with a zero time only to read its frame kind.
  // Non-frame messages and non-frame ticks are ignored. Each new frame timer must be the only one
  // of its kind in flight.
  void open(const Cmd& cmd) {
    if (!cmd) return;
    const Msg m = cmd();
    if (const auto* batch = m.As<base::term::BatchMsg>()) {
      for (const Cmd& c : batch->cmds) open(c);
      return;
    }
    const auto* t = m.As<base::term::TickMsg>();
    if (t == nullptr) return;
    const Msg fired = t->fire(base::Time());
    const auto* frame = fired.As<frameTickMsg>();
    if (frame == nullptr) return;
    EXPECT_EQ(pending(frame->kind), 0) << "a second " << frame->kind << " timer in flight";
    timers.push_back({frame->kind, t->after});
  }

  modeltest::Fixture f;
  Cmd last;
  std::vector<timer> timers;
};

// Deltas of one stream join into one held envelope: the texts are concatenated, and the cursor and
// OccurredAt come from the last delta. One drain tick covers all of them.
TEST(RenderDispatchTest, DeltasOfOneStreamAreHeldAsOneItemUntilTheDrainTick) {
  Router r;
  r.send(delta("a", "c1", 1));
  r.send(delta("b", "c2", 2));
  r.send(delta("c", "c3", 3));
  EXPECT_TRUE(r.transcript().empty()) << "nothing shown before the tick";
  ASSERT_EQ(r.queue().items().size(), 1u);
  const auto& held = std::get<core::EventEnvelope>(r.queue().items()[0].msg);
  EXPECT_EQ(held.Event.Narrative->Text, "abc");
  EXPECT_EQ(held.Cursor, "c3");
  EXPECT_EQ(held.Event.OccurredAt, base::Time::FromUnix(1'700'000'003, 0));
  EXPECT_EQ(r.pending("render_drain"), 1);

  r.tick("render_drain");
  EXPECT_EQ(r.transcript(), std::vector<std::string>{"abc"});
  EXPECT_FALSE(r.queue().hasAny());
  EXPECT_EQ(r.pending("viewport_sync"), 1) << "the applied text asks for a sync";
}

// Each case starts with a held delta and an urgent hint that clears on the next message. "drains"
// means the case emptied the queue, and "dismisses" means the hint is gone. Streamed output
// dismisses the hint even while it is held. An empty log chunk is applied at once, so it dismisses
// the hint but leaves the queue alone.
TEST(RenderDispatchTest, AMessageDrainsHeldOutputFirstOnlyWhereItMustNotOvertakeIt) {
  PromptRequestMsg prompt;
  prompt.Response = std::make_shared<base::Chan<PromptResponse>>(1);
  const struct {
    std::string name;
    Msg msg;
    bool drains;
    bool dismisses;
  } cases[] = {
      {"hint", SetHintMsg{.Hint = "other", .ClearAfter = std::chrono::hours(1)}, false, false},
      {"status", SetStatusMsg{.Model = "m"}, false, false},
      {"another delta of the stream", delta("more"), false, true},
      {"log chunk", LogChunkMsg{"log\n"}, false, true},
      {"empty log chunk", LogChunkMsg{}, false, true},
      {"no transcript events", TranscriptEventsMsg{}, false, false},
      {"status tick", TickStatusMsg{}, false, false},
      {"final answer", finalAnswer("done"), true, true},
      {"tool call", ofKind(core::kEventToolCall), true, true},
      {"error envelope",
       [] {
         auto e = delta("x");
         e.Err = core::Error{};
         return e;
       }(),
       true, true},
      {"task result", TaskResultMsg{.ContinueRunning = true}, true, true},
      {"transcript events", TranscriptEventsMsg{.Events = {TranscriptEvent{}}}, true, true},
      {"participant status", ParticipantStatusMsg{}, true, false},
      {"prompt", prompt, true, false},
      {"sync tick", frameTickMsg{{}, "viewport_sync"}, true, false},
      {"scrollbar tick", frameTickMsg{{}, "scrollbar_visibility"}, true, false},
      {"key press", modeltest::typed('k'), true, false},
  };
  for (const auto& c : cases) {
    Router r;
    r.send(delta("held"));
    r.send(SetHintMsg{.Hint = "until output",
                      .ClearAfter = std::chrono::hours(1),
                      .Priority = HintPriorityUrgent,
                      .ClearOnMessage = true});
    ASSERT_TRUE(r.queue().hasAny()) << c.name;
    r.send(c.msg);
    EXPECT_EQ(!r.queue().hasAny(), c.drains) << c.name;
    EXPECT_EQ(r.f.model->hint() != "until output", c.dismisses) << c.name;
  }
}

// The user message drains the queue first, so the streamed text sits above the echoed user line.
TEST(RenderDispatchTest, AUserMessageShowsHeldTextBeforeTheUserLine) {
  Router r;
  r.send(delta("streamed"));
  r.send(UserMessageMsg{"next question"});
  const auto lines = r.transcript();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "streamed");
  EXPECT_EQ(lines[1], "> next question");
}

// The two chunks join into one item, and the delta becomes a second one. The task result flushes
// both in order before it is applied.
TEST(RenderDispatchTest, HeldLogTextIsShownBeforeALaterLifecycleMessage) {
  Router r;
  r.send(LogChunkMsg{"one\n"});
  r.send(LogChunkMsg{"two\n"});
  EXPECT_EQ(r.queue().items().size(), 1u) << "joined";
  r.send(delta("three"));
  r.send(TaskResultMsg{.ContinueRunning = true});
  EXPECT_EQ(r.transcript(), (std::vector<std::string>{"one", "two", "three"}));
}

// The sync tick first applies the held second delta and then syncs once, so both texts appear on
// screen together.
TEST(RenderDispatchTest, ASyncTickAppliesHeldItemsThenSyncsTheViewport) {
  Router r;
  r.send(delta("first "));
  r.tick("render_drain");
  ASSERT_EQ(r.pending("viewport_sync"), 1);
  r.send(delta("second"));
  const auto before = r.syncs();
  r.tick("viewport_sync");
  EXPECT_FALSE(r.queue().hasAny());
  EXPECT_EQ(r.syncs(), before + 1);
  EXPECT_FALSE(Access::syncPending(*r.f.model));
  EXPECT_NE(r.f.harness.ScreenText().find("first second"), std::string::npos)
      << r.f.harness.ScreenText();
}

// The user message drains the queue while the drain tick is still in flight, so the next delta
// does not arm a second tick. A later tick over an empty queue returns no command, and the delta
// that follows arms a fresh tick.
TEST(RenderDispatchTest, ADrainTickOverAnEmptyQueueOnlyClearsItsFlag) {
  Router r;
  r.send(delta("a"));
  r.send(UserMessageMsg{"q"});  // drains; the tick stays in flight
  r.send(delta("b"));
  EXPECT_EQ(r.pending("render_drain"), 1) << "the tick in flight takes the new item";
  r.tick("render_drain");
  EXPECT_FALSE(r.queue().hasAny());
  r.timers.clear();

  r.tick("render_drain");
  EXPECT_FALSE(r.last) << "nothing to do";
  r.send(delta("c"));
  EXPECT_EQ(r.pending("render_drain"), 1) << "the flag was cleared";
}

// Both messages are applied at once and no drain timer is armed. A viewport sync timer is still
// armed, with a 16 ms delay.
TEST(RenderDispatchTest, WithTheSchedulerOffNothingIsHeld) {
  Router r(false);
  r.send(LogChunkMsg{"log line\n"});
  r.send(delta("answer"));
  EXPECT_FALSE(r.queue().hasAny());
  EXPECT_EQ(r.transcript(), (std::vector<std::string>{"log line", "answer"}));
  EXPECT_EQ(r.pending("render_drain"), 0);
  ASSERT_EQ(r.pending("viewport_sync"), 1);
  EXPECT_EQ(r.timers[0].after, milliseconds(16));
}

// The lane counter records all 1000 deltas even though only one joined envelope is applied.
TEST(RenderDispatchTest, AThousandDeltasInOneTickAreAppliedAsOneEnvelope) {
  Router r;
  for (int i = 0; i < 1000; ++i) r.send(delta("x", "c" + std::to_string(i)));
  ASSERT_EQ(r.queue().items().size(), 1u);
  EXPECT_EQ(std::get<core::EventEnvelope>(r.queue().items()[0].msg).Cursor, "c999");
  EXPECT_EQ(r.f.model->diag().UpdateMessagesByLane.at("main_stream"), 1000u);
  EXPECT_EQ(r.pending("render_drain"), 1);
  r.tick("render_drain");
  EXPECT_EQ(r.transcript(), std::vector<std::string>{std::string(1000, 'x')});
}

// Interleaving deltas, chunks and tool results keeps them from joining, so there are 60 items.
// Even so, the drain may sync the viewport at most once.
TEST(RenderDispatchTest, ADrainOfManyItemsSyncsTheViewportAtMostOnce) {
  Router r;
  for (int i = 0; i < 20; ++i) {
    r.send(delta("a" + std::to_string(i) + "\n"));
    r.send(LogChunkMsg{"log " + std::to_string(i) + "\n"});
    r.send(running("call-" + std::to_string(i % 3), "out\n"));
  }
  EXPECT_EQ(r.queue().items().size(), 60u);
  const auto before = r.syncs();
  r.tick("render_drain");
  EXPECT_FALSE(r.queue().hasAny());
  EXPECT_LE(r.syncs(), before + 1);
}

// The overlap check itself is the EXPECT in Router::open; these counts only confirm the final
// state.
TEST(RenderDispatchTest, TimersOfOneKindNeverOverlap) {
  // Every opened timer is checked against those in flight.
  Router r;
  for (int round = 0; round < 3; ++round) {
    r.send(delta("a"));
    r.send(LogChunkMsg{"x\n"});
    r.send(finalAnswer("done"));
    r.send(delta("b"));
    r.send(UserMessageMsg{"q"});
    r.send(delta("c"));
    r.tick("viewport_sync");
    r.send(delta("d"));
    r.tick("render_drain");
    r.tick("viewport_sync");
  }
  EXPECT_LE(r.pending("render_drain"), 1);
  EXPECT_LE(r.pending("viewport_sync"), 1);
}

// A drain leaves a sync pending. Tool calls, plans and approvals flush it at once, while tool
// results and lifecycle events do not. Setting the follow state to 1 stands for the scrolled-away
// case named in the table, and it keeps even a tool call from syncing.
TEST(RenderDispatchTest, StructuralEventsSyncAPendingViewportAtOnce) {
  const struct {
    std::string name;
    core::EventEnvelope env;
    bool scrolledAway;
    bool syncs;
  } cases[] = {
      {"tool call", ofKind(core::kEventToolCall), false, true},
      {"plan", ofKind(core::kEventPlanUpdate), false, true},
      {"approval request", ofKind(core::kEventApprovalRequested), false, true},
      {"approval review", ofKind(core::kEventApprovalReview), false, true},
      {"tool result", ofKind(core::kEventToolResult), false, false},
      {"lifecycle", ofKind(core::kEventLifecycle), false, false},
      {"tool call while scrolled away", ofKind(core::kEventToolCall), true, false},
  };
  for (const auto& c : cases) {
    Router r;
    r.send(delta("a"));
    r.tick("render_drain");
    ASSERT_TRUE(Access::syncPending(*r.f.model)) << c.name;
    if (c.scrolledAway) Access::followState(*r.f.model) = 1;
    const auto before = r.syncs();
    r.send(c.env);
    EXPECT_EQ(r.syncs() > before, c.syncs) << c.name;
    EXPECT_EQ(!Access::syncPending(*r.f.model), c.syncs) << c.name;
  }
}

// A key press has no routing policy, so it is not counted. The hint is counted under the ui_state
// lane and the delta under main_stream.
TEST(RenderDispatchTest, RoutedMessagesAreCountedByLaneAndType) {
  Router r;
  r.send(SetHintMsg{.Hint = "h"});
  r.send(delta("a"));
  r.send(modeltest::typed('k'));
  const Diagnostics& d = r.f.model->diag();
  EXPECT_EQ(d.UpdateMessagesByLane, (Diagnostics::CounterMap{{"main_stream", 1}, {"ui_state", 1}}));
  EXPECT_EQ(d.UpdateMessagesByType,
            (Diagnostics::CounterMap{{"core.EventEnvelope", 1}, {"tuiapp.SetHintMsg", 1}}));
}

// Transcript events, participant status and sub-agent status or done messages clear the flag; the
// other messages listed keep it.
TEST(RenderDispatchTest, MessagesFromOtherSpeakersLetTheNextUserEchoRepeat) {
  const struct {
    std::string name;
    Msg msg;
    bool clears;
  } cases[] = {
      {"transcript events", TranscriptEventsMsg{}, true},
      {"participant status", ParticipantStatusMsg{}, true},
      {"sub-agent status", SubagentStatusMsg{}, true},
      {"sub-agent done", SubagentDoneMsg{}, true},
      {"sub-agent start", SubagentStartMsg{}, false},
      {"answer delta", delta("a"), false},
      {"log chunk", LogChunkMsg{"x"}, false},
  };
  for (const auto& c : cases) {
    Router r;
    Access::dedupOK(*r.f.model) = true;
    r.send(c.msg);
    EXPECT_EQ(Access::dedupOK(*r.f.model), !c.clears) << c.name;
  }
}

}  // namespace
}  // namespace nuvrel::tui::tuiapp
