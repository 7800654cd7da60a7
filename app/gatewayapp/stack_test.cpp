// The local stack over a temporary home and store, with its model served by
// a loopback fake provider: construction and its defaults, the sandbox
// settings and policy roots, the tool augmenter, the reconfiguration guard,
// rebuilds with the turn-start gate, and the permission mode.

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/gatewayapp/stack.h"
#include "app/gatewayapp/stack_testing.h"
#include "app/gatewayapp/store_guard.h"
#include "app/gatewayapp/system_prompt.h"
#include "base/fs/fs.h"
#include "base/fs/test_fixture.h"
#include "base/sync/latch.h"
#include "base/testing/temp_dir.h"
#include "base/text/path.h"
#include "base/text/text.h"
#include "gateway/core/event.h"
#include "gateway/core/resolver.h"
#include "gateway/core/turn_handle.h"
#include "sdk/sandbox/runtime.h"
#include "sdk/session/file/store.h"
#include "tests/support/fake_model_server.h"

namespace nuvrel::app::gatewayapp {
namespace {

namespace core = gateway::core;
namespace sandbox = sdk::sandbox;
using base::Json;
using base::testing_fs::ScopedEnv;
using stacktest::ErrText;
using ::testing::Contains;
using ::testing::IsSupersetOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testsupport::FakeReply;
using testsupport::FakeRequest;

const base::Context kCtx = base::Context::Background();

// A facade that records its closing and every command run after it.
class RecordingFacade : public sandbox::Runtime {
 public:
  // Every call goes to inner_. Close and the two command entry points also update the counters,
  // which are atomic because turns may close or run while the test reads them.
  explicit RecordingFacade(std::shared_ptr<sandbox::Runtime> inner) : inner_(std::move(inner)) {}

  // The facade is marked closed before the inner runtime closes, so any command counted after this
  // point lands in runs_after_close_.
  base::Status Close() override {
    closed_ = true;
    return inner_->Close();
  }
  sandbox::Descriptor Describe() override { return inner_->Describe(); }
  std::shared_ptr<sandbox::FileSystem> FileSystem() override { return inner_->FileSystem(); }
  std::shared_ptr<sandbox::FileSystem> FileSystemFor(const sandbox::Constraints& c) override {
    return inner_->FileSystemFor(c);
  }
  base::Result<std::shared_ptr<sandbox::Session>> OpenSession(const std::string& id) override {
    return inner_->OpenSession(id);
  }
  base::Result<std::shared_ptr<sandbox::Session>> OpenSessionRef(
      const sandbox::SessionRef& ref) override {
    return inner_->OpenSessionRef(ref);
  }
  sandbox::CommandOutcome Run(const base::Context& ctx,
                              const sandbox::CommandRequest& request) override {
    // Each command is counted, and counted again separately when it comes after Close; the race
    // test requires that second count to stay 0.
    ++runs_;
    if (closed_) ++runs_after_close_;
    return inner_->Run(ctx, request);
  }
  base::Result<std::shared_ptr<sandbox::Session>> Start(
      const base::Context& ctx, const sandbox::CommandRequest& request) override {
    ++runs_;  // BASH starts its commands as background sessions
    if (closed_) ++runs_after_close_;
    return inner_->Start(ctx, request);
  }
  sandbox::Status Status() override { return inner_->Status(); }
  std::vector<sandbox::Backend> SupportedBackends() override { return inner_->SupportedBackends(); }

  bool closed() const { return closed_; }
  int runs() const { return runs_; }
  int runsAfterClose() const { return runs_after_close_; }

 private:
  std::shared_ptr<sandbox::Runtime> inner_;
  std::atomic<bool> closed_ = false;
  std::atomic<int> runs_ = 0;
  std::atomic<int> runs_after_close_ = 0;
};

// Every facade a stack built after the hook was installed, in build order.
struct FacadeLog {
  // Guards built, configs and on_build, which the factory touches from whichever thread builds the
  // facade.
  std::mutex mu;
  std::vector<std::shared_ptr<RecordingFacade>> built;
  std::vector<sandbox::Config> configs;
  std::function<void()> on_build;  // runs inside the facade's construction

  // The factory builds the real runtime from config and wraps it; a failure from sandbox::New is
  // returned without recording anything. The hook is copied under the lock and called after the
  // lock is released, so a hook that begins a turn or starts a thread does not hold mu.
  Stack::SandboxFactory Factory() {
    return
        [this](const sandbox::Config& config) -> base::Result<std::shared_ptr<sandbox::Runtime>> {
          auto inner = sandbox::New(config);
          if (!inner) return inner;
          auto facade = std::make_shared<RecordingFacade>(*inner);
          std::function<void()> hook;
          {
            std::lock_guard lk(mu);
            built.push_back(facade);
            configs.push_back(config);
            hook = on_build;
          }
          if (hook) hook();
          return facade;
        };
  }
  // Returns the most recent facade, or null before any build.
  std::shared_ptr<RecordingFacade> Last() {
    std::lock_guard lk(mu);
    return built.empty() ? nullptr : built.back();
  }
};

class StackTest : public stacktest::StackFixture {
 protected:
  LocalStackConfig Config() const { return StackConfig("t"); }

  using StackFixture::MustStack;
  std::shared_ptr<Stack> MustStack() { return MustStack(Config()); }

  // After recording a failure this returns an empty Session, so the test can still run its later
  // assertions.
  sdk::session::Session MustSession(Stack& stack, std::string_view id) {
    auto session = stack.StartSession(kCtx, id, "test");
    EXPECT_TRUE(session) << ErrText(session);
    return session.value_or(sdk::session::Session{});
  }

  // Writes config.json into the store (directory 0700, file 0600) before a stack is made, since
  // construction reads it.
  void WriteConfigFile(std::string_view text) {
    ASSERT_TRUE(base::MkdirAll(store_, 0700));
    ASSERT_TRUE(base::WriteFile(base::path::Join(store_, "config.json"), std::string(text), 0600));
  }
};

// Reads a turn's envelopes until its queue closes (bounded by 30 s).
std::vector<core::EventEnvelope> Drain(core::TurnHandle& handle) {
  std::vector<core::EventEnvelope> got;
  // Pop returns nothing once the queue closes or the 30 s context ends; ctx.Done tells the two
  // apart.
  auto [ctx, cancel] = base::WithTimeout(base::Context(), std::chrono::seconds(30));
  while (auto envelope = handle.Events().Pop(ctx)) got.push_back(std::move(*envelope));
  EXPECT_FALSE(ctx.Done()) << "the turn did not end";
  cancel();
  return got;
}

// Returns the last non-empty assistant narrative text, and expects no envelope to carry an error.
std::string FinalText(const std::vector<core::EventEnvelope>& envelopes) {
  std::string text;
  for (const core::EventEnvelope& e : envelopes) {
    EXPECT_FALSE(e.Err) << e.Err->Message;
    if (e.Event.Narrative && e.Event.Narrative->Role == "assistant" &&
        !e.Event.Narrative->Text.empty()) {
      text = e.Event.Narrative->Text;
    }
  }
  return text;
}

// ---------------------------------------------------------------------------
// Construction

TEST_F(StackTest, BlankConfigTakesTheDefaults) {
  // A whitespace-only StoreDir and an empty WorkspaceCWD fall back to .nuvrel under the fixture's
  // home and to the process's working directory.
  LocalStackConfig config = Config();
  config.StoreDir = "  ";
  config.WorkspaceCWD = "";
  auto stack = MustStack(config);
  ASSERT_TRUE(stack);
  EXPECT_EQ(stack->AppName(), "nuvrel");
  EXPECT_EQ(stack->UserID(), "local-user");
  EXPECT_EQ(stack->Workspace().Key, "workspace");
  EXPECT_EQ(stack->Workspace().CWD, base::Getwd().value_or("?"));
  EXPECT_EQ(stack->StoreDir(), base::path::Join(home_, ".nuvrel"));
  // Construction makes no store directory, unless a command could make it
  // first: the home directory lies in a scratch directory here.
  EXPECT_EQ(base::Exists(stack->StoreDir()),
            sandbox::WritableByCommands({.CWD = stack->Workspace().CWD}, stack->StoreDir()));
  EXPECT_TRUE(stack->Gateway());
  EXPECT_TRUE(stack->engine());
  EXPECT_TRUE(stack->sandboxRuntime());
}

TEST_F(StackTest, WithoutAHomeOrAGivenStoreThereIsNoStack) {
  // The working directory's store would be the repository's to configure.
  ScopedEnv no_home("HOME", std::nullopt);
  LocalStackConfig config = Config();
  config.StoreDir = "";
  auto stack = NewLocalStack(config);
  ASSERT_FALSE(stack);
  EXPECT_TRUE(base::Is(stack.error(), ErrNoStoreDir()));
  EXPECT_FALSE(base::Exists(base::path::Join(workspace_, ".nuvrel")));
}

// A set HOME gives HOME/.nuvrel. An unset or blank HOME gives an empty path, and with no store
// given NewLocalStack then fails with ErrNoStoreDir.
TEST(DefaultStoreDir, HomeElseNone) {
  {
    ScopedEnv home("HOME", "/home/u");
    EXPECT_EQ(defaultStoreDir(), "/home/u/.nuvrel");
  }
  for (const std::optional<std::string>& home :
       {std::optional<std::string>(), std::optional<std::string>("  ")}) {
    ScopedEnv env("HOME", home);
    EXPECT_EQ(defaultStoreDir(), "");
  }
}

// A config.json that is not JSON fails construction with the decode error. A valid file with a
// backend that cannot be built fails it as well.
TEST_F(StackTest, ConstructionErrorsEndIt) {
  {
    WriteConfigFile("{not json");
    auto stack = NewLocalStack(Config());
    ASSERT_FALSE(stack);
    EXPECT_THAT(stack.error().Message(), HasSubstr("gatewayapp: decode app config"));
  }
  {
    WriteConfigFile("{}");
    LocalStackConfig config = Config();
    config.Sandbox.RequestedType = "no-such-backend";
    EXPECT_FALSE(NewLocalStack(config)) << "an explicit backend that cannot be built fails";
  }
}

// A SKILL.md holding only whitespace is skipped, and it is kept in SkippedSkills with its full
// path.
TEST_F(StackTest, SkippedSkillsAreKept) {
  const std::string skill = base::path::Join(workspace_, "skills", "broken");
  ASSERT_TRUE(base::MkdirAll(skill, 0755));
  ASSERT_TRUE(base::WriteFile(base::path::Join(skill, "SKILL.md"), "  \n", 0644));
  auto stack = MustStack();
  ASSERT_TRUE(stack);
  ASSERT_EQ(stack->SkippedSkills().size(), 1u);
  EXPECT_EQ(stack->SkippedSkills()[0].Path, base::path::Join(skill, "SKILL.md"));
}

// ---------------------------------------------------------------------------
// Sandbox settings and policy roots

TEST(SandboxConfigMerge, OverrideReplacesWholeFields) {
  struct Case {
    const char* name;
    SandboxConfig base;
    SandboxConfig over;
    SandboxConfig want;
  };
  // A field the override sets replaces the file's value whole, lists included: {/c} replaces
  // {/a,/b}. The merged type defaults to auto and is trimmed and lowered, and strings are trimmed.
  // Blank list items are dropped, and duplicates are removed ignoring case with the first spelling
  // kept, so " /X ", "/x" gives /X.
  const std::vector<Case> cases = {
      {"no settings at all", {}, {}, {.RequestedType = "auto"}},
      {"the file's type, normalised",
       {.RequestedType = " Seatbelt "},
       {},
       {.RequestedType = "seatbelt"}},
      {"the caller's type wins",
       {.RequestedType = "Seatbelt"},
       {.RequestedType = "bwrap"},
       {.RequestedType = "bwrap"}},
      {"the caller's roots replace the file's",
       {.HelperPath = " /h ", .ReadableRoots = {"/r"}, .WritableRoots = {"/a", "/b"}},
       {.WritableRoots = {"/c"}},
       {.RequestedType = "auto",
        .HelperPath = "/h",
        .ReadableRoots = {"/r"},
        .WritableRoots = {"/c"}}},
      {"lists de-duplicated ignoring case",
       {.WritableRoots = {" /X ", "/x", " ", "/y"}, .ReadOnlySubpaths = {".git", ".GIT"}},
       {},
       {.RequestedType = "auto", .WritableRoots = {"/X", "/y"}, .ReadOnlySubpaths = {".git"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SandboxConfig got = mergeSandboxConfig(c.base, c.over);
    EXPECT_EQ(got.RequestedType, c.want.RequestedType);
    EXPECT_EQ(got.HelperPath, c.want.HelperPath);
    EXPECT_EQ(got.ReadableRoots, c.want.ReadableRoots);
    EXPECT_EQ(got.WritableRoots, c.want.WritableRoots);
    EXPECT_EQ(got.ReadOnlySubpaths, c.want.ReadOnlySubpaths);
  }
}

// After the given roots come the global skills directory under HOME, then the workspace's
// .agents/skills and skills. /W/SKILLS already covers /w/skills ignoring case, so only the other
// two follow /data.
TEST_F(StackTest, SkillDirectoriesAreAlwaysWritable) {
  const std::string global = base::path::Join(home_, ".agents", "skills");
  EXPECT_THAT(effectiveSandboxConfig("/w", {}).WritableRoots,
              ElementsAre(global, "/w/.agents/skills", "/w/skills"));
  EXPECT_THAT(effectiveSandboxConfig("/w", {.WritableRoots = {"/W/SKILLS", "/data"}}).WritableRoots,
              ElementsAre("/W/SKILLS", "/data", global, "/w/.agents/skills"))
      << "a root already listed (in any case) is not listed again";
  EXPECT_THAT(effectiveSandboxConfig("", {}).WritableRoots, ElementsAre(global))
      << "without a working directory only the global one";
  ScopedEnv no_home("HOME", std::nullopt);
  EXPECT_THAT(effectiveSandboxConfig("/w", {}).WritableRoots,
              ElementsAre("/w/.agents/skills", "/w/skills"))
      << "a directory that cannot be resolved is skipped";
}

// HOME is unset, so the effective writable roots are the trimmed /w/skills, /w/.agents/skills and
// /w/skills again. They follow the metadata's existing text entries, and only exact duplicates are
// dropped: /W/skills stays, and the non-text 3 is gone from the result.
TEST(SandboxPolicyRoots, MergedAfterExistingRootsExactDuplicatesDropped) {
  ScopedEnv no_home("HOME", std::nullopt);
  Json meta = {{"policy_extra_write_roots", {"/w/skills", "/W/skills", 3}}, {"other", "kept"}};
  const Json got = withSandboxPolicyRootMetadata(
      meta, "/w", {.ReadableRoots = {"/r"}, .WritableRoots = {" /w/skills "}});
  EXPECT_EQ(got["policy_extra_write_roots"],
            Json::array({"/w/skills", "/W/skills", "/w/.agents/skills"}));
  EXPECT_EQ(got["policy_extra_read_roots"], Json::array({"/r"}));
  EXPECT_EQ(got["other"], "kept");
  EXPECT_EQ(meta["policy_extra_write_roots"].size(), 3u) << "the given metadata is not changed";

  // With no readable roots the read-roots key is not written at all.
  const Json none = withSandboxPolicyRootMetadata(Json(), "", {});
  EXPECT_FALSE(none.contains("policy_extra_read_roots"));
}

// The file asks for Seatbelt with /a and /b writable. The caller's host and /c replace the type
// and the writable roots, while the file's readable /r survives because the caller sets none.
TEST_F(StackTest, FileAndCallerSandboxSettingsReachMetadataAndFacade) {
  WriteConfigFile(R"({"sandbox":{"requested_type":"Seatbelt","readable_roots":["/r"],)"
                  R"("writable_roots":["/a","/b"]}})");
  LocalStackConfig config = Config();
  config.Sandbox = {.RequestedType = "host", .WritableRoots = {"/c"}};
  config.Model.ReasoningEffort = " high ";
  auto stack = MustStack(config);
  ASSERT_TRUE(stack);
  const SandboxConfig merged = stack->sandboxConfig();
  EXPECT_EQ(merged.RequestedType, "host");
  EXPECT_THAT(merged.ReadableRoots, ElementsAre("/r"));
  EXPECT_THAT(merged.WritableRoots, ElementsAre("/c"));

  // The caller's /c, then the global and the two workspace skills directories.
  const std::vector<std::string> effective_writable = {
      "/c", base::path::Join(home_, ".agents", "skills"),
      base::path::Join(workspace_, ".agents", "skills"), base::path::Join(workspace_, "skills")};
  // BaseMetadata carries the same effective roots the facade gets, plus the trimmed reasoning
  // effort and a system prompt containing system_instructions.
  const Json meta = *stack->runtimeConfig().BaseMetadata;
  EXPECT_EQ(meta["policy_extra_write_roots"], Json(effective_writable));
  EXPECT_EQ(meta["policy_extra_read_roots"], Json::array({"/r"}));
  EXPECT_EQ(meta["reasoning_effort"], "high");
  EXPECT_THAT(meta["system_prompt"].get<std::string>(), HasSubstr("<system_instructions>"));

  // A rebuild with the recording factory builds exactly one facade, whose config is checked
  // against the metadata above.
  FacadeLog log;
  stack->setSandboxFactory(log.Factory());
  ASSERT_TRUE(stack->rebuildGateway());
  ASSERT_EQ(log.configs.size(), 1u);
  EXPECT_EQ(log.configs[0].RequestedBackend, "host");
  EXPECT_EQ(log.configs[0].CWD, workspace_);
  EXPECT_EQ(log.configs[0].WritableRoots, effective_writable)
      << "the facade and the policy see the same roots";
  EXPECT_EQ(log.configs[0].ReadableRoots, std::vector<std::string>{"/r"});
  // The program's own state: the store and the CodeFree credential files,
  // also the other CLI's.
  EXPECT_THAT(
      log.configs[0].ProtectedPaths,
      ElementsAre(store_, base::path::Join(home_, ".nuvrel/providers/codefree/oauth_creds.json"),
                  base::path::Join(home_, ".codefree-cli/oauth_creds.json")));
  // A store where commands could write is made, private, before any runs.
  if (sandbox::WritableByCommands(log.configs[0], store_)) {
    auto info = base::Stat(store_);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->mode & 0777, 0700u);
  }
}

// The model key comes from a variable, not from the config. That variable's name is listed in
// CredentialEnv and the shell sees it unset, so echo prints the brackets with nothing between.
TEST_F(StackTest, ModelTokenVariablesNeverReachCommands) {
  LocalStackConfig config = Config();
  config.Model.Token = "";
  config.Model.TokenEnv = "NUVREL_TEST_STACK_KEY";
  ScopedEnv key("NUVREL_TEST_STACK_KEY", "sk-secret");
  auto stack = MustStack(config);
  ASSERT_TRUE(stack);
  FacadeLog log;
  stack->setSandboxFactory(log.Factory());
  ASSERT_TRUE(stack->rebuildGateway());
  ASSERT_EQ(log.configs.size(), 1u);
  EXPECT_THAT(log.configs[0].CredentialEnv, Contains("NUVREL_TEST_STACK_KEY"));
  // The command goes straight to the last built facade, so no model or tool is involved.
  auto run = log.Last()->Run(kCtx, {.Command = "echo \"[$NUVREL_TEST_STACK_KEY]\""});
  ASSERT_FALSE(run.Err) << run.Err.Message();
  EXPECT_EQ(run.Result.Stdout, "[]\n");
}

TEST_F(StackTest, AVariableNamedAsACredentialNeverReachesCommands) {
  // The model takes its key from another variable; the one the caller named
  // still holds a secret.
  LocalStackConfig config = Config();
  config.Model.Token = "";
  config.Model.TokenEnv = "NUVREL_TEST_STACK_KEY";
  // The named variable is trimmed and listed in CredentialEnv beside the model's own variable.
  config.CredentialEnv = {" NUVREL_TEST_NAMED_KEY "};
  ScopedEnv named("NUVREL_TEST_NAMED_KEY", "sk-named");
  auto stack = MustStack(config);
  ASSERT_TRUE(stack);
  FacadeLog log;
  stack->setSandboxFactory(log.Factory());
  ASSERT_TRUE(stack->rebuildGateway());
  ASSERT_EQ(log.configs.size(), 1u);
  EXPECT_THAT(log.configs[0].CredentialEnv,
              IsSupersetOf({"NUVREL_TEST_NAMED_KEY", "NUVREL_TEST_STACK_KEY"}));
  auto run = log.Last()->Run(kCtx, {.Command = "echo \"[$NUVREL_TEST_NAMED_KEY]\""});
  ASSERT_FALSE(run.Err) << run.Err.Message();
  EXPECT_EQ(run.Result.Stdout, "[]\n");
}

// ---------------------------------------------------------------------------
// Permission words

TEST(PolicyMode, Words) {
  // policyMode gives manual only for manual, in any case or spacing, and auto-review for every
  // other word, misspellings included.
  const std::map<std::string, std::string> cases = {
      {"manual", "manual"},           {" Manual ", "manual"},
      {"MANUAL", "manual"},           {"", "auto-review"},
      {"default", "auto-review"},     {"full_control", "auto-review"},
      {"auto-review", "auto-review"}, {"manul", "auto-review"},
  };
  for (const auto& [word, want] : cases) EXPECT_EQ(policyMode(word), want) << word;
  // explicitApprovalMode also accepts underscore, upper-case and joined spellings of auto-review,
  // as well as full_control and auto. It returns empty for default, blank and unknown words, which
  // later tests show leave a stored mode in place.
  const std::map<std::string, std::string> explicit_words = {
      {"manual", "manual"},
      {" Manual", "manual"},
      {"auto-review", "auto-review"},
      {"AUTO_REVIEW", "auto-review"},
      {"autoreview", "auto-review"},
      {"default", ""},
      {"", ""},
      {"full_control", "auto-review"},
      {"auto", "auto-review"},
      {"manul", ""},
  };
  for (const auto& [word, want] : explicit_words)
    EXPECT_EQ(explicitApprovalMode(word), want) << word;
}

// policyMode of the word sets the engine's default policy, while runtimeConfig keeps the word
// untrimmed.
TEST_F(StackTest, PermissionWordSetsTheRuntimeDefault) {
  for (const auto& [word, want] : std::map<std::string, std::string>{
           {" Manual ", "manual"}, {"full_control", "auto-review"}, {"", "auto-review"}}) {
    LocalStackConfig config = Config();
    config.PermissionMode = word;
    auto stack = MustStack(config);
    ASSERT_TRUE(stack);
    EXPECT_EQ(stack->engine()->DefaultPolicyMode(), want) << word;
    EXPECT_EQ(stack->runtimeConfig().PermissionMode, word) << "kept as given";
  }
}

// The mode a turn of the session resolves to, and the mode its state stores.
struct ResolvedMode {
  std::string policy;
  std::string stored;
};

// The policy is read from a resolved turn's agent metadata. stored takes the session-mode key when
// present, else the older sandbox-mode key, because the loop fills it only while it is empty.
ResolvedMode ModeOf(Stack& stack, const sdk::session::SessionRef& ref) {
  ResolvedMode out;
  auto resolved = stack.Gateway()->Resolver()->ResolveTurn(kCtx, {.SessionRef = ref, .Input = "x"});
  EXPECT_TRUE(resolved) << ErrText(resolved);
  if (resolved) {
    out.policy = (*resolved->RunRequest.AgentSpec.Metadata)["policy_mode"].get<std::string>();
  }
  auto state = stack.Sessions()->SnapshotState(kCtx, ref);
  EXPECT_TRUE(state);
  for (const char* key : {core::kStateCurrentSessionMode, core::kStateCurrentSandboxMode}) {
    if (state && state->is_object() && state->contains(key) && out.stored.empty()) {
      out.stored = (*state)[key].get<std::string>();
    }
  }
  return out;
}

// A first stack stores manual under the older sandbox-mode key for the session id, then a second
// stack with the word starts that session. An explicit word overrides what was stored and is
// written back under the new key. default and blank are not explicit, so the stored manual stays.
TEST_F(StackTest, ExplicitPermissionWordIsTheSessionsModeAtStart) {
  struct Case {
    const char* word;
    const char* stored_before;  // nullptr: nothing stored
    ResolvedMode want;
  };
  const std::vector<Case> cases = {
      {"manual", nullptr, {"manual", "manual"}},
      {"auto-review", "manual", {"auto-review", "auto-review"}},
      {"auto_review", "manual", {"auto-review", "auto-review"}},
      {"default", "manual", {"manual", "manual"}},
      {"", "manual", {"manual", "manual"}},
      {"full_control", "manual", {"auto-review", "auto-review"}},
  };
  // Each case uses its own session id, so earlier cases leave no state behind.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    const std::string id = "s-" + std::to_string(++n);
    LocalStackConfig config = Config();
    if (c.stored_before != nullptr) {
      auto first = MustStack(config);
      ASSERT_TRUE(first);
      const auto session = MustSession(*first, id);
      ASSERT_TRUE(first->Sessions()->UpdateState(kCtx, session.Ref(), [&](const Json&) {
        return base::Result<Json>(Json{{core::kStateCurrentSandboxMode, c.stored_before}});
      }));
    }
    config.PermissionMode = c.word;
    auto stack = MustStack(config);
    ASSERT_TRUE(stack);
    const auto session = MustSession(*stack, id);
    const ResolvedMode got = ModeOf(*stack, session.Ref());
    EXPECT_EQ(got.policy, c.want.policy);
    EXPECT_EQ(got.stored, c.want.stored);
  }
}

TEST_F(StackTest, ManualIsTheDefaultForSessionsStoringNoMode) {
  LocalStackConfig config = Config();
  config.PermissionMode = "MANUAL";
  auto stack = MustStack(config);
  ASSERT_TRUE(stack);
  // Started around the stack: nothing stored on it.
  auto session = stack->Sessions()->StartSession(
      kCtx, {.AppName = "nuvrel", .UserID = "local-user", .PreferredSessionID = "bare"});
  ASSERT_TRUE(session);
  EXPECT_EQ(ModeOf(*stack, session->Ref()).policy, "manual");
}

// The fake model asks once for an escalated BASH call, then answers done. The test rejects the one
// approval request, so the file is never made, and the second model request carries a tool result
// marked approval_required.
TEST_F(StackTest, ManualApprovalsReachTheSurface) {
  LocalStackConfig config = Config();
  config.PermissionMode = "manual";
  auto stack = MustStack(config);
  ASSERT_TRUE(stack);
  server_.Respond([](const FakeRequest& request) {
    if (request.ToolResults.empty()) {
      return FakeReply{
          .ToolCalls = {{.ID = "c1",
                         .Name = "BASH",
                         .Arguments = R"({"command":"touch made","justification":"needed",)"
                                      R"("sandbox_permissions":"require_escalated"})"}}};
    }
    return FakeReply{.Text = "done"};
  });
  const auto session = MustSession(*stack, "s-manual");
  auto begun =
      stack->BeginTurn(kCtx, {.SessionRef = session.Ref(), .Input = "go", .Surface = "headless"});
  ASSERT_TRUE(begun) << ErrText(begun);
  std::vector<core::EventEnvelope> got;
  auto [ctx, cancel] = base::WithTimeout(base::Context(), std::chrono::seconds(30));
  int approvals = 0;
  // Each approval request is answered with a rejection as soon as it appears, while the same queue
  // is being drained.
  while (auto envelope = begun->Handle->Events().Pop(ctx)) {
    if (envelope->Event.Kind == core::kEventApprovalRequested) {
      ++approvals;
      ASSERT_TRUE(begun->Handle->Submit(
          kCtx, {.Kind = core::kSubmissionApproval,
                 .Approval = core::ApprovalDecision{.Outcome = core::kApprovalRejected}}));
    }
    got.push_back(std::move(*envelope));
  }
  cancel();
  EXPECT_EQ(approvals, 1);
  EXPECT_EQ(FinalText(got), "done");
  EXPECT_FALSE(base::Exists(base::path::Join(workspace_, "made")));
  const auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  ASSERT_EQ(requests[1].ToolResults.size(), 1u);
  EXPECT_THAT(requests[1].ToolResults[0], HasSubstr("\"approval_required\":true"))
      << "the model learns that the call was not approved";
}

// ---------------------------------------------------------------------------
// Tool augmenter

TEST_F(StackTest, AugmenterOffersSpawnAndTheDelegationLine) {
  // A file-backed service with one session, known, whose header the augmenter can read. agents
  // holds a blank-named agent, which does not count, and self.
  auto sessions = sdk::session::file::NewService(sdk::session::file::NewStore(dir_.Join("s")));
  ASSERT_TRUE(
      sessions->StartSession(kCtx, {.AppName = "a", .UserID = "u", .PreferredSessionID = "known"}));
  const sdk::plugin::ResolvedAssembly agents = {
      .Agents = {{.Name = " ", .Command = "x"},
                 {.Name = " self ", .Description = " me ", .Command = "x"}}};
  // Expected prompt: Base with its trailing blank lines trimmed, then one newline and the
  // delegation guidance.
  const std::string guided = std::string("Base\n") + kDelegationGuidance;
  // A prompt that already names this delegation is only trimmed; no guidance is added.
  const std::string marked = std::string("Use SPAWN for bounded child ACP work here.");
  struct Case {
    const char* name;
    sdk::plugin::ResolvedAssembly assembly;
    Json base_metadata;
    bool spawn;
    Json want_metadata;  // null: none
  };
  // SPAWN is offered only when some agent has a non-blank name. With agents, a missing or blank
  // prompt gives empty object metadata; without agents the metadata is null.
  const std::vector<Case> cases = {
      {"no agents", {}, {{"system_prompt", "Base"}}, false, Json()},
      {"only nameless agents",
       {.Agents = {{.Name = "  "}}},
       {{"system_prompt", "Base"}},
       false,
       Json()},
      {"agents, no prompt", agents, Json(), true, Json::object()},
      {"agents, blank prompt", agents, {{"system_prompt", " \n "}}, true, Json::object()},
      {"agents and a prompt",
       agents,
       {{"system_prompt", "Base\n\n"}},
       true,
       {{"system_prompt", guided}}},
      {"a prompt with the line already",
       agents,
       {{"system_prompt", marked + "\n"}},
       true,
       {{"system_prompt", marked}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // rt carries only the assembly and the base metadata that the augmenter reads.
    stackRuntimeConfig rt{.Assembly = c.assembly, .BaseMetadata = c.base_metadata};
    auto got = augmentStackTools(kCtx, *sessions, rt, {.SessionRef = {.SessionID = "known"}});
    ASSERT_TRUE(got) << ErrText(got);
    ASSERT_EQ(got->Tools.size(), c.spawn ? 1u : 0u);
    if (c.spawn) {
      const auto def = got->Tools[0]->Definition();
      EXPECT_EQ(def.Name, "SPAWN");
      EXPECT_THAT(base::MustMarshal(*def.InputSchema), HasSubstr("self"));
    }
    EXPECT_EQ(*got->Metadata, c.want_metadata);
  }

  // A session id the service does not know fails with ErrSessionNotFound. A request with no
  // session id succeeds.
  stackRuntimeConfig rt{.Assembly = agents};
  auto unknown = augmentStackTools(kCtx, *sessions, rt, {.SessionRef = {.SessionID = "nope"}});
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(base::Is(unknown.error(), sdk::session::ErrSessionNotFound));
  EXPECT_TRUE(augmentStackTools(kCtx, *sessions, rt, {}))
      << "a turn without a session id reads no header";
}

TEST_F(StackTest, StackAugmenterOffersTheSelfAgent) {
  // The stack adds the self agent to Assembly while BaseAssembly stays empty. The configured
  // prompt already names SPAWN delegation, so the augmented prompt is just the trimmed base
  // prompt.
  LocalStackConfig config = Config();
  config.SystemPrompt = "Prefer SPAWN for bounded child ACP work.";
  auto stack = MustStack(config);
  ASSERT_TRUE(stack);
  ASSERT_FALSE(stack->runtimeConfig().Assembly.Agents.empty());
  EXPECT_EQ(stack->runtimeConfig().Assembly.Agents[0].Name, "self");
  EXPECT_TRUE(stack->runtimeConfig().BaseAssembly.Agents.empty());
  const auto session = MustSession(*stack, "s-aug");
  auto got = stack->augmentTools(kCtx, {.SessionRef = session.Ref()});
  ASSERT_TRUE(got) << ErrText(got);
  ASSERT_EQ(got->Tools.size(), 1u);
  const std::string base_prompt =
      (*stack->runtimeConfig().BaseMetadata)["system_prompt"].get<std::string>();
  EXPECT_EQ((*got->Metadata)["system_prompt"], base::TrimSpace(base_prompt))
      << "the prompt already names delegation";
}

// ---------------------------------------------------------------------------
// The guard, rebuilds and the turn-start gate

TEST(ReconfigureRefusal, Texts) {
  // Session ids are trimmed, blanks are dropped and duplicates are removed ignoring case, keeping
  // the first spelling (Ab, not ab). The action is trimmed and defaults to reconfigure runtime.
  // With no ids left, the session(s) part is omitted.
  EXPECT_EQ(reconfigureRefusal("rebuild gateway", 1, {"s-1"}).Message(),
            "gatewayapp: cannot rebuild gateway while 1 turn(s) are active (session(s): s-1); wait "
            "for completion or interrupt the running turn first");
  EXPECT_EQ(reconfigureRefusal(" switch model ", 2, {"Ab", " ", "ab", "c"}).Message(),
            "gatewayapp: cannot switch model while 2 turn(s) are active (session(s): Ab, c); wait "
            "for completion or interrupt the running turn first");
  EXPECT_EQ(
      reconfigureRefusal("", 3, {" ", ""}).Message(),
      "gatewayapp: cannot reconfigure runtime while 3 turn(s) are active; wait for completion "
      "or interrupt the running turn first");
}

// A reply that waits on release keeps turns active. Case and case are distinct sessions, yet the
// refusal collapses them to one name, and either spelling may appear; the count still says 2.
TEST_F(StackTest, GuardCountsActiveTurns) {
  auto stack = MustStack();
  ASSERT_TRUE(stack);
  // With no active turn the guard passes.
  EXPECT_TRUE(stack->rejectReconfigureWhileActive("switch model"));
  auto release = std::make_shared<base::Latch>();
  server_.Reply(FakeReply{.Text = "late", .Await = release});

  const auto first = MustSession(*stack, "Case");
  auto one =
      stack->BeginTurn(kCtx, {.SessionRef = first.Ref(), .Input = "a", .Surface = "headless"});
  ASSERT_TRUE(one) << ErrText(one);
  auto refused = stack->rebuildGateway();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            "gatewayapp: cannot rebuild gateway while 1 turn(s) are active (session(s): Case); "
            "wait for completion or interrupt the running turn first");

  const auto second = MustSession(*stack, "case");
  auto two =
      stack->BeginTurn(kCtx, {.SessionRef = second.Ref(), .Input = "b", .Surface = "headless"});
  ASSERT_TRUE(two) << ErrText(two);
  auto guard = stack->rejectReconfigureWhileActive("switch model");
  ASSERT_FALSE(guard);
  EXPECT_THAT(guard.error().Message(),
              ::testing::AnyOf(
                  "gatewayapp: cannot switch model while 2 turn(s) are active (session(s): Case); "
                  "wait for completion or interrupt the running turn first",
                  "gatewayapp: cannot switch model while 2 turn(s) are active (session(s): case); "
                  "wait for completion or interrupt the running turn first"));
  // Releasing the held reply lets both turns finish. Once they are drained nothing is active, and
  // the rebuild succeeds.
  release->Set();
  EXPECT_EQ(FinalText(Drain(*one->Handle)), "late");
  EXPECT_EQ(FinalText(Drain(*two->Handle)), "late");
  EXPECT_TRUE(stack->rebuildGateway()) << "nothing active any more";
}

// Each rebuild makes a new gateway and facade and closes the previous facade. The new gateway
// holds no bindings, so the test key bound by MustSession on the old gateway finds nothing.
TEST_F(StackTest, RebuildSwapsTheGenerationAndClosesThePreviousFacade) {
  auto stack = MustStack();
  ASSERT_TRUE(stack);
  FacadeLog log;
  stack->setSandboxFactory(log.Factory());
  const auto session = MustSession(*stack, "s-gen");
  // The first rebuild installs a recording facade as the stack's sandbox runtime.
  ASSERT_TRUE(stack->rebuildGateway());
  auto first_gateway = stack->Gateway();
  auto first = log.Last();
  EXPECT_EQ(stack->sandboxRuntime(), first);
  ASSERT_TRUE(stack->rebuildGateway());
  auto second = log.Last();
  EXPECT_NE(stack->Gateway(), first_gateway);
  EXPECT_EQ(stack->sandboxRuntime(), second);
  EXPECT_TRUE(first->closed());
  EXPECT_FALSE(second->closed());
  EXPECT_FALSE(stack->Gateway()->CurrentSession("test")) << "a new gateway starts with no bindings";
}

// The hook begins a turn on the old gateway while the new facade is being built, so the rebuild's
// later active-turn check refuses. The half-built facade is closed; gateway, facade and engine all
// stay the old ones, and the turn completes on them.
TEST_F(StackTest, FailedRebuildKeepsTheGenerationAndClosesItsFacade) {
  auto stack = MustStack();
  ASSERT_TRUE(stack);
  const auto session = MustSession(*stack, "s-fail");
  auto release = std::make_shared<base::Latch>();
  server_.Reply(FakeReply{.Text = "finished", .Await = release});

  const auto gateway = stack->Gateway();
  const auto facade = stack->sandboxRuntime();
  const auto engine = stack->engine();
  FacadeLog log;
  // Filled from inside the factory hook, so it stays optional until the rebuild returns.
  std::optional<base::Result<core::BeginTurnResult>> begun;
  // While the new facade is being built a turn begins on the old gateway.
  log.on_build = [&] {
    begun =
        stack->BeginTurn(kCtx, {.SessionRef = session.Ref(), .Input = "x", .Surface = "headless"});
  };
  stack->setSandboxFactory(log.Factory());

  auto rebuilt = stack->rebuildGateway();
  ASSERT_FALSE(rebuilt);
  EXPECT_EQ(rebuilt.error().Message(),
            "gatewayapp: cannot rebuild gateway while 1 turn(s) are active (session(s): s-fail); "
            "wait for completion or interrupt the running turn first");
  ASSERT_TRUE(begun && *begun) << (begun ? ErrText(*begun) : "no turn");
  EXPECT_TRUE(log.Last()->closed()) << "the facade of the failed attempt is closed";
  EXPECT_EQ(stack->Gateway(), gateway);
  EXPECT_EQ(stack->sandboxRuntime(), facade);
  EXPECT_EQ(stack->engine(), engine);
  release->Set();
  EXPECT_EQ(FinalText(Drain(*(*begun)->Handle)), "finished");
}

// Twelve rounds race a BeginTurn on a second thread against the rest of a rebuild. Either the
// rebuild is refused and the turn sits on the old gateway, or the rebuild succeeds and the turn
// sits on the new one. No command may run on a facade after it was closed.
TEST_F(StackTest, TurnsBegunDuringRebuildsNeverRunOnAClosedFacade) {
  auto stack = MustStack();
  ASSERT_TRUE(stack);
  FacadeLog log;
  stack->setSandboxFactory(log.Factory());
  ASSERT_TRUE(stack->rebuildGateway());
  // Every turn runs one command, then answers; its first call is held until
  // the test has seen where the turn went.
  std::mutex hold_mu;
  std::shared_ptr<base::Latch> hold;
  // A turn's first model request gets one BASH call and waits on whatever latch hold holds at that
  // moment, read under hold_mu. The follow-up after the tool result answers ran.
  server_.Respond([&](const FakeRequest& request) {
    if (request.ToolResults.empty()) {
      std::lock_guard lk(hold_mu);
      return FakeReply{
          .ToolCalls = {{.ID = "c1", .Name = "BASH", .Arguments = R"({"command":"true"})"}},
          .Await = hold};
    }
    return FakeReply{.Text = "ran"};
  });

  int refused = 0;
  int on_new = 0;
  for (int i = 0; i < 12; ++i) {
    SCOPED_TRACE(i);
    const auto session = MustSession(*stack, "s-race-" + std::to_string(i));
    const auto before = stack->Gateway();
    std::shared_ptr<base::Latch> held = std::make_shared<base::Latch>();
    {
      std::lock_guard lk(hold_mu);
      hold = held;
    }
    std::optional<base::Result<core::BeginTurnResult>> begun;
    // The turn begins from inside the facade's construction, on a thread of
    // its own, racing the rest of the rebuild.
    std::thread starter;
    // The thread starts inside the hook and captures session and begun by reference; both live
    // until the join below.
    log.on_build = [&] {
      starter = std::thread([&] {
        begun = stack->BeginTurn(
            kCtx, {.SessionRef = session.Ref(), .Input = "x", .Surface = "headless"});
      });
    };
    auto rebuilt = stack->rebuildGateway();
    log.on_build = nullptr;
    starter.join();
    ASSERT_TRUE(begun && *begun) << (begun ? ErrText(*begun) : "no turn");
    const auto after = stack->Gateway();
    if (rebuilt) {
      ++on_new;
      EXPECT_NE(after, before);
      EXPECT_TRUE(after->ActiveTurn(session.SessionID)) << "the turn began on the new gateway";
    } else {
      ++refused;
      EXPECT_THAT(rebuilt.error().Message(), HasSubstr("cannot rebuild gateway while 1 turn(s)"));
      EXPECT_EQ(after, before);
      EXPECT_TRUE(before->ActiveTurn(session.SessionID));
    }
    // The held call was made with this turn's latch.
    for (int wait = 0; wait < 3000 && server_.Requests().size() < std::size_t(2 * i + 1); ++wait) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    held->Set();
    EXPECT_EQ(FinalText(Drain(*(*begun)->Handle)), "ran");
  }
  int commands = 0;
  // Summed over every facade built: each of the 12 turns ran its one command somewhere, and none
  // ran after its facade closed.
  for (const auto& facade : log.built) {
    EXPECT_EQ(facade->runsAfterClose(), 0);
    commands += facade->runs();
  }
  EXPECT_EQ(commands, 12) << "each turn ran its command";
  EXPECT_EQ(refused + on_new, 12);
}

// The id and the binding key are trimmed. On the current gateway the key points at the session,
// with the surface and the app name as owner.
TEST_F(StackTest, StartSessionBindsTheKeyOnTheCurrentGateway) {
  auto stack = MustStack();
  ASSERT_TRUE(stack);
  auto session = stack->StartSession(kCtx, "  s-bind ", " cli-headless ");
  ASSERT_TRUE(session) << ErrText(session);
  EXPECT_EQ(session->SessionID, "s-bind");
  EXPECT_EQ(session->AppName, "nuvrel");
  auto bound = stack->Gateway()->LookupBinding({.BindingKey = "cli-headless"});
  ASSERT_TRUE(bound) << ErrText(bound);
  EXPECT_EQ(bound->SessionRef.SessionID, "s-bind");
  EXPECT_EQ(bound->Surface, "cli-headless");
  EXPECT_EQ(bound->Owner, "nuvrel");
}

// `nuvrel acp` keeps an editor's session under the editor's directory: its
// id still names that one session here, for turns and for doctor.
TEST_F(StackTest, AnIDNamesOneSessionWhicheverWorkspaceHoldsIt) {
  auto stack = MustStack();
  ASSERT_TRUE(stack);
  auto editors =
      stack->Sessions()->StartSession(kCtx, {.AppName = "nuvrel",
                                             .UserID = "local-user",
                                             .Workspace = {.Key = workspace_, .CWD = workspace_},
                                             .PreferredSessionID = "s-fromtheedit"});
  ASSERT_TRUE(editors) << ErrText(editors);
  // The editor's session lives in a workspace keyed by its directory, not the stack's own
  // workspace key.
  ASSERT_NE(stack->Workspace().Key, workspace_);

  const auto continued = MustSession(*stack, "s-fromtheedit");
  EXPECT_EQ(continued.WorkspaceKey, workspace_) << "the editor's session, not a new one";
  ASSERT_TRUE(stack->SetSessionMode(kCtx, editors->Ref(), "manual"));
  auto report = stack->Doctor(kCtx, {.SessionID = "s-fromtheedit"});
  ASSERT_TRUE(report) << ErrText(report);
  EXPECT_EQ(report->SessionMode, "manual") << "the editor's session, as doctor reports it";

  // s-nowherefound, stored in no workspace, is an error wrapping ErrSessionNotFound; made-up
  // instead starts a session of this workspace.
  auto unknown = stack->StartSession(kCtx, "s-nowherefound", "test");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(ErrText(unknown), "gatewayapp: session \"s-nowherefound\" not found");
  EXPECT_TRUE(base::Is(unknown.error(), sdk::session::ErrSessionNotFound));
  EXPECT_EQ(MustSession(*stack, "made-up").WorkspaceKey, stack->Workspace().Key)
      << "a name of the user's own starts a session of this workspace";
}

// A session named at construction is read while the stack is built: it
// then starts as it would have without, with the same errors, and a stack
// dropped before starting it ends cleanly.
TEST_F(StackTest, ASessionReadAheadStartsAsAnyOther) {
  {
    // A first stack stores s-readahead under the fixture's workspace directory and is then
    // dropped.
    auto stack = MustStack();
    ASSERT_TRUE(stack);
    ASSERT_TRUE(
        stack->Sessions()->StartSession(kCtx, {.AppName = "nuvrel",
                                               .UserID = "local-user",
                                               .Workspace = {.Key = workspace_, .CWD = workspace_},
                                               .PreferredSessionID = "s-readahead"}));
  }
  struct Case {
    const char* id;
    bool start;
    std::string want;  // the session's workspace key, or the error
  };
  // ResumeSessionID has the stack read the session while it is built. Starting it afterwards gives
  // the stored workspace key or the same not-found text. The third case drops the stack without
  // starting the session.
  const Case cases[] = {
      {"s-readahead", true, workspace_},
      {"s-nowherefound", true, "gatewayapp: session \"s-nowherefound\" not found"},
      {"s-readahead", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.id) + (c.start ? " started" : " dropped"));
    LocalStackConfig config = Config();
    config.ResumeSessionID = c.id;
    auto stack = MustStack(config);
    ASSERT_TRUE(stack);
    if (!c.start) continue;
    auto session = stack->StartSession(kCtx, c.id, "test");
    EXPECT_EQ(session ? session->WorkspaceKey : ErrText(session), c.want);
  }
}

}  // namespace
}  // namespace nuvrel::app::gatewayapp
