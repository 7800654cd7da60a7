#pragma once
// What a model can do, for a provider id and a model name: limits, image and
// tool support and how its reasoning is controlled. Answers come from data
// built into the program (a built-in table, an embedded model-metadata
// snapshot and a small overlay), built once on first use and read-only after
// that, so every function here may run on any thread without locking.
//
// Provider ids and model names are trimmed and compared case-insensitively.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace nuvrel::sdk::model::catalog {

struct ModelCapabilities {
  std::int64_t ContextWindowTokens = 0;
  std::int64_t MaxOutputTokens = 0;
  std::int64_t DefaultMaxOutputTokens = 0;
  bool SupportsImages = false;
  bool SupportsToolCalls = false;
  bool SupportsReasoning = false;
  // "none", "fixed", "effort" or "toggle" on every record a lookup returns.
  std::string ReasoningMode;
  std::vector<std::string> ReasoningEfforts;
  std::string DefaultReasoningEffort;
  bool SupportsStructuredOutput = false;

  friend bool operator==(const ModelCapabilities&, const ModelCapabilities&) = default;
};

// A lookup's answer: the record, and whether the catalog knows the model (when
// it does not, Capabilities holds the defaults the lookup documents).
struct CapabilityLookup {
  ModelCapabilities Capabilities;
  bool Found = false;
};

// The built-in table or the snapshot, refined by the overlay. Unknown models
// (the overlay alone never makes one known) give the defaults: 128000 / 32768
// / 8192 tokens, tool calls and structured output on, no images, no reasoning.
CapabilityLookup LookupModelCapabilities(std::string_view provider, std::string_view model);

// LookupModelCapabilities; when that finds nothing, the overlay's entry on its
// own, completed from the defaults; when the overlay has none either, an
// all-zero record, not found.
CapabilityLookup LookupSuggestedModelCapabilities(std::string_view provider,
                                                  std::string_view model);

// The built-in table or the snapshot, without the overlay.
CapabilityLookup LookupBaseCatalogCapabilities(std::string_view provider, std::string_view model);

// The reasoning levels a user may choose for the model; empty when the model
// is unknown or has no reasoning control.
std::vector<std::string> ReasoningLevelsForModel(std::string_view provider, std::string_view model);

// The effort to use when the user chooses none; may be empty.
std::string DefaultReasoningEffortForModel(std::string_view provider, std::string_view model);

// Trimmed, lower-cased, "-" and blanks turned into "_", and "very_high" /
// "veryhigh" spelled "xhigh". Unknown names survive.
std::string NormalizeReasoningEffort(std::string_view effort);

// "none", "fixed", "effort" or "toggle" (with their synonyms folded), or empty
// for anything else.
std::string NormalizeReasoningMode(std::string_view mode);

// Whether `effort` is among `efforts`, both normalised; an effort that
// normalises to empty is never supported.
bool SupportsReasoningEffortList(const std::vector<std::string>& efforts, std::string_view effort);

// The model names the built-in table and the overlay name for the provider,
// de-duplicated case-insensitively and sorted by their lower-cased form.
std::vector<std::string> ListCatalogModels(std::string_view provider);

}  // namespace nuvrel::sdk::model::catalog
