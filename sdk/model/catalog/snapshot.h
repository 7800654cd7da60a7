#pragma once
// The catalog's two data sets besides its built-in table: a snapshot of the
// public model-metadata database and a small overlay that adds reasoning
// controls and corrected limits the database does not state. Both are JSON
// documents linked into the binary and turned into lookup maps once.
// Not part of the public API; included by the package and its tests.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/errors/errors.h"
#include "base/json/json.h"

namespace nuvrel::sdk::model::catalog::internal {

// One snapshot entry; every key is optional and absent means zero.
struct CapEntry {
  std::int64_t ContextWindow = 0;             // "context_window"
  std::int64_t MaxOutput = 0;                 // "max_output"
  std::int64_t DefaultMaxOutput = 0;          // "default_max_output"; 0: derived when looked up
  bool ToolCalls = false;                     // "tool_calls"
  bool Reasoning = false;                     // "reasoning"
  std::string ReasoningMode;                  // "reasoning_mode"
  std::vector<std::string> ReasoningEfforts;  // "reasoning_efforts"
  std::string DefaultReasoningEffort;         // "default_reasoning_effort"
  bool Images = false;                        // "images"
  bool JSONOutput = false;                    // "json_output"

  friend bool operator==(const CapEntry&, const CapEntry&) = default;
};

// One overlay entry: the keys of CapEntry, but a stated false or zero is told
// apart from an absent key, because the merge changes only what is stated.
// The mode, the efforts and the default effort count as absent when empty.
struct OverlayEntry {
  std::optional<std::int64_t> ContextWindow;
  std::optional<std::int64_t> MaxOutput;
  std::optional<std::int64_t> DefaultMaxOutput;
  std::optional<bool> ToolCalls;
  std::optional<bool> Reasoning;
  std::string ReasoningMode;
  std::vector<std::string> ReasoningEfforts;
  std::string DefaultReasoningEffort;
  std::optional<bool> Images;
  std::optional<bool> JSONOutput;

  friend bool operator==(const OverlayEntry&, const OverlayEntry&) = default;
};

base::Status FromJson(const base::Json& value, CapEntry& out);
base::Status FromJson(const base::Json& value, OverlayEntry& out);

// Keyed by a provider id, a colon and a model name (or name prefix; "*" in the
// overlay stands for every model of the provider). Ordered maps, so walks over
// them, and the choice between equally good matches, are deterministic.
using CapSnapshot = std::map<std::string, CapEntry>;
using OverlaySnapshot = std::map<std::string, OverlayEntry>;

// Provider ids of the database that the system names differently.
using ProviderAliases = std::map<std::string, std::string, std::less<>>;
const ProviderAliases& providerAliases();

// The overlay document: an object of entries plus an ignored "_comment". Keys
// are trimmed and lower-cased; entries that do not decode are dropped. Nothing
// when the document is not a JSON object.
std::optional<OverlaySnapshot> parseOverlayBytes(std::string_view bytes);

// A snapshot document, either in the database form (provider id -> "models")
// or, when some key holds a colon or the database reading fails, in the flat
// form (key -> entry, keys lower-cased). Nothing when it is not a JSON object.
std::optional<CapSnapshot> parseSnapshotBytes(std::string_view bytes);

// The database form; any decoding error fails the whole reading.
base::Result<CapSnapshot> parseDatabaseSnapshot(std::string_view bytes);

// Adds `entry` under `key`, or merges it into the entry already there: the
// larger limits and the union of the four capability flags win, everything
// else stays as first stored. Blank keys are ignored.
void insertCapEntry(CapSnapshot& snapshot, std::string_view key, const CapEntry& entry);

// A routing provider's "maker/model" id, trimmed and lower-cased and split at
// its first "/"; nothing unless both sides are non-empty.
struct VendorModel {
  std::string Vendor;
  std::string Model;
};
std::optional<VendorModel> splitVendorModelID(std::string_view model_id);

// The data a lookup searches.
struct Sources {
  const CapSnapshot& Snapshot;
  const OverlaySnapshot& Overlay;
};

// The embedded overlay and snapshot, parsed on first use (overlay first) and
// shared read-only afterwards; a document that fails to parse stays empty.
const Sources& embeddedSources();

}  // namespace nuvrel::sdk::model::catalog::internal
