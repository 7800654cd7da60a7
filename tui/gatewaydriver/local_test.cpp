#include "tui/gatewaydriver/local.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/gatewayapp/stack_testing.h"
#include "base/sync/latch.h"
#include "gateway/core/event.h"

namespace nuvrel::tui::gatewaydriver {
namespace {

namespace core = gateway::core;
using testsupport::FakeReply;

const base::Context kCtx;

// A turn's envelopes, read until its queue closes (bounded).
std::vector<core::EventEnvelope> drain(driver::Turn& turn) {
  std::vector<core::EventEnvelope> got;
  auto [ctx, cancel] = base::WithTimeout(base::Context(), std::chrono::seconds(30));
  while (auto envelope = turn.Events().Pop(ctx)) got.push_back(std::move(*envelope));
  EXPECT_FALSE(ctx.Done()) << "the turn did not end";
  cancel();
  return got;
}

// The assistant's last text of a turn that ended without error.
std::string finalText(driver::Turn& turn) {
  std::string text;
  for (const core::EventEnvelope& envelope : drain(turn)) {
    EXPECT_FALSE(envelope.Err) << envelope.Err->Message;
    const auto& narrative = envelope.Event.Narrative;
    if (narrative && narrative->Role == "assistant" && !narrative->Text.empty()) {
      text = narrative->Text;
    }
  }
  return text;
}

class LocalDriverTest : public app::gatewayapp::stacktest::StackFixture {
 protected:
  std::shared_ptr<GatewayDriver> MustDriver(const std::shared_ptr<app::gatewayapp::Stack>& stack) {
    auto driver = NewLocalDriver(kCtx, stack, "", "", "");
    EXPECT_TRUE(driver) << (driver ? "" : driver.error().Message());
    return driver ? *driver : nullptr;
  }
};

TEST_F(LocalDriverTest, SubmitRunsOnTheGatewayTheStackHasNow) {
  auto stack = MustStack(StackConfig("t"));
  ASSERT_TRUE(stack);
  auto driver = MustDriver(stack);
  ASSERT_TRUE(driver);
  EXPECT_EQ(driver->WorkspaceDir(), workspace_);

  server_.Reply(FakeReply{.Text = "first answer"});
  auto first = driver->Submit(kCtx, {.Text = "  hello  "});
  ASSERT_TRUE(first) << first.error().Message();
  ASSERT_NE(*first, nullptr);
  EXPECT_EQ(finalText(**first), "first answer");
  EXPECT_TRUE((*first)->Close());
  const std::string session_id = driver->currentSession()->SessionID;
  EXPECT_EQ((*first)->SessionRef().SessionID, session_id);

  const std::shared_ptr<core::Gateway> before = stack->Gateway();
  ASSERT_TRUE(stack->rebuildGateway());
  const std::shared_ptr<core::Gateway> after = stack->Gateway();
  ASSERT_NE(after, before);

  auto release = std::make_shared<base::Latch>();
  server_.Reply(FakeReply{.Text = "second answer", .Await = release});
  auto second = driver->Submit(kCtx, {.Text = "again"});
  ASSERT_TRUE(second) << second.error().Message();
  ASSERT_NE(*second, nullptr);
  // While the model holds its answer the turn is live on the new gateway only.
  auto live = after->ActiveTurn(session_id);
  ASSERT_TRUE(live);
  EXPECT_EQ(live->HandleID, (*second)->HandleID());
  EXPECT_FALSE(before->ActiveTurn(session_id));
  release->Set();
  EXPECT_EQ(finalText(**second), "second answer");
  EXPECT_TRUE((*second)->Close());
  EXPECT_EQ(driver->currentSession()->SessionID, session_id);
  EXPECT_EQ(server_.Requests().back().Messages.front(), "hello");
}

TEST_F(LocalDriverTest, InterruptStopsTheRunningTurn) {
  auto stack = MustStack(StackConfig("t"));
  ASSERT_TRUE(stack);
  auto driver = MustDriver(stack);
  ASSERT_TRUE(driver);
  auto release = std::make_shared<base::Latch>();
  server_.Reply(FakeReply{.Text = "never shown", .Await = release});

  auto turn = driver->Submit(kCtx, {.Text = "long job"});
  ASSERT_TRUE(turn) << turn.error().Message();
  ASSERT_NE(*turn, nullptr);
  EXPECT_TRUE(driver->Interrupt(kCtx));
  // The turn ends without waiting for the model; its last word is the cancellation.
  const std::vector<core::EventEnvelope> events = drain(**turn);
  ASSERT_FALSE(events.empty());
  ASSERT_TRUE(events.back().Err);
  EXPECT_THAT(events.back().Err->Message, ::testing::HasSubstr("context canceled"));
  release->Set();
  EXPECT_TRUE((*turn)->Close());

  // Nothing runs any more: the gateway's own refusal comes through.
  auto again = driver->Interrupt(kCtx);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "gateway: session has no active run");
}

}  // namespace
}  // namespace nuvrel::tui::gatewaydriver
