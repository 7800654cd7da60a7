/*
 * Tests the scripted model and the function tool through their public calls. Drain iterates a
 * Generate sequence, collecting events until an error arrives or until `take` events have arrived,
 * which lets a test make the consumer decline mid-round. The tests check round order, filling of
 * model and provider, the error past the script's end, decline counting, waiting for cancellation,
 * and that recorded tool calls lose their observers.
 */
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/func_tool.h"
#include "tests/support/scripted_llm.h"

namespace nuvrel::testsupport {
namespace {

namespace model = sdk::model;
using namespace std::chrono_literals;

struct Drained {
  std::vector<model::StreamEvent> events;
  base::Error err;
};

Drained Drain(model::LLM& llm, model::Request request, const base::Context& ctx = {},
              int take = -1) {
  Drained out;
  llm.Generate(ctx, std::move(request))([&](model::StreamEvent event, base::Error err) {
    if (err) {
      out.err = err;
      return false;
    }
    out.events.push_back(std::move(event));
    // A negative take drains everything; with take = 1 the callback returns false right after the
    // first event, which the model counts as a decline.
    return take < 0 || static_cast<int>(out.events.size()) < take;
  });
  return out;
}

model::Request Asking(std::string text) {
  return model::Request{.Messages = {model::NewTextMessage(model::kRoleUser, text)}};
}

TEST(ScriptedLLMTest, PlaysRoundsInOrderAndRecordsRequests) {
  const base::Error boom = base::Error::New("boom");
  // Three rounds: the text "hi" with usage, a READ tool call with no text, and a failure; the
  // fourth call then runs past the script.
  ScriptedLLM llm({TextRound("hi", {.PromptTokens = 3, .TotalTokens = 5}),
                   ToolCallRound("", {{.ID = "c1", .Name = "READ", .Args = R"({"path":"a"})"}}),
                   ErrorRound(boom)},
                  {.Name = "m-1", .Provider = "acme", .ContextWindowTokens = 1000});

  Drained first = Drain(llm, Asking("one"));
  ASSERT_EQ(first.events.size(), 2u);
  EXPECT_EQ(first.events[0].PartDelta->TextDelta, "hi");
  const model::Response& answer = *first.events[1].Response;
  EXPECT_TRUE(answer.TurnComplete);
  EXPECT_EQ(answer.Message.TextContent(), "hi");
  EXPECT_EQ(answer.Usage.TotalTokens, 5);
  EXPECT_EQ(answer.Model, "m-1") << "filled like an adapter fills it";
  EXPECT_EQ(answer.Provider, "acme");

  Drained second = Drain(llm, Asking("two"));
  ASSERT_EQ(second.events.size(), 1u) << "no delta for an empty text";
  EXPECT_EQ(second.events[0].Response->FinishReason, "tool_calls");
  ASSERT_EQ(second.events[0].Response->Message.ToolCalls().size(), 1u);
  EXPECT_EQ(second.events[0].Response->Message.ToolCalls()[0].Args, R"({"path":"a"})");

  // SameAs shows that the very error given to ErrorRound comes back.
  EXPECT_TRUE(Drain(llm, Asking("three")).err.SameAs(boom));
  Drained past = Drain(llm, Asking("four"));
  ASSERT_TRUE(past.err);
  EXPECT_EQ(past.err.Message(), "scripted model: no round 4 in the script");

  std::vector<model::Request> seen = llm.Requests();
  // The call past the script's end is still recorded, so four requests are seen.
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[1].Messages[0].TextContent(), "two");
  EXPECT_EQ(llm.Calls(), 4);
  EXPECT_EQ(llm.ContextWindowTokens(), 1000);
}

TEST(ScriptedLLMTest, CountsDeclinesAndWaitsForCancel) {
  ScriptedLLM llm(
      {TextRound("hi"), ScriptedRound{.Events = {TextDelta("a")}, .WaitForCancel = true}});
  // Taking one of TextRound's two events declines the turn-done event, which counts one decline.
  EXPECT_EQ(Drain(llm, {}, {}, 1).events.size(), 1u);
  EXPECT_EQ(llm.Declined(), 1);

  // The canceller fires after 20 ms while Drain is blocked in the second round's wait; the jthread
  // joins at the end of the scope.
  auto [ctx, cancel] = base::WithCancel(base::Context());
  std::jthread canceller([cancel = cancel] {
    std::this_thread::sleep_for(20ms);
    cancel();
  });
  Drained waited = Drain(llm, {}, ctx);
  // The round's single delta arrives before the wait, and the error that follows is the context's
  // Canceled.
  EXPECT_EQ(waited.events.size(), 1u);
  EXPECT_TRUE(waited.err.SameAs(base::Canceled));
}

TEST(FuncToolTest, RunsItsFunctionAndRecordsCallsWithoutObservers) {
  struct Sink : sdk::tool::Observer {
    void ObserveToolResult(const sdk::tool::Result&) override {}
  };
  FuncTool plain({.Name = "PLAN"});
  // The call carries an observer so that the record can be checked to have dropped it; with no
  // function the result has empty content.
  auto answered =
      plain.Call({}, {.ID = "c1", .Name = "PLAN", .Observer = std::make_shared<Sink>()});
  ASSERT_TRUE(answered);
  EXPECT_TRUE(answered->Content.empty());
  ASSERT_EQ(plain.Calls().size(), 1u);
  EXPECT_EQ(plain.Calls()[0].ID, "c1");
  EXPECT_EQ(plain.Calls()[0].Observer, nullptr);

  FuncTool failing(
      {.Name = "BASH"},
      [](const base::Context&, const sdk::tool::Call& call) -> base::Result<sdk::tool::Result> {
        // Building the message from the input shows that the function received the call as it was
        // sent.
        return std::unexpected(base::Error::New("no " + call.Input));
      });
  auto failed = failing.Call({}, {.Input = "x"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "no x");
  EXPECT_EQ(failing.Definition().Name, "BASH");
}

}  // namespace
}  // namespace nuvrel::testsupport
