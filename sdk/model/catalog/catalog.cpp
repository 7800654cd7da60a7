// Capability lookups: the built-in table first, then the snapshot, refined by
// the overlay; plus the reasoning vocabulary every answer is normalised to.

#include "sdk/model/catalog/catalog.h"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/text/text.h"
#include "sdk/model/catalog/catalog_internal.h"
#include "sdk/model/catalog/snapshot.h"

namespace nuvrel::sdk::model::catalog {
namespace internal {
namespace {

// Every provider and model name is compared in this trimmed, lower-case form.
std::string Fold(std::string_view s) {
  return base::ToLower(base::TrimSpace(s));
}

// An exact comparison, so callers normalise both sides first.
bool Contains(const std::vector<std::string>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// ---------------------------------------------------------------------------
// The built-in table

struct BuiltinRow {
  std::string Provider;  // lower case
  std::string Prefix;    // as users write it; matched lower-cased
  // Fold of Prefix, computed once when the table is built; Prefix keeps the written capitals for
  // listing.
  std::string PrefixLower;
  ModelCapabilities Capabilities;
};

// Every row offers tool calls and structured output.
ModelCapabilities Row(std::int64_t context, std::int64_t max_output, std::int64_t default_output,
                      bool images, bool reasoning, std::string mode = {},
                      std::vector<std::string> efforts = {}, std::string default_effort = {}) {
  // Reasoning fields are stored as given and only normalised when a row is returned from a lookup.
  ModelCapabilities caps;
  caps.ContextWindowTokens = context;
  caps.MaxOutputTokens = max_output;
  caps.DefaultMaxOutputTokens = default_output;
  caps.SupportsImages = images;
  caps.SupportsToolCalls = true;
  caps.SupportsReasoning = reasoning;
  caps.ReasoningMode = std::move(mode);
  caps.ReasoningEfforts = std::move(efforts);
  caps.DefaultReasoningEffort = std::move(default_effort);
  caps.SupportsStructuredOutput = true;
  return caps;
}

// Searched in this order; a longer matching prefix beats a shorter one, and
// ties go to the earlier row.
const std::vector<BuiltinRow>& builtinCatalog() {
  // Built once on first use; a function-local static is initialised exactly once even under
  // concurrent first calls.
  static const std::vector<BuiltinRow> rows = [] {
    const std::vector<std::string> lmh = {"low", "medium", "high"};
    const std::vector<std::string> lmhx = {"low", "medium", "high", "xhigh"};
    const auto deepseek =
        Row(1048576, 393216, 32768, false, true, "toggle", {"high", "max"}, "high");
    const auto gpt4o = Row(128000, 16384, 4096, true, false);
    const auto gpt41 = Row(1047576, 32768, 16384, true, false);
    const auto claude = Row(200000, 64000, 16384, true, true, "", lmh);
    const auto claude35 = Row(200000, 8192, 4096, true, false);
    const auto minimax = Row(204800, 32768, 8192, false, true, "fixed");
    const auto codefree = Row(88000, 8000, 8000, false, false, "none");
    const auto gemini25 = Row(1048576, 65536, 8192, true, true, "", lmh);
    const auto volcengine = Row(128000, 32768, 8192, false, true);
    // Several prefixes share one capability set; where one prefix extends another, as "o3" and
    // "o3-mini", the longer match decides.
    const std::vector<std::pair<std::pair<const char*, const char*>, ModelCapabilities>> table = {
        {{"deepseek", "deepseek-v4-flash"}, deepseek},
        {{"deepseek", "deepseek-v4-pro"}, deepseek},
        {{"openai", "gpt-4o"}, gpt4o},
        {{"openai", "gpt-4o-mini"}, gpt4o},
        {{"openai", "o1"}, Row(200000, 100000, 32768, true, true, "", lmh)},
        {{"openai", "o1-mini"}, Row(128000, 65536, 16384, false, true, "", lmh)},
        {{"openai", "o3"}, Row(200000, 100000, 32768, true, true, "", lmhx)},
        {{"openai", "o3-mini"}, Row(200000, 100000, 16384, false, true, "", lmhx)},
        {{"openai", "o4-mini"}, Row(200000, 100000, 16384, true, true, "", lmhx)},
        {{"openai", "gpt-4.1"}, gpt41},
        {{"openai", "gpt-4.1-mini"}, gpt41},
        {{"openai", "gpt-4.1-nano"}, gpt41},
        {{"anthropic", "claude-sonnet-4"}, claude},
        {{"anthropic", "claude-3-7-sonnet"}, claude},
        {{"anthropic", "claude-3-5-sonnet"}, claude35},
        {{"anthropic", "claude-3-5-haiku"}, claude35},
        {{"anthropic", "claude-opus-4"}, claude},
        {{"minimax", "MiniMax-M2.7"}, minimax},
        {{"minimax", "MiniMax-M2.7-highspeed"}, minimax},
        {{"minimax", "MiniMax-M2.5"}, minimax},
        {{"minimax", "MiniMax-M2.5-highspeed"}, minimax},
        {{"minimax", "MiniMax-M2.1"}, minimax},
        {{"minimax", "MiniMax-M2.1-highspeed"}, minimax},
        {{"minimax", "MiniMax-M2"}, Row(204800, 8192, 8192, false, true, "fixed")},
        {{"codefree", "GLM-4.7"}, codefree},
        {{"codefree", "DeepSeek-V3.1-Terminus"}, codefree},
        {{"codefree", "Qwen3.5-122B-A10B"}, codefree},
        {{"codefree", "GLM-5.1"}, Row(128000, 8000, 8000, false, false, "none")},
        {{"gemini", "gemini-2.5-pro"}, gemini25},
        {{"gemini", "gemini-2.5-flash"}, gemini25},
        {{"gemini", "gemini-2.0-flash"}, Row(1048576, 8192, 8192, true, false)},
        {{"xiaomi", "mimo-v2.5-pro"}, Row(1048576, 131072, 32768, false, true)},
        {{"xiaomi", "mimo-v2-pro"}, Row(1048576, 131072, 32768, false, true)},
        {{"xiaomi", "mimo-v2.5"}, Row(1048576, 131072, 32768, true, true)},
        {{"xiaomi", "mimo-v2-omni"}, Row(262144, 131072, 32768, true, true)},
        {{"xiaomi", "mimo-v2-flash"}, Row(262144, 65536, 16384, false, true)},
        {{"volcengine", "doubao-seed-2.0-code"}, volcengine},
        {{"volcengine", "doubao-seed-2.0-pro"}, volcengine},
        {{"volcengine", "doubao-seed-2.0-lite"}, volcengine},
        {{"volcengine", "doubao-seed-code"}, volcengine},
        {{"volcengine", "minimax-m2.5"}, volcengine},
        {{"volcengine", "glm-4.7"}, volcengine},
        {{"volcengine", "deepseek-v3.2"}, volcengine},
        {{"volcengine", "kimi-k2.5"}, volcengine},
    };
    std::vector<BuiltinRow> out;
    out.reserve(table.size());
    for (const auto& [names, caps] : table) {
      // Provider and prefix are folded so lookups compare lower case; "MiniMax-M2" matches
      // "minimax-m2-x" through its folded prefix.
      out.push_back({Fold(names.first), names.second, Fold(names.second), caps});
    }
    return out;
  }();
  return rows;
}

// `provider` and `model` are already trimmed and lower-cased. A row's
// provider may occur anywhere in the given one, so "openai-compatible" uses
// the "openai" rows.
std::optional<ModelCapabilities> lookupBuiltin(std::string_view provider, std::string_view model) {
  const BuiltinRow* best = nullptr;
  for (const BuiltinRow& row : builtinCatalog()) {
    if (provider.find(row.Provider) == std::string_view::npos) continue;
    // A row with an empty prefix could match every model, so it is skipped.
    if (row.PrefixLower.empty() || !model.starts_with(row.PrefixLower)) continue;
    // Strictly longer only, so the earlier row keeps a tie; for "gpt-4o-mini-x", "gpt-4o" (6
    // bytes) is replaced by "gpt-4o-mini" (11 bytes).
    if (best == nullptr || row.PrefixLower.size() > best->PrefixLower.size()) best = &row;
  }
  if (best == nullptr) return std::nullopt;
  ModelCapabilities caps = best->Capabilities;
  // Normalising fills in the mode: a row with efforts and no mode reads as "effort", and a row
  // without reasoning gets "none".
  normalizeModelCapabilitiesReasoning(caps);
  return caps;
}

// ---------------------------------------------------------------------------
// The snapshot

struct CatalogKey {
  std::string_view Provider;
  std::string_view Model;  // may itself hold colons
};

// A provider id, a colon and a model name; nothing when the colon is missing,
// first or last.
std::optional<CatalogKey> splitCatalogKey(std::string_view key) {
  // The split is at the first colon, so "a:b:c" gives provider "a" and model "b:c", while ":x" and
  // "x:" are rejected.
  const auto colon = key.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == key.size()) {
    return std::nullopt;
  }
  return CatalogKey{key.substr(0, colon), key.substr(colon + 1)};
}

// How well a key's provider part names the given provider: 2 when it is the
// provider or an alias of it, 1 when it merely occurs inside it, 0 otherwise.
int providerMatches(std::string_view key_provider, std::string_view provider) {
  if (key_provider == provider) return 2;
  const auto& aliases = providerAliases();
  // Aliases are looked up by the key's provider and must map to the given provider; the reverse
  // direction is not checked.
  if (auto alias = aliases.find(key_provider);
      alias != aliases.end() && alias->second == provider) {
    return 2;
  }
  // A key provider inside the given one, such as "minimax" in "minimax-cn", is a weaker match.
  return provider.find(key_provider) != std::string_view::npos ? 1 : 0;
}

ModelCapabilities entryToCaps(const CapEntry& entry) {
  ModelCapabilities caps;
  caps.ContextWindowTokens = entry.ContextWindow;
  caps.MaxOutputTokens = entry.MaxOutput;
  caps.DefaultMaxOutputTokens = entry.DefaultMaxOutput;
  caps.SupportsImages = entry.Images;
  caps.SupportsToolCalls = entry.ToolCalls;
  caps.SupportsReasoning = entry.Reasoning;
  caps.ReasoningMode = entry.ReasoningMode;
  // Effort names are normalised and de-duplicated before the reasoning rules run over them.
  caps.ReasoningEfforts = normalizeReasoningEffortList(entry.ReasoningEfforts);
  caps.DefaultReasoningEffort = NormalizeReasoningEffort(entry.DefaultReasoningEffort);
  caps.SupportsStructuredOutput = entry.JSONOutput;
  normalizeModelCapabilitiesReasoning(caps);
  // Only a missing or non-positive default is derived; a positive snapshot value is kept.
  if (caps.DefaultMaxOutputTokens < 1) {
    caps.DefaultMaxOutputTokens = defaultMaxOutputHeuristic(
        caps.MaxOutputTokens, caps.ContextWindowTokens, caps.SupportsReasoning);
  }
  return caps;
}

// The key with the longest model part that the model starts with. Among
// equally long ones, the key naming the provider itself beats one whose
// provider merely occurs inside it ("minimax" inside "minimax-cn"), a longer
// provider part beats a shorter one, and then the first key in order wins, so
// the answer never depends on chance.
std::optional<ModelCapabilities> searchCapSnapshot(const CapSnapshot& snapshot,
                                                   std::string_view provider,
                                                   std::string_view model) {
  const CapEntry* best = nullptr;
  std::size_t best_model = 0;
  int best_match = 0;
  std::size_t best_provider = 0;
  for (const auto& [key, entry] : snapshot) {
    const auto split = splitCatalogKey(key);
    if (!split) continue;
    const int match = providerMatches(split->Provider, provider);
    if (match == 0 || !model.starts_with(split->Model)) continue;
    // Tuples compare left to right: for provider "minimax-cn", keys "minimax:m2" and
    // "minimax-cn:m2" tie on model length 2, and the second wins with match 2 over 1.
    const auto rank = std::tuple(split->Model.size(), match, split->Provider.size());
    // Strictly greater only, so the earliest of equal ranks stays.
    if (best == nullptr || rank > std::tuple(best_model, best_match, best_provider)) {
      best = &entry;
      std::tie(best_model, best_match, best_provider) = rank;
    }
  }
  if (best == nullptr) return std::nullopt;
  return entryToCaps(*best);
}

// ---------------------------------------------------------------------------
// The overlay

// Overlay providers must equal the given one exactly. A specific model-name
// prefix beats the "*" wildcard; the longer prefix wins, ties to the first.
const OverlayEntry* searchOverlay(const OverlaySnapshot& overlay, std::string_view provider_in,
                                  std::string_view model_in) {
  const std::string provider = Fold(provider_in);
  const std::string model = Fold(model_in);
  // A blank provider or an empty overlay finds nothing.
  if (provider.empty() || overlay.empty()) return nullptr;
  const OverlayEntry* specific = nullptr;
  std::size_t specific_size = 0;
  const OverlayEntry* wildcard = nullptr;
  for (const auto& [key, entry] : overlay) {
    const auto split = splitCatalogKey(key);
    // The key's provider part is compared as written, so it matches only when written trimmed and
    // in lower case.
    if (!split || split->Provider != provider) continue;
    const std::string part = Fold(split->Model);
    if (part.empty()) continue;
    if (part == "*") {
      // Only the first "*" entry for the provider is kept; later ones are ignored.
      if (wildcard == nullptr) wildcard = &entry;
      continue;
    }
    // An empty model can only receive the wildcard entry.
    if (model.empty() || !model.starts_with(part)) continue;
    if (specific == nullptr || part.size() > specific_size) {
      specific = &entry;
      specific_size = part.size();
    }
  }
  return specific != nullptr ? specific : wildcard;
}

// Refines `caps` with what the entry states: limits only where none is known,
// capabilities only switched on, reasoning fields replaced.
void mergeCapabilities(ModelCapabilities& caps, const OverlayEntry& entry) {
  const auto fill = [](std::int64_t& field, const std::optional<std::int64_t>& value) {
    // Only a positive value fills a field that is still unknown: a known 200000 context stays even
    // if the entry says 100000.
    if (value && *value > 0 && field <= 0) field = *value;
  };
  fill(caps.ContextWindowTokens, entry.ContextWindow);
  fill(caps.MaxOutputTokens, entry.MaxOutput);
  fill(caps.DefaultMaxOutputTokens, entry.DefaultMaxOutput);
  const auto enable = [](bool& field, const std::optional<bool>& value) {
    // The entry can only switch a capability on; a stated false leaves the field as it was.
    if (value && !field) field = *value;
  };
  enable(caps.SupportsToolCalls, entry.ToolCalls);
  enable(caps.SupportsImages, entry.Images);
  enable(caps.SupportsStructuredOutput, entry.JSONOutput);
  // Remembered before the entry changes it, to tell whether the base record had reasoning off.
  const bool reasoned = caps.SupportsReasoning;
  // Unlike the other flags, the entry may switch reasoning off as well as on.
  if (entry.Reasoning) caps.SupportsReasoning = *entry.Reasoning;
  const std::string mode = NormalizeReasoningMode(entry.ReasoningMode);
  if (!mode.empty()) caps.ReasoningMode = mode;
  if (auto efforts = normalizeReasoningEffortList(entry.ReasoningEfforts); !efforts.empty()) {
    caps.ReasoningEfforts = std::move(efforts);
    // Stating efforts turns reasoning on even when the entry's own flag said false, because this
    // runs after that flag is applied.
    caps.SupportsReasoning = true;
    // A base record without reasoning carries the mode "none", which would
    // discard the efforts just stated; let them choose the mode instead.
    if (!reasoned && mode.empty()) caps.ReasoningMode.clear();
  }
  if (auto effort = NormalizeReasoningEffort(entry.DefaultReasoningEffort); !effort.empty()) {
    caps.DefaultReasoningEffort = std::move(effort);
  }
  // Run again so the default effort is one of the merged efforts before the output heuristic reads
  // the reasoning flag.
  normalizeModelCapabilitiesReasoning(caps);
  if (caps.DefaultMaxOutputTokens < 1) {
    caps.DefaultMaxOutputTokens = defaultMaxOutputHeuristic(
        caps.MaxOutputTokens, caps.ContextWindowTokens, caps.SupportsReasoning);
  }
}

// The overlay's entry on its own, for a model neither the table nor the
// snapshot knows.
CapabilityLookup lookupOverlayModelCapabilities(const Sources& sources, std::string_view provider,
                                                std::string_view model) {
  const OverlayEntry* entry = searchOverlay(sources.Overlay, provider, model);
  if (entry == nullptr) return {};
  // Starts from zeroed capabilities, so every limit the entry leaves unset is filled from the
  // defaults below.
  ModelCapabilities caps;
  mergeCapabilities(caps, *entry);
  const ModelCapabilities defaults = defaultCapabilities();
  if (caps.ContextWindowTokens <= 0) caps.ContextWindowTokens = defaults.ContextWindowTokens;
  if (caps.MaxOutputTokens <= 0) caps.MaxOutputTokens = defaults.MaxOutputTokens;
  if (caps.DefaultMaxOutputTokens <= 0) {
    caps.DefaultMaxOutputTokens = defaults.DefaultMaxOutputTokens;
  }
  // Forced on, as every built-in row and the defaults offer them.
  caps.SupportsToolCalls = true;
  caps.SupportsStructuredOutput = true;
  return {std::move(caps), true};
}

// Providers that pass any effort through to an unknown backend get the whole
// vocabulary, so they default to "medium".
std::vector<std::string> inferReasoningEfforts(std::string_view provider) {
  const std::string folded = Fold(provider);
  if (folded == "openai-compatible" || folded == "openrouter") {
    return {"none", "minimal", "low", "medium", "high", "xhigh"};
  }
  // Other providers get no list, so their default effort is "".
  return {};
}

CapabilityLookup fullOrSuggested(const Sources& sources, std::string_view provider,
                                 std::string_view model) {
  // The same order as lookupSuggestedModelCapabilities: the full lookup first, then the overlay
  // alone.
  CapabilityLookup found = lookupModelCapabilities(sources, provider, model);
  if (!found.Found) found = lookupOverlayModelCapabilities(sources, provider, model);
  return found;
}

}  // namespace

ModelCapabilities defaultCapabilities() {
  ModelCapabilities caps;
  caps.ContextWindowTokens = 128000;
  caps.MaxOutputTokens = 32768;
  caps.DefaultMaxOutputTokens = 8192;
  caps.SupportsToolCalls = true;
  // Reasoning is off by default, so the mode is "none" and there are no efforts.
  caps.ReasoningMode = "none";
  caps.SupportsStructuredOutput = true;
  return caps;
}

CapabilityLookup lookupBaseCatalogCapabilities(const Sources& sources, std::string_view provider_in,
                                               std::string_view model_in) {
  const std::string provider = Fold(provider_in);
  const std::string model = Fold(model_in);
  // A blank provider or model yields the defaults with Found false.
  if (provider.empty() || model.empty()) return {defaultCapabilities(), false};
  // A matching built-in row shadows the snapshot entirely; the snapshot is searched only when no
  // row matches.
  if (auto caps = lookupBuiltin(provider, model)) return {std::move(*caps), true};
  if (auto caps = searchCapSnapshot(sources.Snapshot, provider, model)) {
    return {std::move(*caps), true};
  }
  return {defaultCapabilities(), false};
}

CapabilityLookup lookupModelCapabilities(const Sources& sources, std::string_view provider,
                                         std::string_view model) {
  CapabilityLookup base = lookupBaseCatalogCapabilities(sources, provider, model);
  // A model neither source knows keeps the defaults and Found false; the overlay does not refine
  // it here.
  if (!base.Found) return base;
  if (const OverlayEntry* entry = searchOverlay(sources.Overlay, provider, model)) {
    mergeCapabilities(base.Capabilities, *entry);
  }
  return base;
}

CapabilityLookup lookupSuggestedModelCapabilities(const Sources& sources, std::string_view provider,
                                                  std::string_view model) {
  CapabilityLookup found = lookupModelCapabilities(sources, provider, model);
  if (found.Found) return found;
  return lookupOverlayModelCapabilities(sources, provider, model);
}

std::vector<std::string> reasoningLevelsForModel(const Sources& sources, std::string_view provider,
                                                 std::string_view model) {
  const CapabilityLookup found = fullOrSuggested(sources, provider, model);
  // An unknown model offers no levels.
  if (!found.Found) return {};
  return reasoningLevelsFromCapabilities(found.Capabilities);
}

std::string defaultReasoningEffortForModel(const Sources& sources, std::string_view provider,
                                           std::string_view model) {
  CapabilityLookup found = fullOrSuggested(sources, provider, model);
  if (found.Found) {
    ModelCapabilities& caps = found.Capabilities;
    normalizeModelCapabilitiesReasoning(caps);
    // Only these two modes carry a choice; "fixed", "none" and unknown models fall through to the
    // provider's inferred list, so an unknown "openrouter" model gets "medium" and an unknown
    // "anthropic" one gets "".
    if (caps.ReasoningMode == "effort" || caps.ReasoningMode == "toggle") {
      if (!caps.DefaultReasoningEffort.empty()) return caps.DefaultReasoningEffort;
      return defaultReasoningEffortFromList(caps.ReasoningEfforts);
    }
  }
  return defaultReasoningEffortFromList(inferReasoningEfforts(provider));
}

std::vector<std::string> listCatalogModels(const Sources& sources, std::string_view provider_in) {
  const std::string provider = Fold(provider_in);
  if (provider.empty()) return {};
  std::vector<std::string> names;
  for (const BuiltinRow& row : builtinCatalog()) {
    // Built-in rows need the provider exactly, not as a substring as lookups allow; snapshot keys
    // are not listed.
    if (row.Provider == provider) names.push_back(row.Prefix);
  }
  for (const auto& [key, entry] : sources.Overlay) {
    const auto split = splitCatalogKey(key);
    if (split && split->Provider == provider) names.emplace_back(split->Model);
  }
  // The first spelling met wins, so a table row's capitals beat the overlay's
  // lower-cased key.
  std::vector<std::pair<std::string, std::string>> models;  // lower-cased, as written
  std::set<std::string> seen;
  for (const std::string& raw : names) {
    std::string name = base::TrimSpace(raw);
    if (name.empty() || name == "*") continue;
    std::string lower = base::ToLower(name);
    // The first spelling seen wins and table rows come first, so "MiniMax-M2" beats an overlay key
    // "minimax-m2".
    if (!seen.insert(lower).second) continue;
    models.emplace_back(std::move(lower), std::move(name));
  }
  // Pairs sort by their lower-case first element, so the list is ordered regardless of case.
  std::sort(models.begin(), models.end());
  std::vector<std::string> out;
  out.reserve(models.size());
  for (auto& [lower, name] : models) out.push_back(std::move(name));
  return out;
}

std::int64_t defaultMaxOutputHeuristic(std::int64_t max_output, std::int64_t context_window,
                                       bool reasoning) {
  const std::int64_t eighth = context_window > 0 ? context_window / 8 : 0;
  if (max_output <= 0) {
    if (reasoning) return 32768;
    // Without a known maximum, reasoning models get 32768 and others an eighth of the context
    // capped at 8192: context 32000 gives 4000, context 0 gives 8192.
    return eighth >= 1 && eighth < 8192 ? eighth : 8192;
  }
  if (reasoning) return std::min<std::int64_t>(max_output, 32768);
  const std::int64_t budget = std::min<std::int64_t>(max_output, 8192);
  // Traces: max 16384 with context 128000 gives the budget 8192, since the eighth 16000 is larger;
  // max 4096 with context 16000 gives the eighth 2000.
  return eighth >= 1 && eighth < budget ? eighth : budget;
}

void normalizeModelCapabilitiesReasoning(ModelCapabilities& caps) {
  // Names are normalised before any comparison below, so "Very High" already reads "xhigh".
  caps.ReasoningEfforts = normalizeReasoningEffortList(caps.ReasoningEfforts);
  caps.DefaultReasoningEffort = NormalizeReasoningEffort(caps.DefaultReasoningEffort);
  caps.ReasoningMode = NormalizeReasoningMode(caps.ReasoningMode);
  if (!caps.SupportsReasoning) {
    caps.ReasoningMode = "none";
    caps.ReasoningEfforts.clear();
    caps.DefaultReasoningEffort.clear();
    return;
  }
  if (caps.ReasoningMode.empty()) {
    // Traces: efforts {"low","high"} with no mode become "effort"; no efforts become "toggle".
    caps.ReasoningMode = caps.ReasoningEfforts.empty() ? "toggle" : "effort";
  }
  if (caps.ReasoningMode == "effort" || caps.ReasoningMode == "toggle") {
    if (caps.ReasoningEfforts.empty()) {
      caps.DefaultReasoningEffort.clear();
    } else if (!Contains(caps.ReasoningEfforts, caps.DefaultReasoningEffort)) {
      // A default outside the list is replaced by the preferred one: {"low","high"} with default
      // "max" gives "low".
      caps.DefaultReasoningEffort = defaultReasoningEffortFromList(caps.ReasoningEfforts);
    }
    return;
  }
  // "fixed" and "none" offer no choice.
  caps.ReasoningEfforts.clear();
  caps.DefaultReasoningEffort.clear();
}

std::vector<std::string> normalizeReasoningEffortList(const std::vector<std::string>& efforts) {
  std::vector<std::string> out;
  for (const std::string& effort : efforts) {
    std::string name = NormalizeReasoningEffort(effort);
    // Blanks and duplicates after normalising are dropped, so {"High"," high","very-high"} gives
    // {"high","xhigh"}.
    if (name.empty() || Contains(out, name)) continue;
    out.push_back(std::move(name));
  }
  return out;
}

std::string defaultReasoningEffortFromList(const std::vector<std::string>& efforts) {
  const std::vector<std::string> list = normalizeReasoningEffortList(efforts);
  // Preference order; {"high","max"} gives "high", and a list naming none of these, such as
  // {"max"}, returns its first entry.
  for (const char* preferred : {"medium", "low", "minimal", "high", "xhigh"}) {
    if (Contains(list, preferred)) return preferred;
  }
  return list.empty() ? std::string() : list.front();
}

std::vector<std::string> reasoningLevelsFromCapabilities(const ModelCapabilities& caps) {
  // "fixed" always offers the same three levels, since its own efforts are cleared on normalising.
  if (caps.ReasoningMode == "fixed") return {"low", "medium", "high"};
  if (caps.ReasoningMode == "effort") return caps.ReasoningEfforts;
  if (caps.ReasoningMode == "toggle") {
    // A toggle without efforts is offered as off or on, shown as "none" and "high".
    if (caps.ReasoningEfforts.empty()) return {"none", "high"};
    std::vector<std::string> levels = {"none"};
    // "none" leads already; an effort list that names it too must not offer it twice.
    for (const std::string& effort : caps.ReasoningEfforts) {
      if (effort != "none") levels.push_back(effort);
    }
    return levels;
  }
  return {};
}

}  // namespace internal

CapabilityLookup LookupModelCapabilities(std::string_view provider, std::string_view model) {
  // Each public entry point runs the internal lookup over the embedded sources.
  return internal::lookupModelCapabilities(internal::embeddedSources(), provider, model);
}

CapabilityLookup LookupSuggestedModelCapabilities(std::string_view provider,
                                                  std::string_view model) {
  return internal::lookupSuggestedModelCapabilities(internal::embeddedSources(), provider, model);
}

CapabilityLookup LookupBaseCatalogCapabilities(std::string_view provider, std::string_view model) {
  return internal::lookupBaseCatalogCapabilities(internal::embeddedSources(), provider, model);
}

std::vector<std::string> ReasoningLevelsForModel(std::string_view provider,
                                                 std::string_view model) {
  return internal::reasoningLevelsForModel(internal::embeddedSources(), provider, model);
}

std::string DefaultReasoningEffortForModel(std::string_view provider, std::string_view model) {
  return internal::defaultReasoningEffortForModel(internal::embeddedSources(), provider, model);
}

std::string NormalizeReasoningEffort(std::string_view effort) {
  std::string name = base::ToLower(base::TrimSpace(effort));
  // Hyphens and blanks become underscores, so "Very High" reaches "very_high" and then "xhigh".
  std::replace(name.begin(), name.end(), '-', '_');
  std::replace(name.begin(), name.end(), ' ', '_');
  if (name == "veryhigh" || name == "very_high") return "xhigh";
  return name;
}

std::string NormalizeReasoningMode(std::string_view mode) {
  const std::string name = base::ToLower(base::TrimSpace(mode));
  if (name == "none") return "none";
  if (name == "fixed" || name == "fixed-on" || name == "fixed_on" || name == "always-on" ||
      name == "always_on") {
    return "fixed";
  }
  if (name == "effort" || name == "levels") return "effort";
  if (name == "toggle" || name == "onoff" || name == "boolean") return "toggle";
  // An unknown mode gives "", which normalising later fills from whether efforts exist.
  return "";
}

bool SupportsReasoningEffortList(const std::vector<std::string>& efforts, std::string_view effort) {
  const std::string name = NormalizeReasoningEffort(effort);
  // A blank effort is never supported, whatever the list holds.
  if (name.empty()) return false;
  const std::vector<std::string> list = internal::normalizeReasoningEffortList(efforts);
  return std::find(list.begin(), list.end(), name) != list.end();
}

std::vector<std::string> ListCatalogModels(std::string_view provider) {
  return internal::listCatalogModels(internal::embeddedSources(), provider);
}

}  // namespace nuvrel::sdk::model::catalog
