/*
 * Tests the local driver and its table against a real stack from StackFixture, whose fake model
 * server (server_) answers each request with a queued FakeReply. The first test calls table
 * functions beside the same stack calls and compares results; the others drive a GatewayDriver end
 * to end: submitting turns across a gateway rebuild, listing sessions, reading status and
 * completions, interrupting a held turn, and connecting models whose settings land in the store's
 * config.json. Turns are read through drain, which waits at most thirty seconds for the event
 * queue to close, and finalText, which also fails on any error event.
 */
#include "tui/gatewaydriver/local.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/gatewayapp/services.h"
#include "app/gatewayapp/stack_testing.h"
#include "base/fs/fs.h"
#include "base/sync/latch.h"
#include "base/testing/deadline.h"
#include "gateway/core/contracts.h"
#include "gateway/core/event.h"

namespace nuvrel::tui::gatewaydriver {
namespace {

namespace core = gateway::core;
using testsupport::FakeReply;

// A default-constructed context used for every call that is not bounded by its own deadline.
const base::Context kCtx;

// A turn's envelopes, read until its queue closes (bounded).
std::vector<core::EventEnvelope> drain(driver::Turn& turn) {
  std::vector<core::EventEnvelope> got;
  // The thirty-second deadline bounds the loop: Pop yields nothing once the queue closes or the
  // context expires, and the check below tells the two apart.
  auto [ctx, cancel] = base::WithTimeout(base::Context(), std::chrono::seconds(30));
  while (auto envelope = turn.Events().Pop(ctx)) got.push_back(std::move(*envelope));
  EXPECT_FALSE(ctx.Done()) << "the turn did not end";
  // Release the timeout context now that reading is done.
  cancel();
  return got;
}

// The assistant's last text of a turn that ended without error.
std::string finalText(driver::Turn& turn) {
  std::string text;
  for (const core::EventEnvelope& envelope : drain(turn)) {
    // gtest evaluates the streamed message only when the expectation fails, so Err is dereferenced
    // only when it is set.
    EXPECT_FALSE(envelope.Err) << envelope.Err->Message;
    const auto& narrative = envelope.Event.Narrative;
    // Later assistant narratives overwrite earlier ones and empty ones are skipped, so a turn
    // ending in an empty narrative still reports the last text.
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
    // A failure is recorded as non-fatal and null is returned, so each test follows with
    // ASSERT_TRUE on the result.
    EXPECT_TRUE(driver) << (driver ? "" : driver.error().Message());
    return driver ? *driver : nullptr;
  }
};

TEST_F(LocalDriverTest, TheTableCarriesTheStacksAnswers) {
  auto stack = MustStack(StackConfig("t"));
  ASSERT_TRUE(stack);
  auto table = driverStack(stack);
  ASSERT_TRUE(table);
  // The plain values are the ones the stack gave when the table was built.
  EXPECT_EQ(table->Sessions, stack->Sessions());
  EXPECT_EQ(table->AppName, stack->AppName());
  EXPECT_EQ(table->UserID, stack->UserID());
  EXPECT_EQ(table->Workspace, stack->Workspace());
  // cli-tui is the binding key; the session's ref is used by every per-session call below.
  auto session = table->StartSession(kCtx, "s1", "cli-tui");
  ASSERT_TRUE(session) << session.error().Message();
  const sdk::session::SessionRef ref = session->Ref();

  // A model stored through the table is the stack's default, and reads back whole.
  const ModelConfig model{.Provider = "deepseek",
                          .Model = "chat-model",
                          .TokenEnv = "NUVREL_DRIVER_TEST_TOKEN",
                          .ContextWindowTokens = 64000,
                          .ReasoningLevels = {"low", "high"}};
  // Connect returns the stored model's ID, and the new default alias is provider/model, here
  // deepseek/chat-model.
  auto id = table->Connect(model);
  ASSERT_TRUE(id) << id.error().Message();
  EXPECT_EQ(table->DefaultModelAlias(), stack->DefaultModelAlias());
  EXPECT_EQ(table->DefaultModelAlias(), "deepseek/chat-model");
  auto stored = table->ModelConfig("deepseek/chat-model");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->ID, *id);
  EXPECT_EQ(stored->Provider, "deepseek");
  EXPECT_EQ(stored->Model, "chat-model");
  EXPECT_EQ(stored->TokenEnv, "NUVREL_DRIVER_TEST_TOKEN");
  EXPECT_EQ(stored->ContextWindowTokens, 64000);
  EXPECT_EQ(stored->ReasoningLevels, (std::vector<std::string>{"low", "high"}));
  EXPECT_FALSE(table->ModelConfig("no/such-model"));

  // The level, trimmed, is the first further argument.
  ASSERT_TRUE(table->UseModel(kCtx, ref, "deepseek/chat-model", {" high ", "ignored"}));
  auto state = table->SessionRuntimeState(kCtx, ref);
  ASSERT_TRUE(state) << state.error().Message();
  EXPECT_EQ(state->ModelID, *id);
  // The level stored is the trimmed "high", not the padded argument.
  EXPECT_EQ(state->ReasoningEffort, "high");
  // The mode is accepted in capitals and answered, and stored, in lower case.
  auto mode = table->SetSessionMode(kCtx, ref, "MANUAL");
  ASSERT_TRUE(mode);
  EXPECT_EQ(*mode, "manual");
  EXPECT_EQ(table->SessionRuntimeState(kCtx, ref)->SessionMode, "manual");

  auto choices = table->ListModelChoices(kCtx, ref);
  auto want_choices = stack->ListModelChoices(kCtx, ref);
  ASSERT_TRUE(choices && want_choices);
  ASSERT_EQ(choices->size(), want_choices->size());
  // Compared element by element with each ModelChoice built positionally, which depends on the
  // driver record's field order.
  for (std::size_t i = 0; i < choices->size(); ++i) {
    const ModelChoice& got = (*choices)[i];
    const app::gatewayapp::ModelChoice& want = (*want_choices)[i];
    EXPECT_EQ(got, (ModelChoice{want.ID, want.Alias, want.Provider, want.Model, want.ProfileID,
                                want.EndpointID, want.BaseURL, want.Detail}));
  }

  const app::gatewayapp::SandboxStatus sandbox = stack->SandboxStatus();
  EXPECT_EQ(table->SandboxStatus(),
            (SandboxStatus{sandbox.RequestedBackend, sandbox.ResolvedBackend, sandbox.Route,
                           sandbox.FallbackReason, sandbox.SecuritySummary}));
  auto report = table->Doctor(kCtx, {.SessionRef = ref, .SessionID = "s1"});
  ASSERT_TRUE(report) << report.error().Message();
  EXPECT_EQ(report->StoreDir, store_);
  EXPECT_EQ(report->SessionID, "s1");
  EXPECT_EQ(report->SessionMode, "manual");
  EXPECT_EQ(report->ActiveProvider, "deepseek");
  EXPECT_TRUE(report->MissingAPIKey);  // the variable is not set
  EXPECT_EQ(report->SandboxRoute, sandbox.Route);

  // The capitalised name still finds the model connected as deepseek above.
  EXPECT_EQ(table->ListProviderModels("DeepSeek"), std::vector<std::string>{"chat-model"});
  EXPECT_EQ(table->ListACPAgents().size(), stack->ListACPAgents().size());
  EXPECT_EQ(table->ListBuiltinACPAgentAddOptions().size(),
            stack->Agents().ListBuiltinAddOptions().size());
  EXPECT_FALSE(table->ListBuiltinACPAgentAddOptions().empty());
  auto controller = table->ACPControllerStatus(kCtx, ref);
  ASSERT_TRUE(controller);
  // The outer result succeeds while its optional is empty: this session has no ACP controller
  // status to report.
  EXPECT_FALSE(controller->has_value());

  // The stack's refusals come through unchanged.
  auto backend = table->SetSandboxBackend(kCtx, "host");
  ASSERT_FALSE(backend);
  // The message is the stack's own, with no driver prefix added.
  EXPECT_EQ(backend.error().Message(), "gatewayapp: unknown sandbox backend \"host\"");
  auto unregister = table->UnregisterACPAgent("nobody");
  ASSERT_FALSE(unregister);
  EXPECT_EQ(unregister.error().Message(), "gatewayapp: ACP agent \"nobody\" is not registered");

  // Replay, control-plane state and the runtime's task streams reach the
  // stack's gateway.
  EXPECT_NE(table->Gateway->Streams(), nullptr);
  auto replay = table->Gateway->ReplayEvents(kCtx, {.SessionRef = ref});
  ASSERT_TRUE(replay) << replay.error().Message();
  // Durable replay and the control plane both name the session started above, and no turn is
  // active yet.
  EXPECT_TRUE(replay->Durable);
  EXPECT_EQ(replay->SessionRef.SessionID, ref.SessionID);
  auto plane = table->Gateway->ControlPlaneState(kCtx, {.SessionRef = ref});
  ASSERT_TRUE(plane) << plane.error().Message();
  EXPECT_EQ(plane->SessionRef.SessionID, ref.SessionID);
  EXPECT_FALSE(plane->HasActiveTurn);
}

TEST_F(LocalDriverTest, SubmitRunsOnTheGatewayTheStackHasNow) {
  auto stack = MustStack(StackConfig("t"));
  ASSERT_TRUE(stack);
  auto driver = MustDriver(stack);
  ASSERT_TRUE(driver);
  EXPECT_EQ(driver->WorkspaceDir(), workspace_);

  server_.Reply(FakeReply{.Text = "first answer"});
  // The surrounding spaces are trimmed before sending, as the check on the last request's first
  // message shows.
  auto first = driver->Submit(kCtx, {.Text = "  hello  "});
  ASSERT_TRUE(first) << first.error().Message();
  ASSERT_NE(*first, nullptr);
  EXPECT_EQ(finalText(**first), "first answer");
  EXPECT_TRUE((*first)->Close());
  // The driver started this session for the first submit; the second submit must continue it.
  const std::string session_id = driver->currentSession()->SessionID;
  EXPECT_EQ((*first)->SessionRef().SessionID, session_id);

  const std::shared_ptr<core::Gateway> before = stack->Gateway();
  // rebuildGateway replaces the stack's gateway, which the driver's forwarding must follow.
  ASSERT_TRUE(stack->rebuildGateway());
  const std::shared_ptr<core::Gateway> after = stack->Gateway();
  ASSERT_NE(after, before);

  // The latch holds the fake reply until Set, so the second turn is still running while the checks
  // below look for it.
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
  // Let the model answer so the turn can end and drain returns.
  release->Set();
  EXPECT_EQ(finalText(**second), "second answer");
  EXPECT_TRUE((*second)->Close());
  EXPECT_EQ(driver->currentSession()->SessionID, session_id);
  // The second request begins with the first prompt, trimmed, so the session's history survived
  // the rebuild.
  EXPECT_EQ(server_.Requests().back().Messages.front(), "hello");
}

TEST_F(LocalDriverTest, ListedSessionsShowTheirStoredModel) {
  auto stack = MustStack(StackConfig("t"));
  ASSERT_TRUE(stack);
  // The title has surrounding spaces, which the listed row shows trimmed.
  auto titled = stack->Gateway()->StartSession(kCtx, {.AppName = stack->AppName(),
                                                      .UserID = stack->UserID(),
                                                      .Workspace = stack->Workspace(),
                                                      .Title = "  Fix the build "});
  ASSERT_TRUE(titled) << titled.error().Message();
  // Gives the titled session a stored model, which its row reads back.
  ASSERT_TRUE(stack->UseModel(kCtx, titled->Ref(), stack->DefaultModelAlias()));
  // A second session with no title, under a different binding key.
  ASSERT_TRUE(stack->StartSession(kCtx, "untitled", "other"));

  auto driver = MustDriver(stack);
  ASSERT_TRUE(driver);
  auto rows = driver->ListSessions(kCtx, 0);
  ASSERT_TRUE(rows) << rows.error().Message();
  ASSERT_EQ(rows->size(), 1u);  // the untitled session has nothing to show
  const driver::ResumeCandidate& row = rows->front();
  EXPECT_EQ(row.SessionID, titled->SessionID);
  EXPECT_EQ(row.Title, "Fix the build");
  EXPECT_EQ(row.Prompt, "Fix the build");
  EXPECT_EQ(row.Model, stack->DefaultModelID());  // read from the loaded session's state
  EXPECT_EQ(row.Workspace, workspace_);
  // The session was created moments ago, so its age reads just now.
  EXPECT_EQ(row.Age, "just now");
}

TEST_F(LocalDriverTest, StatusAndCompletionOverTheStack) {
  auto stack = MustStack(StackConfig("t"));
  ASSERT_TRUE(stack);
  auto driver = MustDriver(stack);
  ASSERT_TRUE(driver);

  // Without a session: the stack's model and store, nothing counted.
  auto before = driver->Status(kCtx);
  ASSERT_TRUE(before) << before.error().Message();
  EXPECT_EQ(before->SessionID, "");
  EXPECT_EQ(before->Workspace, workspace_);
  EXPECT_EQ(before->StoreDir, store_);
  EXPECT_EQ(before->Provider, "openai");
  EXPECT_EQ(before->ModelName, "m");
  EXPECT_EQ(before->Model, stack->DefaultModelAlias());
  EXPECT_EQ(before->Surface, "cli-tui");
  EXPECT_EQ(before->SessionTotalTokens, 0);
  EXPECT_FALSE(driver->currentSession());  // Status starts none

  // One turn's usage (7 in, 3 out) is what the session sums hold.
  server_.Reply(FakeReply{.Text = "done"});
  auto turn = driver->Submit(kCtx, {.Text = "count me"});
  ASSERT_TRUE(turn && *turn) << (turn ? "no turn" : turn.error().Message());
  EXPECT_EQ(finalText(**turn), "done");
  EXPECT_TRUE((*turn)->Close());
  auto after = driver->Status(kCtx);
  ASSERT_TRUE(after) << after.error().Message();
  EXPECT_EQ(after->SessionID, driver->currentSession()->SessionID);
  EXPECT_EQ(after->SessionInputTokens, 7);
  EXPECT_EQ(after->SessionOutputTokens, 3);
  // 10 = 7 + 3: the session total sums the one turn's input and output.
  EXPECT_EQ(after->SessionTotalTokens, 10);
  EXPECT_GT(after->TotalTokens, 0);
  EXPECT_EQ(after->PromptTokens, after->TotalTokens);

  // Files of the stack's workspace; the session has no participants to offer.
  ASSERT_TRUE(base::WriteFile(workspace_ + "/notes.md", "x", 0644));
  // A walk that met its deadline on a busy machine finds nothing: the file
  // shows on the first that gets to it.
  base::Result<std::vector<driver::CompletionCandidate>> files;
  base::testkit::WaitUntil([&] {
    // The prefix note matches notes.md; the retry also stops on an error, so the assertion below
    // can report it.
    files = driver->CompleteFile(kCtx, "note", 0);
    return !files || !files->empty();
  });
  ASSERT_TRUE(files) << files.error().Message();
  ASSERT_EQ(files->size(), 1u);
  EXPECT_EQ(files->front().Path, workspace_ + "/notes.md");
  auto mentions = driver->CompleteMention(kCtx, "", 0);
  ASSERT_TRUE(mentions) << mentions.error().Message();
  EXPECT_TRUE(mentions->empty());
}

TEST_F(LocalDriverTest, InterruptStopsTheRunningTurn) {
  auto stack = MustStack(StackConfig("t"));
  ASSERT_TRUE(stack);
  auto driver = MustDriver(stack);
  ASSERT_TRUE(driver);
  auto release = std::make_shared<base::Latch>();
  // The held reply keeps the turn running until Interrupt is sent.
  server_.Reply(FakeReply{.Text = "never shown", .Await = release});

  auto turn = driver->Submit(kCtx, {.Text = "long job"});
  ASSERT_TRUE(turn) << turn.error().Message();
  ASSERT_NE(*turn, nullptr);
  // The first Interrupt succeeds because the turn is still waiting on the held reply.
  EXPECT_TRUE(driver->Interrupt(kCtx));
  // The turn ends without waiting for the model; its last word is the cancellation.
  const std::vector<core::EventEnvelope> events = drain(**turn);
  ASSERT_FALSE(events.empty());
  ASSERT_TRUE(events.back().Err);
  EXPECT_THAT(events.back().Err->Message, ::testing::HasSubstr("context canceled"));
  // Release the latch after the turn has ended so the fake server's held reply can finish.
  release->Set();
  EXPECT_TRUE((*turn)->Close());

  // Nothing runs any more: the gateway's own refusal comes through.
  auto again = driver->Interrupt(kCtx);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "gateway: session has no active run");
}

TEST_F(LocalDriverTest, ConnectSavesTheModelAndSwitchesTheSession) {
  auto stack = MustStack(StackConfig("t"));
  ASSERT_TRUE(stack);
  auto driver = MustDriver(stack);
  ASSERT_TRUE(driver);
  auto session = driver->NewSession(kCtx);
  ASSERT_TRUE(session) << session.error().Message();
  const std::string config_path = store_ + "/config.json";
  auto config = [&] {
    // parse with allow_exceptions false returns a discarded value on bad JSON instead of throwing,
    // and a missing file reads as the empty object.
    return nlohmann::json::parse(base::ReadFile(config_path).value_or("{}"), nullptr, false);
  };
  auto profileOf = [&](const std::string& provider) {
    nlohmann::json file = config();
    // The first profile whose provider matches wins; with none, an empty JSON value comes back.
    for (const auto& profile : file["models"]["profiles"]) {
      if (profile.value("provider", "") == provider) return profile;
    }
    return nlohmann::json();
  };
  auto sessionModel = [&] {
    auto loaded = stack->Sessions()->LoadSession(kCtx, {.SessionRef = session->Ref()});
    EXPECT_TRUE(loaded) << (loaded ? "" : loaded.error().Message());
    const base::Json& state = loaded ? loaded->State.Get() : base::Json();
    // Reads the model key from the loaded session's state; anything but an object gives an empty
    // string. The checks below compare it with model IDs.
    return state.is_object() ? state.value(core::kStateCurrentModelAlias, "") : std::string();
  };

  // A typed key is saved, in a file only its owner reads.
  auto typed = driver->Connect(kCtx, {.Provider = "openai-compatible",
                                      .Model = "typed-model",
                                      .BaseURL = server_.OpenAIBaseURL(),
                                      .APIKey = " sk-typed-secret "});
  ASSERT_TRUE(typed) << typed.error().Message();
  const std::string typed_id = stack->DefaultModelID();
  EXPECT_EQ(typed->Model, stack->DefaultModelAlias());
  EXPECT_EQ(sessionModel(), typed_id);
  auto info = base::Stat(config_path);
  ASSERT_TRUE(info);
  // Only the permission bits are compared: owner read and write, nothing for group or others.
  EXPECT_EQ(info->mode & 0777, 0600u);
  EXPECT_EQ(profileOf("openai-compatible").value("token", ""), "sk-typed-secret");

  // The session runs on the new model.
  server_.Reply(FakeReply{.Text = "from the new model"});
  auto turn = driver->Submit(kCtx, {.Text = "hi"});
  ASSERT_TRUE(turn && *turn) << (turn ? "no turn" : turn.error().Message());
  EXPECT_EQ(finalText(**turn), "from the new model");
  EXPECT_TRUE((*turn)->Close());
  // The fake server saw the model name just connected.
  EXPECT_EQ(server_.Requests().back().Model, "typed-model");

  // A key named by its variable: only the name is saved.
  auto named = driver->Connect(kCtx, {.Provider = "openai",
                                      .Model = "gpt-4o",
                                      .BaseURL = server_.OpenAIBaseURL(),
                                      .APIKey = "env:OPENAI_API_KEY"});
  ASSERT_TRUE(named) << named.error().Message();
  // Each Connect makes the new model the default and moves the open session onto it.
  EXPECT_NE(stack->DefaultModelID(), typed_id);
  EXPECT_EQ(sessionModel(), stack->DefaultModelID());
  const nlohmann::json profile = profileOf("openai");
  EXPECT_EQ(profile.value("token_env", ""), "OPENAI_API_KEY");
  EXPECT_FALSE(profile.contains("token")) << profile.dump();

  // A second model at a stored provider and URL needs no key.
  auto reused = driver->Connect(kCtx, {.Provider = "openai-compatible",
                                       .Model = "second-model",
                                       .BaseURL = server_.OpenAIBaseURL() + "/"});
  ASSERT_TRUE(reused) << reused.error().Message();
  EXPECT_EQ(sessionModel(), stack->DefaultModelID());
}

}  // namespace
}  // namespace nuvrel::tui::gatewaydriver
