/*
 * Checks the parent keys and the continued task's input as pure functions, then TASK-to-SPAWN
 * binding on a driver, then SubscribeStream end to end against the fed stream service. The
 * end-to-end cases cover which events give no queue, one live subscription per key, frames
 * projected to events, a failing stream, a TASK continuing under its SPAWN, cancellation while the
 * queue is full, and driver teardown. Each subscription case closes the feeds it opened and drains
 * its queues, so every background task ends before the driver goes away.
 */
#include "tui/gatewaydriver/stream_subscription.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/sync/chan.h"
#include "tui/gatewaydriver/driver_fakes_test.h"
#include "tui/gatewaydriver/stream_fakes_test.h"

namespace nuvrel::tui::gatewaydriver {
namespace {

using base::Json;
using Queue = std::shared_ptr<base::Chan<core::EventEnvelope>>;

// Everything the queue delivers until it closes; fails after 10 s.
std::vector<core::EventEnvelope> drain(const Queue& queue) {
  std::vector<core::EventEnvelope> got;
  // Pop returns nothing both on close and on timeout; ctx.Done() afterwards tells the two apart.
  auto [ctx, cancel] = base::WithTimeout(base::Context(), 10s);
  while (auto env = queue->Pop(ctx)) got.push_back(std::move(*env));
  EXPECT_FALSE(ctx.Done()) << "the queue did not close";
  cancel();
  return got;
}

// ---------------------------------------------------------------------------
// Keys and the continued task's input

TEST(TerminalStreamParent, KeysNameTheTaskFirstThenTheTerminal) {
  using Keys = std::vector<std::string>;
  // Builds a request with separate request and stream sessions, so each case can show which one
  // the key takes.
  auto request = [](std::string session, std::string stream_session, std::string task,
                    std::string terminal) {
    core::StreamRequest r;
    r.SessionRef.SessionID = std::move(session);
    r.Ref = {.SessionID = std::move(stream_session),
             .TaskID = std::move(task),
             .TerminalID = std::move(terminal)};
    return r;
  };
  using namespace std::string_literals;
  struct Case {
    const char* name;
    core::StreamRequest request;
    Keys want;
  };
  // The s suffix makes std::string literals that keep their embedded NUL bytes; a plain literal
  // would stop at the first NUL. Padding such as " s1 " shows that every part is trimmed, and a
  // task id of spaces alone gives no key.
  const std::vector<Case> cases = {
      {"both",
       request(" s1 ", "other", " t1 ", " term "),
       {"s1\0task\0t1"s, "s1\0terminal\0term"s}},
      {"the stream's session without the request's",
       request("  ", " s2 ", "t1", ""),
       {"s2\0task\0t1"s}},
      {"terminal only", request("s1", "", " ", "term"), {"s1\0terminal\0term"s}},
      {"neither", request("s1", "s1", " ", ""), {}},
  };
  for (const Case& c : cases) EXPECT_EQ(terminalStreamParentKeys(c.request), c.want) << c.name;
}

TEST(TerminalStreamParent, ContinuedTaskInput) {
  struct Case {
    const char* name;
    Json parent, task;
    std::string task_id;
    Json want;
  };
  const Json spawn = {{"agent", "coder"}, {"prompt", "first"}};
  // In the first case the TASK's " t7 " beats the argument "t9". In the second, the blank write
  // keeps "first" and takes the trimmed argument " t9 ". A read ignores its input. The number 42
  // becomes "42". A null parent starts from an empty object, and a blank argument with no task_id
  // adds nothing.
  const std::vector<Case> cases = {
      {"a write adds its text as the prompt",
       spawn,
       {{"action", " Write "}, {"input", "  next step "}, {"task_id", " t7 "}},
       "t9",
       {{"agent", "coder"}, {"prompt", "next step"}, {"task_id", "t7"}}},
      {"a blank write keeps the prompt",
       spawn,
       {{"action", "write"}, {"input", "  "}},
       " t9 ",
       {{"agent", "coder"}, {"prompt", "first"}, {"task_id", "t9"}}},
      {"a read adds only the task",
       spawn,
       {{"action", "read"}, {"input", "ignored"}},
       "t9",
       {{"agent", "coder"}, {"prompt", "first"}, {"task_id", "t9"}}},
      {"a numeric task id", nullptr, {{"task_id", 42}}, "t9", {{"task_id", "42"}}},
      {"nothing to add", nullptr, Json::object(), " ", Json::object()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(taskContinuationRawInput(c.parent, c.task, c.task_id).Get(), c.want) << c.name;
  }
}

TEST(TerminalStreamParent, ATaskIsTiedToTheSpawnOfItsTaskOrTerminal) {
  streamStack stack;
  auto driver = stack.driver();
  // A failed conversion is reported and replaced by an empty request, so the case goes on and
  // fails on its own checks.
  auto request = [](const core::EventEnvelope& env) {
    auto r = core::StreamRequestFromEvent(env.Event);
    EXPECT_TRUE(r);
    return r.value_or(core::StreamRequest{});
  };

  // Before any SPAWN a TASK keeps its own call and input.
  core::StreamRequest orphan =
      request(toolResult("TASK", "task-1", "running", {{"task_id", "t7"}}, {{"action", "read"}}));
  // No SPAWN has been bound yet, so the lookup finds nothing and the request comes back unchanged.
  driver->bindTerminalStreamRequest(orphan);
  EXPECT_EQ(orphan.CallID, "task-1");
  EXPECT_EQ(orphan.ToolName, "TASK");
  EXPECT_EQ(orphan.Ref.TaskID, "t7");
  EXPECT_EQ(orphan.RawInput.Get(), (Json{{"action", "read"}}));

  // The padded tool name and call show that the SPAWN is remembered trimmed. It is remembered
  // under both its task t7 and its terminal term-3.
  core::StreamRequest spawn =
      request(toolResult(" spawn ", " spawn-1 ", "running",
                         {{"task_id", "t7"}, {"terminal_id", "term-3"}}, {{"agent", "coder"}}));
  driver->bindTerminalStreamRequest(spawn);

  struct Case {
    const char* name;
    Json output, input;
    std::string want_call, want_tool;
    Json want_input;
  };
  // "by terminal" has no task id in its output or input, so its input is the SPAWN's, with no
  // task_id added. "another task" names t8, which no SPAWN holds.
  const std::vector<Case> cases = {
      {"by task",
       {{"task_id", "t7"}},
       {{"action", "write"}, {"input", "go on"}},
       "spawn-1",
       "spawn",
       {{"agent", "coder"}, {"prompt", "go on"}, {"task_id", "t7"}}},
      {"by terminal",
       {{"terminal_id", "term-3"}},
       {{"action", "read"}},
       "spawn-1",
       "spawn",
       {{"agent", "coder"}}},
      {"another task",
       {{"task_id", "t8"}},
       {{"action", "read"}},
       "task-2",
       "TASK",
       {{"action", "read"}}},
  };
  for (const Case& c : cases) {
    core::StreamRequest task = request(toolResult("TASK", "task-2", "running", c.output, c.input));
    driver->bindTerminalStreamRequest(task);
    EXPECT_EQ(task.CallID, c.want_call) << c.name;
    EXPECT_EQ(task.ToolName, c.want_tool) << c.name;
    EXPECT_EQ(task.RawInput.Get(), c.want_input) << c.name;
  }
}

// ---------------------------------------------------------------------------
// Subscriptions

TEST(SubscribeStream, WhatGivesNoQueue) {
  struct Case {
    const char* name;
    core::EventEnvelope env;
    bool no_streams = false;
    bool no_gateway = false;
  };
  // A running BASH turned into an assistant message, so only the event kind differs from a case
  // that would subscribe.
  core::EventEnvelope narrative = runningBash();
  narrative.Event.Kind = core::kEventAssistantMessage;
  const std::vector<Case> cases = {
      {"a completed BASH", toolResult("BASH", "c", "completed", {{"task_id", "t1"}})},
      {"a READ result", toolResult("READ", "c", "running", {{"task_id", "t1"}})},
      {"no task and no terminal", toolResult("BASH", "c", "running", {{"stdout", "x"}})},
      {"not a tool result", narrative},
      {"no stream service", runningBash(), true},
      {"no gateway", runningBash(), false, true},
  };
  for (const Case& c : cases) {
    streamStack stack;
    // Each case changes one piece of a stack that would otherwise subscribe.
    if (c.no_streams) stack.gateway->streams = nullptr;
    if (c.no_gateway) stack.table->Gateway = nullptr;
    auto driver = stack.driver();
    EXPECT_EQ(driver->SubscribeStream(base::Context(), c.env), nullptr) << c.name;
    // Refused cases never reach the stream service either.
    EXPECT_TRUE(stack.streams->requests().empty()) << c.name;
  }
}

TEST(SubscribeStream, OneLiveSubscriptionPerTaskAndCall) {
  streamStack stack;
  auto driver = stack.driver();
  core::EventEnvelope bash = runningBash();
  // The cursor in the tool's output becomes the subscription's Cursor.Stdout of 12.
  bash.Event.ToolResult->RawOutput.Mutable()["stdout_cursor"] = 12;

  Queue first = driver->SubscribeStream(base::Context(), bash);
  ASSERT_NE(first, nullptr);
  // feed(0) waits until the background task has subscribed, so requests()[0] exists.
  stack.streams->feed(0);
  EXPECT_EQ(stack.streams->requests()[0],
            (stream::SubscribeRequest{.Ref = {.SessionID = "s1", .TaskID = "t1"},
                                      .Cursor = {.Stdout = 12}}));
  // The same call on the same task, while the first subscription lives, is refused.
  EXPECT_EQ(driver->SubscribeStream(base::Context(), bash), nullptr);
  // Another call on the same task is another subscription.
  Queue other = driver->SubscribeStream(base::Context(), runningBash("call-2"));
  ASSERT_NE(other, nullptr);

  // Closing the feed ends the first subscription. Its key is erased before its queue closes, so
  // once drain returns, the same event subscribes again.
  stack.streams->feed(0)->Close();
  EXPECT_TRUE(drain(first).empty());
  Queue again = driver->SubscribeStream(base::Context(), bash);
  EXPECT_NE(again, nullptr) << "refused after the first queue closed";
  // Feed 1 belongs to `other` and feed 2 to `again`, in the order they subscribed.
  stack.streams->feed(1)->Close();
  stack.streams->feed(2)->Close();
  drain(other);
  drain(again);
}

TEST(SubscribeStream, FramesBecomeEventsOfTheTool) {
  streamStack stack;
  auto driver = stack.driver();
  Queue queue = driver->SubscribeStream(base::Context(), runningBash());
  ASSERT_NE(queue, nullptr);
  auto feed = stack.streams->feed(0);
  // Carries no text, event or close, so it only moves the cursor and yields nothing.
  feed->Push({{.Stream = "stdout", .Cursor = {.Stdout = 5}, .Running = true}, {}});
  feed->Push({textFrame("hello\n"), {}});
  // The closing frame is the one projected in "final" mode.
  feed->Push({{.Ref = {.TaskID = "t1"}, .State = "completed", .Closed = true, .ExitCode = 0}, {}});
  feed->Close();

  const std::vector<core::EventEnvelope> got = drain(queue);
  ASSERT_EQ(got.size(), 2u) << "a frame that only moves the cursor gives nothing";
  EXPECT_EQ(streamMode(got[0]), "append");
  ASSERT_TRUE(got[0].Event.ToolResult);
  EXPECT_EQ(got[0].Event.ToolResult->RawOutput.Get().value("text", ""), "hello\n");
  // The projection keeps the tool's call and turn.
  EXPECT_EQ(got[0].Event.ToolResult->CallID, "call-1");
  EXPECT_EQ(got[0].Event.TurnID, "turn-1");
  EXPECT_EQ(streamMode(got[1]), "final");
  for (const core::EventEnvelope& env : got) EXPECT_FALSE(env.Err);
}

TEST(SubscribeStream, AFailingStreamEndsWithoutAnError) {
  streamStack stack;
  auto driver = stack.driver();
  Queue queue = driver->SubscribeStream(base::Context(), runningBash());
  ASSERT_NE(queue, nullptr);
  auto feed = stack.streams->feed(0);
  feed->Push({textFrame("partial"), {}});
  // The error ends the subscription; the frame after it is never read, and no error envelope
  // reaches the queue.
  feed->Push({{}, base::Error::New("stream: task store is unreadable")});
  feed->Push({textFrame("never read"), {}});

  const std::vector<core::EventEnvelope> got = drain(queue);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_FALSE(got[0].Err);
  EXPECT_EQ(got[0].Event.ToolResult->RawOutput.Get().value("text", ""), "partial");
  // The failed subscription's key was erased, so the same call subscribes again.
  EXPECT_NE(driver->SubscribeStream(base::Context(), runningBash()), nullptr);
}

TEST(SubscribeStream, ATaskContinuesUnderItsSpawnOnceTheSpawnsStreamEnded) {
  streamStack stack;
  auto driver = stack.driver();
  Queue spawn = driver->SubscribeStream(
      base::Context(), toolResult("SPAWN", "spawn-1", "running", {{"task_id", "t7"}},
                                  {{"agent", "coder"}, {"prompt", "first"}}));
  ASSERT_NE(spawn, nullptr);
  const core::EventEnvelope task =
      toolResult("TASK", "task-9", "running", {{"task_id", "t7"}},
                 {{"action", "write"}, {"input", " next step "}, {"task_id", "t7"}});
  // Binding gave the TASK the SPAWN's call spawn-1, and so the SPAWN's key, which is still live.
  EXPECT_EQ(driver->SubscribeStream(base::Context(), task), nullptr)
      << "the SPAWN's output is followed already";

  stack.streams->feed(0)->Close();
  drain(spawn);
  // Once the SPAWN's subscription ended, the TASK gets a subscription of its own, still bound to
  // spawn-1.
  Queue continued = driver->SubscribeStream(base::Context(), task);
  ASSERT_NE(continued, nullptr);
  auto feed = stack.streams->feed(1);
  feed->Push({textFrame("working\n"), {}});
  feed->Close();
  const std::vector<core::EventEnvelope> got = drain(continued);
  ASSERT_FALSE(got.empty());
  const core::ToolResultPayload& result = *got.back().Event.ToolResult;
  EXPECT_EQ(result.CallID, "spawn-1");
  EXPECT_EQ(result.ToolName, "SPAWN");
  // The SPAWN's input with the write's trimmed text as the prompt and the task id added.
  EXPECT_EQ(result.RawInput.Get(),
            (Json{{"agent", "coder"}, {"prompt", "next step"}, {"task_id", "t7"}}));
}

TEST(SubscribeStream, CancellingWhileTheQueueIsFullEndsTheSubscription) {
  streamStack stack;
  auto driver = stack.driver();
  auto [ctx, cancel] = base::WithCancel(base::Context());
  Queue queue = driver->SubscribeStream(ctx, runningBash());
  ASSERT_NE(queue, nullptr);
  auto feed = stack.streams->feed(0);
  // Forty lines, more than the 32 the queue holds.
  for (int i = 0; i < 40; ++i) feed->Push({textFrame("line " + std::to_string(i) + "\n"), {}});

  // The task fills the queue, holds the next envelope and reads no further.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (queue->Size() < kStreamQueueSize && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(queue->Size(), kStreamQueueSize);
  std::this_thread::sleep_for(20ms);
  // 32 events wait in the queue, one more is held in the blocked Push, and 40 - 32 - 1 = 7 frames
  // stay unread in the feed.
  EXPECT_EQ(feed->Size(), 40u - kStreamQueueSize - 1);
  // The key stays taken while the task is blocked.
  EXPECT_EQ(driver->SubscribeStream(base::Context(), runningBash()), nullptr);

  // Nobody reads: the cancellation alone ends the task and closes the queue.
  cancel();
  const auto closing = std::chrono::steady_clock::now() + 10s;
  while (!queue->Closed() && std::chrono::steady_clock::now() < closing) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(queue->Closed());
  const std::vector<core::EventEnvelope> got = drain(queue);
  ASSERT_EQ(got.size(), kStreamQueueSize);
  EXPECT_EQ(got.back().Event.ToolResult->RawOutput.Get().value("text", ""), "line 31\n");
  Queue again = driver->SubscribeStream(base::Context(), runningBash());
  EXPECT_NE(again, nullptr) << "the key outlived its subscription";
  // The new subscription is the service's second, so its feed is 1.
  stack.streams->feed(1)->Close();
  drain(again);
}

TEST(SubscribeStream, ADriverGoingAwayEndsItsSubscriptions) {
  streamStack stack;
  auto driver = stack.driver();
  Queue queue = driver->SubscribeStream(base::Context(), runningBash());
  ASSERT_NE(queue, nullptr);
  stack.streams->feed(0)->Push({textFrame("out\n"), {}});
  driver.reset();  // waits for the task, which only its own context can end
  // The destructor returns only after the task has ended, and the task closes its queue before it
  // ends.
  EXPECT_TRUE(queue->Closed());
  // The one frame may or may not have been pushed before the cancellation reached the task.
  EXPECT_LE(drain(queue).size(), 1u);
}

}  // namespace
}  // namespace nuvrel::tui::gatewaydriver
