/*
 * Builds the fixed provider table that /connect offers and answers the wizard steps that need only
 * that table and the model catalog. Every call builds fresh vectors, and no state is shared
 * between calls. findProviderTemplate searches the listed templates by ID or Provider, then falls
 * back to the unlisted token-plan template. Defaults for a new connection come from the catalog's
 * capability record through connectDefaultsFromCapabilities, then from the template's figures,
 * then from the file's constants. The context, output and reasoning steps decode the wizard's
 * "|"-joined payload, build one row each and pass it through filterSlashArgCandidates, as the
 * timeout step does with its fixed rows.
 */
#include "tui/gatewaydriver/connect_catalog.h"

#include <algorithm>
#include <cstddef>
#include <string>
#include <utility>

#include "base/encoding/url.h"
#include "base/strfmt/strfmt.h"
#include "base/text/text.h"
#include "sdk/model/catalog/catalog.h"
#include "sdk/model/providers/codefree_settings.h"
#include "sdk/model/providers/config.h"
#include "sdk/model/providers/endpoints.h"
#include "sdk/model/providers/gemini_client.h"
#include "sdk/model/providers/minimax.h"
#include "tui/driver/connect_endpoints.h"
#include "tui/gatewaydriver/connect.h"
#include "tui/gatewaydriver/text_fields.h"

namespace nuvrel::tui::gatewaydriver {

using base::ToLower;
using base::TrimSpace;
namespace providers = sdk::model::providers;
namespace catalog = sdk::model::catalog;

namespace {

// Used when neither the catalog nor the template knows better.
constexpr std::int64_t kFallbackContextWindow = 128000;
// Used when neither the catalog's default output nor the template's MaxOutputTokens is positive.
// For example, an empty providerTemplate with an all-zero record gets 4096.
constexpr std::int64_t kFallbackMaxOutput = 4096;

// Both the xiaomi template and the token-plan template use this list, so both offer the same two
// endpoints. The templates differ only in DefaultEndpointID and default base URL. Each endpoint
// names its own key variable, which the endpoint rows show as "env:NAME".
std::vector<connectEndpoint> xiaomiEndpoints() {
  return {
      {.ID = "api-cn",
       .BaseURL = driver::kXiaomiAPICNBaseURL,
       .Label = "api cn",
       .Description = "Xiaomi MiMo API CN · OpenAI-compatible",
       .API = std::string(providers::kAPITypeMimo),
       .TokenEnv = "XIAOMI_API_KEY"},
      {.ID = "token-plan-cn",
       .BaseURL = driver::kXiaomiTokenPlanCNBaseURL,
       .Label = "token plan cn",
       .Description = "Xiaomi MiMo Token Plan CN · OpenAI-compatible",
       .API = std::string(providers::kAPITypeMimo),
       .TokenEnv = "MIMO_TOKEN_PLAN_API_KEY"},
  };
}

// Shared by the xiaomi template and the token-plan template, so both offer the same suggested ids.
const std::vector<std::string> kXiaomiModels = {"mimo-v2.5-pro", "mimo-v2-pro", "mimo-v2.5",
                                                "mimo-v2-omni", "mimo-v2-flash"};
// Shared by the openai template and the openai-compatible template.
const std::vector<std::string> kOpenAIModels = {"gpt-4o", "gpt-4o-mini", "o3", "o4-mini"};

// Kept out of providerTemplates, so the provider step never lists it. Only findProviderTemplate
// returns it, and only after no listed template matched. Its Provider is "xiaomi", so catalog
// lookups and key defaults go under that name even though the ID differs. Its context window is
// 1048576, against 262144 for the plain xiaomi template.
providerTemplate xiaomiTokenPlanTemplate() {
  return {.ID = kXiaomiTokenPlanProvider,
          .API = std::string(providers::kAPITypeMimo),
          .Provider = "xiaomi",
          .Description = "Xiaomi Mimo Token Plan CN over an OpenAI-compatible API",
          .DefaultEndpointID = "token-plan-cn",
          .DefaultBaseURL = driver::kXiaomiTokenPlanCNBaseURL,
          .ContextWindowTokens = 1048576,
          .Models = kXiaomiModels,
          .Endpoints = xiaomiEndpoints()};
}

// Joins the default origin and the API version with "/". The test expects this to end in
// "/v1beta".
std::string geminiDefaultBaseURL() {
  return std::string(providers::kGeminiDefaultBaseURL) + "/" + providers::kGeminiDefaultAPIVersion;
}

}  // namespace

// The vector's order is the provider step's order. It is also the search order of
// findProviderTemplate and commonModelsForProvider, so the first match wins. The two OwnServer
// templates have no DefaultBaseURL. anthropic-compatible and volcengine have no Models of their
// own.
std::vector<providerTemplate> providerTemplates() {
  const std::string anthropic_url(providers::kAnthropicDefaultBaseURL);
  // CodeFree's origin is a service setting, blank in a build that has none.
  const std::string codefree_url = TrimSpace(providers::CodeFreeSettings().DefaultBaseURL);
  // CodeFree is marked NoAuth because its credential comes from the browser login, not a typed
  // key. completeConnectProviders checks for CodeFree before NoAuth so that it can label it
  // "browser oauth".
  return {
      {.ID = "openai",
       .API = std::string(providers::kAPITypeOpenAI),
       .Provider = "openai",
       .Description = "OpenAI-hosted models",
       .DefaultBaseURL = providers::kOpenAIDefaultBaseURL,
       .ContextWindowTokens = 128000,
       .Models = kOpenAIModels},
      {.ID = "openai-compatible",
       .API = std::string(providers::kAPITypeOpenAICompatible),
       .Provider = "openai-compatible",
       .Description = "OpenAI-compatible proxy or self-hosted endpoint",
       .ContextWindowTokens = 128000,
       .OwnServer = true,
       .Models = kOpenAIModels},
      {.ID = kCodeFreeProvider,
       .API = std::string(providers::kAPITypeCodeFree),
       .Provider = kCodeFreeProvider,
       .Description = "Models of the CodeFree coding service, signed in through a browser OAuth "
                      "login",
       .DefaultBaseURL = codefree_url,
       .ContextWindowTokens = 88000,
       .MaxOutputTokens = 8000,
       .NoAuth = true,
       .Models = {"GLM-4.7", "DeepSeek-V3.1-Terminus", "Qwen3.5-122B-A10B", "GLM-5.1"}},
      {.ID = "openrouter",
       .API = std::string(providers::kAPITypeOpenRouter),
       .Provider = "openrouter",
       .Description = "OpenRouter multi-provider routing",
       .DefaultBaseURL = providers::kOpenRouterDefaultBaseURL,
       .ContextWindowTokens = 262144,
       .Models = {"openai/gpt-4o-mini", "anthropic/claude-sonnet-4", "google/gemini-2.5-flash"}},
      {.ID = "gemini",
       .API = std::string(providers::kAPITypeGemini),
       .Provider = "gemini",
       .Description = "Google Gemini API",
       .DefaultBaseURL = geminiDefaultBaseURL(),
       .ContextWindowTokens = 128000,
       .Models = {"gemini-2.5-flash", "gemini-2.5-pro"}},
      {.ID = "anthropic",
       .API = std::string(providers::kAPITypeAnthropic),
       .Provider = "anthropic",
       .Description = "Anthropic Claude API",
       .DefaultBaseURL = anthropic_url,
       .ContextWindowTokens = 200000,
       .MaxOutputTokens = 1024,
       .Models = {"claude-sonnet-4-20250514", "claude-opus-4-20250514"}},
      {.ID = "anthropic-compatible",
       .API = std::string(providers::kAPITypeAnthropicCompatible),
       .Provider = "anthropic-compatible",
       .Description = "Anthropic-compatible proxy or self-hosted endpoint",
       .ContextWindowTokens = 200000,
       .MaxOutputTokens = 1024,
       .OwnServer = true},
      {.ID = "deepseek",
       .API = std::string(providers::kAPITypeDeepSeek),
       .Provider = "deepseek",
       .Description = "DeepSeek V4 models",
       .DefaultBaseURL = providers::kDeepSeekDefaultBaseURL,
       .ContextWindowTokens = 1048576,
       .Models = {"deepseek-v4-flash", "deepseek-v4-pro"}},
      {.ID = "xiaomi",
       .API = std::string(providers::kAPITypeMimo),
       .Provider = "xiaomi",
       .Description = "Xiaomi Mimo models",
       .DefaultEndpointID = "api-cn",
       .DefaultBaseURL = driver::kXiaomiAPICNBaseURL,
       .ContextWindowTokens = 262144,
       .Models = kXiaomiModels,
       .Endpoints = xiaomiEndpoints()},
      {.ID = "minimax",
       .API = std::string(providers::kAPITypeMiniMax),
       .Provider = "minimax",
       .Description = "MiniMax models over an Anthropic-compatible API",
       .DefaultBaseURL = providers::kMiniMaxBaseURL,
       .ContextWindowTokens = 204800,
       .MaxOutputTokens = 8192,
       .Models = {"MiniMax-M2.7", "MiniMax-M2.7-highspeed", "MiniMax-M2.5",
                  "MiniMax-M2.5-highspeed", "MiniMax-M2.1", "MiniMax-M2.1-highspeed",
                  "MiniMax-M2"}},
      {.ID = "volcengine",
       .API = std::string(providers::kAPITypeVolcengine),
       .Provider = "volcengine",
       .Description = "Volcengine Ark standard or coding-plan endpoints",
       .DefaultEndpointID = "standard",
       .DefaultBaseURL = driver::kVolcengineStandardBaseURL,
       .ContextWindowTokens = 128000,
       .Endpoints =
           {
               {.ID = "standard",
                .BaseURL = driver::kVolcengineStandardBaseURL,
                .Label = "standard api",
                .Description = "regular Ark endpoint",
                .API = std::string(providers::kAPITypeVolcengine),
                .TokenEnv = "VOLCENGINE_API_KEY"},
               {.ID = "coding-plan",
                .BaseURL = driver::kVolcengineCodingPlanBaseURL,
                .Label = "coding plan",
                .Description = "Ark coding-plan endpoint",
                .API = std::string(providers::kAPITypeVolcengineCodingPlan),
                .TokenEnv = "VOLCENGINE_API_KEY"},
           }},
      {.ID = "ollama",
       .API = std::string(providers::kAPITypeOllama),
       .Provider = "ollama",
       .Description = "Local Ollama runtime",
       .DefaultBaseURL = providers::kOllamaDefaultBaseURL,
       .ContextWindowTokens = 128000,
       .NoAuth = true,
       .Models = {"qwen2.5:7b", "llama3.1:8b", "deepseek-r1:7b", "gemma3:4b"}},
  };
}

// The key is trimmed and lower-cased, so " OpenAI " finds "openai". Every listed ID and Provider
// is non-empty, so a blank name finds nothing. The loop binds a temporary vector by non-const
// reference and moves the match out; this works because the temporary lives until the range-for
// ends.
std::optional<providerTemplate> findProviderTemplate(std::string_view name) {
  const std::string key = ToLower(TrimSpace(name));
  for (providerTemplate& tmpl : providerTemplates()) {
    if (tmpl.ID == key || tmpl.Provider == key) return std::move(tmpl);
  }
  // Checked only after the listed templates, none of which uses this name.
  if (key == kXiaomiTokenPlanProvider) return xiaomiTokenPlanTemplate();
  return std::nullopt;
}

std::string normalizedConnectBaseURL(std::string_view url) {
  return ToLower(base::TrimRight(TrimSpace(url), "/"));
}

// The first endpoint in Endpoints order wins. An empty base URL selects the endpoint whose ID
// equals DefaultEndpointID, trimmed and compared without case. Otherwise the normalized URLs must
// be equal. A template with no Endpoints, such as openai, yields nothing even for an empty URL.
std::optional<connectEndpoint> connectEndpointForBaseURL(std::string_view base_url,
                                                         const providerTemplate& tmpl) {
  const std::string want = normalizedConnectBaseURL(base_url);
  for (const connectEndpoint& endpoint : tmpl.Endpoints) {
    if (want.empty()) {
      if (base::EqualFold(TrimSpace(endpoint.ID), TrimSpace(tmpl.DefaultEndpointID))) {
        return endpoint;
      }
    } else if (normalizedConnectBaseURL(endpoint.BaseURL) == want) {
      return endpoint;
    }
  }
  return std::nullopt;
}

// Keeps the first-seen order and drops repeats with a linear search. For example, {" High ", "-",
// "", "low", "HIGH"} becomes {"high", "low"}. "-" is dropped because the reasoning step uses it as
// its no-levels value.
std::vector<std::string> normalizeReasoningLevels(const std::vector<std::string>& levels) {
  std::vector<std::string> out;
  for (const std::string& level : levels) {
    std::string l = ToLower(TrimSpace(level));
    if (l.empty() || l == "-") continue;
    if (std::find(out.begin(), out.end(), l) != out.end()) continue;
    out.push_back(std::move(l));
  }
  return out;
}

// The catalog's list wins whenever it is non-empty, even over the template's own Models. The last
// fallback looks up the first listed template under tmpl.Provider.
std::vector<std::string> fallbackConnectModels(const providerTemplate& tmpl) {
  if (auto listed = catalog::ListCatalogModels(tmpl.Provider); !listed.empty()) return listed;
  if (!tmpl.Models.empty()) return tmpl.Models;
  return commonModelsForProvider(tmpl.Provider);
}

// Matches Provider or ID among the listed templates only, so the token-plan name alone gives an
// empty list.
std::vector<std::string> commonModelsForProvider(std::string_view provider) {
  const std::string key = ToLower(TrimSpace(provider));
  for (const providerTemplate& tmpl : providerTemplates()) {
    if (tmpl.Provider == key || tmpl.ID == key) return tmpl.Models;
  }
  return {};
}

// The prefix test ignores case and keeps the model's own spelling. "OpenRouter/auto" under
// openrouter stays as it is, while "openai/gpt-4o-mini" becomes "openrouter/openai/gpt-4o-mini".
// When one side is blank, the other is returned alone.
std::string connectDisplayModelRef(std::string_view provider, std::string_view model) {
  const std::string p = TrimSpace(provider);
  const std::string m = TrimSpace(model);
  if (p.empty()) return m;
  if (m.empty()) return p;
  if (ToLower(m).starts_with(ToLower(p) + "/")) return m;
  return p + "/" + m;
}

// A model the catalog lacks is only a "suggested model". For a catalog model, the window is shown
// in whole thousands by integer division (200000 gives "200k ctx"), and a zero window leaves that
// part out.
std::string describeConnectModel(std::string_view provider, std::string_view model) {
  const catalog::CapabilityLookup found = catalog::LookupModelCapabilities(provider, model);
  if (!found.Found) return "suggested model";
  const catalog::ModelCapabilities& caps = found.Capabilities;
  std::vector<std::string> parts = {"catalog preset"};
  if (caps.ContextWindowTokens > 0) {
    parts.push_back(base::Sprintf("%dk ctx", caps.ContextWindowTokens / 1000));
  }
  if (caps.SupportsReasoning) parts.emplace_back("reasoning");
  if (caps.SupportsToolCalls) parts.emplace_back("tools");
  return base::Join(parts, " · ");
}

// Duplicates are detected on lower-cased ids, so the first spelling survives. stable_sort on the
// lower-cased Display keeps input order among equal displays. For example, {" Zeta ", "alpha",
// "ZETA", "", "Beta"} under "p" gives alpha, Beta, Zeta, each with Display "p/<id>".
std::vector<connectModelChoice> buildConnectModelChoices(std::string_view provider,
                                                         const std::vector<std::string>& ids) {
  std::vector<connectModelChoice> choices;
  std::vector<std::string> seen;
  for (const std::string& raw : ids) {
    std::string id = TrimSpace(raw);
    if (id.empty()) continue;
    std::string key = ToLower(id);
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
    seen.push_back(std::move(key));
    choices.push_back({.Name = id,
                       .Display = connectDisplayModelRef(provider, id),
                       .Detail = TrimSpace(describeConnectModel(provider, id))});
  }
  std::stable_sort(choices.begin(), choices.end(),
                   [](const connectModelChoice& a, const connectModelChoice& b) {
                     return ToLower(a.Display) < ToLower(b.Display);
                   });
  return choices;
}

// Splits into at most five fields. Once the previous field ended at the end of the text, `at`
// passes size() and the remaining fields stay empty. For example, "deepseek" fills only Provider,
// and "" gives all-empty fields. Provider and Timeout are only trimmed; the other three are also
// unescaped.
connectWizardPayload parseConnectWizardPayload(std::string_view payload) {
  std::string parts[5];
  std::size_t at = 0;
  for (int i = 0; i < 5; ++i) {
    if (at > payload.size()) break;
    // The fifth field ignores further bars, so in "p|u|60|k|a|b" the model is "a|b".
    const std::size_t bar = i < 4 ? payload.find('|', at) : std::string_view::npos;
    const std::size_t end = bar == std::string_view::npos ? payload.size() : bar;
    parts[i] = std::string(payload.substr(at, end - at));
    at = end + 1;
  }
  return {.Provider = TrimSpace(parts[0]),
          .BaseURL = decodeConnectWizardPart(parts[1]),
          .Timeout = TrimSpace(parts[2]),
          .APIKey = decodeConnectWizardPart(parts[3]),
          .Model = decodeConnectWizardPart(parts[4])};
}

// The whole trimmed part is unescaped in one go. "my+key" becomes "my key" and "qwen2.5%3A7b"
// becomes "qwen2.5:7b". If any escape is bad, nothing is decoded: "%zz%41" stays exactly as typed.
std::string decodeConnectWizardPart(std::string_view part) {
  std::string trimmed = TrimSpace(part);
  auto decoded = base::QueryUnescape(trimmed);
  return decoded ? std::move(*decoded) : trimmed;
}

// An unknown provider yields all zeros, which the steps show as "0". Lookups use tmpl->Provider,
// so the token-plan name reads the xiaomi catalog entries. The record is used even when the lookup
// reports not found.
connectDefaults connectDefaultsForPayload(const connectWizardPayload& payload) {
  const std::optional<providerTemplate> tmpl = findProviderTemplate(payload.Provider);
  if (!tmpl) return {};
  // An unknown pair answers the catalog's record for an unlisted model.
  return connectDefaultsFromCapabilities(
      *tmpl, catalog::LookupModelCapabilities(tmpl->Provider, payload.Model).Capabilities,
      catalog::ReasoningLevelsForModel(tmpl->Provider, payload.Model));
}

// Each figure falls back independently: record, then template, then constant. With the anthropic
// template, record(200000, 64000, 0) gives 200000 and 1024, because the record's hard
// MaxOutputTokens is never read. The default effort is lower-cased but not checked against the
// levels.
connectDefaults connectDefaultsFromCapabilities(const providerTemplate& tmpl,
                                                const catalog::ModelCapabilities& caps,
                                                const std::vector<std::string>& levels) {
  connectDefaults out;
  out.ContextWindowTokens = caps.ContextWindowTokens;
  if (out.ContextWindowTokens < 1) out.ContextWindowTokens = tmpl.ContextWindowTokens;
  if (out.ContextWindowTokens < 1) out.ContextWindowTokens = kFallbackContextWindow;
  // The hard output limit is no default: it is often far above what a turn needs.
  out.MaxOutputTokens = caps.DefaultMaxOutputTokens;
  if (out.MaxOutputTokens < 1) out.MaxOutputTokens = tmpl.MaxOutputTokens;
  if (out.MaxOutputTokens < 1) out.MaxOutputTokens = kFallbackMaxOutput;
  out.ReasoningLevels = normalizeReasoningLevels(levels);
  // Levels that normalize to nothing, such as {"-"}, also fall through to the record's efforts.
  if (out.ReasoningLevels.empty()) {
    out.ReasoningLevels = normalizeReasoningLevels(caps.ReasoningEfforts);
  }
  out.DefaultReasoningEffort = ToLower(TrimSpace(caps.DefaultReasoningEffort));
  return out;
}

// Only Provider and Model reach the lookup. Other config fields do not change the defaults.
connectDefaults connectDefaultsForConfig(const driver::ConnectConfig& config) {
  return connectDefaultsForPayload(
      {.Provider = ToLower(TrimSpace(config.Provider)), .Model = TrimSpace(config.Model)});
}

// The limit is checked before each match test, so it caps the rows kept. A limit of zero or less
// keeps every match. Rows are taken by value and matches are moved out.
std::vector<driver::SlashArgCandidate> filterSlashArgCandidates(
    std::vector<driver::SlashArgCandidate> rows, std::string_view query, int limit) {
  const std::string q = ToLower(TrimSpace(query));
  std::vector<driver::SlashArgCandidate> out;
  for (driver::SlashArgCandidate& row : rows) {
    if (limit > 0 && out.size() >= static_cast<std::size_t>(limit)) break;
    if (!hasSlashArgPrefix(q, {row.Value, row.Display, row.Detail})) continue;
    out.push_back(std::move(row));
  }
  return out;
}

// Filters by substring over the lower-cased "ID base-URL" text, so "anthropic" also finds minimax,
// whose URL holds it. The limit is checked before filtering. The auth note tries CodeFree first,
// since it is also NoAuth, then NoAuth, then the provider's key variable; otherwise there is no
// note.
std::vector<driver::SlashArgCandidate> completeConnectProviders(std::string_view query, int limit) {
  const std::string q = ToLower(TrimSpace(query));
  std::vector<driver::SlashArgCandidate> rows;
  for (const providerTemplate& tmpl : providerTemplates()) {
    if (limit > 0 && rows.size() >= static_cast<std::size_t>(limit)) break;
    if (!q.empty() && ToLower(tmpl.ID + " " + tmpl.DefaultBaseURL).find(q) == std::string::npos) {
      continue;
    }
    std::string auth_note;
    if (tmpl.Provider == kCodeFreeProvider) {
      auth_note = "browser oauth";
    } else if (tmpl.NoAuth) {
      auth_note = "no auth";
    } else if (std::string env = defaultTokenEnvName(tmpl.Provider); !env.empty()) {
      auth_note = "env:" + env;
    }
    rows.push_back({.Value = tmpl.ID,
                    .Display = tmpl.ID,
                    .Detail = base::Join(
                        compactNonEmpty({tmpl.Description, tmpl.DefaultBaseURL, auth_note}), " · "),
                    .NoAuth = tmpl.NoAuth});
  }
  return rows;
}

// Value is the base URL and Display is the endpoint's label. The default-base-URL row is added
// only when the template has no Endpoints. An OwnServer template therefore gets no rows at all.
std::vector<driver::SlashArgCandidate> connectEndpointCandidates(const providerTemplate& tmpl) {
  std::vector<driver::SlashArgCandidate> rows;
  for (const connectEndpoint& endpoint : tmpl.Endpoints) {
    std::string detail = TrimSpace(endpoint.Description);
    if (!endpoint.TokenEnv.empty()) detail += " · env:" + endpoint.TokenEnv;
    rows.push_back(
        {.Value = endpoint.BaseURL, .Display = endpoint.Label, .Detail = std::move(detail)});
  }
  if (tmpl.Endpoints.empty() && !tmpl.DefaultBaseURL.empty()) {
    rows.push_back({.Value = tmpl.DefaultBaseURL,
                    .Display = tmpl.DefaultBaseURL,
                    .Detail = "default base URL"});
  }
  return rows;
}

// Three fixed rows, whatever the payload holds. The detail adds "s", so "120" shows "120s".
std::vector<driver::SlashArgCandidate> completeConnectTimeout(std::string_view query, int limit) {
  std::vector<driver::SlashArgCandidate> rows;
  for (const char* seconds : {"60", "120", "180"}) {
    rows.push_back({.Value = seconds, .Display = seconds, .Detail = base::Sprintf("%ss", seconds)});
  }
  return filterSlashArgCandidates(std::move(rows), query, limit);
}

// Always one row with the payload's default. It shows "0" for a provider without a template.
std::vector<driver::SlashArgCandidate> completeConnectContext(std::string_view query, int limit,
                                                              const connectWizardPayload& payload) {
  const std::string value = std::to_string(connectDefaultsForPayload(payload).ContextWindowTokens);
  return filterSlashArgCandidates(
      {{.Value = value, .Display = value, .Detail = "context window tokens"}}, query, limit);
}

std::vector<driver::SlashArgCandidate> completeConnectMaxOutput(
    std::string_view query, int limit, const connectWizardPayload& payload) {
  const std::string value = std::to_string(connectDefaultsForPayload(payload).MaxOutputTokens);
  return filterSlashArgCandidates(
      {{.Value = value, .Display = value, .Detail = "max output tokens"}}, query, limit);
}

// Without levels the row's value is "-"; otherwise the levels are joined by ",", so {"high",
// "low"} gives "high,low".
std::vector<driver::SlashArgCandidate> completeConnectReasoningLevels(
    std::string_view query, int limit, const connectWizardPayload& payload) {
  const std::vector<std::string> levels = connectDefaultsForPayload(payload).ReasoningLevels;
  driver::SlashArgCandidate row{.Value = "-", .Display = "-", .Detail = "no reasoning levels"};
  if (!levels.empty()) {
    const std::string joined = base::Join(levels, ",");
    row = {.Value = joined, .Display = joined, .Detail = "suggested reasoning levels"};
  }
  return filterSlashArgCandidates({std::move(row)}, query, limit);
}

}  // namespace nuvrel::tui::gatewaydriver
