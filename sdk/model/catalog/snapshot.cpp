// Turning the catalog's embedded JSON documents into lookup maps.

#include "sdk/model/catalog/snapshot.h"

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/json/json.h"
#include "base/json/record_reader.h"
#include "base/text/text.h"
#include "sdk/model/catalog/embedded_data.h"

namespace nuvrel::sdk::model::catalog::internal {
namespace {

using base::Json;

// Key of a free-text note at the top of a document. The flat readings and the colon scan skip it,
// so a note never becomes an entry and never forces the flat form.
constexpr std::string_view kCommentKey = "_comment";

// Go's decoder reads a JSON null into a pointer field as nil, so null counts
// as absent just like a missing key.
template <typename T, auto Convert>
base::Result<std::optional<T>> OptionalValue(const Json& value) {
  // A null yields an empty optional without calling Convert, so a null is never a type error for
  // any field that uses this helper.
  if (value.is_null()) return std::optional<T>();
  // Any other value goes through Convert, and its error is passed on unchanged: a flag given as
  // "yes" fails the whole overlay record.
  auto converted = Convert(value);
  if (!converted) return std::unexpected(converted.error());
  return std::optional<T>(std::move(*converted));
}
// Instances for the overlay's numeric and flag fields, handed to RecordReader::Value so a stated
// false or 0 stays distinct from a null.
constexpr auto OptionalInt = OptionalValue<std::int64_t, base::IntValue>;
constexpr auto OptionalBool = OptionalValue<bool, base::BoolValue>;

// The fields of a database model record that the catalog reads.
struct SnapshotModel {
  bool Reasoning = false;
  bool ToolCall = false;
  bool Attachment = false;
  bool StructuredOutput = false;
  // Zero when "limit" lacks the key. A model with both limits at zero or below is left out of the
  // snapshot.
  std::int64_t Context = 0;
  std::int64_t Output = 0;
};

// Reads the four flags at the top level and the two limits from the nested "limit" object through
// a second reader. Other keys such as "id" or "cost" are not read.
base::Status FromJson(const Json& value, SnapshotModel& out) {
  return base::DecodeRecord(value, "modelcatalog.snapshotModel", out,
                            [](base::RecordReader& r, SnapshotModel& v) {
                              r.Bool("reasoning", v.Reasoning);
                              r.Bool("tool_call", v.ToolCall);
                              r.Bool("attachment", v.Attachment);
                              r.Bool("structured_output", v.StructuredOutput);
                              Json limit;
                              r.Raw("limit", limit);
                              base::RecordReader l(limit, "modelcatalog.snapshotModelLimit");
                              l.Int("context", v.Context);
                              l.Int("output", v.Output);
                              // Passes the nested reader's error up so the whole record fails,
                              // e.g. a "context" of 1.5 or a "limit" that is a list.
                              if (l.Err()) r.Note(l.Err());
                            });
}

// Models by id; std::map visits them in ascending order of their ids, which
// keeps the merge of colliding keys independent of the document's order.
using SnapshotModels = std::map<std::string, SnapshotModel>;

// Adds one provider's models to out. A provider without "models", or with a null one, contributes
// nothing and is not an error. A provider or "models" value of another kind fails.
base::Status ModelsFromProvider(const Json& value, SnapshotModels& out) {
  if (auto st = base::CheckObject(value, "modelcatalog.snapshotProvider"); !st) return st;
  const Json* models = base::Field(value, "models");
  if (models == nullptr) return base::Ok();
  if (auto st = base::CheckObject(*models, "map[string]modelcatalog.snapshotModel"); !st) return st;
  // A null got past the object check above but has no items to walk.
  if (models->is_null()) return base::Ok();
  for (const auto& [id, record] : models->items()) {
    SnapshotModel model;
    if (auto st = FromJson(record, model); !st) return st;
    out[id] = model;
  }
  return base::Ok();
}

// Works in two passes: first it decodes every provider into ordered maps, then it builds keys.
// Each key is the aliased provider id, a colon and the lower-cased model id. An id like
// "anthropic/claude-sonnet-4" under any provider is also filed as "anthropic:claude-sonnet-4" and
// merged by insertCapEntry with what that provider states itself.
base::Result<CapSnapshot> DatabaseSnapshotFromJson(const Json& doc) {
  if (auto st = base::CheckObject(doc, "map[string]modelcatalog.snapshotProvider"); !st) {
    return std::unexpected(st.error());
  }
  // Decode everything first: one bad record fails the whole reading.
  std::map<std::string, SnapshotModels> providers;
  // Anything that passed the check without being an object is read as having no providers.
  if (doc.is_object()) {
    for (const auto& [id, record] : doc.items()) {
      SnapshotModels models;
      if (auto st = ModelsFromProvider(record, models); !st) return std::unexpected(st.error());
      providers[id] = std::move(models);
    }
  }

  const auto& aliases = providerAliases();
  CapSnapshot out;
  for (const auto& [provider_id, models] : providers) {
    if (models.empty()) continue;
    const auto alias = aliases.find(provider_id);
    // The alias replaces the provider id in every key: "google" with model "Gemini-X" gives
    // "gemini:gemini-x".
    const std::string& prefix = alias == aliases.end() ? provider_id : alias->second;
    for (const auto& [model_id, model] : models) {
      // A model with neither limit positive is dropped, flags and all. One with only an output
      // limit, such as 8000, is kept.
      if (model.Context <= 0 && model.Output <= 0) continue;
      CapEntry entry;
      entry.ContextWindow = model.Context;
      entry.MaxOutput = model.Output;
      entry.ToolCalls = model.ToolCall;
      entry.Reasoning = model.Reasoning;
      entry.Images = model.Attachment;
      entry.JSONOutput = model.StructuredOutput;
      // Only the model id is lower-cased; the provider id or its alias is used as it appears in
      // the document.
      insertCapEntry(out, prefix + ":" + base::ToLower(model_id), entry);
      // A routing provider's "maker/model" id is also found under the maker.
      if (auto split = splitVendorModelID(model_id)) {
        insertCapEntry(out, split->Vendor + ":" + split->Model, entry);
      }
    }
  }
  return out;
}

// Keeps the parse only when it is an object. The parse error itself is dropped, so callers just
// see nothing.
std::optional<Json> ParseObject(std::string_view bytes) {
  auto doc = base::Parse(bytes);
  if (!doc || !doc->is_object()) return std::nullopt;
  return std::move(*doc);
}

}  // namespace

// Resets out first so any key the record lacks ends up as the CapEntry default rather than an
// earlier value.
base::Status FromJson(const base::Json& value, CapEntry& out) {
  out = CapEntry{};
  return base::DecodeRecord(value, "modelcatalog.capEntry", out,
                            [](base::RecordReader& r, CapEntry& v) {
                              r.Int("context_window", v.ContextWindow);
                              r.Int("max_output", v.MaxOutput);
                              r.Int("default_max_output", v.DefaultMaxOutput);
                              r.Bool("tool_calls", v.ToolCalls);
                              r.Bool("reasoning", v.Reasoning);
                              r.String("reasoning_mode", v.ReasoningMode);
                              r.StringList("reasoning_efforts", v.ReasoningEfforts);
                              r.String("default_reasoning_effort", v.DefaultReasoningEffort);
                              r.Bool("images", v.Images);
                              r.Bool("json_output", v.JSONOutput);
                            });
}

// Numbers and flags go through OptionalValue, so a stated false or 0 is kept as a value and a null
// leaves the field empty.
base::Status FromJson(const base::Json& value, OverlayEntry& out) {
  out = OverlayEntry{};
  return base::DecodeRecord(value, "modelcatalog.overlayEntry", out,
                            [](base::RecordReader& r, OverlayEntry& v) {
                              r.Value("context_window", OptionalInt, v.ContextWindow);
                              r.Value("max_output", OptionalInt, v.MaxOutput);
                              r.Value("default_max_output", OptionalInt, v.DefaultMaxOutput);
                              r.Value("tool_calls", OptionalBool, v.ToolCalls);
                              r.Value("reasoning", OptionalBool, v.Reasoning);
                              r.String("reasoning_mode", v.ReasoningMode);
                              r.StringList("reasoning_efforts", v.ReasoningEfforts);
                              r.String("default_reasoning_effort", v.DefaultReasoningEffort);
                              r.Value("images", OptionalBool, v.Images);
                              r.Value("json_output", OptionalBool, v.JSONOutput);
                            });
}

// Built on the first call and shared after that. The key is a database provider id and the value
// is the name used in the snapshot keys.
const ProviderAliases& providerAliases() {
  static const ProviderAliases aliases = {{"google", "gemini"}};
  return aliases;
}

// Entries that fail to decode are skipped one by one rather than failing the document, e.g. a list
// or a flag given as "yes". A null entry decodes to an empty OverlayEntry and is kept.
std::optional<OverlaySnapshot> parseOverlayBytes(std::string_view bytes) {
  auto doc = ParseObject(bytes);
  if (!doc) return std::nullopt;
  OverlaySnapshot out;
  for (const auto& [key, value] : doc->items()) {
    if (key == kCommentKey) continue;
    OverlayEntry entry;
    if (!FromJson(value, entry)) continue;
    // "  OpenAI:O3-Mini  " is stored as "openai:o3-mini". A later key that normalizes to the same
    // text replaces the earlier entry.
    out[base::ToLower(base::TrimSpace(key))] = std::move(entry);
  }
  return out;
}

std::optional<CapSnapshot> parseSnapshotBytes(std::string_view bytes) {
  auto doc = ParseObject(bytes);
  if (!doc) return std::nullopt;
  // One colon in any key other than the note picks the flat form outright; otherwise the database
  // form is tried first.
  bool flat = false;
  for (const auto& [key, value] : doc->items()) {
    if (key != kCommentKey && key.find(':') != std::string::npos) {
      flat = true;
      break;
    }
  }
  if (!flat) {
    // If the database reading fails, the same document is read again in the flat form, whose
    // provider-id keys have no colon.
    if (auto snapshot = DatabaseSnapshotFromJson(*doc)) return std::move(*snapshot);
  }
  CapSnapshot out;
  for (const auto& [key, value] : doc->items()) {
    if (key == kCommentKey) continue;
    CapEntry entry;
    // Unlike the database form, a bad entry here is only skipped.
    if (!FromJson(value, entry)) continue;
    // Keys are lower-cased but not trimmed, so " Acme:Spaced " becomes " acme:spaced ". Plain
    // assignment means no merging as in insertCapEntry.
    out[base::ToLower(key)] = std::move(entry);
  }
  return out;
}

// The strict reading: a parse error or any bad record is returned as the error, with no flat
// fallback.
base::Result<CapSnapshot> parseDatabaseSnapshot(std::string_view bytes) {
  auto doc = base::Parse(bytes);
  if (!doc) return std::unexpected(doc.error());
  return DatabaseSnapshotFromJson(*doc);
}

// On a collision the kept entry only grows. Inserting (100, 500, tools) then (300, 200, reasoning)
// gives (300, 500, tools and reasoning), while DefaultMaxOutput and the reasoning strings keep
// their first values.
void insertCapEntry(CapSnapshot& snapshot, std::string_view key, const CapEntry& entry) {
  // Blank means empty after trimming; any other key is stored untrimmed.
  if (base::TrimSpace(key).empty()) return;
  auto [it, inserted] = snapshot.try_emplace(std::string(key), entry);
  if (inserted) return;
  CapEntry& kept = it->second;
  kept.ContextWindow = std::max(kept.ContextWindow, entry.ContextWindow);
  kept.MaxOutput = std::max(kept.MaxOutput, entry.MaxOutput);
  kept.ToolCalls = kept.ToolCalls || entry.ToolCalls;
  kept.Reasoning = kept.Reasoning || entry.Reasoning;
  kept.Images = kept.Images || entry.Images;
  kept.JSONOutput = kept.JSONOutput || entry.JSONOutput;
}

std::optional<VendorModel> splitVendorModelID(std::string_view model_id) {
  // Splitting at the first "/" keeps later slashes in the model: " Meta-Llama/Llama-3/70B " gives
  // "meta-llama" and "llama-3/70b".
  const std::string id = base::ToLower(base::TrimSpace(model_id));
  const auto slash = id.find('/');
  if (slash == std::string::npos || slash == 0 || slash + 1 == id.size()) return std::nullopt;
  return VendorModel{id.substr(0, slash), id.substr(slash + 1)};
}

namespace {

// Built in member order: the overlay, the aliases, then the snapshot, whose
// database reading uses the aliases.
struct EmbeddedData {
  // A document that fails to parse becomes an empty map through value_or. sources is initialized
  // last, so it refers to the two maps only after both are built.
  EmbeddedData()
      : overlay(parseOverlayBytes(embeddedOverlayBytes()).value_or(OverlaySnapshot{})),
        aliases(providerAliases()),
        snapshot(parseSnapshotBytes(embeddedSnapshotBytes()).value_or(CapSnapshot{})),
        sources{snapshot, overlay} {}
  // Copying is deleted because sources holds references into this object's own members, and a copy
  // would still point at the original.
  EmbeddedData(const EmbeddedData&) = delete;
  EmbeddedData& operator=(const EmbeddedData&) = delete;

  const OverlaySnapshot overlay;
  const ProviderAliases& aliases;
  const CapSnapshot snapshot;
  const Sources sources;
};

}  // namespace

// A function-local static, so C++ initializes it once, even when the first calls are concurrent.
// The returned references stay valid for the rest of the program.
const Sources& embeddedSources() {
  static const EmbeddedData data;
  return data.sources;
}

}  // namespace nuvrel::sdk::model::catalog::internal
