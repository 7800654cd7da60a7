#pragma once
// The providers /connect offers and what its wizard steps list: the fixed
// provider templates with their endpoints, the defaults a new connection
// gets from the model catalog, the one-line payload in which the wizard
// hands its earlier answers to later steps, and the rows of the steps that
// need nothing but the catalog. The tables never change at run time, so any
// thread may read them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/model/catalog/catalog.h"
#include "tui/driver/driver.h"

namespace nuvrel::tui::gatewaydriver {

// One selectable endpoint of a provider.
struct connectEndpoint {
  std::string ID{};
  std::string BaseURL{};
  std::string Label{};
  std::string Description{};
  std::string API{};
  std::string TokenEnv{};

  friend bool operator==(const connectEndpoint&, const connectEndpoint&) = default;
};

// One provider /connect knows.
struct providerTemplate {
  std::string ID{};        // what is typed or picked in the provider step
  std::string API{};       // the API kind a new model gets
  std::string Provider{};  // the canonical name: catalog, variables, stored models
  std::string Description{};
  std::string DefaultEndpointID{};
  std::string DefaultBaseURL{};
  std::int64_t ContextWindowTokens = 0;  // when the catalog gives none
  std::int64_t MaxOutputTokens = 0;      // when the catalog gives none; 0: none
  bool NoAuth = false;                   // needs no key
  // A protocol rather than a service: the endpoint and its key are the
  // user's own, so there is no default base URL and one must be given.
  bool OwnServer = false;
  std::vector<std::string> Models{};     // when the catalog knows none
  std::vector<connectEndpoint> Endpoints{};
};

// The name only Connect and the lookups accept: never listed as a provider.
inline constexpr char kXiaomiTokenPlanProvider[] = "xiaomi-token-plan-cn";
inline constexpr char kCodeFreeProvider[] = "codefree";

// The listed templates, in the order the provider step shows them.
std::vector<providerTemplate> providerTemplates();

// The template whose ID or Provider is `name` (trimmed, any case), or the
// token-plan template for its name.
std::optional<providerTemplate> findProviderTemplate(std::string_view name);

// A base URL as the catalog compares them: trimmed, trailing "/" removed,
// lower-cased.
std::string normalizedConnectBaseURL(std::string_view url);

// The template's endpoint at `base_url`; for an empty one, its default
// endpoint. A custom base URL matches none.
std::optional<connectEndpoint> connectEndpointForBaseURL(std::string_view base_url,
                                                         const providerTemplate& tmpl);

// Levels trimmed and lower-cased, "-" and blanks and repeats dropped.
std::vector<std::string> normalizeReasoningLevels(const std::vector<std::string>& levels);

// The model ids to offer: the catalog's for the provider, else the
// template's own, else those of the first template of that provider name.
std::vector<std::string> fallbackConnectModels(const providerTemplate& tmpl);
std::vector<std::string> commonModelsForProvider(std::string_view provider);

// "provider/model" unless the model already starts with "provider/".
std::string connectDisplayModelRef(std::string_view provider, std::string_view model);
// "catalog preset · 200k ctx · reasoning · tools", or "suggested model".
std::string describeConnectModel(std::string_view provider, std::string_view model);

struct connectModelChoice {
  std::string Name{};  // the id as stored
  std::string Display{};
  std::string Detail{};

  friend bool operator==(const connectModelChoice&, const connectModelChoice&) = default;
};
// One choice per id (trimmed; case repeats dropped), by lower-cased Display.
std::vector<connectModelChoice> buildConnectModelChoices(std::string_view provider,
                                                         const std::vector<std::string>& ids);

// What a new connection takes when the user leaves a value out.
struct connectDefaults {
  std::int64_t ContextWindowTokens = 0;
  std::int64_t MaxOutputTokens = 0;
  std::vector<std::string> ReasoningLevels{};
  std::string DefaultReasoningEffort{};

  friend bool operator==(const connectDefaults&, const connectDefaults&) = default;
};

// The wizard's earlier answers: "provider|base URL|60|key|model", the last
// three fields escaped as URL query components.
struct connectWizardPayload {
  std::string Provider{};
  std::string BaseURL{};
  std::string Timeout{};
  std::string APIKey{};
  std::string Model{};

  friend bool operator==(const connectWizardPayload&, const connectWizardPayload&) = default;
};
// Missing fields are empty; a further "|" stays in the model field.
connectWizardPayload parseConnectWizardPayload(std::string_view payload);
// Trimmed and unescaped; a bad escape leaves the trimmed text as it is.
std::string decodeConnectWizardPart(std::string_view part);

// The catalog's defaults for the payload's provider and model; all zero for
// a provider without a template.
connectDefaults connectDefaultsForPayload(const connectWizardPayload& payload);
connectDefaults connectDefaultsForConfig(const driver::ConnectConfig& config);
// The defaults from one capability record and the model's reasoning levels:
// the record's context window and default output, else the template's, else
// 128000 and 4096; the levels, else the record's efforts.
connectDefaults connectDefaultsFromCapabilities(const providerTemplate& tmpl,
                                                const sdk::model::catalog::ModelCapabilities& caps,
                                                const std::vector<std::string>& levels);

// Rows whose value, display or detail starts with the query (trimmed, any
// case); at most `limit` when it is positive.
std::vector<driver::SlashArgCandidate> filterSlashArgCandidates(
    std::vector<driver::SlashArgCandidate> rows, std::string_view query, int limit);

// The provider step: templates whose id or default base URL holds the query.
std::vector<driver::SlashArgCandidate> completeConnectProviders(std::string_view query, int limit);
// One row per endpoint, or the default base URL's row; none for a provider
// without a default.
std::vector<driver::SlashArgCandidate> connectEndpointCandidates(const providerTemplate& tmpl);
std::vector<driver::SlashArgCandidate> completeConnectTimeout(std::string_view query, int limit);
// The one default row of the context, output and level steps.
std::vector<driver::SlashArgCandidate> completeConnectContext(std::string_view query, int limit,
                                                              const connectWizardPayload& payload);
std::vector<driver::SlashArgCandidate> completeConnectMaxOutput(
    std::string_view query, int limit, const connectWizardPayload& payload);
std::vector<driver::SlashArgCandidate> completeConnectReasoningLevels(
    std::string_view query, int limit, const connectWizardPayload& payload);

}  // namespace nuvrel::tui::gatewaydriver
