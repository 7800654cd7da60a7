#pragma once
// The catalog's lookups over explicit data sources (the public functions run
// them over the embedded ones) and the normalisation steps they share. Not
// part of the public API; included by the package and its tests.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/model/catalog/catalog.h"
#include "sdk/model/catalog/snapshot.h"

namespace nuvrel::sdk::model::catalog::internal {

// The answer for models the catalog does not know.
ModelCapabilities defaultCapabilities();

CapabilityLookup lookupBaseCatalogCapabilities(const Sources& sources, std::string_view provider,
                                               std::string_view model);
CapabilityLookup lookupModelCapabilities(const Sources& sources, std::string_view provider,
                                         std::string_view model);
CapabilityLookup lookupSuggestedModelCapabilities(const Sources& sources, std::string_view provider,
                                                  std::string_view model);
std::vector<std::string> reasoningLevelsForModel(const Sources& sources, std::string_view provider,
                                                 std::string_view model);
std::string defaultReasoningEffortForModel(const Sources& sources, std::string_view provider,
                                           std::string_view model);
std::vector<std::string> listCatalogModels(const Sources& sources, std::string_view provider);

// The output budget to request when neither the data nor the user sets one.
std::int64_t defaultMaxOutputHeuristic(std::int64_t max_output, std::int64_t context_window,
                                       bool reasoning);

// Brings a record's reasoning fields into one consistent shape: a normalised
// mode that is never empty, efforts only for "effort" and "toggle", and a
// default effort taken from the efforts.
void normalizeModelCapabilitiesReasoning(ModelCapabilities& caps);

// Each name normalised; empty results and later duplicates dropped.
std::vector<std::string> normalizeReasoningEffortList(const std::vector<std::string>& efforts);

// The first of "medium", "low", "minimal", "high", "xhigh" in the list, else
// its first name, else empty.
std::string defaultReasoningEffortFromList(const std::vector<std::string>& efforts);

// The levels offered for a record whose reasoning is already normalised.
std::vector<std::string> reasoningLevelsFromCapabilities(const ModelCapabilities& caps);

}  // namespace nuvrel::sdk::model::catalog::internal
