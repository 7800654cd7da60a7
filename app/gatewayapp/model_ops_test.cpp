/*
 * Tests the model operations against a file-backed session service, app config store, model
 * registry and assembly resolver, all built in a temporary directory. The fixture starts session
 * s1, creates the store under state/ and builds a registry over that store with no models yet. It
 * also builds a resolver that shares the sessions and the registry. Parts bundles these four, and
 * single tests null out one field to reach a refusal. The helpers connect models, read and
 * overwrite session state and read config.json back, so each test checks registry, resolver, file
 * and session after an operation.
 */
#include "app/gatewayapp/model_ops.h"

#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/fs/fs.h"
#include "base/testing/temp_dir.h"
#include "sdk/session/file/store.h"

namespace nuvrel::app::gatewayapp {
namespace {

using base::Json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

const base::Context kCtx = base::Context::Background();

// Empty text means success, so comparing against an expected message also fails when the call
// unexpectedly succeeds.
std::string ErrText(const base::Status& s) {
  return s ? "" : s.error().Message();
}

class ModelOpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Sessions live under sessions/, apart from state/, where config.json goes.
    sessions_ = sdk::session::file::NewService(sdk::session::file::NewStore(dir_.Join("sessions")));
    auto started = sessions_->StartSession(
        kCtx, {.AppName = "nuvrel", .UserID = "u", .PreferredSessionID = "s1"});
    ASSERT_TRUE(started) << started.error().Message();
    ref_ = started->Ref();
    store_ = NewAppConfigStore(dir_.Join("state"));
    // The registry is built over the same store_ that the operations save into.
    auto registry = newModelLookup(store_, 0, ModelConfig{});
    ASSERT_TRUE(registry) << registry.error().Message();
    registry_ = *registry;
    auto resolver =
        gateway::core::NewAssemblyResolver({.Sessions = sessions_, .ModelLookup = registry_});
    ASSERT_TRUE(resolver) << resolver.error().Message();
    resolver_ = *resolver;
  }

  modelOpsParts Parts() const {
    return {.Sessions = sessions_, .Registry = registry_, .Resolver = resolver_, .Store = store_};
  }

  std::string Connect(const ModelConfig& config) {
    // A null install is accepted; connectModel then skips the hand-off.
    auto id = connectModel(Parts(), config, nullptr);
    EXPECT_TRUE(id) << id.error().Message();
    // On failure the test is marked failed and an empty id comes back, so the test body can go on.
    return id.value_or("");
  }

  // Keys sorted, as the store keeps them.
  Json State() {
    auto state = sessions_->SnapshotState(kCtx, ref_);
    EXPECT_TRUE(state) << state.error().Message();
    return base::SortKeys(state.value_or(Json()));
  }

  void SetState(Json state) {
    // The callback ignores the current state, so SetState overwrites rather than merges.
    ASSERT_TRUE(sessions_->UpdateState(kCtx, ref_,
                                       [&](const Json&) -> base::Result<Json> { return state; }));
  }

  std::string ConfigText() {
    // A missing file yields empty text.
    auto text = base::ReadFile(store_->Path());
    return text.value_or("");
  }

  base::testkit::TempDir dir_;
  std::shared_ptr<sdk::session::Service> sessions_;
  sdk::session::SessionRef ref_;
  std::shared_ptr<AppConfigStore> store_;
  std::shared_ptr<modelLookup> registry_;
  std::shared_ptr<gateway::core::AssemblyResolver> resolver_;
};

TEST_F(ModelOpsTest, ConnectStoresTheDefaultAndSavesWithoutTheToken) {
  ModelConfig installed;
  auto id = connectModel(Parts(),
                         {.Provider = "deepseek", .Model = "chat-model", .Token = "sk-run-secret"},
                         [&](const ModelConfig& m) { installed = m; });
  ASSERT_TRUE(id) << id.error().Message();
  // The id joins provider@default with provider/model, while the alias is just provider/model.
  EXPECT_EQ(*id, "deepseek@default/deepseek/chat-model");
  EXPECT_EQ(registry_->DefaultAlias(), "deepseek/chat-model");
  EXPECT_EQ(installed.ID, *id) << "the stored record is handed to the stack";
  auto aliases = resolver_->ListModelAliases(kCtx, ref_);
  ASSERT_TRUE(aliases);
  // The resolver listing the new alias and id shows reinstallLookup handed it the new default.
  EXPECT_THAT(*aliases, ElementsAre("deepseek/chat-model", "deepseek@default/deepseek/chat-model"))
      << "the resolver's default is the new id";

  const std::string text = ConfigText();
  EXPECT_THAT(text, HasSubstr("deepseek@default/deepseek/chat-model"));
  // The token given to connect must not reach config.json.
  EXPECT_THAT(text, Not(HasSubstr("sk-run-secret")));
  auto file = base::Stat(store_->Path());
  auto dir = base::Stat(dir_.Join("state"));
  ASSERT_TRUE(file && dir);
  // The file is owner read/write only and its directory owner-only.
  EXPECT_EQ(file->mode & 0777, 0600u);
  EXPECT_EQ(dir->mode & 0777, 0700u);
}

TEST_F(ModelOpsTest, ConnectRefusals) {
  // The registry's validation message arrives wrapped in connectModel's prefix.
  auto no_model = connectModel(Parts(), {.Provider = "deepseek"}, nullptr);
  ASSERT_FALSE(no_model);
  EXPECT_EQ(no_model.error().Message(),
            "gatewayapp: invalid model config: gatewayapp: provider and model are required");

  modelOpsParts no_resolver = Parts();
  no_resolver.Resolver = nullptr;
  // Each missing part is tried on its own, since registry is checked before resolver.
  auto refused = connectModel(no_resolver, {.Provider = "deepseek", .Model = "m"}, nullptr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "gatewayapp: resolver not available");

  modelOpsParts no_registry = Parts();
  no_registry.Registry = nullptr;
  refused = connectModel(no_registry, {.Provider = "deepseek", .Model = "m"}, nullptr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "gatewayapp: model lookup unavailable");
  // None of the refusals wrote config.json, not even the first, which failed at upsert.
  EXPECT_FALSE(base::Exists(store_->Path())) << "nothing saved";
}

TEST_F(ModelOpsTest, UseModelCases) {
  const std::string chat = Connect({.Provider = "deepseek", .Model = "chat-model"});
  const std::string fixed =
      Connect({.Provider = "openai", .Model = "o-fixed", .ReasoningMode = "fixed"});
  // A session level plus an unrelated key show exactly what useModel touches.
  SetState({{"gateway.current_reasoning_effort", "low"}, {"keep", 1}});

  // The level is refused before anything changes.
  base::Status refused = useModel(kCtx, Parts(), ref_, " openai/o-fixed ", "max");
  // The alias in the message is the trimmed one.
  EXPECT_EQ(ErrText(refused),
            R"(gatewayapp: model "openai/o-fixed" does not support reasoning level "max")");
  EXPECT_EQ(State(),
            base::SortKeys(Json{{"gateway.current_reasoning_effort", "low"}, {"keep", 1}}));

  // With no level, the earlier "low" is erased while "keep" survives.
  ASSERT_TRUE(useModel(kCtx, Parts(), ref_, "deepseek/chat-model", std::nullopt));
  EXPECT_EQ(State(), base::SortKeys(Json{{"keep", 1}, {"gateway.current_model_alias", chat}}))
      << "the id is stored, the session's level cleared";
  EXPECT_EQ(registry_->DefaultID(), chat);

  // o-fixed accepted "High" though it refused "max"; which levels pass is decided by
  // ModelConfigSupportsReasoningEffort.
  ASSERT_TRUE(useModel(kCtx, Parts(), ref_, "openai/o-fixed", " High "));
  EXPECT_EQ(State()["gateway.current_reasoning_effort"], "High");
  EXPECT_EQ(State()["gateway.current_model_alias"], fixed);
  EXPECT_EQ(registry_->Config(fixed)->ReasoningEffort, "High");
  EXPECT_EQ(registry_->DefaultID(), fixed);
  // The level reaches the file as part of the model's record.
  EXPECT_THAT(ConfigText(), HasSubstr(R"("reasoning_effort": "High")"));

  EXPECT_EQ(ErrText(useModel(kCtx, Parts(), ref_, "  ", std::nullopt)),
            "gatewayapp: model alias is required");
  // This message comes from the registry's ResolveConfig.
  EXPECT_EQ(ErrText(useModel(kCtx, Parts(), ref_, "nope/x", std::nullopt)),
            R"(gatewayapp: unknown model alias "nope/x")");
}

TEST_F(ModelOpsTest, DeleteModelCases) {
  const std::string a = Connect({.Provider = "openai", .Model = "a"});
  const std::string b = Connect({.Provider = "openai", .Model = "b"});

  // Not the session's choice, and other models remain: state unchanged.
  SetState({{"gateway.current_model_alias", a}, {"gateway.current_reasoning_effort", "high"}});
  // The session names a, and a default still remains after b goes; otherwise both session keys
  // would have been erased.
  ASSERT_TRUE(deleteModel(kCtx, Parts(), ref_, "openai/b"));
  EXPECT_EQ(State(), base::SortKeys(Json{{"gateway.current_model_alias", a},
                                         {"gateway.current_reasoning_effort", "high"}}));
  EXPECT_FALSE(registry_->Config(b));

  // The session's choice (named by alias in any case): both keys go.
  const std::string c = Connect({.Provider = "openai", .Model = "c"});
  // The mixed-case alias still matches through EqualFold.
  SetState({{"gateway.current_model_alias", "OpenAI/A"},
            {"gateway.current_reasoning_effort", "high"},
            {"keep", 1}});
  // Deleted by id while the session names it by alias; either match clears both keys, and "keep"
  // stays.
  ASSERT_TRUE(deleteModel(kCtx, Parts(), ref_, a));
  EXPECT_EQ(State(), base::SortKeys(Json{{"keep", 1}}));

  // The last model: both keys go whatever the session chose.
  SetState(
      {{"gateway.current_model_alias", "other/x"}, {"gateway.current_reasoning_effort", "low"}});
  // c is the last model, so DefaultID goes blank and the state is cleared even though "other/x"
  // names neither.
  ASSERT_TRUE(deleteModel(kCtx, Parts(), ref_, c));
  EXPECT_EQ(State(), Json::object());
  EXPECT_EQ(registry_->DefaultID(), "");
  // The models section on disk no longer mentions the deleted model.
  EXPECT_THAT(ConfigText(), Not(HasSubstr("openai/c")));
}

TEST_F(ModelOpsTest, ChoicesPutTheSessionModelFirst) {
  Connect({.Provider = "openai", .Model = "a"});
  Connect({.Provider = "openai", .Model = "b"});
  Connect({.Provider = "anthropic", .Model = "z"});  // the default

  // An empty ref has a blank SessionID, so only the registry's order applies, with the default
  // anthropic/z first here.
  auto plain = listModelAliases(kCtx, Parts(), {});
  ASSERT_TRUE(plain) << plain.error().Message();
  EXPECT_THAT(*plain, ElementsAre("anthropic/z", "openai/a", "openai/b"));

  // Even padded with spaces, the stored alias still moves openai/b to the front.
  SetState({{"gateway.current_model_alias", " openai/b "}});
  auto aliases = listModelAliases(kCtx, Parts(), ref_);
  ASSERT_TRUE(aliases) << aliases.error().Message();
  EXPECT_THAT(*aliases, ElementsAre("openai/b", "anthropic/z", "openai/a"));
  auto choices = listModelChoices(kCtx, Parts(), ref_);
  ASSERT_TRUE(choices);
  // openai/b comes from both the session and the registry but appears once.
  EXPECT_EQ(choices->size(), 3u) << "the session's model is listed once";

  modelOpsParts none = Parts();
  none.Sessions = nullptr;
  // A missing Sessions is refused before the ref is looked at.
  EXPECT_EQ(listModelChoices(kCtx, none, ref_).error().Message(),
            "gatewayapp: stack is unavailable");
}

TEST_F(ModelOpsTest, SaveKeepsTheOtherSectionsAsOnDisk) {
  // The file is written by hand first, so the save has to merge into existing sections rather than
  // replace the file.
  ASSERT_TRUE(base::MkdirAll(dir_.Join("state"), 0700));
  ASSERT_TRUE(base::WriteFile(store_->Path(), R"({
  "models": {},
  "agents": [{"name": "helper", "command": "helper-acp"}],
  "sandbox": {"requested_type": "bwrap"}
})",
                              0600));
  Connect({.Provider = "deepseek", .Model = "chat-model"});
  auto loaded = store_->Load();
  ASSERT_TRUE(loaded) << loaded.error().Message();
  // Sandbox and agents come back untouched while Models carries the new default.
  EXPECT_EQ(loaded->Sandbox.RequestedType, "bwrap");
  ASSERT_EQ(loaded->Agents.size(), 1u);
  EXPECT_EQ(loaded->Agents[0].Name, "helper");
  EXPECT_EQ(loaded->Models.DefaultID, "deepseek@default/deepseek/chat-model");

  // A null store reports success without writing anything.
  EXPECT_TRUE(saveModelConfigs(nullptr, registry_.get())) << "no store: nothing to do";
}

}  // namespace
}  // namespace nuvrel::app::gatewayapp
