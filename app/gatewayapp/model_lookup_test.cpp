/*
 * Checks the model registry through its public operations: resolution and context windows, storing
 * and deleting models and profiles, listings and snapshots, the null-registry free functions, a
 * real adapter against a local server, concurrency, and building from a config file plus a
 * command-line model. Most tests use Recorded, which swaps the adapter builder for one that
 * records each providers::Config and returns a scripted adapter, so the assertions read exactly
 * what ResolveModel would have built. NewModelLookupTest writes config.json into a temporary
 * directory, builds with newModelLookup, and saves the way the stack does, through the store's
 * Update with a Snapshot.
 */
#include "app/gatewayapp/model_lookup.h"

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/fs/fs.h"
#include "base/fs/test_fixture.h"
#include "base/json/json.h"
#include "base/strfmt/strfmt.h"
#include "base/sync/latch.h"
#include "base/testing/test_server.h"
#include "base/text/text.h"
#include "sdk/model/providers/endpoints.h"
#include "sdk/model/providers/gemini_client.h"
#include "tests/support/scripted_llm.h"

namespace nuvrel::app::gatewayapp {
namespace {

namespace providers = sdk::model::providers;
using base::testing_fs::ScopedEnv;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A background context shared by every ResolveModel call here; none of the tests cancel it.
const base::Context kCtx = base::Context::Background();

// Used only in failure messages, so a failed assertion on a success Result still prints something
// readable.
std::string ErrText(const base::Error& err) {
  return err ? err.Message() : "<no error>";
}

// A registry whose adapters are recorded instead of built.
struct Recorded {
  // The registry under test; the builder installed by the constructor writes into built.
  std::shared_ptr<modelLookup> lookup;
  // Held through shared pointers because the builder lambda copies them: the recorded vector and
  // its mutex stay alive as long as the registry keeps the builder.
  std::shared_ptr<std::vector<providers::Config>> built =
      std::make_shared<std::vector<providers::Config>>();
  // Guards built, since the builder runs outside the registry's lock and several threads resolve
  // at once in ResolutionsNeverSeeHalfAChange.
  std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();

  explicit Recorded(std::int64_t context_window = 0)
      : lookup(std::make_shared<modelLookup>(context_window)) {
    // The init-captures copy the shared pointers rather than capturing this, so moving or copying
    // Recorded does not leave the lambda with dangling members.
    lookup->setAdapterBuilder([built = built, mu = mu](const providers::Config& config)
                                  -> base::Result<std::shared_ptr<sdk::model::LLM>> {
      std::lock_guard lock(*mu);
      built->push_back(config);
      // A scripted adapter with no rounds: a non-null model that no test here asks to generate.
      return std::make_shared<testsupport::ScriptedLLM>(std::vector<testsupport::ScriptedRound>{});
    });
  }

  // The configuration the last successful ResolveModel built from.
  providers::Config Resolve(std::string_view alias, std::int64_t window = 0) {
    // A failed resolution adds nothing to built, so back() would be an earlier build or an empty
    // config; the EXPECT_TRUE marks that case as a failure.
    auto resolved = lookup->ResolveModel(kCtx, alias, window);
    EXPECT_TRUE(resolved) << ErrText(resolved ? base::Error() : resolved.error());
    std::lock_guard lock(*mu);
    return built->empty() ? providers::Config{} : built->back();
  }

  // Stores as the default unless told otherwise, so the last model stored this way is the default;
  // returns "" on failure so the test continues.
  std::string MustUpsert(const ModelConfig& model, bool set_default = true) {
    auto id = lookup->upsert(set_default, model);
    EXPECT_TRUE(id) << ErrText(id ? base::Error() : id.error());
    return id.value_or("");
  }
};

// Keeps the snapshot's order, so ElementsAre checks the ordering as well as the contents.
std::vector<std::string> ProfileIDs(const PersistedModelConfig& snapshot) {
  std::vector<std::string> ids;
  for (const ModelProfileConfig& p : snapshot.Profiles) ids.push_back(p.ID);
  return ids;
}

std::vector<std::string> ConfigIDs(const PersistedModelConfig& snapshot) {
  std::vector<std::string> ids;
  for (const ModelConfig& c : snapshot.Configs) ids.push_back(c.ID);
  return ids;
}

// Same for picker choices, whose order puts the default first.
std::vector<std::string> ChoiceIDs(const std::vector<ModelChoice>& choices) {
  std::vector<std::string> ids;
  for (const ModelChoice& c : choices) ids.push_back(c.ID);
  return ids;
}

// ---------------------------------------------------------------------------
// Resolution

TEST(ModelLookup, EmptyRegistryHasNoModel) {
  // Even with a positive fallback window, an empty registry fails every key, blank or not, with
  // the no-model error; "openai/gpt" gets that error and not the unknown-alias one because there
  // is no model at all.
  Recorded r(200000);
  for (std::string alias : {"", "  ", "openai/gpt"}) {
    auto resolved = r.lookup->ResolveModel(kCtx, alias, 0);
    ASSERT_FALSE(resolved) << alias;
    EXPECT_EQ(resolved.error().Message(), "gatewayapp: no model configured; use /connect");
  }
  EXPECT_THAT(r.lookup->ListModelChoices(), IsEmpty());
  EXPECT_THAT(r.lookup->ListModelAliases(), IsEmpty());
  const PersistedModelConfig snapshot = r.lookup->Snapshot();
  EXPECT_THAT(snapshot.Configs, IsEmpty());
  EXPECT_THAT(snapshot.Profiles, IsEmpty());
  EXPECT_EQ(snapshot.DefaultID, "");
  EXPECT_EQ(snapshot.DefaultAlias, "");
}

// Shows that the default, not the mere presence of models, decides a blank key.
TEST(ModelLookup, BlankAliasTakesTheDefault) {
  Recorded r;
  // Stored without set_default, so the registry holds a model but no default.
  r.MustUpsert({.Provider = "openai", .Model = "gpt-a"}, /*set_default=*/false);
  for (std::string alias : {"", " \t"}) {
    auto resolved = r.lookup->ResolveModel(kCtx, alias, 0);
    ASSERT_FALSE(resolved) << "stored models but no default";
    EXPECT_EQ(resolved.error().Message(), "gatewayapp: no model configured; use /connect");
  }

  // The second model becomes the default; an alias given neither way is derived from provider and
  // model, here "openai/gpt-b".
  const std::string id = r.MustUpsert({.Provider = "openai", .Model = "gpt-b"});
  // The built config's Alias carries the model id, not the alias.
  EXPECT_EQ(r.Resolve("  ").Alias, id);
  EXPECT_EQ(r.Resolve("").Model, "gpt-b");
  // Keys are matched after lower-casing, so the mixed-case spelling finds the model stored as
  // "openai/gpt-a".
  EXPECT_EQ(r.Resolve("OpenAI/GPT-A").Model, "gpt-a") << "an alias in any case";

  auto unknown = r.lookup->ResolveModel(kCtx, " Nope ", 0);
  ASSERT_FALSE(unknown);
  // The error quotes the key exactly as passed, surrounding spaces included.
  EXPECT_EQ(unknown.error().Message(), R"(gatewayapp: unknown model alias " Nope ")");
}

// Two models with the alias x on different endpoints get distinct ids, "openai@one/x" and
// "openai@two/x", so only the alias is shared.
TEST(ModelLookup, SharedAliasIsAmbiguousEverywhere) {
  Recorded r;
  const std::string one =
      r.MustUpsert({.Alias = "X", .Provider = "openai", .EndpointID = "one", .Model = "m1"});
  const std::string two =
      r.MustUpsert({.Alias = "x", .Provider = "openai", .EndpointID = "two", .Model = "m2"});
  ASSERT_EQ(one, "openai@one/x");
  ASSERT_EQ(two, "openai@two/x");
  const std::string want =
      R"(gatewayapp: ambiguous model alias "x"; use a profile-qualified model id)";

  // Every operation that must pick one model refuses the shared alias, and the error wraps
  // errAmbiguousModelAlias so callers can test it by identity.
  auto resolved = r.lookup->ResolveModel(kCtx, "X", 0);
  ASSERT_FALSE(resolved);
  EXPECT_EQ(resolved.error().Message(), want);
  EXPECT_TRUE(base::Is(resolved.error(), errAmbiguousModelAlias));
  // The key is trimmed and lower-cased before matching, so " X " produces the same message naming
  // "x".
  auto config = r.lookup->ResolveConfig(" X ");
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().Message(), want);
  auto deleted = r.lookup->Delete("x");
  ASSERT_FALSE(deleted);
  EXPECT_TRUE(base::Is(deleted.error(), errAmbiguousModelAlias));

  // HasAlias answers true for an ambiguous alias while Config answers nothing; SetDefault with it
  // changes nothing, so the default stays the last model stored as default.
  EXPECT_TRUE(r.lookup->HasAlias("x")) << "kept so the turn reports the ambiguity";
  EXPECT_FALSE(r.lookup->Config("x").has_value());
  r.lookup->SetDefault("x");
  EXPECT_EQ(r.lookup->DefaultID(), two);

  // Full ids still reach each model, in any case.
  EXPECT_EQ(r.Resolve(one).Model, "m1");
  EXPECT_EQ(r.Resolve("OPENAI@TWO/X").Model, "m2");
  // The aliases list drops the repeated "x".
  EXPECT_THAT(r.lookup->ListModelAliases(), ElementsAre("x"));
}

// The second model's alias equals the first model's id; because an id is matched before any alias,
// the key still reaches the first model.
TEST(ModelLookup, IdBeatsAlias) {
  Recorded r;
  const std::string id = r.MustUpsert({.Provider = "openai", .Model = "m1"});
  r.MustUpsert({.Alias = id, .Provider = "deepseek", .Model = "m2"});
  EXPECT_EQ(r.Resolve(id).Model, "m1");
  auto config = r.lookup->Config(id);
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(config->Provider, "openai");
}

// Precedence: a positive argument, then the model's own window, then the registry's fallback of
// 200000.
TEST(ModelLookup, ContextWindowPrecedence) {
  Recorded r(200000);
  const std::string plain = r.MustUpsert({.Provider = "openai", .Model = "plain"});
  // The plain model has no window, so the fallback applies here, before the model with its own
  // window is stored.
  EXPECT_EQ(r.Resolve(plain).ContextWindowTokens, 200000) << "the registry's fallback";
  EXPECT_EQ(r.Resolve(plain, 32000).ContextWindowTokens, 32000);

  const std::string own =
      r.MustUpsert({.Provider = "openai", .Model = "own", .ContextWindowTokens = 64000});
  EXPECT_EQ(r.Resolve(own).ContextWindowTokens, 64000);
  EXPECT_EQ(r.Resolve(own, 32000).ContextWindowTokens, 32000) << "the argument wins";
  // Checked after own is stored: per this assertion, plain no longer gets 200000 but 64000, so the
  // first two checks must run before own is stored.
  EXPECT_EQ(r.Resolve(plain).ContextWindowTokens, 64000)
      << "a stored window becomes the fallback of models without one";
}

TEST(ModelLookup, ProviderConfigFromTheMergedModel) {
  Recorded r;
  // The profile names this variable as TokenEnv; setting it for the test's scope lets the resolved
  // token come from the environment.
  ScopedEnv env("NUVREL_TEST_LOOKUP_KEY", "sk-env");
  auto profile = r.lookup->UpsertProfile({.ID = "Team",
                                          .Provider = "Anthropic",
                                          .BaseURL = "https://proxy.example/v1",
                                          .TokenEnv = "NUVREL_TEST_LOOKUP_KEY",
                                          .HeaderKey = "x-team-key",
                                          .Timeout = std::chrono::seconds(7)});
  ASSERT_TRUE(profile);
  // The returned profile id is lower-cased: "Team" is stored as "team".
  EXPECT_EQ(*profile, "team");
  const std::string id = r.MustUpsert({.ProfileID = "team",
                                       .Model = "Claude-X",
                                       .ReasoningEffort = "high",
                                       .ReasoningLevels = {"low", "high"},
                                       .ReasoningMode = "fixed",
                                       .MaxOutputTok = 8192});
  // A model that names a profile takes the profile's provider; its id is the profile id, a slash,
  // and the lower-cased model name.
  EXPECT_EQ(id, "team/claude-x");

  // Resolved by the bare lower-cased model name, which acts as this model's alias.
  auto resolved = r.lookup->ResolveModel(kCtx, "claude-x", 0);
  ASSERT_TRUE(resolved) << ErrText(resolved.error());
  EXPECT_EQ(resolved->ReasoningEffort, "high");
  EXPECT_EQ(resolved->DefaultReasoningEffort, "high");
  ASSERT_NE(resolved->Model, nullptr);

  const providers::Config c = r.built->back();
  EXPECT_EQ(c.Alias, id);
  // The provider is lower-cased and the API is taken from it, while the model name keeps its case
  // for the request.
  EXPECT_EQ(c.Provider, "anthropic");
  EXPECT_EQ(c.API, "anthropic");
  EXPECT_EQ(c.Model, "Claude-X");
  EXPECT_EQ(c.BaseURL, "https://proxy.example/v1");
  EXPECT_EQ(c.Timeout, std::chrono::seconds(7));
  EXPECT_EQ(c.MaxOutputTok, 8192);
  EXPECT_THAT(c.ReasoningLevels, ElementsAre("low", "high"));
  // The supported efforts mirror the model's reasoning levels.
  EXPECT_THAT(c.SupportedReasoningEfforts, ElementsAre("low", "high"));
  EXPECT_EQ(c.ReasoningMode, "fixed");
  EXPECT_EQ(c.Auth.Type, "api_key");
  // The token is the variable's value, and the variable's name travels with it; no credential
  // reference is set.
  EXPECT_EQ(c.Auth.Token, "sk-env");
  EXPECT_EQ(c.Auth.TokenEnv, "NUVREL_TEST_LOOKUP_KEY");
  EXPECT_EQ(c.Auth.HeaderKey, "x-team-key");
  EXPECT_EQ(c.Auth.CredentialRef, "");
  // The config itself carries no retries; ResolveModel wraps the adapter for retries separately.
  EXPECT_EQ(c.Retry.MaxRetries, 0) << "the wrapper's defaults apply";
  EXPECT_TRUE(c.Headers.empty());
}

TEST(ModelLookup, ABlankBaseURLReachesTheProvidersOwnEndpoint) {
  // A model saved as {"provider":"openai","model":"..."} or given by flags
  // without -base-url: the adapter gets the provider's public endpoint, or,
  // where the program knows none, the turn says what is missing.
  const std::string gemini =
      std::string(providers::kGeminiDefaultBaseURL) + "/" + providers::kGeminiDefaultAPIVersion;
  // One stored model and what its resolution must yield.
  struct Case {
    ModelConfig model;
    std::string want;  // the adapter's base URL, or the error text
    bool fails = false;
  };
  // Blank or whitespace base URLs fall back to the provider's own public endpoint, chosen by
  // provider and then API or endpoint id (the token-plan endpoint and the coding-plan API pick
  // different URLs); an endpoint id like "team" alone keeps the default. A compatible protocol or
  // an unknown provider with no URL fails instead.
  const std::vector<Case> cases = {
      {{.Provider = "openai", .Model = "m"}, providers::kOpenAIDefaultBaseURL},
      {{.Provider = "OpenAI", .Model = "m", .BaseURL = "  "}, providers::kOpenAIDefaultBaseURL},
      {{.Provider = "openai", .EndpointID = "team", .Model = "m"},
       providers::kOpenAIDefaultBaseURL},
      {{.Provider = "openai", .Model = "m", .BaseURL = "https://proxy.example/v1"},
       "https://proxy.example/v1"},
      {{.Provider = "deepseek", .Model = "m"}, providers::kDeepSeekDefaultBaseURL},
      {{.Provider = "openrouter", .Model = "m"}, providers::kOpenRouterDefaultBaseURL},
      {{.Provider = "xiaomi", .API = "mimo", .Model = "m"}, providers::kMimoDefaultBaseURL},
      {{.Provider = "xiaomi", .EndpointID = "token-plan-cn", .API = "mimo", .Model = "m"},
       providers::kMimoTokenPlanBaseURL},
      {{.Provider = "volcengine", .Model = "m"}, providers::kVolcengineDefaultBaseURL},
      {{.Provider = "volcengine", .API = "volcengine_coding_plan", .Model = "m"},
       providers::kVolcengineCodingPlanBaseURL},
      {{.Provider = "ollama", .Model = "m"}, providers::kOllamaDefaultBaseURL},
      {{.Provider = "gemini", .Model = "m"}, gemini},
      {{.Provider = "anthropic", .Model = "m"}, std::string(providers::kAnthropicDefaultBaseURL)},
      {{.Provider = "anthropic", .API = "anthropic_compatible", .Model = "m"},
       std::string(providers::kAnthropicDefaultBaseURL)},
      {{.Provider = "my-llm",
        .API = "openai_compatible",
        .Model = "m",
        .BaseURL = "http://10.0.0.5:8000/v1"},
       "http://10.0.0.5:8000/v1"},
      // A protocol's name is no service: its key never goes to OpenAI or
      // to Anthropic.
      {{.Provider = "my-llm", .API = "anthropic_compatible", .Model = "m"},
       R"(gatewayapp: model "m" (provider "my-llm") has no base URL; set -base-url or )"
       R"(base_url in config.json)",
       true},
      {{.Provider = "anthropic-compatible", .Model = "m"},
       R"(gatewayapp: model "m" (provider "anthropic-compatible") has no base URL; set )"
       R"(-base-url or base_url in config.json)",
       true},
      {{.Provider = "openai-compatible", .Model = "m"},
       R"(gatewayapp: model "m" (provider "openai-compatible") has no base URL; set )"
       R"(-base-url or base_url in config.json)",
       true},
      {{.Provider = "my-llm", .API = "openai_compatible", .Model = "m"},
       R"(gatewayapp: model "m" (provider "my-llm") has no base URL; set -base-url or )"
       R"(base_url in config.json)",
       true},
      {{.Provider = "acme", .API = "deepseek", .Model = "chat-x"},
       R"(gatewayapp: model "chat-x" (provider "acme") has no base URL; set -base-url or )"
       R"(base_url in config.json)",
       true},
  };
  // Each case gets a fresh registry, so built holds at most that case's build and the snapshot
  // holds one profile.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model.Provider + " " + c.model.API + " " + c.model.EndpointID + " [" +
                 c.model.BaseURL + "]");
    Recorded r;
    ModelConfig model = c.model;
    // Every case gets a token, so the base URL is the only thing that differs between cases.
    model.Token = "t";
    const std::string id = r.MustUpsert(model);
    auto resolved = r.lookup->ResolveModel(kCtx, id, 0);
    if (c.fails) {
      ASSERT_FALSE(resolved);
      EXPECT_EQ(resolved.error().Message(), c.want);
      // A case without a usable URL fails before the builder is called.
      EXPECT_THAT(*r.built, IsEmpty()) << "no adapter that could only fail";
      continue;
    }
    ASSERT_TRUE(resolved) << ErrText(resolved.error());
    ASSERT_EQ(r.built->size(), 1u);
    EXPECT_EQ(r.built->back().BaseURL, c.want);
    // The default is where requests go, not part of the configuration.
    const std::string own = base::TrimSpace(c.model.BaseURL);
    EXPECT_EQ(base::TrimSpace(r.lookup->Snapshot().Profiles.at(0).BaseURL), own);
    EXPECT_EQ(r.lookup->ListModelChoices().at(0).BaseURL, own);
  }
}

// No builder is installed, so the registry's own provider factory runs; with neither a token nor a
// token variable, the factory's empty-token error comes back with its identity and message
// unchanged.
TEST(ModelLookup, FactoryErrorsPassThrough) {
  auto lookup = std::make_shared<modelLookup>(0);
  ASSERT_TRUE(lookup->Upsert({.Provider = "openai", .Model = "m"}));
  auto resolved = lookup->ResolveModel(kCtx, "", 0);
  ASSERT_FALSE(resolved);
  EXPECT_TRUE(base::Is(resolved.error(), providers::ErrAuthTokenEmpty()));
  EXPECT_EQ(resolved.error().Message(),
            "providers: auth token is empty: set NUVREL_API_TOKEN, or name a variable with "
            "-token-env");
}

// ---------------------------------------------------------------------------
// Storing and deleting

TEST(ModelLookup, ProfileTakenOrReplaced) {
  Recorded r;
  // A stored profile with a token, base URL and header key; before records it for the comparisons
  // below.
  ASSERT_TRUE(r.lookup->UpsertProfile({.ID = "team",
                                       .Provider = "openai",
                                       .BaseURL = "https://proxy.example/v1",
                                       .Token = "sk-team",
                                       .HeaderKey = "x-key"}));
  const ModelProfileConfig before = r.lookup->Snapshot().Profiles.at(0);

  // No credentials of its own: the profile's provider, endpoint and connection.
  const std::string id = r.MustUpsert({.ProfileID = "TEAM", .Model = "m1"});
  // Config returns the merged record, so the model reports the profile's provider, endpoint, URL,
  // token and header key.
  const ModelConfig taken = r.lookup->Config(id).value_or(ModelConfig{});
  EXPECT_EQ(taken.Provider, "openai");
  EXPECT_EQ(taken.EndpointID, before.EndpointID);
  EXPECT_EQ(taken.BaseURL, "https://proxy.example/v1");
  EXPECT_EQ(taken.Token, "sk-team");
  EXPECT_EQ(taken.HeaderKey, "x-key");
  // Taking the profile did not rewrite it.
  const ModelProfileConfig unchanged = r.lookup->Snapshot().Profiles.at(0);
  EXPECT_EQ(unchanged.BaseURL, before.BaseURL);
  EXPECT_EQ(unchanged.Token, "sk-team");

  // A token of its own: the profile of that id is derived from the model.
  r.MustUpsert({.Provider = "openai", .ProfileID = "team", .Model = "m2", .Token = "sk-new"});
  const PersistedModelConfig snapshot = r.lookup->Snapshot();
  ASSERT_EQ(snapshot.Profiles.size(), 1u);
  EXPECT_EQ(snapshot.Profiles[0].Token, "sk-new");
  EXPECT_EQ(snapshot.Profiles[0].BaseURL, "");
  EXPECT_EQ(snapshot.Profiles[0].HeaderKey, "");
  // m1 was stored before the replacement but now reports the new token, because every lookup
  // merges with the profile as it currently is.
  EXPECT_EQ(r.lookup->Config(id).value_or(ModelConfig{}).Token, "sk-new")
      << "every lookup merges with the current profile";
}

TEST(ModelLookup, InvalidRecordsChangeNothing) {
  Recorded r;
  const std::string id = r.MustUpsert({.Provider = "openai", .Model = "m"});
  const PersistedModelConfig before = r.lookup->Snapshot();

  // Each error is produced while the array is initialised, all against the same registry, and the
  // snapshot is compared afterwards.
  const struct {
    std::string name;
    base::Error err;
    std::string want;
  } cases[] = {
      {"model without a name", r.lookup->Upsert({.Provider = "openai"}).error(),
       "gatewayapp: provider and model are required"},
      {"model without a provider", r.lookup->Upsert({.Model = "m"}).error(),
       "gatewayapp: provider and model are required"},
      {"profile without a provider", r.lookup->UpsertProfile({.ID = "p"}).error(),
       "gatewayapp: provider is required"},
      {"blank delete", r.lookup->Delete("  ").error(), "gatewayapp: model alias is required"},
      {"unknown delete", r.lookup->Delete(" Gone ").error(),
       R"(gatewayapp: unknown model alias " Gone ")"},
      {"blank config", r.lookup->ResolveConfig(" ").error(), "gatewayapp: model alias is required"},
      {"unknown config", r.lookup->ResolveConfig("Gone").error(),
       R"(gatewayapp: unknown model alias "Gone")"},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrText(c.err), c.want) << c.name;

  // SetDefault with an unknown or blank key is ignored, which the default check below confirms.
  r.lookup->SetDefault("gone");
  r.lookup->SetDefault(" ");
  const PersistedModelConfig after = r.lookup->Snapshot();
  EXPECT_EQ(ConfigIDs(after), ConfigIDs(before));
  EXPECT_EQ(ProfileIDs(after), ProfileIDs(before));
  EXPECT_EQ(after.DefaultID, id);
  EXPECT_FALSE(r.lookup->HasAlias(""));
  EXPECT_FALSE(r.lookup->Config(" ").has_value());
}

TEST(ModelLookup, DeleteMovesTheDefaultAndDropsUnusedProfiles) {
  Recorded r;
  // Each store becomes the default, so shared2, stored last, is the default before the first
  // deletion.
  r.MustUpsert({.Provider = "b", .Model = "m"});
  r.MustUpsert({.Provider = "a", .Model = "m"});
  const std::string shared1 = r.MustUpsert({.Provider = "c", .Model = "m1"});
  const std::string shared2 = r.MustUpsert({.Provider = "c", .Model = "m2"});
  ASSERT_EQ(r.lookup->DefaultID(), shared2);

  // Deleted by alias; the default moves to the smallest remaining id: "a@default/a/m" sorts before
  // the "b" and "c" ids.
  ASSERT_TRUE(r.lookup->Delete("c/m2"));
  EXPECT_EQ(r.lookup->DefaultID(), "a@default/a/m") << "the key that sorts first";
  EXPECT_EQ(r.lookup->DefaultAlias(), "a/m");
  // The c@default profile survives because shared1 still uses it.
  EXPECT_THAT(ProfileIDs(r.lookup->Snapshot()), ElementsAre("a@default", "b@default", "c@default"))
      << "still used by " << shared1;

  // With its last user gone, c@default is dropped; deleting a model that is not the default leaves
  // the default alone.
  ASSERT_TRUE(r.lookup->Delete(shared1));
  EXPECT_THAT(ProfileIDs(r.lookup->Snapshot()), ElementsAre("a@default", "b@default"));
  EXPECT_EQ(r.lookup->DefaultID(), "a@default/a/m") << "not the default: unchanged";

  // The alias matches in any case; the default moves again to the smallest remaining id, and after
  // the last model is gone there is no default and no profile.
  ASSERT_TRUE(r.lookup->Delete("A/M"));
  EXPECT_EQ(r.lookup->DefaultID(), "b@default/b/m");
  ASSERT_TRUE(r.lookup->Delete("b/m"));
  EXPECT_EQ(r.lookup->DefaultID(), "");
  EXPECT_EQ(r.lookup->DefaultAlias(), "");
  EXPECT_THAT(r.lookup->Snapshot().Profiles, IsEmpty());
}

// ---------------------------------------------------------------------------
// Reads

TEST(ModelLookup, ChoicesAliasesAndSnapshotOrder) {
  Recorded r;
  // Every call but the last two sets the default, so the second model stored, on endpoint two,
  // ends up as the default.
  r.MustUpsert({.Alias = "zeta", .Provider = "openai", .Model = "z"});
  r.MustUpsert({.Alias = "alpha", .Provider = "openai", .EndpointID = "two", .Model = "a2"});
  r.MustUpsert({.Alias = "alpha", .Provider = "openai", .Model = "a1"}, /*set_default=*/false);
  r.MustUpsert({.Alias = "mid", .Provider = "deepseek", .Model = "m", .TokenEnv = "DS_KEY"},
               /*set_default=*/false);
  // The default is "openai@two/alpha".

  const std::vector<ModelChoice> choices = r.lookup->ListModelChoices();
  // The default comes first, then the rest ordered by "alias id": "alpha openai@default/alpha",
  // then "mid …", then "zeta …".
  EXPECT_THAT(ChoiceIDs(choices), ElementsAre("openai@two/alpha", "openai@default/alpha",
                                              "deepseek@default/mid", "openai@default/zeta"));
  // Without a base URL or token variable, the detail lists only the profile and the non-default
  // endpoint.
  EXPECT_EQ(choices[0], (ModelChoice{.ID = "openai@two/alpha",
                                     .Alias = "alpha",
                                     .Provider = "openai",
                                     .Model = "a2",
                                     .ProfileID = "openai@two",
                                     .EndpointID = "two",
                                     .Detail = "profile:openai@two \u00b7 two"}));
  EXPECT_EQ(choices[2].Detail, "profile:deepseek@default \u00b7 env:DS_KEY");
  // Aliases follow the choice order, with the second "alpha" dropped.
  EXPECT_THAT(r.lookup->ListModelAliases(), ElementsAre("alpha", "mid", "zeta"));

  const PersistedModelConfig snapshot = r.lookup->Snapshot();
  // The snapshot orders every model by "alias id", the default included, so "openai@default/alpha"
  // sorts before "openai@two/alpha".
  EXPECT_THAT(ConfigIDs(snapshot), ElementsAre("openai@default/alpha", "openai@two/alpha",
                                               "deepseek@default/mid", "openai@default/zeta"));
  // Profiles are ordered by id.
  EXPECT_THAT(ProfileIDs(snapshot),
              ElementsAre("deepseek@default", "openai@default", "openai@two"));
  EXPECT_EQ(snapshot.DefaultID, "openai@two/alpha");
  EXPECT_EQ(snapshot.DefaultAlias, "alpha");
}

TEST(ModelLookup, ProviderModels) {
  Recorded r;
  r.MustUpsert({.Provider = "openai", .Model = "m-b"});
  r.MustUpsert({.Provider = "openai", .Model = "m-a"});
  r.MustUpsert({.Provider = "openai", .EndpointID = "two", .Model = "m-a"});
  r.MustUpsert({.Alias = "other", .Provider = "openai", .EndpointID = "two", .Model = "M-A"});
  r.MustUpsert({.Provider = "deepseek", .Model = "d"});
  // The provider is trimmed and matched in any case; the three spellings of m-a, on two endpoints,
  // collapse into one entry, shown here as "M-A".
  EXPECT_THAT(r.lookup->ListProviderModels("  OPENAI "), ElementsAre("M-A", "m-b"));
  EXPECT_THAT(r.lookup->ListProviderModels("deepseek"), ElementsAre("d"));
  // A blank or unused provider lists nothing.
  EXPECT_THAT(r.lookup->ListProviderModels(" "), IsEmpty());
  EXPECT_THAT(r.lookup->ListProviderModels("gemini"), IsEmpty());
}

TEST(ModelChoiceDetail, Parts) {
  const struct {
    std::string name;
    ModelConfig model;
    std::string want;
  } cases[] = {
      {"normalised deepseek",
       NormalizeModelConfig(
           {.Provider = "deepseek", .Model = "chat", .TokenEnv = "DEEPSEEK_API_KEY"}),
       "profile:deepseek@default \u00b7 env:DEEPSEEK_API_KEY"},
      {"every part",
       {.ProfileID = " p@e ",
        .EndpointID = " e ",
        .BaseURL = " https://x.example ",
        .TokenEnv = " K "},
       "profile:p@e \u00b7 e \u00b7 https://x.example \u00b7 env:K"},
      {"nothing set", {}, "configured model"},
      {"only the default endpoint", {.EndpointID = "default"}, "configured model"},
  };
  for (const auto& c : cases) EXPECT_EQ(modelChoiceDetail(c.model), c.want) << c.name;

  // The choice is normalised: lower-cased provider in the derived id, the model's case kept, and a
  // detail naming only the derived profile.
  const ModelChoice choice = modelChoiceFromConfig({.Provider = "DeepSeek", .Model = "Chat"});
  EXPECT_EQ(choice.ID, "deepseek@default/deepseek/chat");
  EXPECT_EQ(choice.Model, "Chat");
  EXPECT_EQ(choice.Detail, "profile:deepseek@default");
}

TEST(ModelChoiceDetail, DedupeKeepsTheFirstOfEachID) {
  // " B " matches "b" after trimming and case folding and is dropped, as is the blank id; the
  // first "b" keeps its detail.
  const std::vector<ModelChoice> in = {
      {.ID = "b", .Detail = "first"}, {.ID = " "}, {.ID = "a"}, {.ID = " B ", .Detail = "second"}};
  const std::vector<ModelChoice> out = dedupeModelChoices(in);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].Detail, "first");
  EXPECT_EQ(out[1].ID, "a");
}

TEST(ModelLookup, AbsentRegistry) {
  // Every free function must accept a null registry without dereferencing it.
  modelLookup* none = nullptr;
  const std::string nil = "gatewayapp: model lookup is nil";
  EXPECT_EQ(ResolveModel(none, kCtx, "x", 0).error().Message(), nil);
  EXPECT_EQ(ResolveConfig(none, "x").error().Message(), nil);
  EXPECT_EQ(Upsert(none, {.Provider = "openai", .Model = "m"}).error().Message(), nil);
  EXPECT_EQ(upsert(none, false, {.Provider = "openai", .Model = "m"}).error().Message(), nil);
  EXPECT_EQ(UpsertProfile(none, {.Provider = "openai"}).error().Message(), nil);
  EXPECT_EQ(Delete(none, "x").error().Message(), nil);
  // Only returns; there is nothing to check beyond not crashing.
  SetDefault(none, "x");
  EXPECT_FALSE(HasAlias(none, "x"));
  EXPECT_FALSE(Config(none, "x").has_value());
  EXPECT_THAT(ListModelChoices(none), IsEmpty());
  EXPECT_THAT(ListModelAliases(none), IsEmpty());
  EXPECT_THAT(ListProviderModels(none, "openai"), IsEmpty());
  EXPECT_EQ(DefaultAlias(none), "");
  EXPECT_EQ(DefaultID(none), "");
  EXPECT_THAT(Snapshot(none).Configs, IsEmpty());

  Recorded r;
  r.MustUpsert({.Provider = "openai", .Model = "m"});
  // With a registry present, the free functions give the registry's own answers.
  EXPECT_TRUE(HasAlias(r.lookup.get(), "openai/m")) << "a present registry answers itself";
  EXPECT_EQ(DefaultAlias(r.lookup.get()), "openai/m");
}

// ---------------------------------------------------------------------------
// A real adapter

TEST(ModelLookup, ResolvedModelTalksToItsEndpointAndRetries) {
  base::testkit::TestServer server;
  // The server answers in order: first a 503, then a complete chat response.
  server.Reply("POST", "/chat/completions", 503, R"({"error":{"message":"busy"}})");
  server.Reply("POST", "/chat/completions", 200,
               R"({"id":"c1","object":"chat.completion","model":"gpt-t","choices":[{"index":0,)"
               R"("message":{"role":"assistant","content":"ok"},"finish_reason":"stop"}],)"
               R"("usage":{"prompt_tokens":3,"completion_tokens":1,"total_tokens":4}})");
  // No builder override, so the real provider factory builds an openai adapter pointed at the
  // local server.
  auto lookup = std::make_shared<modelLookup>(0);
  ASSERT_TRUE(lookup->Upsert(
      {.Provider = "openai", .Model = "gpt-t", .BaseURL = server.BaseURL(), .Token = "sk-loop"}));

  auto resolved = lookup->ResolveModel(kCtx, "openai/gpt-t", 0);
  ASSERT_TRUE(resolved) << ErrText(resolved.error());
  sdk::model::Request request;
  request.Messages.push_back(sdk::model::NewTextMessage(sdk::model::kRoleUser, "hi"));
  std::string text;
  base::Error failure;
  // The callback records any error and the final text, and returns true each time so streaming
  // continues to the end.
  resolved->Model->Generate(kCtx, request)([&](sdk::model::StreamEvent event, base::Error err) {
    if (err) failure = err;
    if (event.Type == sdk::model::kStreamEventTurnDone && event.Response) {
      text = event.Response->Message.TextContent();
    }
    return true;
  });
  ASSERT_FALSE(failure) << failure.Message();
  EXPECT_EQ(text, "ok");

  const auto requests = server.Requests();
  // Two requests show the retry wrapper around the adapter resending after the 503; both carry the
  // stored token as a bearer header and the model name in the body.
  ASSERT_EQ(requests.size(), 2u) << "the 503 is tried again";
  for (const auto& req : requests) {
    EXPECT_EQ(req.Header("Authorization"), "Bearer sk-loop");
    EXPECT_EQ(nlohmann::json::parse(req.body).value("model", ""), "gpt-t");
  }
}

// ---------------------------------------------------------------------------
// Concurrency

TEST(ModelLookup, AdapterIsBuiltWithoutTheLock) {
  auto lookup = std::make_shared<modelLookup>(0);
  ASSERT_TRUE(lookup->Upsert({.Provider = "openai", .Model = "m", .Token = "t"}));
  auto entered = std::make_shared<base::Latch>();
  auto release = std::make_shared<base::Latch>();
  // The builder signals that it has started, then blocks until released, holding ResolveModel in
  // the middle of a build.
  lookup->setAdapterBuilder(
      [=](const providers::Config&) -> base::Result<std::shared_ptr<sdk::model::LLM>> {
        entered->Set();
        release->Wait();
        return std::make_shared<testsupport::ScriptedLLM>(
            std::vector<testsupport::ScriptedRound>{});
      });

  // The blank key resolves the default, the only model stored.
  std::thread resolver([&] { EXPECT_TRUE(lookup->ResolveModel(kCtx, "", 0)); });
  ASSERT_TRUE(entered->WaitFor(std::chrono::seconds(10)));
  // A reader and a writer both finish while the build is held.
  std::atomic<bool> done{false};
  // HasAlias takes the lock for reading and Upsert for writing; both can finish only if
  // ResolveModel released the lock before building.
  std::thread others([&] {
    EXPECT_TRUE(lookup->HasAlias("openai/m"));
    EXPECT_TRUE(lookup->Upsert({.Provider = "deepseek", .Model = "d", .Token = "t"}));
    done = true;
  });
  // Polls for up to 1000 × 10 ms, about ten seconds, before concluding the registry stayed locked.
  for (int i = 0; i < 1000 && !done; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(done) << "the registry stayed locked during the build";
  // Released before the joins, so even if the lock was held the resolver ends and the other thread
  // then proceeds; neither join can hang.
  release->Set();
  others.join();
  resolver.join();
}

TEST(ModelLookup, ResolutionsNeverSeeHalfAChange) {
  Recorded r;
  // Every field of version n derives from n, so a build that mixes two versions shows up as a
  // mismatch.
  auto version = [](int n) {
    const std::string v = std::to_string(n);
    return ModelConfig{.Alias = "x",
                       .Provider = "openai",
                       .EndpointID = "e",
                       .Model = "m-" + v,
                       .BaseURL = "http://127.0.0.1:1/" + v,
                       .Token = "t-" + v,
                       .ContextWindowTokens = 1000 + n};
  };
  r.MustUpsert(version(0));
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      while (!stop) {
        // The id "openai@e/x" comes from the profile openai@e and the alias x; each upsert
        // replaces the record under that same id.
        auto resolved = r.lookup->ResolveModel(kCtx, "openai@e/x", 0);
        // Between a deletion and the next store the registry is empty.
        if (!resolved) {
          // The only model is deleted every tenth round, and a key reaching an empty registry gets
          // the no-model error, not the unknown-alias one.
          EXPECT_EQ(resolved.error().Message(), "gatewayapp: no model configured; use /connect");
        }
        r.lookup->HasAlias("x");
        r.lookup->ListModelChoices();
      }
    });
  }
  // Each store is the default; Delete by alias works because only one model carries x at a time.
  for (int n = 1; n <= 300; ++n) {
    r.MustUpsert(version(n));
    if (n % 10 == 0) {
      ASSERT_TRUE(r.lookup->Delete("x"));
    }
  }
  stop = true;
  for (std::thread& t : readers) t.join();

  std::lock_guard lock(*r.mu);
  ASSERT_GT(r.built->size(), 0u);
  for (const providers::Config& c : *r.built) {
    // For example "m-17" gives "17", which must be matched by URL ".../17", token "t-17" and
    // window 1017.
    const std::string v = c.Model.substr(2);
    EXPECT_EQ(c.BaseURL, "http://127.0.0.1:1/" + v);
    EXPECT_EQ(c.Auth.Token, "t-" + v);
    // The model's own positive window wins over the argument of 0, so the window identifies the
    // version too.
    EXPECT_EQ(c.ContextWindowTokens, 1000 + std::stoi(v));
  }
}

// ---------------------------------------------------------------------------
// Building from the file and the command line

class NewModelLookupTest : public base::testing_fs::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    // The store points at a state directory that does not exist until WriteConfig creates it.
    store_ = NewAppConfigStore(P("state"));
  }

  // Replaces the whole file with a models section only, so every call starts from a clean slate.
  void WriteConfig(const nlohmann::json& models) {
    ASSERT_TRUE(base::MkdirAll(P("state"), 0700));
    nlohmann::json file = {{"models", models}};
    ASSERT_TRUE(base::WriteFile(P("state/config.json"), file.dump(), 0600));
  }

  nlohmann::json ReadConfig() {
    auto text = base::ReadFile(P("state/config.json"));
    EXPECT_TRUE(text) << ErrText(text ? base::Error() : text.error());
    return nlohmann::json::parse(text.value_or("{}"));
  }

  // Fallback window 100000; returns null on failure so callers stop at their ASSERT_NE.
  std::shared_ptr<modelLookup> MustBuild(const ModelConfig& command_line = {}) {
    auto lookup = newModelLookup(store_, 100000, command_line);
    EXPECT_TRUE(lookup) << ErrText(lookup ? base::Error() : lookup.error());
    return lookup.value_or(nullptr);
  }

  // What the stack's model operations do after a change.
  void Save(modelLookup& lookup) {
    auto ok = store_->Update([&](AppConfig& config) {
      config.Models = lookup.Snapshot();
      return base::Ok();
    });
    ASSERT_TRUE(ok) << ErrText(ok ? base::Error() : ok.error());
  }

  std::shared_ptr<AppConfigStore> store_;
};

// One model takes profile "team" and its base URL; the other stands alone. Their ids are
// "team/first" and "deepseek@default/deepseek/chat".
const nlohmann::json kTwoModels = {
    {"profiles", {{{"id", "team"}, {"provider", "openai"}, {"base_url", "https://p.example"}}}},
    {"configs",
     {{{"profile_id", "team"}, {"model", "first"}}, {{"provider", "deepseek"}, {"model", "chat"}}}},
};

TEST_F(NewModelLookupTest, DefaultFromTheFile) {
  const struct {
    std::string name;
    std::string default_id, default_alias;
    std::string want;
  } cases[] = {
      {"the id", " deepseek@default/deepseek/chat ", "team/first",
       "deepseek@default/deepseek/chat"},
      {"the alias without an id", " ", " DeepSeek/Chat ", "deepseek@default/deepseek/chat"},
      {"the first model without either", "", "", "team/first"},
      {"an id naming no model: none", "nope", "deepseek/chat", ""},
      {"an alias naming no model: none", "", "nope", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    nlohmann::json models = kTwoModels;
    models["default_model_id"] = c.default_id;
    models["default_alias"] = c.default_alias;
    WriteConfig(models);
    auto lookup = MustBuild();
    ASSERT_NE(lookup, nullptr);
    EXPECT_EQ(lookup->DefaultID(), c.want);
    // The snapshot orders by "alias id", so "deepseek/chat" comes before "first".
    EXPECT_THAT(ConfigIDs(lookup->Snapshot()),
                ElementsAre("deepseek@default/deepseek/chat", "team/first"));
    const ModelConfig first = lookup->Config("team/first").value_or(ModelConfig{});
    EXPECT_EQ(first.BaseURL, "https://p.example") << "the file's profile";
  }
}

TEST_F(NewModelLookupTest, CommandLineModelIsTheDefaultAndNothingIsWritten) {
  WriteConfig(kTwoModels);
  const std::string before = ReadConfig().dump();
  // The command-line model's provider is lower-cased in its id and becomes the default; the
  // unchanged dump shows that building writes nothing.
  auto lookup = MustBuild({.Provider = "Gemini", .Model = "g-1"});
  ASSERT_NE(lookup, nullptr);
  EXPECT_EQ(lookup->DefaultID(), "gemini@default/gemini/g-1");
  EXPECT_EQ(ReadConfig().dump(), before);

  // Names a provider but no model, so the file's default, the first model, stays.
  auto flags_only = MustBuild({.Provider = "gemini"});
  ASSERT_NE(flags_only, nullptr);
  EXPECT_EQ(flags_only->DefaultID(), "team/first") << "a provider without a model stores nothing";
}

TEST_F(NewModelLookupTest, Errors) {
  // Each WriteConfig replaces the file; the first rejected record's error is returned as it is.
  WriteConfig({{"configs", {{{"model", "no provider"}}}}});
  auto bad_model = newModelLookup(store_, 0, {});
  ASSERT_FALSE(bad_model);
  EXPECT_EQ(bad_model.error().Message(), "gatewayapp: provider and model are required");

  WriteConfig({{"profiles", {{{"id", "p"}}}}});
  auto bad_profile = newModelLookup(store_, 0, {});
  ASSERT_FALSE(bad_profile);
  EXPECT_EQ(bad_profile.error().Message(), "gatewayapp: provider is required");

  // A malformed file fails with the store's decode error.
  ASSERT_TRUE(base::WriteFile(P("state/config.json"), "{", 0600));
  auto broken = newModelLookup(store_, 0, {});
  ASSERT_FALSE(broken);
  EXPECT_THAT(broken.error().Message(), ::testing::StartsWith("gatewayapp: decode app config: "));

  // A null store skips the file and still registers the command-line model as the default.
  auto no_store = newModelLookup(nullptr, 0, {.Provider = "openai", .Model = "m"});
  ASSERT_TRUE(no_store);
  EXPECT_EQ((*no_store)->DefaultID(), "openai@default/openai/m");
}

// The flags always name a token variable, so the command-line model replaces
// the stored profile of its id; the token the user stored there must still
// reach the file when a later model switch saves.
TEST_F(NewModelLookupTest, StoredTokenSurvivesAStartWithModelFlags) {
  ScopedEnv env("NUVREL_TEST_DEEPSEEK_KEY", "sk-env");
  // The stored profile carries its own token, while the openai model brings a token and so its own
  // profile.
  WriteConfig({{"profiles",
                {{{"id", "deepseek@default"}, {"provider", "deepseek"}, {"token", "sk-stored"}}}},
               {"configs",
                {{{"profile_id", "deepseek@default"}, {"model", "chat"}},
                 {{"provider", "openai"}, {"model", "other"}, {"token", "sk-openai"}}}}});
  // Because the flags name a token variable, this model replaces the stored profile
  // deepseek@default for the run.
  auto lookup =
      MustBuild({.Provider = "deepseek", .Model = "chat", .TokenEnv = "NUVREL_TEST_DEEPSEEK_KEY"});
  ASSERT_NE(lookup, nullptr);

  // The run uses the command line's credential.
  std::vector<providers::Config> built;
  lookup->setAdapterBuilder(
      [&](const providers::Config& config) -> base::Result<std::shared_ptr<sdk::model::LLM>> {
        built.push_back(config);
        return std::make_shared<testsupport::ScriptedLLM>(
            std::vector<testsupport::ScriptedRound>{});
      });
  ASSERT_TRUE(lookup->ResolveModel(kCtx, "", 0));
  // The build uses the variable's value, not the stored token.
  EXPECT_EQ(built.back().Auth.Token, "sk-env");

  // A switch to the other model, and one back with a reasoning level (which
  // stores the resolved record again): then the save.
  lookup->SetDefault("openai/other");
  Save(*lookup);
  // ResolveConfig returns the merged record carrying the command line's profile; storing it again
  // with upsert must still not let that credential replace the stored one in the save.
  auto chat = lookup->ResolveConfig("deepseek/chat");
  ASSERT_TRUE(chat);
  chat->ReasoningEffort = "high";
  ASSERT_TRUE(lookup->upsert(true, *chat));
  Save(*lookup);

  const nlohmann::json saved = ReadConfig()["models"];
  // Profiles are saved in id order: deepseek@default keeps the token the user stored, and
  // openai@default its own.
  ASSERT_EQ(saved["profiles"].size(), 2u) << saved.dump();
  EXPECT_EQ(saved["profiles"][0].value("id", ""), "deepseek@default");
  EXPECT_EQ(saved["profiles"][0].value("token", ""), "sk-stored");
  EXPECT_EQ(saved["profiles"][1].value("token", ""), "sk-openai");
  // The variable's value appears nowhere in the saved section.
  EXPECT_EQ(saved.dump().find("sk-env"), std::string::npos) << "the variable's value stays out";

  // The next start without flags runs with the stored token again.
  auto next = MustBuild();
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(next->Config("deepseek/chat").value_or(ModelConfig{}).Token, "sk-stored");

  // Connecting the profile with a new token to be stored ends the rule.
  ASSERT_TRUE(lookup->Upsert(
      {.Provider = "deepseek", .Model = "chat", .Token = "sk-new", .PersistToken = true}));
  Save(*lookup);
  EXPECT_EQ(ReadConfig()["models"]["profiles"][0].value("token", ""), "sk-new");
}

}  // namespace
}  // namespace nuvrel::app::gatewayapp
