/*
 * Checks the /connect wizard from the outside: step order with labels, hints and completion
 * commands; the completion payload; which steps each provider path asks and the exec line and
 * connection they produce; how markers follow the provider; token-variable hints; the provider
 * step sets; integer validation; and masking of typed /connect lines. Walk stands in for a wizard
 * runner, so skip rules are met in the order a real run meets them, with markers from earlier
 * confirmations deciding later skips.
 */
#include "tui/bridge/connect_wizard.h"

#include <gtest/gtest.h>

#include "tui/driver/connect_endpoints.h"

namespace nuvrel::tui::tuiapp {
namespace {

using driver::ConnectConfig;
using driver::SlashArgCandidate;

// What a wizard runner does with one answer: store it, then let the
// definition react to the picked candidate.
struct Walk {
  // A fresh definition and empty answers for each Walk, so no case sees markers left by another.
  WizardDef def = connectWizard();
  WizardAnswers answers;
  std::vector<std::string> asked;

  const WizardStepDef& stepFor(const std::string& key) const {
    for (const WizardStepDef& s : def.Steps) {
      if (s.Key == key) return s;
    }
    // An unknown key throws and fails the test instead of returning a reference to nothing.
    throw std::logic_error("no step " + key);
  }
  void answer(const std::string& key, const std::string& value,
              const SlashArgCandidate* picked = nullptr) {
    // The value is stored before OnStepConfirm runs, so the callback sees it and may rewrite it or
    // add markers; the provider test below relies on "OpenAI" being rewritten to "openai".
    answers[key] = value;
    def.OnStepConfirm(key, value, picked, answers);
  }
  // The keys of the steps the runner asks, given answers by key.
  std::vector<std::string> run(const std::map<std::string, std::string>& values,
                               const std::map<std::string, SlashArgCandidate>& picks = {}) {
    std::vector<std::string> keys;
    for (const WizardStepDef& s : def.Steps) {
      // ShouldSkip reads the answers gathered so far, so a NoAuth pick on the provider or endpoint
      // step already hides the api-key step when it is reached.
      if (s.ShouldSkip(answers)) continue;
      keys.push_back(s.Key);
      const auto v = values.find(s.Key);
      const auto p = picks.find(s.Key);
      // A step missing from values is answered with an empty string, and one missing from picks
      // with no candidate, as when the user types instead of picking.
      answer(s.Key, v == values.end() ? "" : v->second, p == picks.end() ? nullptr : &p->second);
    }
    return keys;
  }
};

TEST(ConnectWizardTest, StepsLabelsHintsAndCommands) {
  const WizardDef w = connectWizard();
  EXPECT_EQ(w.Command, "connect");
  EXPECT_EQ(w.DisplayLine, "/connect");
  // The model "qwen2.5:7b" appears escaped as qwen2.5%3A7b in the later commands, while the key
  // "sk-secret" appears in none of them.
  WizardAnswers a = {{"provider", "ollama"}, {"model", "qwen2.5:7b"}, {"apikey", "sk-secret"}};
  const struct {
    std::string key, label, hint, command;
  } want[] = {
      {"provider", "/connect provider",
       "/connect provider: choose a provider; compatible endpoints may ask for a custom base URL",
       "connect"},
      {"endpoint", "/connect endpoint",
       "/connect endpoint: choose a provider endpoint, or paste a custom base URL",
       "connect-baseurl:ollama"},
      {"baseurl", "/connect base_url",
       "/connect base_url: type or paste the full base URL of your own server",
       "connect-baseurl:ollama"},
      {"apikey", "/connect api_key",
       "/connect api_key: paste a key, or type env:YOUR_API_KEY to use an environment variable",
       "connect-apikey:ollama"},
      {"model", "/connect model",
       "/connect model: choose a suggested model or type a custom model name and press enter",
       "connect-model:ollama||60||qwen2.5%3A7b"},
      {"context_window_tokens", "/connect context_window_tokens",
       "/connect context_window_tokens: type integer and press enter",
       "connect-context:ollama||60||qwen2.5%3A7b"},
      {"max_output_tokens", "/connect max_output_tokens",
       "/connect max_output_tokens: type integer and press enter",
       "connect-maxout:ollama||60||qwen2.5%3A7b"},
      {"reasoning_levels", "/connect reasoning_levels(csv)",
       "/connect reasoning_levels(csv): e.g. low,medium (use - for empty)",
       "connect-reasoning-levels:ollama||60||qwen2.5%3A7b"},
  };
  ASSERT_EQ(w.Steps.size(), std::size(want));
  for (std::size_t i = 0; i < w.Steps.size(); ++i) {
    const WizardStepDef& s = w.Steps[i];
    EXPECT_EQ(s.Key, want[i].key);
    EXPECT_EQ(s.HintLabel, want[i].label);
    // A step's hint function, when set, wins over its fixed hint text.
    const std::string hint = s.FreeformHintFunc ? s.FreeformHintFunc(a) : s.FreeformHint;
    EXPECT_EQ(hint, want[i].hint);
    EXPECT_EQ(s.CompletionCommand(a), want[i].command) << s.Key;
    // Only the api-key step hides what is typed, and only the two integer steps validate;
    // reasoning_levels is free text.
    EXPECT_EQ(s.HideInput, s.Key == "apikey") << s.Key;
    EXPECT_FALSE(s.NoCompletion);
    EXPECT_EQ(static_cast<bool>(s.Validate),
              s.Key == "context_window_tokens" || s.Key == "max_output_tokens");
  }
}

// Provider and base URL are trimmed; the base URL and model are escaped (':' to %3A, '/' to %2F,
// '?' to %3F, '=' to %3D, '|' to %7C, space to '+'), so '|' stays the only separator. The key
// field stays empty even with a typed key, and empty answers still carry the timeout, "||60||".
TEST(ConnectWizardTest, PayloadEscapesAndNeverCarriesTheKey) {
  const struct {
    WizardAnswers answers;
    std::string payload;
  } cases[] = {
      {{{"provider", "ollama"}, {"model", "qwen2.5:7b"}}, "ollama||60||qwen2.5%3A7b"},
      {{{"provider", " openai-compatible "},
        {"baseurl", " http://h:8080/v1?a=b|c "},
        {"apikey", "sk-typed"},
        {"model", "m x"}},
       "openai-compatible|http%3A%2F%2Fh%3A8080%2Fv1%3Fa%3Db%7Cc|60||m+x"},
      {{}, "||60||"},
  };
  for (const auto& c : cases) EXPECT_EQ(buildConnectWizardPayload(c.answers), c.payload);
}

// Each case walks one provider path and compares the asked steps, the exec line and the
// connection. In the exec line empty answers become "-"; in the connection "env:NAME" and "$NAME"
// become TokenEnv with no APIKey, and "-" or a non-integer such as "x" leaves a limit unset, since
// Walk runs no validators.
TEST(ConnectWizardTest, StepsAskedExecLineAndConnectionForEachPath) {
  const SlashArgCandidate noAuth{.Value = "x", .NoAuth = true};
  const SlashArgCandidate plain{.Value = "x"};
  // Picking a listed model skips the three limit steps; the custom-model candidate, even padded
  // and in mixed case, does not, so the xiaomi case is still asked for its limits.
  const SlashArgCandidate listedModel{.Value = "gpt-5"};
  const SlashArgCandidate customModel{.Value = " __CUSTOM_model__ "};
  const struct {
    std::string name;
    std::map<std::string, std::string> values;
    std::map<std::string, SlashArgCandidate> picks;
    std::vector<std::string> asked;
    std::string line;
    ConnectConfig config;
  } cases[] = {
      {"a provider without a candidate asks for a key",
       {{"provider", " OpenAI "},
        {"apikey", "sk-1"},
        {"model", "gpt-x"},
        {"context_window_tokens", "1000"},
        {"max_output_tokens", "200"},
        {"reasoning_levels", "low, medium"}},
       {},
       {"provider", "apikey", "model", "context_window_tokens", "max_output_tokens",
        "reasoning_levels"},
       "/connect openai gpt-x - 60 sk-1 1000 200 low, medium",
       {.Provider = "openai",
        .Model = "gpt-x",
        .TimeoutSeconds = 60,
        .APIKey = "sk-1",
        .ContextWindowTokens = 1000,
        .MaxOutputTokens = 200,
        .ReasoningLevels = {"low", "medium"}}},
      {"a no-auth provider skips the key; a listed model skips its limits",
       {{"provider", "ollama"}, {"model", "gpt-5"}},
       {{"provider", noAuth}, {"model", listedModel}},
       {"provider", "model"},
       "/connect ollama gpt-5 - 60 - - - -",
       {.Provider = "ollama", .Model = "gpt-5", .TimeoutSeconds = 60}},
      {"xiaomi asks for an endpoint and no base URL",
       {{"provider", "xiaomi"},
        {"endpoint", driver::kXiaomiAPICNBaseURL},
        {"apikey", "env:XIAOMI_API_KEY"},
        {"model", "mimo"}},
       {{"model", customModel}},
       {"provider", "endpoint", "apikey", "model", "context_window_tokens", "max_output_tokens",
        "reasoning_levels"},
       std::string("/connect xiaomi mimo ") + driver::kXiaomiAPICNBaseURL +
           " 60 env:XIAOMI_API_KEY - - -",
       {.Provider = "xiaomi",
        .Model = "mimo",
        .BaseURL = driver::kXiaomiAPICNBaseURL,
        .TimeoutSeconds = 60,
        .TokenEnv = "XIAOMI_API_KEY"}},
      {"an endpoint with stored credentials skips the key",
       {{"provider", "volcengine"},
        {"endpoint", driver::kVolcengineStandardBaseURL},
        {"model", "doubao"}},
       {{"endpoint", noAuth}, {"model", listedModel}},
       {"provider", "endpoint", "model"},
       std::string("/connect volcengine doubao ") + driver::kVolcengineStandardBaseURL +
           " 60 - - - -",
       {.Provider = "volcengine",
        .Model = "doubao",
        .BaseURL = driver::kVolcengineStandardBaseURL,
        .TimeoutSeconds = 60}},
      {"openai-compatible asks for a base URL and no endpoint",
       {{"provider", "openai-compatible"},
        {"baseurl", " http://h/v1 "},
        {"apikey", "$MY_KEY"},
        {"model", "m"},
        {"context_window_tokens", "-"},
        {"max_output_tokens", "x"},
        {"reasoning_levels", "-"}},
       {{"baseurl", plain}},
       {"provider", "baseurl", "apikey", "model", "context_window_tokens", "max_output_tokens",
        "reasoning_levels"},
       "/connect openai-compatible m http://h/v1 60 $MY_KEY - x -",
       {.Provider = "openai-compatible",
        .Model = "m",
        .BaseURL = "http://h/v1",
        .TimeoutSeconds = 60,
        .TokenEnv = "MY_KEY"}},
  };
  for (const auto& c : cases) {
    Walk w;
    EXPECT_EQ(w.run(c.values, c.picks), c.asked) << c.name;
    EXPECT_EQ(w.def.BuildExecLine(w.answers), c.line) << c.name;
    EXPECT_EQ(w.def.BuildConnectConfig(w.answers), c.config) << c.name;
    const std::string payload = buildConnectWizardPayload(w.answers);
    // Neither a typed key ("sk-") nor a variable name ("KEY") may reach the completion payload on
    // any path.
    EXPECT_EQ(payload.find("sk-"), std::string::npos) << c.name;
    EXPECT_EQ(payload.find("KEY"), std::string::npos) << c.name;
  }
}

// A NoAuth provider pick sets _noauth; a NoAuth endpoint pick sets _reuseauth and copies the
// endpoint into baseurl. Confirming another provider drops both markers, so the api-key step is
// asked again.
TEST(ConnectWizardTest, ChangingTheProviderDropsItsMarkers) {
  Walk w;
  const SlashArgCandidate noAuth{.Value = "ollama", .NoAuth = true};
  w.answer("provider", "ollama", &noAuth);
  w.answer("endpoint", "http://x", &noAuth);
  EXPECT_EQ(w.answers["_noauth"], "true");
  EXPECT_EQ(w.answers["_reuseauth"], "true");
  EXPECT_EQ(w.answers["baseurl"], "http://x");
  w.answer("provider", "OpenAI");
  EXPECT_EQ(w.answers["provider"], "openai");
  EXPECT_FALSE(w.answers.contains("_noauth"));
  EXPECT_FALSE(w.answers.contains("_reuseauth"));
  EXPECT_FALSE(w.stepFor("apikey").ShouldSkip(w.answers));
  w.answers["_known_model"] = "TRUE";  // only exactly "true" skips
  EXPECT_FALSE(w.stepFor("context_window_tokens").ShouldSkip(w.answers));
}

// The hint comes from the base URL's host when it is a known endpoint of that provider, whatever
// the case, path, trailing slash or presence of a scheme; otherwise the provider's own variable,
// otherwise YOUR_API_KEY. A xiaomi host under openai still gives OPENAI_API_KEY.
TEST(ConnectWizardTest, TokenVariableHint) {
  const std::string tokenPlanUpper = std::string(driver::kXiaomiTokenPlanCNBaseURL) + "/";
  std::string upper = tokenPlanUpper;
  // The whole URL is upper-cased, scheme and path included, to show the host match ignores case.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const struct {
    std::string provider, baseurl, want;
  } cases[] = {
      {"xiaomi", upper, "MIMO_TOKEN_PLAN_API_KEY"},
      {"xiaomi", driver::kXiaomiAPICNBaseURL, "XIAOMI_API_KEY"},
      {"xiaomi", "", "XIAOMI_API_KEY"},
      // Another path on a known host is still recognised by the host.
      {"Xiaomi", "https://token-plan-cn.xiaomimimo.com/other", "MIMO_TOKEN_PLAN_API_KEY"},
      {"xiaomi", "//token-plan-cn.xiaomimimo.com/v9", "MIMO_TOKEN_PLAN_API_KEY"},
      {"volcengine", "ark.cn-beijing.volces.com/api/whatever", "VOLCENGINE_API_KEY"},
      {"volcengine", driver::kVolcengineCodingPlanBaseURL, "VOLCENGINE_API_KEY"},
      {"openai", "https://token-plan-cn.xiaomimimo.com/v1", "OPENAI_API_KEY"},
      {"anthropic-compatible", "http://x", "ANTHROPIC_COMPATIBLE_API_KEY"},
      {"custom", "", "YOUR_API_KEY"},
      {"", "::not a url", "YOUR_API_KEY"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(connectWizardTokenEnvHint({{"provider", c.provider}, {"baseurl", c.baseurl}}), c.want)
        << c.provider << " " << c.baseurl;
  }
  // User info and a port do not hide the host; an unknown host gives an empty result, unlike the
  // hint, which falls back.
  EXPECT_EQ(
      connectWizardTokenEnvForKnownEndpoint("xiaomi", "https://user@API.XIAOMIMIMO.COM:443/v1"),
      "XIAOMI_API_KEY");
  EXPECT_EQ(connectWizardTokenEnvForKnownEndpoint("volcengine", "https://example.com/api/v3"), "");
}

// Provider names are trimmed and compared without case.
TEST(ConnectWizardTest, StepSetsTrimAndIgnoreCase) {
  EXPECT_TRUE(connectWizardProviderHasEndpointStep(" Volcengine "));
  EXPECT_TRUE(connectWizardProviderHasEndpointStep("xiaomi"));
  EXPECT_FALSE(connectWizardProviderHasEndpointStep("openai-compatible"));
  EXPECT_TRUE(connectWizardProviderHasBaseURLStep("ANTHROPIC-compatible"));
  EXPECT_FALSE(connectWizardProviderHasBaseURLStep("openai"));
}

// has_value() is true for success; a sign and surrounding spaces pass, while "-", suffixes,
// fractions, hex and inner spaces fail.
TEST(ConnectWizardTest, ValidateIntAcceptsDecimalIntegersOnly) {
  const struct {
    std::string value;
    bool ok;
  } cases[] = {{"128000", true}, {" 42 ", true}, {"-1", true},    {"", false},   {"-", false},
               {"12k", false},   {"1.5", false}, {"0x10", false}, {"1 2", false}};
  for (const auto& c : cases) EXPECT_EQ(ValidateInt(c.value).has_value(), c.ok) << c.value;
}

// The sixth word is the key and becomes a fixed "••••" whatever its length, keeping the spacing
// and later words. In the four-argument form the last word is masked unless it is a variable name,
// a "$" reference, a number or "-", and "env:sk-KEY" is still masked there. A command word that
// only starts with /connect, or one not first on the line, is left alone.
TEST(ConnectWizardTest, TypedConnectLinesShowNoKey) {
  const struct {
    std::string line, shown;
  } cases[] = {
      {"/connect p m http://h 60 sk-x", "/connect p m http://h 60 ••••"},
      {"/connect p m http://h 60 a 100 200 low", "/connect p m http://h 60 •••• 100 200 low"},
      {"  /CONNECT  p m - 60   sk-longer-key ", "  /CONNECT  p m - 60   •••• "},
      {"/connect p m - 60 -", "/connect p m - 60 -"},
      {"/connect p m - 60 env:OPENAI_API_KEY", "/connect p m - 60 env:OPENAI_API_KEY"},
      {"/connect p m - 60 ENV:X", "/connect p m - 60 ENV:X"},
      {"/connect p m - 60 $KEY", "/connect p m - 60 $KEY"},
      {"/connect p m", "/connect p m"},
      // The four-argument form: the last word names the key's variable.
      {"/connect p m http://h/v1 sk-KEY", "/connect p m http://h/v1 ••••"},
      {"/connect p m http://h/v1 env:sk-KEY", "/connect p m http://h/v1 ••••"},
      {"/connect p m http://h/v1 MY_KEY", "/connect p m http://h/v1 MY_KEY"},
      {"/connect p m http://h/v1 $MY_KEY", "/connect p m http://h/v1 $MY_KEY"},
      {"/connect p m http://h/v1 45", "/connect p m http://h/v1 45"},
      {"/connect p m http://h/v1 -", "/connect p m http://h/v1 -"},
      {"/connectx p m h 60 sk-x", "/connectx p m h 60 sk-x"},
      {"say /connect p m h 60 sk-x", "say /connect p m h 60 sk-x"},
  };
  for (const auto& c : cases) EXPECT_EQ(maskConnectLineSecret(c.line), c.shown) << c.line;
}

}  // namespace
}  // namespace nuvrel::tui::tuiapp
