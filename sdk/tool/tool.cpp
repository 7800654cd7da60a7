/*
 * Converts tool definitions, calls and results to and from JSON, and builds the model's tool specs
 * from a tool list. ToJson writes no key for an empty map, an empty raw input or empty content.
 * FromJson decodes through DecodeRecord with the same key names, under a record name used for that
 * type. The Clone functions copy a value and trim its name, and the Definition copy also trims its
 * description. ModelSpecs goes through Definitions, so null tools are skipped there as well.
 */
#include "sdk/tool/tool.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "base/text/text.h"
#include "base/json/record_reader.h"

namespace nuvrel::sdk::tool {
namespace {

using base::Json;
using base::DecodeRecord;
using Reader = base::RecordReader;

// An empty map writes no key; a nonempty one goes through base::SortKeys before it is stored.
void PutMap(Json& obj, std::string_view key, const base::JSONMap& map) {
  if (!map.Empty()) obj[std::string(key)] = base::SortKeys(map.Get());
}

// Raw JSON is embedded byte for byte; text that is not JSON becomes null.
void PutRaw(Json& obj, std::string_view key, const std::string& raw) {
  // An empty input writes no key at all. Nonempty text that is not valid JSON writes null instead.
  if (raw.empty()) return;
  auto value = base::MakeRaw(raw);
  obj[std::string(key)] = value ? std::move(*value) : Json();
}

// Raw JSON comes back as the compact text of the decoded value, as the model
// package reads its raw fields.
void ReadRaw(Reader& r, std::string_view key, std::string& out) {
  // The value starts as discarded, so when r.Raw leaves it that way, out keeps whatever it held
  // before.
  Json value = Json::value_t::discarded;
  r.Raw(key, value);
  if (!value.is_discarded()) out = base::RawText(value);
}

}  // namespace

// Null tool pointers are skipped, so the result can be shorter than the input. Each definition is
// copied with its name and description trimmed.
std::vector<Definition> Definitions(const std::vector<std::shared_ptr<Tool>>& tools) {
  std::vector<Definition> out;
  out.reserve(tools.size());
  for (const auto& t : tools) {
    if (t) out.push_back(CloneDefinition(t->Definition()));
  }
  return out;
}

std::vector<model::ToolSpec> ModelSpecs(const std::vector<std::shared_ptr<Tool>>& tools) {
  std::vector<model::ToolSpec> out;
  // The names and descriptions were already trimmed by Definitions, so trimming them again changes
  // nothing.
  for (const Definition& def : Definitions(tools)) {
    model::FunctionToolSpec fn{
        .Name = base::TrimSpace(def.Name),
        .Description = base::TrimSpace(def.Description),
    };
    // An empty schema leaves Parameters unset instead of sending an empty map.
    if (!def.InputSchema.Empty()) fn.Parameters = def.InputSchema;
    out.push_back(model::ToolSpec{.Kind = model::kToolSpecFunction, .Function = std::move(fn)});
  }
  return out;
}

// Only the name and description are trimmed; the schema and metadata are copied unchanged.
Definition CloneDefinition(const Definition& definition) {
  Definition out = definition;
  out.Name = base::TrimSpace(definition.Name);
  out.Description = base::TrimSpace(definition.Description);
  return out;
}

// Only the name is trimmed; the ID and the raw input text are kept exactly as given.
Call CloneCall(const Call& call) {
  Call out = call;
  out.Name = base::TrimSpace(call.Name);
  return out;
}

Result CloneResult(const Result& result) {
  Result out = result;
  out.Name = base::TrimSpace(result.Name);
  return out;
}

Json ToJson(const Definition& definition) {
  Json out = Json::object();
  base::PutString(out, "name", definition.Name);
  base::PutString(out, "description", definition.Description);
  PutMap(out, "input_schema", definition.InputSchema);
  PutMap(out, "metadata", definition.Metadata);
  return out;
}

Json ToJson(const Call& call) {
  Json out = Json::object();
  base::PutString(out, "id", call.ID);
  base::PutString(out, "name", call.Name);
  PutRaw(out, "input", call.Input);
  PutMap(out, "metadata", call.Metadata);
  return out;
}

Json ToJson(const Result& result) {
  Json out = Json::object();
  base::PutString(out, "id", result.ID);
  base::PutString(out, "name", result.Name);
  // An empty content list writes no key; each part is serialised through model::ToJson.
  if (!result.Content.empty()) {
    Json content = Json::array();
    for (const model::Part& part : result.Content) content.push_back(model::ToJson(part));
    out["content"] = std::move(content);
  }
  PutMap(out, "meta", result.Meta);
  base::PutBool(out, "is_error", result.IsError);
  PutMap(out, "metadata", result.Metadata);
  return out;
}

base::Status FromJson(const Json& json, Definition& out) {
  // The keys mirror ToJson(Definition), so a definition written there can be read back here.
  return DecodeRecord(json, "tool.Definition", out, [](Reader& r, Definition& v) {
    r.String("name", v.Name);
    r.String("description", v.Description);
    r.Map("input_schema", v.InputSchema);
    r.Map("metadata", v.Metadata);
  });
}

base::Status FromJson(const Json& json, Call& out) {
  return DecodeRecord(json, "tool.Call", out, [](Reader& r, Call& v) {
    r.String("id", v.ID);
    r.String("name", v.Name);
    // Input is read back as compact JSON text, not the raw bytes PutRaw embedded, so spacing may
    // differ after a round trip.
    ReadRaw(r, "input", v.Input);
    r.Map("metadata", v.Metadata);
  });
}

base::Status FromJson(const Json& json, Result& out) {
  return DecodeRecord(json, "tool.Result", out, [](Reader& r, Result& v) {
    r.String("id", v.ID);
    r.String("name", v.Name);
    r.List("content", v.Content);
    r.Map("meta", v.Meta);
    r.Bool("is_error", v.IsError);
    r.Map("metadata", v.Metadata);
  });
}

}  // namespace nuvrel::sdk::tool
