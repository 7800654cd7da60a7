/*
 * Tests the render queue: which pieces merge, what a merged item keeps, how take empties the
 * queue, which envelopes may be held, and that merging into held copies leaves the sender's
 * envelopes unchanged. The helpers build answer or reasoning narrative deltas and running BASH
 * output envelopes. Each has a cursor and a time a given number of seconds after a fixed base.
 * heldText flattens a held message into a prefixed string, so an expected queue compares as a
 * plain list of texts.
 */
#include "tui/viewport/render_queue.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/json/json.h"

namespace nuvrel::tui::tuiapp {
namespace {

namespace core = gateway::core;

base::Time at(int s) {
  // A fixed base means OccurredAt values differ only by `s`, so a merged time can be checked
  // against at(n).
  return base::Time::FromUnix(1'700'000'000 + s, 0);
}

// Every delta belongs to "turn-1", so two deltas share a key unless a case changes the turn.
// `reasoning` moves the text from Text to ReasoningText.
core::EventEnvelope narrative(std::string text, std::string cursor, int s, bool reasoning = false) {
  core::EventEnvelope env;
  env.Cursor = std::move(cursor);
  env.Event.Kind = core::kEventAssistantMessage;
  env.Event.TurnID = "turn-1";
  env.Event.OccurredAt = at(s);
  core::NarrativePayload n{.Role = core::kRoleAssistant, .Visibility = "ui_only"};
  (reasoning ? n.ReasoningText : n.Text) = std::move(text);
  env.Event.Narrative = n;
  return env;
}

// "running" is true, so the output counts as still streaming. stdout_cursor equals `s`, which lets
// a merge be checked for keeping the later cursor.
core::EventEnvelope output(std::string callID, std::string text, std::string cursor, int s) {
  core::EventEnvelope env;
  env.Cursor = std::move(cursor);
  env.Event.Kind = core::kEventToolResult;
  env.Event.OccurredAt = at(s);
  core::ToolResultPayload r{.CallID = std::move(callID), .ToolName = "BASH"};
  r.RawOutput = base::Json{{"running", true}, {"text", std::move(text)}, {"stdout_cursor", s}};
  env.Event.ToolResult = std::move(r);
  return env;
}

struct held {
  std::string lane;
  pendingRenderMsg msg;
};

// The prefix names the kind. A narrative with any reasoning text reports only its reasoning.
std::string heldText(const pendingRenderMsg& m) {
  if (const auto* chunk = std::get_if<LogChunkMsg>(&m)) return "log:" + chunk->Chunk;
  const auto& env = std::get<core::EventEnvelope>(m);
  if (env.Event.ToolResult) return "out:" + env.Event.ToolResult->RawOutput->value("text", "");
  const core::NarrativePayload& n = *env.Event.Narrative;
  return n.ReasoningText.empty() ? "answer:" + n.Text : "reasoning:" + n.ReasoningText;
}

TEST(RenderQueueTest, OnlyTheLastItemOfTheSameStreamAbsorbsTheNext) {
  using Texts = std::vector<std::string>;
  // Each case enqueues messages in order and lists the texts of the items left. A new item in the
  // expected list means the run of one stream was broken.
  const struct {
    std::string name;
    std::vector<held> in;
    Texts want;
  } cases[] = {
      {"three answer deltas",
       {{"main_stream", narrative("a", "1", 1)},
        {"main_stream", narrative("b", "2", 2)},
        {"main_stream", narrative("c", "3", 3)}},
       {"answer:abc"}},
      {"answer then reasoning",
       {{"main_stream", narrative("a", "1", 1)}, {"main_stream", narrative("r", "2", 2, true)}},
       {"answer:a", "reasoning:r"}},
      {"a log chunk in between ends the run",
       {{"main_stream", narrative("a", "1", 1)},
        {"log", LogChunkMsg{"x"}},
        {"main_stream", narrative("b", "2", 2)}},
       {"answer:a", "log:x", "answer:b"}},
      {"two log chunks", {{"log", LogChunkMsg{"x\n"}}, {"log", LogChunkMsg{"y"}}}, {"log:x\ny"}},
      {"output of one call",
       {{"tool_stream", output("c1", "one\n", "1", 1)},
        {"tool_stream", output("c1", "two\n", "2", 2)}},
       {"out:one\ntwo\n"}},
      {"output of another call",
       {{"tool_stream", output("c1", "one\n", "1", 1)},
        {"tool_stream", output("c2", "two\n", "2", 2)}},
       {"out:one\n", "out:two\n"}},
      {"another turn",
       {{"main_stream", narrative("a", "1", 1)},
        {"main_stream",
         [] {
           // Changing only the turn ID is enough to keep the second delta out of the first item.
           auto e = narrative("b", "2", 2);
           e.Event.TurnID = "turn-2";
           return e;
         }()}},
       {"answer:a", "answer:b"}},
      {"lanes differ",
       {{"main_stream", narrative("a", "1", 1)}, {"tool_stream", narrative("b", "2", 2)}},
       {"answer:a", "answer:b"}},
  };
  for (const auto& c : cases) {
    pendingRenderEvents q;
    // Messages are enqueued directly, without clonePendingRenderMsg. Only item texts are compared
    // here; lanes are checked in the take test.
    for (const held& h : c.in) q.enqueue(h.lane, h.msg);
    Texts got;
    for (const pendingRenderEvent& item : q.items()) got.push_back(heldText(item.msg));
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(RenderQueueTest, MergedItemsTakeTheLaterCursorTimeAndRunningState) {
  pendingRenderEvents q;
  // Three deltas with cursors c1 to c3 and times 1 to 3 fold into one item, which must carry the
  // last cursor and time.
  q.enqueue("main_stream", narrative("a", "c1", 1));
  q.enqueue("main_stream", narrative("b", "c2", 2));
  q.enqueue("main_stream", narrative("c", "c3", 3));
  ASSERT_EQ(q.items().size(), 1u);
  const auto& env = std::get<core::EventEnvelope>(q.items()[0].msg);
  EXPECT_EQ(env.Cursor, "c3");
  EXPECT_EQ(env.Event.OccurredAt, at(3));

  // reset drops the narrative item, so the output pieces below form a fresh run.
  q.reset();
  q.enqueue("tool_stream", output("c1", "one\n", "o1", 1));
  q.enqueue("tool_stream", output("c1", "two\n", "o2", 2));
  const auto& out = std::get<core::EventEnvelope>(q.items()[0].msg);
  EXPECT_EQ(out.Cursor, "o2");
  // The merged raw output keeps the second piece's stdout_cursor of 2, not the first's 1.
  EXPECT_EQ(out.Event.ToolResult->RawOutput->value("stdout_cursor", 0), 2);
}

TEST(RenderQueueTest, TakingLeavesTheQueueEmptyAndHandsOverEveryItem) {
  pendingRenderEvents q;
  EXPECT_FALSE(q.hasAny());
  q.enqueue("log", LogChunkMsg{"x"});
  q.enqueue("main_stream", narrative("a", "1", 1));
  // The reference points at the queue's taken list, which stays valid until the next take.
  const auto& taken = q.take();
  EXPECT_FALSE(q.hasAny());
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(taken[0].lane, "log");
  EXPECT_EQ(taken[1].lane, "main_stream");
  // "y" must be the only item. The taken "x" is neither returned nor merged with it.
  q.enqueue("log", LogChunkMsg{"y"});
  EXPECT_EQ(q.items().size(), 1u) << "nothing taken comes back";
}

TEST(RenderQueueTest, OnlyStreamedPiecesWithoutErrorsMayBeHeld) {
  // An envelope with any error set is never held, even when it is an ordinary delta.
  const auto failed = [] {
    auto e = narrative("a", "1", 1);
    e.Err = core::Error{};
    return e;
  }();
  // A final answer is not a streamed piece, so it is not held.
  const auto final = [] {
    auto e = narrative("a", "1", 1);
    e.Event.Narrative->Final = true;
    return e;
  }();
  // A delta carrying both answer and reasoning text at once is not held.
  const auto both = [] {
    auto e = narrative("a", "1", 1);
    e.Event.Narrative->ReasoningText = "r";
    return e;
  }();
  // Output whose "running" is false is finished and not held.
  const auto finished = [] {
    auto e = output("c1", "x", "1", 1);
    e.Event.ToolResult->RawOutput = base::Json{{"running", false}, {"text", "x"}};
    return e;
  }();
  const struct {
    std::string name;
    core::EventEnvelope env;
    bool want;
  } cases[] = {
      {"answer delta", narrative("a", "1", 1), true},
      {"reasoning delta", narrative("r", "1", 1, true), true},
      {"running output", output("c1", "x", "1", 1), true},
      {"with an error", failed, false},
      {"final answer", final, false},
      {"answer and reasoning at once", both, false},
      {"finished output", finished, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(gatewayEnvelopeShouldEnqueueForRenderDrain(c.env), c.want) << c.name;
  }
}

TEST(RenderQueueTest, MergingIntoTheHeldCopyLeavesTheSendersEnvelopeAlone) {
  const core::EventEnvelope first = output("c1", "one\n", "o1", 1);
  const core::EventEnvelope second = output("c1", "two\n", "o2", 2);
  const core::EventEnvelope delta = narrative("a", "n1", 1);
  // Snapshots taken before enqueueing let the test detect any change that a merge makes through
  // shared data.
  const core::EventEnvelope firstBefore = first, deltaBefore = delta;
  pendingRenderEvents q;
  q.enqueue("tool_stream", clonePendingRenderMsg(first));
  q.enqueue("tool_stream", clonePendingRenderMsg(second));
  q.enqueue("main_stream", clonePendingRenderMsg(delta));
  // A temporary delta is cloned here, so the held copy must not depend on it after this line.
  q.enqueue("main_stream", clonePendingRenderMsg(narrative("b", "n2", 2)));
  EXPECT_EQ(heldText(q.items()[0].msg), "out:one\ntwo\n");
  EXPECT_EQ(heldText(q.items()[1].msg), "answer:ab");
  EXPECT_EQ(first.Cursor, firstBefore.Cursor);
  // Comparing whole events checks that the first envelope's raw output map was not grown by the
  // merge.
  EXPECT_TRUE(first.Event == firstBefore.Event) << "raw output map untouched";
  EXPECT_TRUE(delta.Event == deltaBefore.Event) << "narrative untouched";
}

}  // namespace
}  // namespace nuvrel::tui::tuiapp
