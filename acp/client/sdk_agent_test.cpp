// The client against the ACP SDK's own agent side (tests/acp_sdk/sdk_agent.mjs
// under node), a real child process.
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "acp/client/client.h"
#include "tests/support/acp_sdk.h"

namespace nuvrel::acp::client {
namespace {

using namespace std::chrono_literals;

// Runs the client against a real agent child. SetUp skips the test when the runtime cannot be
// found, and fails it when locating the runtime itself reports an error.
class SdkAgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sdk_ = testsupport::FindAcpSdk();
    if (!sdk_.skip.empty()) GTEST_SKIP() << sdk_.skip;
    ASSERT_TRUE(sdk_.error.empty()) << sdk_.error;
  }

  // The agent with `scenario` for its prompts, initialised, with a session.
  std::unique_ptr<Client> StartAgent(const std::string& scenario, Config cfg = {}) {
    // Command, Args, WorkDir and OnUpdate are always overwritten, so callers supply only the other
    // Config fields.
    cfg.Command = sdk_.node;
    cfg.Args = {sdk_.dir + "/sdk_agent.mjs", scenario};
    cfg.WorkDir = sdk_.dir;
    // Appends under mu_; Updates() copies under the same lock, so tests read a snapshot.
    cfg.OnUpdate = [this](const UpdateEnvelope& u) {
      std::lock_guard lk(mu_);
      updates_.push_back(u);
    };
    auto client = Start(base::Context(), std::move(cfg));
    EXPECT_TRUE(client) << client.error().Message();
    // A null client tells the test to stop; session_ stays empty if NewSession fails.
    if (!client) return nullptr;
    auto init = (*client)->Initialize(ctx_);
    EXPECT_TRUE(init) << init.error().Message();
    if (init) {
      EXPECT_EQ(init->ProtocolVersion, 1);
    }
    auto session = (*client)->NewSession(ctx_, sdk_.dir);
    EXPECT_TRUE(session) << session.error().Message();
    if (session) session_ = session->SessionID;
    return std::move(*client);
  }

  std::vector<UpdateEnvelope> Updates() {
    std::lock_guard lk(mu_);
    return updates_;
  }

  // The text of the agent's message chunks so far.
  std::vector<std::string> Said() {
    std::vector<std::string> said;
    for (const auto& u : Updates()) {
      auto* chunk = std::get_if<ContentChunk>(&u.Update);
      // Skips user and thought chunks and every other update kind.
      if (chunk == nullptr || chunk->SessionUpdate != "agent_message_chunk") continue;
      auto tree = base::Parse(chunk->Content);
      TextChunk text;
      // Chunks whose content is not a text block are dropped.
      if (tree && FromJson(*tree, text)) said.push_back(text.Text);
    }
    return said;
  }

  testsupport::AcpSdk sdk_;
  // Generous: nothing here should come near it, but nothing may hang either.
  base::Context ctx_ = base::WithTimeout(base::Context(), 60s).first;
  std::string session_;
  std::mutex mu_;
  std::vector<UpdateEnvelope> updates_;
};

TEST_F(SdkAgentTest, PromptDeliversEveryUpdateTypedBeforeItReturns) {
  auto client = StartAgent("updates");
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(session_, "sdk-session-1");
  auto done = client->Prompt(ctx_, session_, "look");
  ASSERT_TRUE(done) << done.error().Message();
  EXPECT_EQ(done->StopReason, "end_turn");
  auto updates = Updates();
  std::vector<size_t> kinds;
  for (const auto& u : updates) {
    EXPECT_EQ(u.SessionID, session_);
    // index() follows the Update variant's order: 0 plan, 1 tool call, 2 tool call update, 3
    // chunk, 4 mode, 5 session info, 6 config options, 7 commands.
    kinds.push_back(u.Update.index());
  }
  // user, thought and message chunks, tool call and its update, plan, mode,
  // session info, config options, commands.
  EXPECT_THAT(kinds, ::testing::ElementsAre(3, 3, 3, 1, 2, 0, 4, 5, 6, 7));
  // The size is checked before indexing, so the std::get calls below stay in range.
  ASSERT_EQ(updates.size(), 10u);
  const auto& call = std::get<schema::ToolCall>(updates[3].Update);
  EXPECT_EQ(call.Title, "Read notes.txt");
  EXPECT_EQ(call.Kind, "read");
  const auto& result = std::get<schema::ToolCallUpdate>(updates[4].Update);
  EXPECT_EQ(result.Status, "completed");
  ASSERT_EQ(result.Content.size(), 1u);
  EXPECT_EQ(std::get<schema::PlanUpdate>(updates[5].Update).Entries.at(0).Priority, "high");
  EXPECT_EQ(std::get<schema::CurrentModeUpdate>(updates[6].Update).CurrentModeID, "code");
  EXPECT_EQ(std::get<ConfigOptionUpdate>(updates[8].Update).ConfigOptions.at(0).ID, "model");
  EXPECT_EQ(std::get<AvailableCommandsUpdate>(updates[9].Update).AvailableCommands.size(), 1u);
  EXPECT_THAT(Said(), ::testing::ElementsAre("hello"));
  EXPECT_TRUE(client->Close(ctx_));
}

TEST_F(SdkAgentTest, PermissionIsAnsweredByOurCallback) {
  std::mutex mu;
  std::vector<std::string> offered;
  Config cfg;
  cfg.OnPermissionRequest = [&](const base::Context&, const schema::RequestPermissionRequest& req)
      -> base::Result<schema::RequestPermissionResponse> {
    std::lock_guard lk(mu);
    for (const auto& o : req.Options) offered.push_back(o.OptionID + ":" + o.Kind);
    return schema::RequestPermissionResponse{
        .Outcome = {.Outcome = "selected", .OptionID = "allow"}};
  };
  auto client = StartAgent("permission", std::move(cfg));
  ASSERT_NE(client, nullptr);
  auto done = client->Prompt(ctx_, session_, "write");
  ASSERT_TRUE(done) << done.error().Message();
  EXPECT_EQ(done->StopReason, "end_turn");
  // The options arrive in the agent's order, each with its kind.
  EXPECT_THAT(offered, ::testing::ElementsAre("allow:allow_once", "reject:reject_once"));
  // The agent reports back the outcome our callback chose.
  EXPECT_THAT(Said(), ::testing::ElementsAre("permission: selected allow"));
  EXPECT_TRUE(client->Close(ctx_));
}

TEST_F(SdkAgentTest, CancelEndsAWaitingPrompt) {
  auto client = StartAgent("wait");
  ASSERT_NE(client, nullptr);
  // Starts as an error so that a prompt which never ran cannot pass.
  base::Result<schema::PromptResponse> done = std::unexpected(base::Error::New("not run"));
  std::thread prompt([&] { done = client->Prompt(ctx_, session_, "wait"); });
  auto until = std::chrono::steady_clock::now() + 30s;
  // Waits for the agent's "Waiting." chunk, so the cancel reaches a prompt that is already in
  // flight.
  while (Said().empty() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_THAT(Said(), ::testing::ElementsAre("Waiting."));
  // The cancelled prompt returns a normal result with stop reason "cancelled", not an error.
  EXPECT_TRUE(client->Cancel(session_));
  prompt.join();
  ASSERT_TRUE(done) << done.error().Message();
  EXPECT_EQ(done->StopReason, "cancelled");
  EXPECT_TRUE(client->Close(ctx_));
}

TEST_F(SdkAgentTest, ChildDyingMidPrompt) {
  auto client = StartAgent("die");
  ASSERT_NE(client, nullptr);
  auto done = client->Prompt(ctx_, session_, "die");
  // A child dying mid-prompt gives the same -32000 error as a clean early exit.
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().Message(), "acp rpc error -32000: connection closed before response");
  auto start = std::chrono::steady_clock::now();
  auto closed = client->Close(ctx_);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  ASSERT_FALSE(closed);
  // Close reports the child's exit status as its error.
  EXPECT_EQ(closed.error().Message(), "exit status 3");
  EXPECT_THAT(client->StderrTail(4096), ::testing::EndsWith("sdk_agent: dying mid-prompt"));
}

TEST_F(SdkAgentTest, CumulativeChunksArriveAsSent) {
  auto client = StartAgent("cumulative");
  ASSERT_NE(client, nullptr);
  auto done = client->Prompt(ctx_, session_, "go");
  ASSERT_TRUE(done) << done.error().Message();
  // Each cumulative chunk is delivered as sent, not merged or trimmed into a delta.
  EXPECT_THAT(Said(), ::testing::ElementsAre("hel", "hello", "hello world"));
  EXPECT_TRUE(client->Close(ctx_));
}

}  // namespace
}  // namespace nuvrel::acp::client
