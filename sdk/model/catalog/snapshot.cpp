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
#include "base/text/text.h"
#include "sdk/model/catalog/embedded_data.h"

namespace nuvrel::sdk::model::catalog::internal {
namespace {

using base::Json;

constexpr std::string_view kCommentKey = "_comment";

// Go's decoder reads a JSON null into a pointer field as nil, so null counts
// as absent just like a missing key.
const Json* PresentField(const Json& obj, std::string_view key) {
  const Json* field = base::Field(obj, key);
  return field == nullptr || field->is_null() ? nullptr : field;
}

base::Status GetOptionalInt(const Json& obj, std::string_view key,
                            std::optional<std::int64_t>& out) {
  out.reset();
  const Json* field = PresentField(obj, key);
  if (field == nullptr) return base::Ok();
  auto value = base::IntValue(*field);
  if (!value) return std::unexpected(value.error());
  out = *value;
  return base::Ok();
}

base::Status GetOptionalBool(const Json& obj, std::string_view key, std::optional<bool>& out) {
  out.reset();
  const Json* field = PresentField(obj, key);
  if (field == nullptr) return base::Ok();
  auto value = base::BoolValue(*field);
  if (!value) return std::unexpected(value.error());
  out = *value;
  return base::Ok();
}

template <typename T>
base::Status Assign(base::Result<T> value, T& out) {
  if (!value) return std::unexpected(value.error());
  out = std::move(*value);
  return base::Ok();
}

// The fields of a database model record that the catalog reads.
struct SnapshotModel {
  bool Reasoning = false;
  bool ToolCall = false;
  bool Attachment = false;
  bool StructuredOutput = false;
  std::int64_t Context = 0;
  std::int64_t Output = 0;
};

base::Status FromJson(const Json& value, SnapshotModel& out) {
  if (auto st = base::CheckObject(value, "modelcatalog.snapshotModel"); !st) return st;
  if (auto st = Assign(base::GetBool(value, "reasoning"), out.Reasoning); !st) return st;
  if (auto st = Assign(base::GetBool(value, "tool_call"), out.ToolCall); !st) return st;
  if (auto st = Assign(base::GetBool(value, "attachment"), out.Attachment); !st) return st;
  if (auto st = Assign(base::GetBool(value, "structured_output"), out.StructuredOutput); !st) {
    return st;
  }
  const Json* limit = base::Field(value, "limit");
  if (limit == nullptr) return base::Ok();
  if (auto st = base::CheckObject(*limit, "modelcatalog.snapshotModelLimit"); !st) return st;
  if (auto st = Assign(base::GetInt(*limit, "context"), out.Context); !st) return st;
  return Assign(base::GetInt(*limit, "output"), out.Output);
}

// Models by id; std::map visits them in ascending order of their ids, which
// keeps the merge of colliding keys independent of the document's order.
using SnapshotModels = std::map<std::string, SnapshotModel>;

base::Status ModelsFromProvider(const Json& value, SnapshotModels& out) {
  if (auto st = base::CheckObject(value, "modelcatalog.snapshotProvider"); !st) return st;
  const Json* models = base::Field(value, "models");
  if (models == nullptr) return base::Ok();
  if (auto st = base::CheckObject(*models, "map[string]modelcatalog.snapshotModel"); !st) return st;
  if (models->is_null()) return base::Ok();
  for (const auto& [id, record] : models->items()) {
    SnapshotModel model;
    if (auto st = FromJson(record, model); !st) return st;
    out[id] = model;
  }
  return base::Ok();
}

base::Result<CapSnapshot> DatabaseSnapshotFromJson(const Json& doc) {
  if (auto st = base::CheckObject(doc, "map[string]modelcatalog.snapshotProvider"); !st) {
    return std::unexpected(st.error());
  }
  // Decode everything first: one bad record fails the whole reading.
  std::map<std::string, SnapshotModels> providers;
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
    const std::string& prefix = alias == aliases.end() ? provider_id : alias->second;
    for (const auto& [model_id, model] : models) {
      if (model.Context <= 0 && model.Output <= 0) continue;
      CapEntry entry;
      entry.ContextWindow = model.Context;
      entry.MaxOutput = model.Output;
      entry.ToolCalls = model.ToolCall;
      entry.Reasoning = model.Reasoning;
      entry.Images = model.Attachment;
      entry.JSONOutput = model.StructuredOutput;
      insertCapEntry(out, prefix + ":" + base::ToLower(model_id), entry);
      // A routing provider's "maker/model" id is also found under the maker.
      if (auto split = splitVendorModelID(model_id)) {
        insertCapEntry(out, split->Vendor + ":" + split->Model, entry);
      }
    }
  }
  return out;
}

std::optional<Json> ParseObject(std::string_view bytes) {
  auto doc = base::Parse(bytes);
  if (!doc || !doc->is_object()) return std::nullopt;
  return std::move(*doc);
}

}  // namespace

base::Status FromJson(const base::Json& value, CapEntry& out) {
  out = CapEntry{};
  if (auto st = base::CheckObject(value, "modelcatalog.capEntry"); !st) return st;
  if (auto st = Assign(base::GetInt(value, "context_window"), out.ContextWindow); !st) return st;
  if (auto st = Assign(base::GetInt(value, "max_output"), out.MaxOutput); !st) return st;
  if (auto st = Assign(base::GetInt(value, "default_max_output"), out.DefaultMaxOutput); !st) {
    return st;
  }
  if (auto st = Assign(base::GetBool(value, "tool_calls"), out.ToolCalls); !st) return st;
  if (auto st = Assign(base::GetBool(value, "reasoning"), out.Reasoning); !st) return st;
  if (auto st = Assign(base::GetString(value, "reasoning_mode"), out.ReasoningMode); !st) return st;
  if (auto st = Assign(base::GetStringList(value, "reasoning_efforts"), out.ReasoningEfforts);
      !st) {
    return st;
  }
  if (auto st =
          Assign(base::GetString(value, "default_reasoning_effort"), out.DefaultReasoningEffort);
      !st) {
    return st;
  }
  if (auto st = Assign(base::GetBool(value, "images"), out.Images); !st) return st;
  return Assign(base::GetBool(value, "json_output"), out.JSONOutput);
}

base::Status FromJson(const base::Json& value, OverlayEntry& out) {
  out = OverlayEntry{};
  if (auto st = base::CheckObject(value, "modelcatalog.overlayEntry"); !st) return st;
  if (auto st = GetOptionalInt(value, "context_window", out.ContextWindow); !st) return st;
  if (auto st = GetOptionalInt(value, "max_output", out.MaxOutput); !st) return st;
  if (auto st = GetOptionalInt(value, "default_max_output", out.DefaultMaxOutput); !st) return st;
  if (auto st = GetOptionalBool(value, "tool_calls", out.ToolCalls); !st) return st;
  if (auto st = GetOptionalBool(value, "reasoning", out.Reasoning); !st) return st;
  if (auto st = Assign(base::GetString(value, "reasoning_mode"), out.ReasoningMode); !st) return st;
  if (auto st = Assign(base::GetStringList(value, "reasoning_efforts"), out.ReasoningEfforts);
      !st) {
    return st;
  }
  if (auto st =
          Assign(base::GetString(value, "default_reasoning_effort"), out.DefaultReasoningEffort);
      !st) {
    return st;
  }
  if (auto st = GetOptionalBool(value, "images", out.Images); !st) return st;
  return GetOptionalBool(value, "json_output", out.JSONOutput);
}

const ProviderAliases& providerAliases() {
  static const ProviderAliases aliases = {{"google", "gemini"}};
  return aliases;
}

std::optional<OverlaySnapshot> parseOverlayBytes(std::string_view bytes) {
  auto doc = ParseObject(bytes);
  if (!doc) return std::nullopt;
  OverlaySnapshot out;
  for (const auto& [key, value] : doc->items()) {
    if (key == kCommentKey) continue;
    OverlayEntry entry;
    if (!FromJson(value, entry)) continue;
    out[base::ToLower(base::TrimSpace(key))] = std::move(entry);
  }
  return out;
}

std::optional<CapSnapshot> parseSnapshotBytes(std::string_view bytes) {
  auto doc = ParseObject(bytes);
  if (!doc) return std::nullopt;
  bool flat = false;
  for (const auto& [key, value] : doc->items()) {
    if (key != kCommentKey && key.find(':') != std::string::npos) {
      flat = true;
      break;
    }
  }
  if (!flat) {
    if (auto snapshot = DatabaseSnapshotFromJson(*doc)) return std::move(*snapshot);
  }
  CapSnapshot out;
  for (const auto& [key, value] : doc->items()) {
    if (key == kCommentKey) continue;
    CapEntry entry;
    if (!FromJson(value, entry)) continue;
    out[base::ToLower(key)] = std::move(entry);
  }
  return out;
}

base::Result<CapSnapshot> parseDatabaseSnapshot(std::string_view bytes) {
  auto doc = base::Parse(bytes);
  if (!doc) return std::unexpected(doc.error());
  return DatabaseSnapshotFromJson(*doc);
}

void insertCapEntry(CapSnapshot& snapshot, std::string_view key, const CapEntry& entry) {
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
  const std::string id = base::ToLower(base::TrimSpace(model_id));
  const auto slash = id.find('/');
  if (slash == std::string::npos || slash == 0 || slash + 1 == id.size()) return std::nullopt;
  return VendorModel{id.substr(0, slash), id.substr(slash + 1)};
}

namespace {

// Built in member order: the overlay, the aliases, then the snapshot, whose
// database reading uses the aliases.
struct EmbeddedData {
  EmbeddedData()
      : overlay(parseOverlayBytes(embeddedOverlayBytes()).value_or(OverlaySnapshot{})),
        aliases(providerAliases()),
        snapshot(parseSnapshotBytes(embeddedSnapshotBytes()).value_or(CapSnapshot{})),
        sources{snapshot, overlay} {}
  EmbeddedData(const EmbeddedData&) = delete;
  EmbeddedData& operator=(const EmbeddedData&) = delete;

  const OverlaySnapshot overlay;
  const ProviderAliases& aliases;
  const CapSnapshot snapshot;
  const Sources sources;
};

}  // namespace

const Sources& embeddedSources() {
  static const EmbeddedData data;
  return data.sources;
}

}  // namespace nuvrel::sdk::model::catalog::internal
