// The stack's session, sandbox, model and diagnostic operations and their
// facades, over real stacks in temporary directories with the model served
// by a loopback fake provider.

#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/gatewayapp/services.h"
#include "app/gatewayapp/stack.h"
#include "app/gatewayapp/stack_testing.h"
#include "base/fs/fs.h"
#include "base/fs/test_fixture.h"
#include "base/sync/latch.h"
#include "base/testing/temp_dir.h"
#include "base/text/path.h"
#include "gateway/core/turn_handle.h"
#include "sdk/sandbox/runtime.h"
#include "tests/support/fake_model_server.h"

namespace nuvrel::app::gatewayapp {
namespace {

namespace core = gateway::core;
namespace sandbox = sdk::sandbox;
using base::Json;
using base::testing_fs::ScopedEnv;
using stacktest::ErrText;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using testsupport::FakeReply;

// Background context shared by every test; only Drain derives a bounded context from it.
const base::Context kCtx = base::Context::Background();

// Tests drive real stacks built by the StackFixture base, which also supplies store_ and the fake
// model server server_ used below.
class StackOpsTest : public stacktest::StackFixture {
 protected:
  // Every stack carries the same run token, so tests can check it never reaches the saved config
  // file or doctor output.
  LocalStackConfig Config() const { return StackConfig("sk-run-secret"); }

  // The third argument is what Doctor's BindingKey "test" later finds. On failure the error is
  // recorded without stopping the test, and an empty ref is returned so later checks fail instead
  // of crashing.
  sdk::session::SessionRef MustSession(Stack& stack, std::string_view id) {
    auto session = stack.StartSession(kCtx, id, "test");
    EXPECT_TRUE(session) << ErrText(session);
    return session ? session->Ref() : sdk::session::SessionRef{};
  }

  // Keys are sorted so equality with literal Json objects does not depend on key order; a failed
  // read is recorded and the default Json is compared instead.
  Json State(Stack& stack, const sdk::session::SessionRef& ref) {
    auto state = stack.Sessions()->SnapshotState(kCtx, ref);
    EXPECT_TRUE(state) << ErrText(state);
    return base::SortKeys(state.value_or(Json()));
  }

  // The updater ignores the old state and stores `state` whole, so each case starts from exactly
  // this state.
  void SetState(Stack& stack, const sdk::session::SessionRef& ref, Json state) {
    ASSERT_TRUE(stack.Sessions()->UpdateState(
        kCtx, ref, [&](const Json&) -> base::Result<Json> { return state; }));
  }

  // A missing file reads as empty text, so the checks still run when nothing was saved.
  std::string ConfigText() { return base::ReadFile(store_ + "/config.json").value_or(""); }
};

// Drains a turn's envelopes until its queue closes (bounded by 30 s).
void Drain(core::TurnHandle& handle) {
  // Pop returns an empty result once the queue closes or the 30 s context expires; both end the
  // loop.
  auto [ctx, cancel] = base::WithTimeout(base::Context(), std::chrono::seconds(30));
  while (handle.Events().Pop(ctx)) {
  }
  // Only an expired context tells a timeout from a closed queue.
  EXPECT_FALSE(ctx.Done()) << "the turn did not end";
  // Cancelled after the check, since cancelling first would mark the context done.
  cancel();
}

// ---------------------------------------------------------------------------
// Session modes

TEST_F(StackOpsTest, SessionModeWordsAndCycling) {
  auto stack = MustStack(Config());
  ASSERT_TRUE(stack);
  const auto ref = MustSession(*stack, "s1");
  StatusService status = stack->Status();

  // Each case starts with only the sandbox-mode key set to manual. Words are trimmed and
  // lowercased; "manual" stays manual, and every other word, including full_access, plan and
  // empty, becomes auto-review.
  struct Case {
    std::string word, want;
  } cases[] = {{" MANUAL ", "manual"},
               {"full_access", "auto-review"},
               {"plan", "auto-review"},
               {"", "auto-review"},
               {"manual", "manual"}};
  for (const Case& c : cases) {
    SetState(*stack, ref, {{"gateway.current_sandbox_mode", "manual"}});
    auto got = status.SetSessionMode(kCtx, ref, c.word);
    ASSERT_TRUE(got) << ErrText(got);
    EXPECT_EQ(*got, c.want) << c.word;
    // The sandbox-mode key is gone; only the new session mode remains.
    EXPECT_EQ(State(*stack, ref), (Json{{"gateway.current_session_mode", c.want}})) << c.word;
  }

  const auto fresh = MustSession(*stack, "s2");
  // A session with no stored mode is not treated as manual, so its first cycle gives manual and
  // its second auto-review.
  EXPECT_EQ(status.CycleSessionMode(kCtx, fresh).value_or(""), "manual");
  EXPECT_EQ(status.CycleSessionMode(kCtx, fresh).value_or(""), "auto-review");

  const auto old = MustSession(*stack, "s3");
  // A session storing only the sandbox-mode key reports that value as both its session mode and
  // its sandbox mode.
  SetState(*stack, old, {{"gateway.current_sandbox_mode", "manual"}});
  auto state = status.SessionRuntimeState(kCtx, old);
  ASSERT_TRUE(state) << ErrText(state);
  EXPECT_EQ(state->SessionMode, "manual");
  EXPECT_EQ(state->SandboxMode, "manual");
}

TEST_F(StackOpsTest, PermissionModeIsTheDefaultOfSessionsStoringNone) {
  // The stack's permission mode is the default for sessions storing no mode, and Doctor reports
  // the same value.
  LocalStackConfig config = Config();
  config.PermissionMode = "manual";
  auto stack = MustStack(config);
  ASSERT_TRUE(stack);
  auto state = stack->SessionRuntimeState(kCtx, MustSession(*stack, "s1"));
  ASSERT_TRUE(state) << ErrText(state);
  EXPECT_EQ(state->SessionMode, "manual");
  auto report = stack->Doctor(kCtx, {});
  ASSERT_TRUE(report) << ErrText(report);
  EXPECT_EQ(report->SessionMode, "manual");
}

// ---------------------------------------------------------------------------
// Sandbox backend

// A factory that records the backend each rebuild asks for and builds the
// host backend, or fails while `fail` is set.
struct BackendLog {
  // Serializes the factory's appends to requested.
  std::mutex mu;
  std::vector<std::string> requested;
  bool fail = false;

  Stack::SandboxFactory Factory() {
    return
        [this](const sandbox::Config& config) -> base::Result<std::shared_ptr<sandbox::Runtime>> {
          std::lock_guard lk(mu);
          // Recorded before the failure check, so a refused rebuild still shows which backend was
          // asked for.
          requested.push_back(config.RequestedBackend);
          if (fail) return std::unexpected(base::Error::New("sandbox: backend cannot start"));
          // Forces the host backend so the rebuild succeeds on any machine, while the stack still
          // records the type that was asked for.
          sandbox::Config host = config;
          host.RequestedBackend = sandbox::kBackendHost;
          return sandbox::New(host);
        };
  }
};

TEST_F(StackOpsTest, SandboxBackendChangeRebuildsSavesAndRestores) {
  auto stack = MustStack(Config());
  ASSERT_TRUE(stack);
  BackendLog log;
  stack->setSandboxFactory(log.Factory());
  StatusService status = stack->Status();

  // "host" is not a backend one may request; the message quotes the input.
  auto host = status.SetSandboxBackend(kCtx, "host");
  ASSERT_FALSE(host);
  EXPECT_EQ(host.error().Message(), R"(gatewayapp: unknown sandbox backend "host")");

  const auto before = stack->Gateway();
  // Mixed case and spaces normalize to "bwrap", and a successful change builds a new gateway.
  auto changed = status.SetSandboxBackend(kCtx, " BWRAP ");
  ASSERT_TRUE(changed) << ErrText(changed);
  EXPECT_NE(stack->Gateway(), before) << "a new gateway";
  EXPECT_EQ(log.requested.back(), "bwrap");
  EXPECT_EQ(stack->sandboxConfig().RequestedType, "bwrap");
  EXPECT_EQ(changed->Route, "sandbox") << "the status of the new facade";
  EXPECT_THAT(ConfigText(), HasSubstr(R"("requested_type": "bwrap")"));
  auto file = base::Stat(store_ + "/config.json");
  auto dir = base::Stat(store_);
  ASSERT_TRUE(file && dir);
  // The config file is owner-only (0600) inside an owner-only (0700) store directory.
  EXPECT_EQ(file->mode & 0777, 0600u);
  EXPECT_EQ(dir->mode & 0777, 0700u);
  EXPECT_THAT(ConfigText(), Not(HasSubstr("sk-run-secret")));

  // A failing rebuild returns the factory's error unchanged, keeps the old gateway and puts the
  // previous type back both in memory and in the file.
  log.fail = true;
  const auto kept = stack->Gateway();
  auto failed = status.SetSandboxBackend(kCtx, "Seatbelt");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "sandbox: backend cannot start");
  EXPECT_EQ(log.requested.back(), "seatbelt");
  EXPECT_EQ(stack->Gateway(), kept);
  EXPECT_EQ(stack->sandboxConfig().RequestedType, "bwrap") << "the previous type is restored";
  EXPECT_THAT(ConfigText(), HasSubstr(R"("requested_type": "bwrap")"));
}

TEST_F(StackOpsTest, GuardRefusesWhileATurnRunsAndChangesNothing) {
  auto stack = MustStack(Config());
  ASSERT_TRUE(stack);
  const auto ref = MustSession(*stack, "busy");
  // The reply waits on this latch, so the turn stays active while the guarded operations are
  // tried.
  auto release = std::make_shared<base::Latch>();
  server_.Reply(FakeReply{.Text = "late", .Await = release});
  auto turn = stack->BeginTurn(kCtx, {.SessionRef = ref, .Input = "a", .Surface = "headless"});
  ASSERT_TRUE(turn) << ErrText(turn);

  const auto gateway = stack->Gateway();
  auto mode = stack->SetSessionMode(kCtx, ref, "manual");
  ASSERT_FALSE(mode);
  EXPECT_THAT(mode.error().Message(),
              HasSubstr("cannot change session mode while 1 turn(s) are active"));
  auto backend = stack->SetSandboxBackend(kCtx, "bwrap");
  ASSERT_FALSE(backend);
  EXPECT_THAT(backend.error().Message(),
              HasSubstr("cannot change sandbox backend while 1 turn(s)"));
  auto connect = stack->Connect({.Provider = "deepseek", .Model = "chat-model"});
  ASSERT_FALSE(connect);
  EXPECT_EQ(connect.error().Message(),
            "gatewayapp: cannot connect model while 1 turn(s) are active (session(s): busy); "
            "wait for completion or interrupt the running turn first");
  // Nothing changed: same gateway, still the host type, no new alias and no config file written.
  EXPECT_EQ(stack->Gateway(), gateway);
  EXPECT_EQ(stack->sandboxConfig().RequestedType, "host");
  EXPECT_FALSE(stack->HasModelAlias("deepseek/chat-model"));
  EXPECT_FALSE(base::Exists(store_ + "/config.json"));

  // Doctor still answers while the turn runs, and counts it with its session.
  auto report = stack->Doctor(kCtx, {});
  ASSERT_TRUE(report) << ErrText(report);
  EXPECT_EQ(report->ActiveTurnCount, 1);
  EXPECT_EQ(report->ActiveTurnSessions, std::vector<std::string>{"busy"});
  // Releases the reply and drains the turn so it ends before the fixture tears down.
  release->Set();
  Drain(*turn->Handle);
}

// ---------------------------------------------------------------------------
// Models

TEST_F(StackOpsTest, ModelOperationsKeepTokensOutOfTheFile) {
  // The connected model's token is taken from the environment variable named by TokenEnv.
  ScopedEnv env_token("NUVREL_STACKOPS_TOKEN", "sk-env-secret");
  LocalStackConfig config = Config();
  auto stack = MustStack(config);
  ASSERT_TRUE(stack);
  const auto ref = MustSession(*stack, "s1");
  ModelService models = stack->Models();

  auto id = models.Connect(
      {.Provider = "deepseek", .Model = "chat-model", .TokenEnv = "NUVREL_STACKOPS_TOKEN"});
  ASSERT_TRUE(id) << ErrText(id);
  // Connect answers with the full model ID, makes provider/model the default alias and replaces
  // the run's model.
  EXPECT_EQ(*id, "deepseek@default/deepseek/chat-model");
  EXPECT_EQ(models.DefaultAlias(), "deepseek/chat-model");
  EXPECT_EQ(stack->runtimeConfig().Model.ID, *id) << "the run's model is replaced";

  ASSERT_TRUE(models.Use(kCtx, ref, "deepseek/chat-model"));
  // Use stores the full model ID, not the alias, under the session's model-alias key; Delete then
  // leaves an empty state.
  EXPECT_EQ(State(*stack, ref)["gateway.current_model_alias"], *id);
  ASSERT_TRUE(models.Delete(kCtx, ref, "deepseek/chat-model"));
  EXPECT_EQ(State(*stack, ref), Json::object());

  const std::string text = ConfigText();
  // Saving config writes the command line's model but neither the run token nor the environment
  // token.
  EXPECT_THAT(text, HasSubstr("openai/m")) << "the command line's model reaches the file";
  EXPECT_THAT(text, Not(HasSubstr("sk-run-secret")));
  EXPECT_THAT(text, Not(HasSubstr("sk-env-secret")));
}

TEST_F(StackOpsTest, DoctorOverTheStackNamesOnlyTheTokenSource) {
  auto stack = MustStack(Config());
  ASSERT_TRUE(stack);
  MustSession(*stack, "s1");
  auto report = stack->Status().Doctor(kCtx, {.BindingKey = "test"});
  ASSERT_TRUE(report) << ErrText(report);
  // The session is found by the binding key given when it started, not by its ID.
  EXPECT_EQ(report->SessionID, "s1") << "found through the binding key";
  EXPECT_EQ(report->ActiveModelAlias, "openai/m");
  EXPECT_EQ(report->TokenSource, "memory");
  EXPECT_EQ(report->StoreDir, store_);
  EXPECT_EQ(report->ConfigPath, store_ + "/config.json");
  EXPECT_TRUE(report->HostExecution);
  // Neither the text nor the JSON form of the report carries the run token.
  EXPECT_THAT(FormatDoctorText(*report), Not(HasSubstr("sk-run-secret")));
  EXPECT_THAT(MarshalJSON(*report), Not(HasSubstr("sk-run-secret")));

  // A session whose state cannot be read is a finding of the report.
  auto unknown = stack->Doctor(kCtx, {.SessionID = "nope"});
  ASSERT_TRUE(unknown) << ErrText(unknown);
  EXPECT_THAT(unknown->Warnings, Contains(HasSubstr("session \"nope\" cannot be read")));
}

TEST_F(StackOpsTest, UsageAndCompaction) {
  LocalStackConfig config = Config();
  config.ContextWindow = 200000;
  auto stack = MustStack(config);
  ASSERT_TRUE(stack);
  const auto ref = MustSession(*stack, "s1");
  ModelService models = stack->Models();

  // No session and no alias give an all-zero snapshot.
  auto blank = models.UsageSnapshot(kCtx, {}, "");
  ASSERT_TRUE(blank) << ErrText(blank);
  EXPECT_EQ(*blank, sdk::compact::UsageSnapshot{});
  auto usage = models.UsageSnapshot(kCtx, ref, "openai/m");
  ASSERT_TRUE(usage) << ErrText(usage);
  // With no window from the model or the registry, the stack's 200000 is used.
  EXPECT_EQ(usage->ContextWindowTokens, 200000) << "no model or registry window: the stack's";

  // Kept between reads, the usage still follows what each session stores.
  const auto other = MustSession(*stack, "s2");
  // Appends alternate between two sessions, and after each one every session is checked against a
  // fresh computation from its own events, so a kept snapshot must neither go stale nor leak into
  // the other session.
  for (const auto& [session, text] :
       std::vector<std::pair<sdk::session::SessionRef, std::string>>{
           {ref, std::string(400, 'a')}, {ref, std::string(40, 'b')}, {other, "c"}, {ref, "d"}}) {
    ASSERT_TRUE(stack->Sessions()->AppendEvent(
        kCtx, {.SessionRef = session,
               .Event = sdk::session::Event{.Type = "user", .Text = text}}));
    for (const sdk::session::SessionRef& read : {session, ref, other}) {
      auto events = sdk::session::ReadSharedEvents(*stack->Sessions(), kCtx, {.SessionRef = read});
      ASSERT_TRUE(events) << ErrText(events);
      auto got = models.UsageSnapshot(kCtx, read, "openai/m");
      ASSERT_TRUE(got) << ErrText(got);
      EXPECT_EQ(*got, sdk::runtime::local::ComputeUsageSnapshot(
                          *events, {}, 200000, {.DefaultContextWindowTokens = 200000}))
          << read.SessionID << " after " << text.size() << " characters";
    }
  }

  // An alias two models share names no model; an unknown one would fall back
  // to the default.
  ASSERT_TRUE(
      stack->Connect({.Provider = "openai", .Model = "m", .BaseURL = "http://127.0.0.1:9/v1"}));
  SetState(*stack, ref, {{"gateway.current_model_alias", "openai/m"}});
  auto compacted = stack->CompactSession(kCtx, ref);
  ASSERT_FALSE(compacted);
  EXPECT_THAT(compacted.error().Message(), HasSubstr("openai/m")) << "the turn resolution's error";
}

// Facades without a stack answer every call: stack operations fail with "stack is unavailable",
// session operations with "sessions service unavailable", and queries give empty, false or default
// values.
TEST(StackFacades, AbsentStackAnswers) {
  ModelService models(nullptr);
  StatusService status(nullptr);
  EXPECT_EQ(ErrText(models.Connect({})), "gatewayapp: stack is unavailable");
  EXPECT_EQ(models.Use(kCtx, {}, "a").error().Message(),
            "gatewayapp: sessions service unavailable");
  EXPECT_EQ(ErrText(models.ListAliases(kCtx, {})), "gatewayapp: stack is unavailable");
  EXPECT_EQ(models.DefaultAlias(), "");
  EXPECT_FALSE(models.HasAlias("a"));
  EXPECT_FALSE(models.Config("a"));
  EXPECT_EQ(ErrText(models.UsageSnapshot(kCtx, {}, "")),
            "gatewayapp: sessions service unavailable");
  EXPECT_EQ(ErrText(status.Doctor(kCtx, {})), "gatewayapp: stack is unavailable");
  EXPECT_EQ(status.Sandbox(), SandboxStatus{});
  EXPECT_EQ(ErrText(status.SetSandboxBackend(kCtx, "bwrap")), "gatewayapp: stack is unavailable");
  EXPECT_EQ(ErrText(status.SetSessionMode(kCtx, {}, "manual")),
            "gatewayapp: sessions service unavailable");
}

}  // namespace
}  // namespace nuvrel::app::gatewayapp
