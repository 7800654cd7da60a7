// The stack's side sub-agent operations over its real local runtime, with
// the SDK's test agent standing in for the self agent.

#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/gatewayapp/stack.h"
#include "app/gatewayapp/stack_testing.h"
#include "base/fs/test_fixture.h"
#include "tests/support/acp_sdk.h"

namespace nuvrel::app::gatewayapp {
namespace {

using stacktest::ErrText;

const base::Context kCtx = base::Context::Background();

// Wraps a word in single quotes so the node path and the script path each reach the shell as one
// word.
std::string Quoted(const std::string& word) {
  return "'" + word + "'";
}

class StackSubagentsTest : public stacktest::StackFixture {};

// The test skips when the SDK's test agent cannot be found. The environment variable makes the
// stack's self agent run sdk_agent.mjs in echo mode, so starting with a blank agent name yields a
// SPAWN self task.
TEST_F(StackSubagentsTest, StartWaitAndFollowUpReachTheRuntime) {
  const testsupport::AcpSdk sdk = testsupport::FindAcpSdk();
  if (!sdk.skip.empty()) GTEST_SKIP() << sdk.skip;
  ASSERT_TRUE(sdk.error.empty()) << sdk.error;
  base::testing_fs::ScopedEnv self{
      "NUVREL_ACP_SELF_AGENT_CMD",
      "exec " + Quoted(sdk.node) + " " + Quoted(sdk.dir + "/sdk_agent.mjs") + " echo"};
  auto stack = MustStack(StackConfig("sk-secret"));
  ASSERT_TRUE(stack);
  auto session = stack->StartSession(kCtx, "s-side", "test");
  ASSERT_TRUE(session) << ErrText(session);
  const sdk::session::SessionRef ref = session->Ref();

  auto started = stack->StartSubagent(kCtx, ref, "", "say hi", "");
  ASSERT_TRUE(started) << ErrText(started);
  EXPECT_EQ(started->Kind, sdk::task::kKindSubagent);
  EXPECT_EQ(started->Title, "SPAWN self");
  ASSERT_FALSE(started->Ref.TaskID.empty());

  // The runtime answers for the same task by id, and the handle it gave.
  auto waited = stack->WaitSubagentTask(kCtx, ref, started->Ref.TaskID, std::chrono::seconds(20));
  ASSERT_TRUE(waited) << ErrText(waited);
  EXPECT_EQ(waited->Ref, started->Ref);
  EXPECT_EQ(waited->State, sdk::task::kStateCompleted);
  // The handle comes from the start result. Continuing by "@" plus that handle reaches the same
  // task, which is then at turn_seq 2.
  const std::string handle = started->Result.Get().value("handle", "");
  ASSERT_FALSE(handle.empty());

  auto next = stack->ContinueSubagentByHandle(kCtx, ref, "@" + handle, "and again",
                                              std::chrono::seconds(20));
  ASSERT_TRUE(next) << ErrText(next);
  EXPECT_EQ(next->Ref, started->Ref);
  EXPECT_EQ(next->Result.Get().value("turn_seq", 0), 2);

  // The error for an unknown handle comes back from the local runtime with its text unchanged.
  auto missing = stack->ContinueSubagentByHandle(kCtx, ref, "@nobody", "hi", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "sdk/runtime/local: subagent handle \"@nobody\" not found");
}

}  // namespace
}  // namespace nuvrel::app::gatewayapp
