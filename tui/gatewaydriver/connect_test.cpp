/*
 * Tests how the driver's Connect turns a connect request into a ModelConfig for the stack and then
 * moves any open session onto the new model. A fake stack records every config it is handed and
 * every model switch, and either step can be made to fail, so each case checks exactly what
 * reached the stack and in what order. Table-driven cases cover how input is normalized and which
 * requests are refused before the stack is touched. Further tests cover compatible providers that
 * need a typed base URL, session switching and its failures, the small parsing helpers, and
 * cancelling the CodeFree model step while it waits for a browser login.
 */
#include "tui/gatewaydriver/connect.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "sdk/model/providers/codefree_creds.h"
#include "sdk/model/providers/codefree_testing.h"
#include "tui/driver/connect_endpoints.h"
#include "tui/gatewaydriver/driver_fakes_test.h"

namespace nuvrel::tui::gatewaydriver {
namespace {

namespace providers = sdk::model::providers;
using providers::codefree_test::CodeFreeTestBase;

// A stack that stores what Connect hands it and answers "provider/model".
struct connectStack : recordingStack {
  // Each handler takes mu before touching the recorded vectors, so a call made on a driver thread
  // cannot race with the test reading them afterwards.
  connectStack() {
    // Records the config before checking connect_error, so a refused connect is still counted. The
    // "provider/model" text it returns is what Connect reports as the model, which the tests
    // compare with status->Model.
    table->ConnectFn = [this](const ModelConfig& m) -> base::Result<std::string> {
      std::lock_guard lock(mu);
      connected.push_back(m);
      if (connect_error) return std::unexpected(connect_error);
      return m.Provider + "/" + m.Model;
    };
    // Records session, alias and args even when use_error is set. TheSessionSwitchesToTheNewModel
    // counts these records to tell a failed switch from a switch that never happened.
    table->UseModelFn = [this](const base::Context&, const Ref& ref, const std::string& alias,
                               const std::vector<std::string>& args) -> base::Status {
      std::lock_guard lock(mu);
      used.push_back({ref.SessionID, alias, args});
      if (use_error) return std::unexpected(use_error);
      return base::Ok();
    };
    // Returns a copy of choices. These are the stored models Connect consults when it decides
    // whether a request without a key can go through.
    table->ListModelChoicesFn = [this](const base::Context&, const Ref&) {
      std::lock_guard lock(mu);
      return base::Result<std::vector<ModelChoice>>(choices);
    };
  }

  // One recorded UseModel call: the session it targeted, the alias it switched to and the
  // arguments it passed.
  struct use {
    std::string session, alias;
    std::vector<std::string> args;
  };
  std::vector<ModelConfig> connected;
  std::vector<use> used;
  std::vector<ModelChoice> choices;
  // Each handler fails only when its error tests true, so each test arms one error to make one
  // step refuse.
  base::Error connect_error, use_error;
};

// Every case runs with stored CodeFree credentials, so its login is a read.
class ConnectTest : public CodeFreeTestBase {
 protected:
  // Points the credentials variable at a file under the test home and saves a login there. A
  // CodeFree connect then reads stored credentials instead of opening a browser.
  ConnectTest() {
    env_.Set(providers::kCodeFreeCredsPathEnv, creds_);
    EXPECT_TRUE(providers::SaveCodeFreeStoredCredentials(
        creds_, providers::CodeFreeCachedCredentials{
                    .UserID = "u-1",
                    .APIKey = providers::codefree_test::EncryptAPIKey("sk-cf"),
                    .BaseURL = "https://codefree.example",
                    .ExpiresAtUnixMilli = 1}));
  }
  // Initialized before the constructor body runs, so the path already exists when it is put in the
  // environment and saved to.
  const std::string creds_ = home_.Join("codefree/creds.json");
};

// Each case runs on a fresh stack whose driver has no session, so only the config itself is
// checked.
TEST_F(ConnectTest, WhatReachesTheStack) {
  using Check = std::function<void(const ModelConfig&)>;
  // stored becomes the stack's model choices; it is empty unless a case relies on key reuse.
  struct Case {
    std::string name;
    driver::ConnectConfig in;
    Check check;
    std::vector<ModelChoice> stored{};
  };
  const std::string openai_url = "https://api.openai.com/v1";
  const std::vector<Case> cases = {
      {"a variable named with env:, any case, blanks around",
       {.Provider = " OpenAI ", .Model = " gpt-4o ", .APIKey = "  ENV:  My_Key  "},
       [&](const ModelConfig& m) {
         // " OpenAI " is trimmed and lowercased. "  ENV:  My_Key  " matches the prefix in any
         // case, and its name is trimmed to My_Key. So no token is sent and nothing is persisted.
         EXPECT_EQ(m.Provider, "openai");
         EXPECT_EQ(m.Model, "gpt-4o");
         EXPECT_EQ(m.BaseURL, openai_url);
         EXPECT_EQ(m.API, "openai");
         EXPECT_EQ(m.Token, "");
         EXPECT_EQ(m.TokenEnv, "My_Key");
         EXPECT_FALSE(m.PersistToken);
         EXPECT_EQ(m.AuthType, "api_key");
         // Concatenating five fields checks in one line that every one of them stayed empty.
         EXPECT_EQ(m.ID + m.Alias + m.ProfileID + m.HeaderKey + m.ReasoningMode, "");
         EXPECT_FALSE(m.HTTPClient);
       }},
      {"a variable named with $ replaces the given one",
       {.Provider = "openai", .Model = "gpt-4o", .APIKey = "$ Other_Key", .TokenEnv = "GIVEN"},
       [](const ModelConfig& m) {
         // The $ form parses to Other_Key and replaces the TokenEnv value "GIVEN" that was passed
         // separately.
         EXPECT_EQ(m.Token, "");
         EXPECT_EQ(m.TokenEnv, "Other_Key");
         EXPECT_FALSE(m.PersistToken);
       }},
      {"env: alone is a key",
       {.Provider = "openai", .Model = "gpt-4o", .APIKey = " env: "},
       [](const ModelConfig& m) {
         // A prefix with no name after it is not a variable spec, so the trimmed text itself is
         // the key and is marked for persisting.
         EXPECT_EQ(m.Token, "env:");
         EXPECT_EQ(m.TokenEnv, "");
         EXPECT_TRUE(m.PersistToken);
       }},
      {"$ alone is a key",
       {.Provider = "openai", .Model = "gpt-4o", .APIKey = "$"},
       [](const ModelConfig& m) {
         EXPECT_EQ(m.Token, "$");
         EXPECT_TRUE(m.PersistToken);
       }},
      {"a key and a variable: both go, only the name is saved",
       {.Provider = "openai",
        .Model = "gpt-4o",
        .APIKey = " sk-1 ",
        .TokenEnv = " OPENAI_API_KEY "},
       [](const ModelConfig& m) {
         // With both given, the trimmed key is used for this connect, but PersistToken is false,
         // so only the variable name is saved.
         EXPECT_EQ(m.Token, "sk-1");
         EXPECT_EQ(m.TokenEnv, "OPENAI_API_KEY");
         EXPECT_FALSE(m.PersistToken);
       }},
      {"an endpoint id without a base URL keeps the default URL",
       {.Provider = "xiaomi", .EndpointID = " token-plan-cn ", .Model = "m", .APIKey = "k"},
       [](const ModelConfig& m) {
         // The endpoint id is trimmed and kept, while the base URL stays the provider's default
         // for it.
         EXPECT_EQ(m.BaseURL, driver::kXiaomiAPICNBaseURL);
         EXPECT_EQ(m.EndpointID, "token-plan-cn");
         EXPECT_EQ(m.API, "mimo");
       }},
      {"a base URL of an endpoint picks it and its API, case and slash aside",
       {.Provider = "volcengine",
        .Model = "m",
        .BaseURL = " HTTPS://ARK.CN-BEIJING.VOLCES.COM/API/CODING/V3/ ",
        .APIKey = "k"},
       [](const ModelConfig& m) {
         // The URL is kept as typed apart from trimming. It is matched to its endpoint ignoring
         // case and the trailing slash, which also selects that endpoint's API.
         EXPECT_EQ(m.BaseURL, "HTTPS://ARK.CN-BEIJING.VOLCES.COM/API/CODING/V3/");
         EXPECT_EQ(m.EndpointID, "coding-plan");
         EXPECT_EQ(m.API, "volcengine_coding_plan");
       }},
      {"the token-plan name connects as xiaomi at its own endpoint",
       {.Provider = "Xiaomi-Token-Plan-CN", .Model = "m", .APIKey = "k"},
       [](const ModelConfig& m) {
         // The combined name is split into the base provider plus that plan's endpoint id and base
         // URL.
         EXPECT_EQ(m.Provider, "xiaomi");
         EXPECT_EQ(m.BaseURL, driver::kXiaomiTokenPlanCNBaseURL);
         EXPECT_EQ(m.EndpointID, "token-plan-cn");
       }},
      {"ollama needs no key and sends none whatever is asked",
       {.Provider = "ollama", .Model = "qwen2.5:7b", .AuthType = "bearer"},
       [](const ModelConfig& m) {
         // A provider that needs no key gets auth "none" even when bearer was asked for, and
         // nothing is persisted.
         EXPECT_EQ(m.AuthType, "none");
         EXPECT_EQ(m.BaseURL, "http://localhost:11434");
         EXPECT_FALSE(m.PersistToken);
       }},
      {"codefree needs no key: its login is stored",
       {.Provider = "codefree", .Model = "GLM-4.7", .BaseURL = "https://codefree.example"},
       [](const ModelConfig& m) {
         // No key is required because the fixture saved a login. The config carries no token of
         // its own.
         EXPECT_EQ(m.AuthType, "none");
         EXPECT_EQ(m.API, "codefree");
         EXPECT_EQ(m.Token, "");
       }},
      {"no key where a stored model of the provider has one (case, slashes aside)",
       {.Provider = "openai", .Model = "gpt-4o-mini"},
       [](const ModelConfig& m) {
         // The request has no key, but a stored choice matches after trimming, lowercasing and
         // dropping trailing slashes, so Connect lets it through. The config itself carries
         // neither a key nor a variable.
         EXPECT_EQ(m.Token, "");
         EXPECT_EQ(m.TokenEnv, "");
         EXPECT_FALSE(m.PersistToken);
       },
       {{.ID = "x", .Provider = " OpenAI ", .BaseURL = "HTTPS://API.OPENAI.COM/V1//"}}},
      {"a stored connection also lets a blank model through to the stack",
       {.Provider = "openai", .Model = "  "},
       [](const ModelConfig& m) { EXPECT_EQ(m.Model, ""); },
       {{.ID = "x", .Provider = "openai", .BaseURL = "https://api.openai.com/v1"}}},
      {"time-out 0 is 60 s",
       {.Provider = "openai", .Model = "m", .APIKey = "k"},
       [](const ModelConfig& m) { EXPECT_EQ(m.Timeout, std::chrono::seconds(60)); }},
      {"a negative time-out is 60 s",
       {.Provider = "openai", .Model = "m", .TimeoutSeconds = -5, .APIKey = "k"},
       [](const ModelConfig& m) { EXPECT_EQ(m.Timeout, std::chrono::seconds(60)); }},
      {"time-out 120 is 120 s",
       {.Provider = "openai", .Model = "m", .TimeoutSeconds = 120, .APIKey = "k"},
       [](const ModelConfig& m) { EXPECT_EQ(m.Timeout, std::chrono::seconds(120)); }},
      {"a time-out too large for a duration is the longest one",
       {.Provider = "openai", .Model = "m", .TimeoutSeconds = INT64_MAX, .APIKey = "k"},
       [](const ModelConfig& m) {
         // INT64_MAX seconds overflows base::Duration, so the time-out is clamped to Duration::max
         // cut to whole seconds. In the cases above, zero and negative values fall back to 60 s.
         EXPECT_EQ(m.Timeout,
                   std::chrono::duration_cast<std::chrono::seconds>(base::Duration::max()));
       }},
      {"missing figures take the catalog's defaults",
       {.Provider = "deepseek", .Model = "deepseek-not-known", .APIKey = "k"},
       [](const ModelConfig& m) {
         // An unknown model of a catalogued provider takes the provider's catalog figures and gets
         // no reasoning levels or effort.
         EXPECT_EQ(m.ContextWindowTokens, 128000);
         EXPECT_EQ(m.MaxOutputTok, 8192);
         EXPECT_TRUE(m.ReasoningLevels.empty());
         EXPECT_EQ(m.ReasoningEffort, "");
       }},
      {"given figures stay, levels cleaned, the effort trimmed for both fields",
       {.Provider = "deepseek",
        .Model = "deepseek-not-known",
        .APIKey = "k",
        .ContextWindowTokens = 8000,
        .MaxOutputTokens = 900,
        .ReasoningEffort = " high ",
        .ReasoningLevels = {"High", "-", "low", "high"}},
       [](const ModelConfig& m) {
         EXPECT_EQ(m.ContextWindowTokens, 8000);
         EXPECT_EQ(m.MaxOutputTok, 900);
         // Levels are lowercased, "-" is dropped and duplicates are removed in first-seen order:
         // {"High","-","low","high"} becomes {"high","low"}.
         EXPECT_EQ(m.ReasoningLevels, (std::vector<std::string>{"high", "low"}));
         EXPECT_EQ(m.ReasoningEffort, "high");
         // The trimmed effort fills both the current and the default effort fields.
         EXPECT_EQ(m.DefaultReasoningEffort, "high");
       }},
      {"an unknown auth word is an API key",
       {.Provider = "openai", .Model = "m", .APIKey = "k", .AuthType = "token"},
       [](const ModelConfig& m) { EXPECT_EQ(m.AuthType, "api_key"); }},
      {"Bearer is a bearer token",
       {.Provider = "openai", .Model = "m", .APIKey = "k", .AuthType = " Bearer "},
       [](const ModelConfig& m) { EXPECT_EQ(m.AuthType, "bearer_token"); }},
      {"OAuth is an OAuth token",
       {.Provider = "openai", .Model = "m", .APIKey = "k", .AuthType = "OAuth"},
       [](const ModelConfig& m) { EXPECT_EQ(m.AuthType, "oauth_token"); }},
      {"MiniMax sends a bearer token by default",
       {.Provider = "minimax", .Model = "MiniMax-M2", .APIKey = "k"},
       [](const ModelConfig& m) {
         // This provider defaults to bearer auth when no AuthType is given, and it gets its own
         // default base URL.
         EXPECT_EQ(m.AuthType, "bearer_token");
         EXPECT_EQ(m.BaseURL, "https://api.minimax.io/anthropic");
       }},
  };
  // A new stack per case keeps the records of one case from reaching the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    connectStack stack;
    stack.choices = c.stored;
    auto d = stack.driver();
    ASSERT_TRUE(d);
    auto status = d->Connect(kCtx, c.in);
    ASSERT_TRUE(status) << errText(status);
    ASSERT_EQ(stack.connected.size(), 1u);
    c.check(stack.connected.front());
    // driver() was given no session id here, so UseModel must not be called.
    EXPECT_TRUE(stack.used.empty());  // no session: nothing to switch
    // The reported model is exactly the text the fake Connect returned.
    EXPECT_EQ(status->Model,
              stack.connected.front().Provider + "/" + stack.connected.front().Model);
  }
}

// Every case must fail with an exact message and leave the stack's connected list empty.
TEST_F(ConnectTest, RefusalsStoreNothing) {
  struct Case {
    std::string name;
    driver::ConnectConfig in;
    std::string want;
    std::vector<ModelChoice> stored{};
  };
  // Messages echo the provider trimmed but with its case kept, and name the variable the
  // provider's key would come from by default.
  const std::vector<Case> cases = {
      {"unknown provider",
       {.Provider = " Mistral ", .Model = "m", .APIKey = "k"},
       "provider \"Mistral\" is not supported"},
      {"blank model",
       {.Provider = "openai", .Model = " ", .APIKey = "k"},
       "model is required; use /connect and choose or type a model name"},
      {"no scheme",
       {.Provider = "openai", .Model = "m", .BaseURL = "localhost:8080", .APIKey = "k"},
       "base URL is invalid; use a full URL such as https://api.openai.com/v1"},
      {"no host",
       {.Provider = "deepseek", .Model = "m", .BaseURL = "https://", .APIKey = "k"},
       "base URL is invalid; use a full URL such as https://api.deepseek.com/v1"},
      {"a blank in the host",
       {.Provider = "openai", .Model = "m", .BaseURL = "https://exa mple.com", .APIKey = "k"},
       "base URL is invalid; use a full URL such as https://api.openai.com/v1"},
      {"no key",
       {.Provider = "openai", .Model = "m"},
       "API key is missing; paste a key or enter env:OPENAI_API_KEY in /connect"},
      {"no key for the token-plan name",
       {.Provider = "XIAOMI-TOKEN-PLAN-CN", .Model = "m"},
       "API key is missing; paste a key or enter env:MIMO_TOKEN_PLAN_API_KEY in /connect"},
      {"no key for xiaomi at the token-plan URL",
       {.Provider = "xiaomi", .Model = "m", .BaseURL = "https://TOKEN-PLAN-CN.xiaomimimo.com/v1/"},
       "API key is missing; paste a key or enter env:MIMO_TOKEN_PLAN_API_KEY in /connect"},
      {"no key for xiaomi at its usual URL",
       {.Provider = "xiaomi", .Model = "m"},
       "API key is missing; paste a key or enter env:XIAOMI_API_KEY in /connect"},
      {"a key in the place of its variable",
       {.Provider = "openai-compatible", .Model = "m4", .TokenEnv = "sk-KEY"},
       driver::kTokenEnvNameRule},
      {"a key behind env:",
       {.Provider = "openai", .Model = "m", .APIKey = "env:sk-KEY"},
       driver::kTokenEnvNameRule},
      {"a stored model of another provider lends nothing",
       {.Provider = "openai", .Model = "m"},
       "API key is missing; paste a key or enter env:OPENAI_API_KEY in /connect",
       {{.ID = "x", .Provider = "openai-compatible", .BaseURL = "https://api.openai.com/v1"}}},
      {"a stored model at another URL lends nothing",
       {.Provider = "openai", .Model = "m"},
       "API key is missing; paste a key or enter env:OPENAI_API_KEY in /connect",
       {{.ID = "x", .Provider = "openai", .BaseURL = "https://proxy.example/v1"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    connectStack stack;
    stack.choices = c.stored;
    auto d = stack.driver();
    ASSERT_TRUE(d);
    auto status = d->Connect(kCtx, c.in);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().Message(), c.want);
    // An empty list shows each refusal happens before the stack's Connect is called.
    EXPECT_TRUE(stack.connected.empty());
  }
}

// A compatible provider's key is for a server of the user's: the wizard
// offers no address to accept with Enter (so an empty answer stays refused),
// a connection without one is refused, and only the typed one is stored.
TEST_F(ConnectTest, ACompatibleProviderStoresOnlyTheBaseURLTheUserTyped) {
  // Both compatible kinds follow the same rules, so they share one body.
  for (const std::string provider : {"openai-compatible", "anthropic-compatible"}) {
    SCOPED_TRACE(provider);
    connectStack stack;
    auto d = stack.driver();
    ASSERT_TRUE(d);
    // Asks the wizard's base-URL step for candidates with nothing typed. An empty answer means
    // Enter offers no address.
    auto rows = d->CompleteSlashArg(kCtx, "connect-baseurl:" + provider, "", 0);
    ASSERT_TRUE(rows) << errText(rows);
    // If a row does come back, the first value is printed to show what was offered.
    EXPECT_TRUE(rows->empty()) << (*rows)[0].Value;

    // The wizard's line carries "-" for a base URL never given.
    auto refused = d->Connect(kCtx, {.Provider = provider, .Model = "m", .APIKey = "sk-mine"});
    // Without a base URL the request is refused, even though a key was given.
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Message(),
              "base URL is required for " + provider +
                  "; type the full base URL of your server, such as http://127.0.0.1:8000/v1");
    EXPECT_TRUE(stack.connected.empty());

    // Not even through a stored model of the provider whose key it could reuse.
    stack.choices = {{.ID = "x", .Provider = provider, .BaseURL = "http://10.0.0.5:8000/v1"}};
    // A stored choice of the same provider does not fill in the missing base URL, so the request
    // is still refused.
    EXPECT_FALSE(d->Connect(kCtx, {.Provider = provider, .Model = "m"}));
    EXPECT_TRUE(stack.connected.empty());

    // Succeeds without a key because the stored choice above is at this same URL once the URL is
    // trimmed. Only the trimmed typed URL reaches the stack.
    auto typed = d->Connect(
        kCtx, {.Provider = provider, .Model = "m", .BaseURL = " http://10.0.0.5:8000/v1 "});
    ASSERT_TRUE(typed) << errText(typed);
    ASSERT_EQ(stack.connected.size(), 1u);
    EXPECT_EQ(stack.connected[0].BaseURL, "http://10.0.0.5:8000/v1");

    // For compatible providers the invalid-URL message uses a local-server example rather than a
    // provider default.
    auto bad = d->Connect(
        kCtx, {.Provider = provider, .Model = "m", .BaseURL = "10.0.0.5:8000", .APIKey = "k"});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().Message(),
              "base URL is invalid; use a full URL such as http://127.0.0.1:8000/v1");
  }
}

// Here the driver has the session "s-open", so a successful connect must also switch that session.
TEST_F(ConnectTest, TheSessionSwitchesToTheNewModel) {
  connectStack stack;
  auto d = stack.driver("s-open");
  ASSERT_TRUE(d);
  auto status = d->Connect(kCtx, {.Provider = "deepseek", .Model = "chat", .APIKey = "k"});
  ASSERT_TRUE(status) << errText(status);
  ASSERT_EQ(stack.used.size(), 1u);
  EXPECT_EQ(stack.used[0].session, "s-open");
  EXPECT_EQ(stack.used[0].alias, "deepseek/chat");
  // No arguments are passed, so the new model carries no reasoning level from the session.
  EXPECT_TRUE(stack.used[0].args.empty());  // the session's level is cleared
  EXPECT_EQ(status->Model, "deepseek/chat");
  // Both the default and the current display texts take the new model.
  EXPECT_EQ(d->defaultDisplays().Model, "deepseek/chat");
  EXPECT_EQ(d->currentDisplays().Model, "deepseek/chat");

  // A session that cannot switch fails Connect; the model stays stored and
  // the driver's texts stay as they were.
  stack.use_error = base::Error::New("gatewayapp: sessions service unavailable");
  // The stack stored the model (connected grows to 2), but the failed switch fails Connect and
  // leaves the current display on the old model.
  auto refused = d->Connect(kCtx, {.Provider = "openai", .Model = "gpt-4o", .APIKey = "k"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "gatewayapp: sessions service unavailable");
  EXPECT_EQ(stack.connected.size(), 2u);
  EXPECT_EQ(d->currentDisplays().Model, "deepseek/chat");

  // The stack's own refusal comes through and nothing is switched.
  stack.connect_error =
      base::Error::New("gatewayapp: cannot connect model while 1 turn(s) are active");
  // When the stack refuses the connect, UseModel is never reached, so used stays at the 2 records
  // from the earlier calls.
  auto busy = d->Connect(kCtx, {.Provider = "openai", .Model = "gpt-4o", .APIKey = "k"});
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().Message(), "gatewayapp: cannot connect model while 1 turn(s) are active");
  EXPECT_EQ(stack.used.size(), 2u);
}

TEST(ConnectRules, SmallRules) {
  struct Env {
    std::string text;
    std::optional<std::string> want;
  };
  // A spec is "env:" in any case or "$", with blanks allowed around the name. A missing prefix or
  // an empty name gives nullopt.
  for (const Env& e : std::vector<Env>{
           {"env:A", "A"},
           {" Env: b_c ", "b_c"},
           {"$X", "X"},
           {"$ y ", "y"},
           {"env:", std::nullopt},
           {"$", std::nullopt},
           {"envA", std::nullopt},
           {"sk-123", std::nullopt},
           {"", std::nullopt},
       }) {
    EXPECT_EQ(parseTokenEnvSpec(e.text), e.want) << e.text;
  }
  // Providers that need no key have no default variable, which is the empty string.
  for (const auto& [provider, want] : std::vector<std::pair<std::string, std::string>>{
           {" OpenAI ", "OPENAI_API_KEY"},
           {"anthropic", "ANTHROPIC_API_KEY"},
           {"gemini", "GEMINI_API_KEY"},
           {"deepseek", "DEEPSEEK_API_KEY"},
           {"minimax", "MINIMAX_API_KEY"},
           {"openrouter", "OPENROUTER_API_KEY"},
           {"xiaomi", "XIAOMI_API_KEY"},
           {"xiaomi-token-plan-cn", "MIMO_TOKEN_PLAN_API_KEY"},
           {"volcengine", "VOLCENGINE_API_KEY"},
           {"openai-compatible", "OPENAI_COMPATIBLE_API_KEY"},
           {"anthropic-compatible", "ANTHROPIC_COMPATIBLE_API_KEY"},
           {"codefree", ""},
           {"ollama", ""},
       }) {
    EXPECT_EQ(defaultTokenEnvName(provider), want) << provider;
  }
  // The plan's variable is chosen either by the combined provider name or by a base provider at
  // the plan's URL.
  EXPECT_EQ(defaultTokenEnvNameForConnect("xiaomi", driver::kXiaomiTokenPlanCNBaseURL),
            "MIMO_TOKEN_PLAN_API_KEY");
  EXPECT_EQ(defaultTokenEnvNameForConnect("Xiaomi-Token-Plan-CN", ""), "MIMO_TOKEN_PLAN_API_KEY");
  EXPECT_EQ(defaultTokenEnvNameForConnect("xiaomi", driver::kXiaomiAPICNBaseURL), "XIAOMI_API_KEY");
  // The URL check ignores case, surrounding blanks and a trailing slash, but not a different path.
  EXPECT_TRUE(isXiaomiTokenPlanBaseURL(" HTTPS://token-plan-cn.xiaomimimo.com/V1/ "));
  EXPECT_FALSE(isXiaomiTokenPlanBaseURL("https://token-plan-cn.xiaomimimo.com/v2"));
  EXPECT_FALSE(isXiaomiTokenPlanProvider("xiaomi"));
  // Text is trimmed and lowercased first. Short forms map to their full names, and an empty value
  // maps to api_key.
  for (const auto& [text, want] : std::vector<std::pair<std::string, std::string>>{
           {" NONE ", "none"},
           {"oauth", "oauth_token"},
           {"oauth_token", "oauth_token"},
           {"bearer", "bearer_token"},
           {"Bearer_Token", "bearer_token"},
           {"apikey", "api_key"},
           {"", "api_key"},
       }) {
    EXPECT_EQ(authTypeFromString(text), want) << text;
  }
  // The provider name is trimmed and lowercased before its default auth is looked up.
  EXPECT_EQ(defaultConnectAuthType(" MiniMax "), "bearer_token");
  EXPECT_EQ(defaultConnectAuthType("anthropic"), "api_key");
}

// The model step of CodeFree waits for a browser login; the picker's
// context ends that wait.
class CodeFreeModelStepTest : public CodeFreeTestBase {};

// The login can only end through the picker's context, so the test checks it is blocked on the
// login and then cancels.
TEST_F(CodeFreeModelStepTest, EndsWhenItsContextIsCancelled) {
  // The credentials path points at a file that does not exist, so there is no stored login and the
  // step must start a browser login.
  env_.Set(providers::kCodeFreeCredsPathEnv, home_.Join("none/creds.json"));
  std::atomic<int> opened{0};
  // Starts from the base's hooks and replaces the browser opener with a counter, so the login
  // starts without opening anything.
  providers::CodeFreeHooks hooks = SafeHooks();
  hooks.BrowserOpener = [&opened](const std::string&) -> base::Status {
    ++opened;
    return base::Ok();
  };
  providers::SetCodeFreeHooks(hooks);

  recordingStack stack;
  auto d = stack.driver();
  ASSERT_TRUE(d);
  auto [ctx, cancel] = base::WithCancel(base::Context());
  // Starts as a non-cancel error, so only a real cancelled return satisfies the final check.
  base::Result<std::vector<driver::SlashArgCandidate>> rows =
      std::unexpected(base::Error::New("not run"));
  std::atomic<bool> returned{false};
  // The thread gets its own copy of ctx and runs the wizard's encoded line for the CodeFree model
  // step.
  std::thread picker([&, ctx = ctx] {
    rows = d->CompleteSlashArg(ctx, "connect-model:codefree|https%3A%2F%2Fcf.example|60||", "", 8);
    returned = true;
  });
  // The login is under way once the browser was asked to open.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Polls every 5 ms for up to 30 s until the browser opener has been called.
  while (opened.load() == 0 && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Both flags are read before cancelling, so still_waiting shows the step was blocked on the
  // login and had not returned early.
  const bool login_started = opened.load() == 1;
  const bool still_waiting = !returned.load();
  const auto cancelled_at = std::chrono::steady_clock::now();
  cancel();
  picker.join();
  ASSERT_TRUE(login_started);
  EXPECT_TRUE(still_waiting);
  // The step must return well within the 30 s window after cancel, not at some later time-out.
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, std::chrono::seconds(30));
  ASSERT_FALSE(rows);
  // The error must be a cancellation, not the "not run" placeholder and not a login failure.
  EXPECT_TRUE(base::Is(rows.error(), base::Canceled)) << rows.error().Message();
}

}  // namespace
}  // namespace nuvrel::tui::gatewaydriver
