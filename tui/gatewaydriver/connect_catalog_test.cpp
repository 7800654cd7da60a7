/*
 * Tests the catalog helpers directly and the wizard steps through GatewayDriver::CompleteSlashArg.
 * A step is named by a command such as "connect-context:" followed by the wizard payload.
 * catalogStack fakes the stack's stored choices and configured models, and a test may change them
 * between calls. Several expectations read the real catalog at run time instead of fixed ids, so
 * they hold whatever models it lists. Most checks are table-driven, with the case name or input
 * streamed into the failure message.
 */
#include "tui/gatewaydriver/connect_catalog.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/encoding/url.h"
#include "base/text/text.h"

#include "sdk/model/catalog/catalog.h"
#include "tui/driver/connect_endpoints.h"
#include "tui/gatewaydriver/driver_fakes_test.h"

namespace nuvrel::tui::gatewaydriver {
namespace {

using driver::SlashArgCandidate;

// Keeps the rows' order, so comparisons of the result also check ordering.
std::vector<std::string> valuesOf(const std::vector<SlashArgCandidate>& rows) {
  std::vector<std::string> out;
  for (const auto& row : rows) out.push_back(row.Value);
  return out;
}

// Returns a pointer into `rows`, which is valid only while that vector lives, or null when no row
// has the value.
const SlashArgCandidate* rowWithValue(const std::vector<SlashArgCandidate>& rows,
                                      const std::string& value) {
  for (const auto& row : rows) {
    if (row.Value == value) return &row;
  }
  return nullptr;
}

// A driver over a stack that only answers the models already configured.
struct catalogStack : recordingStack {
  // The fakes capture `this` and read the members at call time. Reassigning `choices` later
  // therefore changes what the driver sees, and the stack must outlive the driver and stay in
  // place.
  catalogStack() {
    table->ListModelChoicesFn = [this](const base::Context&, const Ref&) {
      return base::Result<std::vector<ModelChoice>>(choices);
    };
    // Answers the configured ids only for a provider equal to configured_provider, ignoring case;
    // any other provider gets none.
    table->ListProviderModelsFn = [this](const std::string& provider) {
      return base::EqualFold(provider, configured_provider) ? configured
                                                            : std::vector<std::string>();
    };
  }
  // The stored models. The base-URL step compares their provider and URL to mark rows as already
  // having credentials.
  std::vector<ModelChoice> choices;
  std::string configured_provider;
  std::vector<std::string> configured;
};

// Uses EXPECT rather than ASSERT, so a failed call is recorded and the test goes on with an empty
// list. A limit of 0 means no cap.
std::vector<SlashArgCandidate> mustComplete(GatewayDriver& d, const std::string& command,
                                            const std::string& query, int limit = 0) {
  auto rows = d.CompleteSlashArg(kCtx, command, query, limit);
  EXPECT_TRUE(rows) << command << ": " << errText(rows);
  return rows ? *rows : std::vector<SlashArgCandidate>();
}

// ---------------------------------------------------------------------------
// Templates and lookups

TEST(ConnectCatalog, TemplateLookupAndEndpointMatch) {
  // The exact order of the provider step. The token-plan template must not appear in it.
  const std::vector<providerTemplate> listed = providerTemplates();
  std::vector<std::string> ids;
  for (const auto& t : listed) ids.push_back(t.ID);
  EXPECT_EQ(ids,
            (std::vector<std::string>{"openai", "openai-compatible", "codefree", "openrouter",
                                      "gemini", "anthropic", "anthropic-compatible", "deepseek",
                                      "xiaomi", "minimax", "volcengine", "ollama"}));

  struct Case {
    std::string name;
    bool found;
    std::string id, provider;
  };
  // Trimming and case are ignored. The token-plan name is found though unlisted and keeps Provider
  // "xiaomi". A blank name and an unknown name find nothing.
  for (const Case& c : std::vector<Case>{
           {" OpenAI ", true, "openai", "openai"},
           {"XIAOMI-TOKEN-PLAN-CN", true, "xiaomi-token-plan-cn", "xiaomi"},
           {"xiaomi", true, "xiaomi", "xiaomi"},
           {"", false, "", ""},
           {"mistral", false, "", ""},
       }) {
    auto t = findProviderTemplate(c.name);
    ASSERT_EQ(t.has_value(), c.found) << c.name;
    if (!t) continue;
    EXPECT_EQ(t->ID, c.id) << c.name;
    EXPECT_EQ(t->Provider, c.provider) << c.name;
  }
  auto token_plan = findProviderTemplate("xiaomi-token-plan-cn");
  ASSERT_TRUE(token_plan);
  EXPECT_EQ(token_plan->DefaultBaseURL, driver::kXiaomiTokenPlanCNBaseURL);
  EXPECT_EQ(token_plan->ContextWindowTokens, 1048576);
  // Gemini's URL is the default origin and API version joined by "/".
  EXPECT_EQ(findProviderTemplate("ollama")->DefaultBaseURL, "http://localhost:11434");
  EXPECT_EQ(findProviderTemplate("gemini")->DefaultBaseURL,
            "https://generativelanguage.googleapis.com/v1beta");

  const providerTemplate volc = *findProviderTemplate("volcengine");
  struct Match {
    std::string url;
    std::string want;  // endpoint id; empty: none
  };
  // Upper case, trailing slashes and blanks still match coding-plan. An empty URL picks
  // DefaultEndpointID "standard". A different path such as "/api/v4" matches no endpoint.
  for (const Match& m : std::vector<Match>{
           {" HTTPS://ARK.CN-BEIJING.VOLCES.COM/API/CODING/V3// ", "coding-plan"},
           {driver::kVolcengineStandardBaseURL, "standard"},
           {"", "standard"},  // the default endpoint
           {"https://ark.cn-beijing.volces.com/api/v4", ""},
       }) {
    auto endpoint = connectEndpointForBaseURL(m.url, volc);
    EXPECT_EQ(endpoint ? endpoint->ID : "", m.want) << m.url;
  }
  // openai has no Endpoints, so even the empty URL gives nothing.
  EXPECT_FALSE(connectEndpointForBaseURL("", *findProviderTemplate("openai")));
}

TEST(ConnectCatalog, ReasoningLevelsAndModelTexts) {
  // Repeats are found regardless of case and first-seen order is kept; "-" and blanks are dropped.
  EXPECT_EQ(normalizeReasoningLevels({" High ", "-", "", "low", "HIGH", " medium"}),
            (std::vector<std::string>{"high", "low", "medium"}));
  EXPECT_TRUE(normalizeReasoningLevels({}).empty());

  struct Ref {
    std::string provider, model, want;
  };
  for (const Ref& r : std::vector<Ref>{
           {"openrouter", "openai/gpt-4o-mini", "openrouter/openai/gpt-4o-mini"},
           {"openrouter", "OpenRouter/auto", "OpenRouter/auto"},
           {" ", "m", "m"},
           {"p", " ", "p"},
       }) {
    EXPECT_EQ(connectDisplayModelRef(r.provider, r.model), r.want) << r.model;
  }

  // The anthropic case takes the catalog's first anthropic model at run time, so it relies on no
  // fixed id. Its detail must start with the window in whole thousands.
  EXPECT_EQ(describeConnectModel("deepseek", "no-such-model-here"), "suggested model");
  const std::vector<std::string> known = sdk::model::catalog::ListCatalogModels("anthropic");
  ASSERT_FALSE(known.empty());
  const auto caps = sdk::model::catalog::LookupModelCapabilities("anthropic", known.front());
  ASSERT_TRUE(caps.Found);
  const std::string detail = describeConnectModel("anthropic", known.front());
  EXPECT_TRUE(detail.starts_with(
      "catalog preset · " + std::to_string(caps.Capabilities.ContextWindowTokens / 1000) + "k ctx"))
      << detail;

  // Case repeats give one choice (the first spelling); the list is sorted by
  // what is shown.
  const std::vector<connectModelChoice> choices =
      buildConnectModelChoices("p", {" Zeta ", "alpha", "ZETA", "", "Beta"});
  // The first spelling of a case repeat wins, the blank id is dropped, and the order follows the
  // lower-cased Display.
  std::vector<std::string> names;
  for (const auto& c : choices) names.push_back(c.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"alpha", "Beta", "Zeta"}));
  EXPECT_EQ(choices.front().Display, "p/alpha");
}

TEST(ConnectCatalog, DefaultsForANewConnection) {
  // A model the catalog does not know gets the catalog's unlisted record, not
  // the template's figures.
  const connectDefaults unknown =
      connectDefaultsForPayload({.Provider = "deepseek", .Model = "deepseek-not-in-any-catalog"});
  // deepseek's template has a 1048576 window and no output figure. 128000 and 8192 therefore come
  // from the catalog's record for an unlisted model, which wins whenever its figures are positive.
  EXPECT_EQ(unknown.ContextWindowTokens, 128000);
  EXPECT_EQ(unknown.MaxOutputTokens, 8192);
  EXPECT_TRUE(unknown.ReasoningLevels.empty());
  // A provider without a template gives the zero value of every field.
  EXPECT_EQ(connectDefaultsForPayload({.Provider = "nope", .Model = "x"}), connectDefaults{});
  // The config route trims and lower-cases the provider and trims the model, so it reaches the
  // same record.
  EXPECT_EQ(connectDefaultsForConfig({.Provider = " DeepSeek ", .Model = " deepseek-not-known "}),
            unknown);

  const providerTemplate anthropic = *findProviderTemplate("anthropic");
  // Builds a capability record. The hard MaxOutputTokens is set only to show that the defaults
  // ignore it.
  auto record = [](std::int64_t window, std::int64_t max_out, std::int64_t default_out,
                   std::vector<std::string> efforts, std::string effort) {
    sdk::model::catalog::ModelCapabilities caps;
    caps.ContextWindowTokens = window;
    caps.MaxOutputTokens = max_out;
    caps.DefaultMaxOutputTokens = default_out;
    caps.ReasoningEfforts = std::move(efforts);
    caps.DefaultReasoningEffort = std::move(effort);
    return caps;
  };
  struct Case {
    std::string name;
    sdk::model::catalog::ModelCapabilities caps;
    std::vector<std::string> levels;
    connectDefaults want;
  };
  // Against the anthropic template (200000, 1024): a zero figure falls back to the template's.
  // Given levels win over the record's efforts, even when only one of them survives normalization,
  // and the effort is trimmed and lower-cased.
  const std::vector<Case> cases = {
      {"a record without a default output takes the template's",
       record(200000, 64000, 0, {}, ""),
       {},
       {.ContextWindowTokens = 200000, .MaxOutputTokens = 1024}},
      {"a record without figures takes the template's context window",
       record(0, 0, 0, {}, ""),
       {},
       {.ContextWindowTokens = 200000, .MaxOutputTokens = 1024}},
      {"levels first, else the record's efforts; the effort lower-cased",
       record(1000, 0, 500, {"low", "high"}, " High "),
       {"Medium", "-"},
       {.ContextWindowTokens = 1000,
        .MaxOutputTokens = 500,
        .ReasoningLevels = {"medium"},
        .DefaultReasoningEffort = "high"}},
      {"no levels: the record's efforts",
       record(1000, 0, 500, {"LOW"}, ""),
       {},
       {.ContextWindowTokens = 1000, .MaxOutputTokens = 500, .ReasoningLevels = {"low"}}},
  };
  // Each case is named in its failure message.
  for (const Case& c : cases) {
    EXPECT_EQ(connectDefaultsFromCapabilities(anthropic, c.caps, c.levels), c.want) << c.name;
  }
  // A template without figures of its own: 128000 and 4096.
  EXPECT_EQ(connectDefaultsFromCapabilities(providerTemplate{}, record(0, 0, 0, {}, ""), {}),
            (connectDefaults{.ContextWindowTokens = 128000, .MaxOutputTokens = 4096}));
}

// Covers trimming of every field, "+" turning into a space, the last field keeping "|", short
// payloads leaving later fields empty, and bad escapes kept raw across a whole field.
TEST(ConnectCatalog, WizardPayload) {
  struct Case {
    std::string payload;
    connectWizardPayload want;
  };
  const std::vector<Case> cases = {
      {"ollama||60||qwen2.5%3A7b", {.Provider = "ollama", .Timeout = "60", .Model = "qwen2.5:7b"}},
      {" openai | https%3A%2F%2Fx.example%2Fv1 | 60 | my+key | a|b ",
       {.Provider = "openai",
        .BaseURL = "https://x.example/v1",
        .Timeout = "60",
        .APIKey = "my key",
        .Model = "a|b"}},
      {"deepseek", {.Provider = "deepseek"}},
      {"deepseek|%zz", {.Provider = "deepseek", .BaseURL = "%zz"}},
      {"p|u|60|k|%zz%41",
       {.Provider = "p", .BaseURL = "u", .Timeout = "60", .APIKey = "k", .Model = "%zz%41"}},
      {"", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parseConnectWizardPayload(c.payload), c.want) << c.payload;
  }
}

// ---------------------------------------------------------------------------
// The wizard's steps through CompleteSlashArg

TEST(ConnectSteps, ProviderRows) {
  // A fresh stack with no stored choices or configured models.
  catalogStack stack;
  auto d = stack.driver();
  ASSERT_TRUE(d);

  // A substring test over the id and the default base URL: MiniMax's URL
  // ends in /anthropic.
  EXPECT_EQ(valuesOf(mustComplete(*d, "connect", "ANTHROPIC")),
            (std::vector<std::string>{"anthropic", "anthropic-compatible", "minimax"}));
  // Limit 3 takes the first three in template order.
  EXPECT_EQ(valuesOf(mustComplete(*d, "connect", "", 3)),
            (std::vector<std::string>{"openai", "openai-compatible", "codefree"}));

  // 50 is above the 12 listed templates, so every row comes back.
  const std::vector<SlashArgCandidate> all = mustComplete(*d, "connect", "", 50);
  EXPECT_EQ(all.size(), 12u);
  // The token-plan template is absent by value, and no listed ID or default URL contains
  // "token-plan".
  EXPECT_FALSE(rowWithValue(all, "xiaomi-token-plan-cn"));
  EXPECT_TRUE(mustComplete(*d, "connect", "token-plan").empty());
  struct Want {
    std::string id;
    bool no_auth;
    std::string detail_end;
  };
  // CodeFree is NoAuth yet labelled "browser oauth". Ollama is "no auth". anthropic and volcengine
  // name their key variables.
  for (const Want& w : std::vector<Want>{
           {"codefree", true, "browser oauth"},
           {"ollama", true, "Local Ollama runtime · http://localhost:11434 · no auth"},
           {"anthropic", false, "https://api.anthropic.com · env:ANTHROPIC_API_KEY"},
           {"volcengine", false, " · env:VOLCENGINE_API_KEY"},
       }) {
    const SlashArgCandidate* row = rowWithValue(all, w.id);
    ASSERT_TRUE(row) << w.id;
    EXPECT_EQ(row->Display, w.id);
    EXPECT_EQ(row->NoAuth, w.no_auth) << w.id;
    EXPECT_TRUE(row->Detail.ends_with(w.detail_end)) << w.id << ": " << row->Detail;
  }
}

TEST(ConnectSteps, EndpointAndBaseURLRows) {
  catalogStack stack;
  auto d = stack.driver();
  ASSERT_TRUE(d);

  // volcengine's two endpoints appear in template order, each with its label and key variable.
  const auto volc = mustComplete(*d, "connect-baseurl:volcengine", "");
  ASSERT_EQ(volc.size(), 2u);
  EXPECT_EQ(volc[0].Display, "standard api");
  EXPECT_EQ(volc[0].Value, driver::kVolcengineStandardBaseURL);
  EXPECT_EQ(volc[0].Detail, "regular Ark endpoint · env:VOLCENGINE_API_KEY");
  EXPECT_EQ(volc[1].Display, "coding plan");
  EXPECT_EQ(volc[1].Detail, "Ark coding-plan endpoint · env:VOLCENGINE_API_KEY");
  EXPECT_FALSE(volc[0].NoAuth || volc[1].NoAuth);
  // The query narrows the rows to the coding-plan endpoint.
  EXPECT_EQ(valuesOf(mustComplete(*d, "connect-baseurl:volcengine", "coding")),
            (std::vector<std::string>{driver::kVolcengineCodingPlanBaseURL}));

  // openai has no endpoints, so its single row is the default base URL.
  const auto openai = mustComplete(*d, "connect-baseurl:openai", "");
  ASSERT_EQ(openai.size(), 1u);
  EXPECT_EQ(openai[0].Value, "https://api.openai.com/v1");
  EXPECT_EQ(openai[0].Display, "https://api.openai.com/v1");
  EXPECT_EQ(openai[0].Detail, "default base URL");
  // An unknown provider gives no rows rather than an error.
  EXPECT_TRUE(mustComplete(*d, "connect-baseurl:mistral", "").empty());

  // A stored model of the provider at that URL (any case, trailing "/")
  // lends its credentials: the row needs no key. Another provider's does not.
  stack.choices = {
      {.ID = "a",
       .Provider = " VolcEngine ",
       .BaseURL = "HTTPS://ARK.CN-BEIJING.VOLCES.COM/API/V3/"},
      {.ID = "b", .Provider = "openai", .BaseURL = driver::kVolcengineCodingPlanBaseURL},
  };
  // Model "a" matches volcengine despite blanks, case and a trailing slash, so the standard row
  // needs no key and its detail gains " · configured auth". Model "b" has the coding-plan URL but
  // belongs to openai, so the coding-plan row still needs a key.
  const auto stored = mustComplete(*d, "connect-baseurl:volcengine", "");
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_TRUE(stored[0].NoAuth);
  EXPECT_EQ(stored[0].Detail, "regular Ark endpoint · env:VOLCENGINE_API_KEY · configured auth");
  EXPECT_FALSE(stored[1].NoAuth);
  // The default-base-URL row gets the same marking.
  stack.choices = {{.ID = "c", .Provider = "openai", .BaseURL = "https://api.openai.com/v1"}};
  EXPECT_EQ(mustComplete(*d, "connect-baseurl:openai", "")[0].Detail,
            "default base URL · configured auth");
}

TEST(ConnectSteps, TimeoutKeyAndDefaultRows) {
  catalogStack stack;
  auto d = stack.driver();
  ASSERT_TRUE(d);
  // The text after the colon is ignored by the timeout step.
  const auto timeouts = mustComplete(*d, "connect-timeout:anything", "");
  ASSERT_EQ(valuesOf(timeouts), (std::vector<std::string>{"60", "120", "180"}));
  EXPECT_EQ(timeouts[1].Detail, "120s");
  // The query "1" keeps 120 and 180 but drops 60.
  EXPECT_EQ(valuesOf(mustComplete(*d, "connect-timeout:", "1")),
            (std::vector<std::string>{"120", "180"}));
  // The key step offers no rows for any query, typed prefixes included.
  for (const std::string query : {"", "s", "env:", "sk-"}) {
    EXPECT_TRUE(mustComplete(*d, "connect-apikey:openai", query).empty()) << query;
  }
  // An unknown step gives no rows rather than an error.
  EXPECT_TRUE(mustComplete(*d, "connect-unknown:x", "").empty());

  struct Case {
    std::string command;
    std::string value, detail;
  };
  // Each default step gives one row. An unknown provider gives "0", and an empty payload gives
  // "-".
  for (const Case& c : std::vector<Case>{
           {"connect-context:deepseek||60||deepseek-not-known", "128000", "context window tokens"},
           {"connect-maxout:deepseek||60||deepseek-not-known", "8192", "max output tokens"},
           {"connect-reasoning-levels:deepseek||60||deepseek-not-known", "-",
            "no reasoning levels"},
           {"connect-context:nope||60||x", "0", "context window tokens"},
           {"connect-maxout:nope", "0", "max output tokens"},
           {"connect-reasoning-levels:", "-", "no reasoning levels"},
       }) {
    const auto rows = mustComplete(*d, c.command, "");
    ASSERT_EQ(rows.size(), 1u) << c.command;
    EXPECT_EQ(rows[0].Value, c.value) << c.command;
    EXPECT_EQ(rows[0].Display, c.value) << c.command;
    EXPECT_EQ(rows[0].Detail, c.detail) << c.command;
  }
  // The query filters the default row like any other.
  EXPECT_TRUE(mustComplete(*d, "connect-context:deepseek||60||x", "9").empty());
  // The query matches the detail, ignoring case.
  EXPECT_EQ(mustComplete(*d, "connect-context:deepseek||60||x", "CONTEXT").size(), 1u);

  // A model with reasoning levels suggests them joined by ",".
  std::string reasoning_model;
  // Finds at run time an openai catalog model that has reasoning levels.
  for (const std::string& m : sdk::model::catalog::ListCatalogModels("openai")) {
    if (!sdk::model::catalog::ReasoningLevelsForModel("openai", m).empty()) {
      reasoning_model = m;
      break;
    }
  }
  ASSERT_FALSE(reasoning_model.empty());
  // The model is escaped the way the wizard writes the payload.
  const auto levels = mustComplete(
      *d, "connect-reasoning-levels:openai||60||" + base::QueryEscape(reasoning_model), "");
  ASSERT_EQ(levels.size(), 1u);
  // The expected value is the catalog's levels for the lower-cased id, normalized and joined by
  // ",".
  EXPECT_EQ(levels[0].Value,
            base::Join(normalizeReasoningLevels(sdk::model::catalog::ReasoningLevelsForModel(
                           "openai", base::ToLower(reasoning_model))),
                       ","));
  EXPECT_EQ(levels[0].Detail, "suggested reasoning levels");
}

TEST(ConnectSteps, ModelRows) {
  catalogStack stack;
  auto d = stack.driver();
  ASSERT_TRUE(d);

  // OpenRouter ids show under the provider's name unless they carry it.
  stack.configured_provider = "openrouter";
  // "my/own-model" lacks the provider prefix, and "OPENROUTER/AUTO" repeats "openrouter/auto" in
  // another case.
  stack.configured = {"openrouter/auto", "my/own-model", "OPENROUTER/AUTO"};
  const auto rows = mustComplete(*d, "connect-model:openrouter||60||", "", 50);
  ASSERT_FALSE(rows.empty());
  // Every display starts with "openrouter/", either because the id carries the prefix or because
  // it was added. Every row has a detail.
  for (const auto& row : rows) {
    EXPECT_TRUE(row.Display.starts_with("openrouter/")) << row.Display;
    EXPECT_FALSE(row.Detail.empty()) << row.Value;
  }
  const SlashArgCandidate* own = rowWithValue(rows, "my/own-model");
  ASSERT_TRUE(own);
  EXPECT_EQ(own->Display, "openrouter/my/own-model");
  // An id the catalog lacks is described as "suggested model".
  EXPECT_EQ(own->Detail, "suggested model");
  const SlashArgCandidate* automatic = rowWithValue(rows, "openrouter/auto");
  ASSERT_TRUE(automatic);
  EXPECT_EQ(automatic->Display, "openrouter/auto");
  // The upper-case repeat is dropped and the first spelling kept.
  EXPECT_FALSE(rowWithValue(rows, "OPENROUTER/AUTO"));  // a case repeat
  // Rows are ordered by lower-cased display.
  for (std::size_t i = 1; i < rows.size(); ++i) {
    EXPECT_LE(base::ToLower(rows[i - 1].Display), base::ToLower(rows[i].Display));
  }

  // The query is a substring test over id, display and detail.
  const auto own_only = mustComplete(*d, "connect-model:openrouter||60||", "OWN-MOD");
  // "OWN-MOD" matches in the middle of the id, ignoring case.
  EXPECT_EQ(valuesOf(own_only), std::vector<std::string>{"my/own-model"});
  // The limit caps the model rows too.
  EXPECT_EQ(mustComplete(*d, "connect-model:openrouter||60||", "", 2).size(), 2u);

  // The catalog's ids when it knows the provider, else the template's list.
  const std::vector<std::string> catalog_ids = sdk::model::catalog::ListCatalogModels("ollama");
  // Compared as sorted sets, because the rows are ordered by display, not by catalog order.
  const auto ollama = mustComplete(*d, "connect-model:ollama||60||", "", 50);
  std::vector<std::string> want =
      catalog_ids.empty() ? findProviderTemplate("ollama")->Models : catalog_ids;
  std::vector<std::string> got = valuesOf(ollama);
  std::sort(want.begin(), want.end());
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, want);
  // An unknown provider gives no model rows rather than an error.
  EXPECT_TRUE(mustComplete(*d, "connect-model:nope||60||", "").empty());
}

}  // namespace
}  // namespace nuvrel::tui::gatewaydriver
