/*
 * Tests the identifier helpers, the provider tables, normalisation, the model–profile merge, the
 * written form and JSON reading for model and profile records. Each test builds records with
 * designated initialisers and checks single fields or whole marshalled JSON strings. ScopedEnv
 * sets or unsets environment variables for the token cases, and EndpointTable swaps the provider
 * service settings and restores them at the end. Hashes are either pinned as ten-digit literals or
 * recomputed through ShortConfigHash from the normalised URL.
 */
#include "app/gatewayapp/model_config.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/fs/test_fixture.h"
#include "base/json/json.h"
#include "base/text/text.h"
#include "sdk/model/providers/codefree_settings.h"

namespace nuvrel::app::gatewayapp {
namespace {

using base::testing_fs::ScopedEnv;
using ::testing::ElementsAre;

namespace providers = sdk::model::providers;

// The hash of "https://proxy.example.com/v1", worked out independently.
constexpr char kProxyHash[] = "d58016d305";

// Trace: the provider lowers to "deepseek"; with no URL the endpoint is "default", so the profile
// is "deepseek@default". The alias lowers provider and model to "deepseek/chat-model", and the id
// joins the two. MaxOutputTok 0 becomes 4096, while Model keeps its case.
TEST(ModelIdentifiers, WorkedExample) {
  ModelConfig c = NormalizeModelConfig({.Provider = "DeepSeek", .Model = "Chat-Model"});
  EXPECT_EQ(c.Provider, "deepseek");
  EXPECT_EQ(c.Model, "Chat-Model");
  EXPECT_EQ(c.EndpointID, "default");
  EXPECT_EQ(c.ProfileID, "deepseek@default");
  EXPECT_EQ(c.Alias, "deepseek/chat-model");
  EXPECT_EQ(c.ID, "deepseek@default/deepseek/chat-model");
  EXPECT_EQ(c.API, "deepseek");
  EXPECT_EQ(c.AuthType, "api_key");
  EXPECT_EQ(c.MaxOutputTok, 4096);

  // Trimming, removing trailing slashes and lower-casing turn this URL into the same string
  // kProxyHash was taken from, so the endpoint id and profile id use that hash.
  ModelConfig custom = NormalizeModelConfig({.Provider = "DeepSeek",
                                             .Model = "Chat-Model",
                                             .BaseURL = " HTTPS://Proxy.Example.com/v1// "});
  EXPECT_EQ(custom.EndpointID, std::string("custom-") + kProxyHash);
  EXPECT_EQ(custom.ProfileID, std::string("deepseek@custom-") + kProxyHash);
  EXPECT_EQ(custom.ID, std::string("deepseek@custom-") + kProxyHash + "/deepseek/chat-model");
  // Only the ids use the normalised form; the stored BaseURL field is left exactly as given.
  EXPECT_EQ(custom.BaseURL, " HTTPS://Proxy.Example.com/v1// ") << "the URL itself is kept";
}

TEST(ModelIdentifiers, Parts) {
  EXPECT_EQ(ShortConfigHash("abc"), "ba7816bf8f");
  // ShortConfigHash does not trim, so a leading space changes the hash; only blank text maps to
  // "default".
  EXPECT_EQ(ShortConfigHash(" abc"), "d92b1cb3a3") << "hashed untrimmed";
  EXPECT_EQ(ShortConfigHash(" \t"), "default");

  // Each row traces SanitizeConfigIDPart. The accented letter is one two-byte rune and becomes a
  // single "-". Mixed punctuation collapses to one "-". Blank input and input with nothing kept
  // both give "".
  const struct {
    std::string in, want;
  } parts[] = {
      {"a - b", "a---b"},
      {"--x--", "x"},
      {"a\u00e9b", "a-b"},
      {"Team Proxy!", "team-proxy"},
      {"  ", ""},
      {"v1.2_x", "v1.2_x"},
      {"a!!??b", "a-b"},
      {"\xff"
       "a",
       "a"},
      {"!!!", ""},
  };
  // The invalid byte and "a" are written as separate literals so the hex escape cannot absorb the
  // "a". The byte is replaced by a "-", which is then trimmed from the start, leaving "a".
  for (const auto& p : parts) EXPECT_EQ(SanitizeConfigIDPart(p.in), p.want) << p.in;

  // The path is lower-cased along with the host.
  EXPECT_EQ(NormalizedConfigBaseURL("  HTTPS://Api.X.com/V1/// "), "https://api.x.com/v1");

  EXPECT_EQ(BuildAlias(" OpenAI ", " GPT-X "), "openai/gpt-x");
  EXPECT_EQ(BuildAlias("", "GPT-X"), "gpt-x");
  EXPECT_EQ(BuildAlias("OpenAI", " "), "openai");
  // BuildModelID only trims and lowers; the "/" inside the alias stays.
  EXPECT_EQ(BuildModelID(" P@Default ", " A/B "), "p@default/a/b");
  EXPECT_EQ(BuildModelID("", "a"), "a");
  EXPECT_EQ(BuildModelID("p", ""), "p");

  EXPECT_EQ(BuildProfileID("OpenAI", "", ""), "openai@default");
  // With no provider, the profile id is the sanitised endpoint alone.
  EXPECT_EQ(BuildProfileID("", "Team Proxy!", ""), "team-proxy");
  // The trailing slash is removed before hashing, so this gives the same hash as the plain proxy
  // URL.
  EXPECT_EQ(BuildProfileID("x", "custom", "https://proxy.example.com/v1/"),
            std::string("x@custom-") + kProxyHash);
  EXPECT_EQ(BuildProfileID("x", "custom-eu", "https://proxy.example.com/v1"),
            std::string("x@custom-") + kProxyHash);
  // "custom-" sanitises to "custom", and the blank URL normalises to "", whose short hash is
  // "default".
  EXPECT_EQ(BuildProfileID("x", "custom-", " "), "x@custom-default");
  // "customer" is neither "custom" nor starts with "custom-", so it is kept.
  EXPECT_EQ(BuildProfileID("x", "customer", "https://a"), "x@customer");
}

TEST(ModelIdentifiers, EndpointTable) {
  // The previous settings are saved and restored at the end; every check is an EXPECT, so the
  // restore runs even when one fails.
  auto saved = providers::SetCodeFreeSettings(
      {.DefaultBaseURL = "https://codefree.example.com", .RedirectPath = "/login"});
  const std::string other = "https://proxy.example.com/v1";
  const std::string custom = std::string("custom-") + kProxyHash;
  // Each row gives a provider, one standard URL with the id it maps to, and the id a blank URL
  // gets. The two providers with several addresses appear once per address.
  const struct {
    std::string provider, standard_url, standard_id, empty_id;
  } rows[] = {
      {"openai", "https://api.openai.com/v1", "default", "default"},
      {"openai-compatible", "https://api.openai.com/v1", "default", "default"},
      {"anthropic", "https://api.anthropic.com", "default", "default"},
      {"anthropic-compatible", "https://api.anthropic.com", "default", "default"},
      {"gemini", "https://generativelanguage.googleapis.com/v1beta", "default", "default"},
      {"deepseek", "https://api.deepseek.com/v1", "default", "default"},
      {"minimax", "https://api.minimax.io/anthropic", "default", "default"},
      {"openrouter", "https://openrouter.ai/api/v1", "default", "default"},
      {"codefree", "https://codefree.example.com", "default", "default"},
      {"ollama", "http://localhost:11434", "default", "default"},
      {"xiaomi", "https://api.xiaomimimo.com/v1", "api-cn", "api-cn"},
      {"xiaomi", "https://token-plan-cn.xiaomimimo.com/v1", "token-plan-cn", "api-cn"},
      {"volcengine", "https://ark.cn-beijing.volces.com/api/v3", "standard", "standard"},
      {"volcengine", "https://ark.cn-beijing.volces.com/api/coding/v3", "coding-plan", "standard"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.provider + " " + row.standard_url);
    EXPECT_EQ(NormalizeEndpointID(row.provider, "", "", ""), row.empty_id);
    EXPECT_EQ(NormalizeEndpointID(row.provider, "", row.standard_url, ""), row.standard_id);
    // Letter case and trailing slashes do not make another endpoint.
    std::string shouted = base::ToUpper(row.standard_url) + "//";
    // The provider is padded and upper-cased as well, since NormalizeEndpointID lowers it before
    // lookup.
    EXPECT_EQ(NormalizeEndpointID(" " + base::ToUpper(row.provider) + " ", "", shouted, ""),
              row.standard_id);
    EXPECT_EQ(NormalizeEndpointID(row.provider, "", other, ""), custom);
    // One provider's standard address is any other provider's custom one.
    EXPECT_EQ(NormalizeEndpointID("somebody", "", row.standard_url, ""),
              "custom-" + ShortConfigHash(NormalizedConfigBaseURL(row.standard_url)));
  }
  // An unknown provider still maps a blank URL to "default".
  EXPECT_EQ(NormalizeEndpointID("somebody", "", "", ""), "default");
  // The underscore spelling is not in EndpointsFor, so even the standard address counts as custom.
  EXPECT_EQ(NormalizeEndpointID("openai_compatible", "", "https://api.openai.com/v1", ""),
            "custom-" + ShortConfigHash("https://api.openai.com/v1"))
      << "the underscore spelling is no known provider";
  // The coding-plan API names its endpoint whatever the URL says.
  EXPECT_EQ(NormalizeEndpointID("volcengine", "", "", "volcengine_coding_plan"), "coding-plan");
  EXPECT_EQ(NormalizeEndpointID("volcengine", "", other, "volcengine_coding_plan"), "coding-plan");
  // The API comparison is exact, so this mixed-case value falls through to the URL check and
  // yields the custom id.
  EXPECT_EQ(NormalizeEndpointID("volcengine", "", other, "Volcengine_Coding_Plan"), custom);
  // A caller's own id wins once it survives sanitising.
  EXPECT_EQ(NormalizeEndpointID("volcengine", "Team Proxy!", other, "volcengine_coding_plan"),
            "team-proxy");
  // "!!" sanitises to "", so the caller's id is dropped and the URL decides.
  EXPECT_EQ(NormalizeEndpointID("openai", "!!", other, ""), custom);

  // Without the service setting, no CodeFree address is standard.
  providers::SetCodeFreeSettings({});
  EXPECT_EQ(NormalizeEndpointID("codefree", "", "https://codefree.example.com", ""),
            "custom-" + ShortConfigHash("https://codefree.example.com"));
  EXPECT_EQ(NormalizeEndpointID("codefree", "", "", ""), "default");
  providers::SetCodeFreeSettings(saved);
}

// Unknown names, including the underscore spellings, "mimo" and "", get an empty API with api_key
// auth; " OLLAMA " shows lookup trims and lowers.
TEST(ModelDefaults, ProviderTable) {
  const struct {
    std::string provider, api, auth;
  } rows[] = {
      {"openai", "openai", "api_key"},
      {"openai-compatible", "openai_compatible", "api_key"},
      {"anthropic", "anthropic", "api_key"},
      {"anthropic-compatible", "anthropic_compatible", "api_key"},
      {"gemini", "gemini", "api_key"},
      {"deepseek", "deepseek", "api_key"},
      {"minimax", "minimax", "bearer_token"},
      {"xiaomi", "mimo", "api_key"},
      {"openrouter", "openrouter", "api_key"},
      {"volcengine", "volcengine", "api_key"},
      {"volcengine-coding-plan", "volcengine_coding_plan", "api_key"},
      {"volcengine_coding_plan", "volcengine_coding_plan", "api_key"},
      {"codefree", "codefree", "none"},
      {"ollama", "ollama", "none"},
      {" OLLAMA ", "ollama", "none"},
      {"openai_compatible", "", "api_key"},
      {"anthropic_compatible", "", "api_key"},
      {"mimo", "", "api_key"},
      {"", "", "api_key"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(DefaultModelAPIForProvider(row.provider), row.api) << row.provider;
    EXPECT_EQ(DefaultAuthTypeForProvider(row.provider), row.auth) << row.provider;
  }
}

TEST(ModelNormalization, EdgeCases) {
  // The given ID is replaced, a negative output limit becomes 4096, and a negative context window
  // is clamped to 0.
  ModelConfig given = NormalizeModelConfig({.ID = "Mine",
                                            .Provider = "OpenAI",
                                            .Model = "m",
                                            .ContextWindowTokens = -1,
                                            .MaxOutputTok = -3});
  EXPECT_EQ(given.ID, "openai@default/openai/m") << "a caller's id never survives";
  EXPECT_EQ(given.MaxOutputTok, 4096);
  EXPECT_EQ(given.ContextWindowTokens, 0);

  // Only the compatible API is rewritten for this provider; "anthropic" passes through, and
  // profiles get the same rewrite.
  EXPECT_EQ(NormalizeModelConfig({.Provider = "MiniMax", .API = "anthropic_compatible"}).API,
            "minimax");
  EXPECT_EQ(NormalizeModelConfig({.Provider = "MiniMax", .API = "anthropic"}).API, "anthropic");
  EXPECT_EQ(NormalizeModelProfileConfig({.Provider = "MiniMax", .API = "anthropic_compatible"}).API,
            "minimax");

  // An unknown provider gets no default API, keeps api_key auth and a hashed custom endpoint.
  ModelConfig underscore = NormalizeModelConfig(
      {.Provider = "openai_compatible", .Model = "m", .BaseURL = "https://proxy.example.com/v1"});
  EXPECT_EQ(underscore.API, "");
  EXPECT_EQ(underscore.AuthType, "api_key");
  EXPECT_EQ(underscore.EndpointID, std::string("custom-") + kProxyHash);

  ModelConfig team = NormalizeModelConfig(
      {.Provider = "openai", .EndpointID = "Team Proxy!", .Model = "m", .BaseURL = "https://x"});
  EXPECT_EQ(team.EndpointID, "team-proxy");
  EXPECT_EQ(team.ProfileID, "openai@team-proxy");

  // The endpoint id "custom-eu" survives on its own, but BuildProfileID replaces it with the URL
  // hash in the profile id.
  ModelConfig eu = NormalizeModelConfig({.Provider = "openai",
                                         .EndpointID = "custom-eu",
                                         .Model = "m",
                                         .BaseURL = "https://proxy.example.com/v1"});
  EXPECT_EQ(eu.EndpointID, "custom-eu");
  EXPECT_EQ(eu.ProfileID, std::string("openai@custom-") + kProxyHash);

  // No provider: the alias is just the model, the profile is "default" and the id "default/m". The
  // expected levels show blanks dropped, values trimmed and later case-insensitive repeats
  // removed, with the first spelling kept.
  ModelConfig levels =
      NormalizeModelConfig({.Model = "m",
                            .ReasoningEffort = "high",
                            .ReasoningLevels = {" Low ", "", "low", "HIGH", "high"}});
  EXPECT_THAT(levels.ReasoningLevels, ElementsAre("Low", "HIGH"));
  EXPECT_EQ(levels.DefaultReasoningEffort, "high");
  EXPECT_EQ(levels.Alias, "m");
  EXPECT_EQ(levels.ProfileID, "default");
  EXPECT_EQ(levels.ID, "default/m");
}

TEST(ModelNormalization, Idempotent) {
  // The variable is set, padded with spaces, so the xiaomi input picks up an environment token on
  // the first pass.
  ScopedEnv env("NUVREL_TEST_MODEL_TOKEN", " from-env ");
  const ModelConfig inputs[] = {
      {.Provider = " DeepSeek ", .Model = " Chat "},
      {.Provider = "openai",
       .EndpointID = "custom-eu",
       .Model = "m",
       .BaseURL = "https://proxy.example.com/v1/"},
      {.Provider = "MiniMax", .API = "anthropic_compatible", .Model = "M2"},
      {.Alias = "Short",
       .Provider = "xiaomi",
       .Model = "mimo",
       .TokenEnv = "NUVREL_TEST_MODEL_TOKEN",
       .ReasoningLevels = {"a", "A", " b"}},
      {.ProfileID = "Shared@Thing", .Model = "x", .MaxOutputTok = 8192},
  };
  // Each record is compared through its marshalled JSON, plus TokenFromEnv, which ToJson does not
  // write.
  for (const ModelConfig& in : inputs) {
    ModelConfig once = NormalizeModelConfig(in);
    ModelConfig twice = NormalizeModelConfig(once);
    EXPECT_EQ(base::MustMarshal(ToJson(once)), base::MustMarshal(ToJson(twice)));
    EXPECT_EQ(once.TokenFromEnv, twice.TokenFromEnv);
  }
}

TEST(ModelNormalization, TokenFromEnvironment) {
  // The padded value comes back trimmed, and the padded variable name is trimmed only for the
  // lookup; TokenEnv itself is left as given.
  ScopedEnv env("NUVREL_TEST_MODEL_TOKEN", "  secret-env  ");
  ModelConfig c = NormalizeModelConfig(
      {.Provider = "openai", .Model = "m", .TokenEnv = " NUVREL_TEST_MODEL_TOKEN "});
  EXPECT_EQ(c.Token, "secret-env");
  EXPECT_TRUE(c.TokenFromEnv);
  EXPECT_EQ(c.TokenEnv, " NUVREL_TEST_MODEL_TOKEN ") << "passed through";

  // A token that is already set means the variable is never read, and the flag stays false.
  ModelConfig own = NormalizeModelConfig({.Provider = "openai",
                                          .Model = "m",
                                          .Token = "given",
                                          .TokenEnv = "NUVREL_TEST_MODEL_TOKEN"});
  EXPECT_EQ(own.Token, "given");
  EXPECT_FALSE(own.TokenFromEnv);

  // The variable is unset, so no token is filled and the flag stays false.
  ScopedEnv unset("NUVREL_TEST_MODEL_TOKEN_UNSET", std::nullopt);
  ModelConfig none = NormalizeModelConfig(
      {.Provider = "openai", .Model = "m", .TokenEnv = "NUVREL_TEST_MODEL_TOKEN_UNSET"});
  EXPECT_EQ(none.Token, "");
  EXPECT_FALSE(none.TokenFromEnv);

  // Profiles read the variable the same way, and a missing ID is built as "openai@default".
  ModelProfileConfig p =
      NormalizeModelProfileConfig({.Provider = "openai", .TokenEnv = "NUVREL_TEST_MODEL_TOKEN"});
  EXPECT_EQ(p.Token, "secret-env");
  EXPECT_TRUE(p.TokenFromEnv);
  EXPECT_EQ(p.ID, "openai@default");
}

TEST(ModelReasoning, SupportsEffort) {
  const struct {
    std::string level;
    std::vector<std::string> levels;
    std::string mode;
    bool want;
  } cases[] = {
      {"", {}, "fixed", true},
      {" HIGH ", {}, "toggle", true},
      {"medium", {}, "toggle", false},
      {"enabled", {}, " Toggle ", true},
      {"xhigh", {"low", "high"}, "", true},
      {"xhigh", {"low", "high"}, "effort", false},
      {"HIGH", {" high "}, "effort", true},
      {"medium", {}, "fixed", true},
      {"max", {}, "fixed", false},
      {"anything", {}, "", true},
      {"low", {}, "budget", false},
  };
  for (const auto& c : cases) {
    ModelConfig config{.ReasoningLevels = c.levels, .ReasoningMode = c.mode};
    EXPECT_EQ(ModelConfigSupportsReasoningEffort(c.level, config), c.want)
        << "level " << c.level << " mode " << c.mode;
  }
}

TEST(ModelCarries, ProfileFieldsAndAuth) {
  const struct {
    const char* name;
    ModelConfig config;
    bool fields, auth;
  } cases[] = {
      {"nothing", {.Alias = "a", .Model = "m", .MaxOutputTok = 9}, false, false},
      {"blank texts", {.Provider = " ", .BaseURL = "\t", .Token = " "}, false, false},
      {"provider", {.Provider = "x"}, true, false},
      {"endpoint", {.EndpointID = "e"}, true, false},
      {"api", {.API = " "}, true, false},
      {"auth type", {.AuthType = "none"}, true, false},
      {"timeout", {.Timeout = base::Duration(1)}, true, false},
      {"negative timeout", {.Timeout = base::Duration(-1)}, false, false},
      {"token", {.Token = "t"}, true, true},
      {"token env", {.TokenEnv = "V"}, true, true},
      {"header key", {.HeaderKey = "x-key"}, true, true},
      {"persist only", {.PersistToken = true}, false, true},
      {"client", {.HTTPClient = providers::NewHttpClient()}, true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ModelConfigCarriesProfileFields(c.config), c.fields) << c.name;
    EXPECT_EQ(ModelConfigCarriesProfileAuth(c.config), c.auth) << c.name;
  }
}

TEST(ModelMerge, ProfileWins) {
  auto client = providers::NewHttpClient();
  ModelConfig model{.Provider = "openai",
                    .Model = "m",
                    .BaseURL = " ",
                    .Token = "model-token",
                    .TokenEnv = "MODEL_VAR",
                    .PersistToken = true,
                    .HeaderKey = "x-model",
                    .Timeout = base::Duration(5)};
  ModelProfileConfig profile{.ID = "Shared@Proxy",
                             .Provider = "",
                             .EndpointID = "proxy",
                             .API = "openai_compatible",
                             .BaseURL = "  ",
                             .HTTPClient = client,
                             .Token = " profile-token ",
                             .HeaderKey = " ",
                             .Timeout = base::Duration(7)};
  // The profile's blank provider, URL and header key leave the model's values, though both URLs
  // are blank so the result is "". The profile's padded token is chosen and trimmed. The profile's
  // empty TokenEnv keeps the model's. The ID joins the lowered profile id with the model's alias.
  ModelConfig m = MergeModelConfigProfile(model, profile);
  EXPECT_EQ(m.ProfileID, "shared@proxy");
  EXPECT_EQ(m.EndpointID, "proxy");
  EXPECT_EQ(m.ID, "shared@proxy/openai/m");
  EXPECT_EQ(m.Provider, "openai") << "the model's, the profile's being blank";
  EXPECT_EQ(m.BaseURL, "") << "both blank";
  EXPECT_EQ(m.Token, "profile-token");
  EXPECT_EQ(m.TokenEnv, "MODEL_VAR");
  EXPECT_EQ(m.HeaderKey, "x-model");
  EXPECT_EQ(m.API, "openai_compatible");
  EXPECT_EQ(m.AuthType, "api_key");
  EXPECT_EQ(m.HTTPClient, client);
  EXPECT_TRUE(m.PersistToken) << "set on either side";
  EXPECT_EQ(m.Timeout, base::Duration(7)) << "a positive profile time-out replaces the model's";

  // A zero profile timeout no longer replaces the model's 5.
  profile.Timeout = base::Duration(0);
  EXPECT_EQ(MergeModelConfigProfile(model, profile).Timeout, base::Duration(5));
}

TEST(ModelMerge, EnvironmentTokenNeverPersisted) {
  // A token stored by hand on the model, a profile whose token is the
  // environment's: the merged record takes the profile's token and asks for
  // storing from the model's side, yet the variable's value is never written.
  ScopedEnv env("NUVREL_TEST_PROFILE_TOKEN", "env-secret");
  ModelConfig model{.Provider = "openai",
                    .ProfileID = "openai@default",
                    .Model = "m",
                    .Token = "file-token",
                    .PersistToken = true};
  ModelProfileConfig profile{
      .ID = "openai@default", .Provider = "openai", .TokenEnv = "NUVREL_TEST_PROFILE_TOKEN"};
  // Normalising the profile fills its token from the variable and flags it. Because that token is
  // not blank, its flag wins over the model's unflagged one, while PersistToken stays true from
  // the model.
  ModelConfig merged = MergeModelConfigProfile(model, profile);
  ASSERT_EQ(merged.Token, "env-secret");
  ASSERT_TRUE(merged.PersistToken);
  EXPECT_TRUE(merged.TokenFromEnv);

  // Deriving the profile normalises again; the token is already set, so the flag is kept and
  // SanitizePersistedModelProfile drops the token.
  ModelProfileConfig derived = ModelProfileFromModelConfig(merged);
  EXPECT_TRUE(derived.TokenFromEnv);
  EXPECT_EQ(SanitizePersistedModelProfile(derived).Token, "");
  // With the profile's token blank, the model's own stays its own.
  profile.TokenEnv.clear();
  // With no variable named, the profile's token stays blank, so the model's token and its false
  // flag carry over, and PersistToken lets the token be written.
  ModelConfig own = MergeModelConfigProfile(model, profile);
  EXPECT_EQ(own.Token, "file-token");
  EXPECT_FALSE(own.TokenFromEnv);
  EXPECT_EQ(SanitizePersistedModelProfile(ModelProfileFromModelConfig(own)).Token, "file-token");
}

TEST(ModelSanitize, WrittenRecords) {
  // The model names no profile, so normalisation derives one from the custom URL. Sanitising then
  // removes every connection field. The default effort, copied from "high", and the default limit
  // of 4096 are both left out.
  ModelConfig model{.Provider = "openai",
                    .Model = "gpt",
                    .BaseURL = "https://x",
                    .Token = "t",
                    .TokenEnv = "V",
                    .PersistToken = true,
                    .AuthType = "bearer_token",
                    .HeaderKey = "h",
                    .ContextWindowTokens = 1000,
                    .ReasoningEffort = "high",
                    .ReasoningLevels = {"low", "high"},
                    .ReasoningMode = "effort",
                    .Timeout = base::Duration(9)};
  ModelConfig written = SanitizePersistedModelConfig(model);
  EXPECT_EQ(base::MustMarshal(ToJson(written)),
            R"({"id":"openai@custom-)" + ShortConfigHash("https://x") +
                R"(/openai/gpt","alias":"openai/gpt","profile_id":"openai@custom-)" +
                ShortConfigHash("https://x") +
                R"(","model":"gpt","context_window_tokens":1000,"reasoning_effort":"high",)"
                R"("reasoning_levels":["low","high"],"reasoning_mode":"effort"})");

  // Values that differ from the derived defaults survive sanitising.
  model.DefaultReasoningEffort = "low";
  model.MaxOutputTok = 8192;
  written = SanitizePersistedModelConfig(model);
  EXPECT_EQ(written.DefaultReasoningEffort, "low");
  EXPECT_EQ(written.MaxOutputTok, 8192);

  // Rows cover a token dropped without a request to store it, a token kept when storing is asked,
  // and an environment token dropped despite the request. For "minimax", both the non-default
  // "anthropic" API and api_key auth are written, and the timeout never is. For an unknown
  // provider, the empty API and api_key auth equal the defaults and are left out.
  const struct {
    const char* name;
    ModelProfileConfig profile;
    std::string want;
  } profiles[] = {
      {"token without asking",
       {.Provider = "openai", .Token = "t"},
       R"({"id":"openai@default","provider":"openai","endpoint_id":"default"})"},
      {"token asked for",
       {.Provider = "openai", .Token = "t", .PersistToken = true},
       R"({"id":"openai@default","provider":"openai","endpoint_id":"default","token":"t"})"},
      {"token of the environment",
       {.Provider = "openai", .Token = "t", .PersistToken = true, .TokenFromEnv = true},
       R"({"id":"openai@default","provider":"openai","endpoint_id":"default"})"},
      {"kinds other than the defaults",
       {.Provider = "MiniMax",
        .API = "anthropic",
        .AuthType = "api_key",
        .HeaderKey = "x-k",
        .Timeout = base::Duration(3)},
       R"({"id":"minimax@default","provider":"minimax","endpoint_id":"default",)"
       R"("api":"anthropic","auth_type":"api_key","header_key":"x-k"})"},
      {"unknown provider",
       {.Provider = "acme", .BaseURL = "https://acme", .TokenEnv = "ACME"},
       R"({"id":"acme@custom-)" + ShortConfigHash("https://acme") +
           R"(","provider":"acme","endpoint_id":"custom-)" + ShortConfigHash("https://acme") +
           R"(","base_url":"https://acme","token_env":"ACME"})"},
  };
  for (const auto& p : profiles) {
    EXPECT_EQ(base::MustMarshal(ToJson(SanitizePersistedModelProfile(p.profile))), p.want)
        << p.name;
  }
}

TEST(ModelJson, ReadsFileRecords) {
  // Keys are matched without regard to case, unknown keys are ignored and the timeout is a count
  // of nanoseconds. FromJson does not normalise, so Provider keeps "OpenAI".
  auto json = base::Parse(R"({"ID":"x","Provider":"OpenAI","model":"m","persist_token":true,
      "timeout":1500000000,"reasoning_levels":["a"],"max_output_tokens":10,"unknown":1})");
  ASSERT_TRUE(json);
  ModelConfig c;
  ASSERT_TRUE(FromJson(*json, c));
  EXPECT_EQ(c.ID, "x");
  EXPECT_EQ(c.Provider, "OpenAI");
  EXPECT_TRUE(c.PersistToken);
  EXPECT_EQ(c.Timeout, base::Duration(1500000000));
  EXPECT_THAT(c.ReasoningLevels, ElementsAre("a"));
  EXPECT_EQ(c.MaxOutputTok, 10);

  // Setting the in-memory-only fields still writes neither persist_token nor timeout.
  c.PersistToken = true;
  c.TokenFromEnv = true;
  c.HTTPClient = providers::NewHttpClient();
  const std::string written = base::MustMarshal(ToJson(c));
  EXPECT_EQ(written.find("persist"), std::string::npos);
  EXPECT_EQ(written.find("timeout"), std::string::npos);

  ModelProfileConfig p;
  // A string timeout is rejected, and the returned status tests false.
  auto bad = base::Parse(R"({"timeout":"1s"})");
  ASSERT_TRUE(bad);
  EXPECT_FALSE(FromJson(*bad, p));
}

}  // namespace
}  // namespace nuvrel::app::gatewayapp
