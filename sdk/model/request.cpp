#include "sdk/model/request.h"

#include <utility>

#include "sdk/model/json_internal.h"

namespace nuvrel::sdk::model {

using namespace json_internal;

namespace {

// Tool parameters and output schemas are copied whole. An empty map at the
// top is dropped (absent and empty mean the same there), but empty objects
// inside are kept: a parameterless tool must still send "properties": {}.
JSONMap CopyJSONMap(const JSONMap& map) {
  if (map.Empty()) return JSONMap();
  return JSONMap(map.Get());
}

}  // namespace

// ---------------------------------------------------------------------------
// Copies and views

std::vector<ToolSpec> CloneToolSpecs(const std::vector<ToolSpec>& specs) {
  std::vector<ToolSpec> out;
  out.reserve(specs.size());
  for (const ToolSpec& spec : specs) {
    ToolSpec copy;
    copy.Kind = spec.Kind;
    if (spec.Function) {
      copy.Function = FunctionToolSpec{.Name = spec.Function->Name,
                                       .Description = spec.Function->Description,
                                       .Parameters = CopyJSONMap(spec.Function->Parameters)};
    }
    if (spec.ProviderDefined) copy.ProviderDefined = *spec.ProviderDefined;
    if (spec.ProviderExecuted) copy.ProviderExecuted = *spec.ProviderExecuted;
    if (spec.MCP) copy.MCP = *spec.MCP;
    out.push_back(std::move(copy));
  }
  return out;
}

Request CloneRequest(const Request& request) {
  Request out;
  out.Instructions = CloneParts(request.Instructions);
  out.Messages = CloneMessages(request.Messages);
  out.Tools = CloneToolSpecs(request.Tools);
  if (request.Output) {
    out.Output = OutputSpec{.Mode = request.Output->Mode,
                            .JSONSchema = CopyJSONMap(request.Output->JSONSchema),
                            .MaxOutputTokens = request.Output->MaxOutputTokens};
  }
  out.Reasoning = request.Reasoning;
  out.Stream = request.Stream;
  return out;
}

std::optional<Request> CloneRequest(const std::optional<Request>& request) {
  if (!request) return std::nullopt;
  return CloneRequest(*request);
}

std::vector<FunctionToolSpec> FunctionToolDefinitions(const std::vector<ToolSpec>& specs) {
  std::vector<FunctionToolSpec> out;
  for (const ToolSpec& spec : specs) {
    if (spec.Kind != kToolSpecFunction || !spec.Function) continue;
    out.push_back(FunctionToolSpec{.Name = spec.Function->Name,
                                   .Description = spec.Function->Description,
                                   .Parameters = CopyJSONMap(spec.Function->Parameters)});
  }
  return out;
}

// ---------------------------------------------------------------------------
// Encoding

Json ToJson(const FunctionToolSpec& v) {
  Json o = Json::object();
  base::PutString(o, "name", v.Name);
  base::PutString(o, "description", v.Description);
  PutJSONMap(o, "parameters", v.Parameters);
  return o;
}

Json ToJson(const ProviderDefinedToolSpec& v) {
  Json o = Json::object();
  base::PutString(o, "name", v.Name);
  base::PutString(o, "provider", v.Provider);
  PutRawMap(o, "provider_details", v.ProviderDetails);
  return o;
}

Json ToJson(const ProviderExecutedToolSpec& v) {
  Json o = Json::object();
  base::PutString(o, "name", v.Name);
  base::PutString(o, "provider", v.Provider);
  PutRawMap(o, "provider_details", v.ProviderDetails);
  return o;
}

Json ToJson(const MCPToolSpec& v) {
  Json o = Json::object();
  base::PutString(o, "name", v.Name);
  base::PutString(o, "server", v.Server);
  base::PutString(o, "tool", v.Tool);
  return o;
}

Json ToJson(const ToolSpec& v) {
  Json o = Json::object();
  o["kind"] = v.Kind;
  if (v.Function) o["function"] = ToJson(*v.Function);
  if (v.ProviderDefined) o["provider_defined"] = ToJson(*v.ProviderDefined);
  if (v.ProviderExecuted) o["provider_executed"] = ToJson(*v.ProviderExecuted);
  if (v.MCP) o["mcp"] = ToJson(*v.MCP);
  return o;
}

Json ToJson(const OutputSpec& v) {
  Json o = Json::object();
  base::PutString(o, "mode", v.Mode);
  PutJSONMap(o, "json_schema", v.JSONSchema);
  base::PutInt(o, "max_output_tokens", v.MaxOutputTokens);
  return o;
}

Json ToJson(const ReasoningConfig& v) {
  Json o = Json::object();
  base::PutInt(o, "budget_tokens", v.BudgetTokens);
  base::PutString(o, "effort", v.Effort);
  return o;
}

Json ToJson(const Request& v) {
  Json o = Json::object();
  PutList(o, "instructions", v.Instructions);
  PutList(o, "messages", v.Messages);
  PutList(o, "tools", v.Tools);
  if (v.Output) o["output"] = ToJson(*v.Output);
  o["reasoning"] = ToJson(v.Reasoning);
  base::PutBool(o, "stream", v.Stream);
  return o;
}

Json ToJson(const Usage& v) {
  Json o = Json::object();
  base::PutInt(o, "prompt_tokens", v.PromptTokens);
  base::PutInt(o, "cached_input_tokens", v.CachedInputTokens);
  base::PutInt(o, "completion_tokens", v.CompletionTokens);
  base::PutInt(o, "total_tokens", v.TotalTokens);
  return o;
}

namespace {

// The response's keys after "message", shared by Response and StreamEvent.
void PutResponseFields(Json& o, const Response& v) {
  base::PutBool(o, "step_complete", v.StepComplete);
  base::PutBool(o, "turn_complete", v.TurnComplete);
  base::PutString(o, "status", v.Status);
  base::PutString(o, "finish_reason", v.FinishReason);
  base::PutString(o, "raw_finish_reason", v.RawFinishReason);
  o["usage"] = ToJson(v.Usage);
  base::PutString(o, "model", v.Model);
  base::PutString(o, "provider", v.Provider);
}

constexpr const char* kResponseKeys[] = {"step_complete", "turn_complete",     "status",
                                         "finish_reason", "raw_finish_reason", "usage",
                                         "model",         "provider"};

base::Status GetResponseFields(const Json& json, Response& v) {
  NUVREL_MODEL_ASSIGN(v.StepComplete, base::GetBool(json, "step_complete"));
  NUVREL_MODEL_ASSIGN(v.TurnComplete, base::GetBool(json, "turn_complete"));
  NUVREL_MODEL_ASSIGN(v.Status, base::GetString(json, "status"));
  NUVREL_MODEL_ASSIGN(v.FinishReason, base::GetString(json, "finish_reason"));
  NUVREL_MODEL_ASSIGN(v.RawFinishReason, base::GetString(json, "raw_finish_reason"));
  NUVREL_MODEL_CHECK(GetRecord(json, "usage", v.Usage));
  NUVREL_MODEL_ASSIGN(v.Model, base::GetString(json, "model"));
  NUVREL_MODEL_ASSIGN(v.Provider, base::GetString(json, "provider"));
  return base::Ok();
}

}  // namespace

Json ToJson(const Response& v) {
  Json o = Json::object();
  o["message"] = ToJson(v.Message);
  PutResponseFields(o, v);
  return o;
}

Json ToJson(const PartDelta& v) {
  Json o = Json::object();
  base::PutInt(o, "index", v.Index);
  base::PutString(o, "kind", v.Kind);
  base::PutString(o, "text_delta", v.TextDelta);
  base::PutString(o, "input_delta", v.InputDelta);
  if (v.Replay) o["replay"] = ToJson(*v.Replay);
  PutRawMap(o, "provider_details", v.ProviderDetails);
  return o;
}

Json ToJson(const StreamEvent& v) {
  Json o = Json::object();
  o["type"] = v.Type;
  if (v.PartDelta) o["part_delta"] = ToJson(*v.PartDelta);
  if (v.Message) o["message"] = ToJson(*v.Message);
  // The response's own message is hidden by the event's "message" key.
  if (v.Response) PutResponseFields(o, *v.Response);
  PutRaw(o, "raw_provider_event", v.RawProviderEvent);
  return o;
}

// ---------------------------------------------------------------------------
// Decoding

base::Status FromJson(const Json& json, FunctionToolSpec& out) {
  NUVREL_MODEL_CHECK(base::CheckObject(json, "model.FunctionToolSpec"));
  FunctionToolSpec v;
  NUVREL_MODEL_ASSIGN(v.Name, base::GetString(json, "name"));
  NUVREL_MODEL_ASSIGN(v.Description, base::GetString(json, "description"));
  NUVREL_MODEL_ASSIGN(v.Parameters, GetJSONMap(json, "parameters"));
  out = std::move(v);
  return base::Ok();
}

base::Status FromJson(const Json& json, ProviderDefinedToolSpec& out) {
  NUVREL_MODEL_CHECK(base::CheckObject(json, "model.ProviderDefinedToolSpec"));
  ProviderDefinedToolSpec v;
  NUVREL_MODEL_ASSIGN(v.Name, base::GetString(json, "name"));
  NUVREL_MODEL_ASSIGN(v.Provider, base::GetString(json, "provider"));
  NUVREL_MODEL_ASSIGN(v.ProviderDetails, GetRawMap(json, "provider_details"));
  out = std::move(v);
  return base::Ok();
}

base::Status FromJson(const Json& json, ProviderExecutedToolSpec& out) {
  NUVREL_MODEL_CHECK(base::CheckObject(json, "model.ProviderExecutedToolSpec"));
  ProviderExecutedToolSpec v;
  NUVREL_MODEL_ASSIGN(v.Name, base::GetString(json, "name"));
  NUVREL_MODEL_ASSIGN(v.Provider, base::GetString(json, "provider"));
  NUVREL_MODEL_ASSIGN(v.ProviderDetails, GetRawMap(json, "provider_details"));
  out = std::move(v);
  return base::Ok();
}

base::Status FromJson(const Json& json, MCPToolSpec& out) {
  NUVREL_MODEL_CHECK(base::CheckObject(json, "model.MCPToolSpec"));
  MCPToolSpec v;
  NUVREL_MODEL_ASSIGN(v.Name, base::GetString(json, "name"));
  NUVREL_MODEL_ASSIGN(v.Server, base::GetString(json, "server"));
  NUVREL_MODEL_ASSIGN(v.Tool, base::GetString(json, "tool"));
  out = std::move(v);
  return base::Ok();
}

base::Status FromJson(const Json& json, ToolSpec& out) {
  NUVREL_MODEL_CHECK(base::CheckObject(json, "model.ToolSpec"));
  ToolSpec v;
  NUVREL_MODEL_ASSIGN(v.Kind, base::GetString(json, "kind"));
  NUVREL_MODEL_CHECK(GetOptionalRecord(json, "function", v.Function));
  NUVREL_MODEL_CHECK(GetOptionalRecord(json, "provider_defined", v.ProviderDefined));
  NUVREL_MODEL_CHECK(GetOptionalRecord(json, "provider_executed", v.ProviderExecuted));
  NUVREL_MODEL_CHECK(GetOptionalRecord(json, "mcp", v.MCP));
  out = std::move(v);
  return base::Ok();
}

base::Status FromJson(const Json& json, OutputSpec& out) {
  NUVREL_MODEL_CHECK(base::CheckObject(json, "model.OutputSpec"));
  OutputSpec v;
  NUVREL_MODEL_ASSIGN(v.Mode, base::GetString(json, "mode"));
  NUVREL_MODEL_ASSIGN(v.JSONSchema, GetJSONMap(json, "json_schema"));
  NUVREL_MODEL_ASSIGN(v.MaxOutputTokens, base::GetInt(json, "max_output_tokens"));
  out = std::move(v);
  return base::Ok();
}

base::Status FromJson(const Json& json, ReasoningConfig& out) {
  NUVREL_MODEL_CHECK(base::CheckObject(json, "model.ReasoningConfig"));
  ReasoningConfig v;
  NUVREL_MODEL_ASSIGN(v.BudgetTokens, base::GetInt(json, "budget_tokens"));
  NUVREL_MODEL_ASSIGN(v.Effort, base::GetString(json, "effort"));
  out = std::move(v);
  return base::Ok();
}

base::Status FromJson(const Json& json, Request& out) {
  NUVREL_MODEL_CHECK(base::CheckObject(json, "model.Request"));
  Request v;
  NUVREL_MODEL_CHECK(GetList(json, "instructions", "[]model.Part", v.Instructions));
  NUVREL_MODEL_CHECK(GetList(json, "messages", "[]model.Message", v.Messages));
  NUVREL_MODEL_CHECK(GetList(json, "tools", "[]model.ToolSpec", v.Tools));
  NUVREL_MODEL_CHECK(GetOptionalRecord(json, "output", v.Output));
  NUVREL_MODEL_CHECK(GetRecord(json, "reasoning", v.Reasoning));
  NUVREL_MODEL_ASSIGN(v.Stream, base::GetBool(json, "stream"));
  out = std::move(v);
  return base::Ok();
}

base::Status FromJson(const Json& json, Usage& out) {
  NUVREL_MODEL_CHECK(base::CheckObject(json, "model.Usage"));
  Usage v;
  NUVREL_MODEL_ASSIGN(v.PromptTokens, base::GetInt(json, "prompt_tokens"));
  NUVREL_MODEL_ASSIGN(v.CachedInputTokens, base::GetInt(json, "cached_input_tokens"));
  NUVREL_MODEL_ASSIGN(v.CompletionTokens, base::GetInt(json, "completion_tokens"));
  NUVREL_MODEL_ASSIGN(v.TotalTokens, base::GetInt(json, "total_tokens"));
  out = std::move(v);
  return base::Ok();
}

base::Status FromJson(const Json& json, Response& out) {
  NUVREL_MODEL_CHECK(base::CheckObject(json, "model.Response"));
  Response v;
  NUVREL_MODEL_CHECK(GetRecord(json, "message", v.Message));
  NUVREL_MODEL_CHECK(GetResponseFields(json, v));
  out = std::move(v);
  return base::Ok();
}

base::Status FromJson(const Json& json, PartDelta& out) {
  NUVREL_MODEL_CHECK(base::CheckObject(json, "model.PartDelta"));
  PartDelta v;
  NUVREL_MODEL_ASSIGN(v.Index, base::GetInt(json, "index"));
  NUVREL_MODEL_ASSIGN(v.Kind, base::GetString(json, "kind"));
  NUVREL_MODEL_ASSIGN(v.TextDelta, base::GetString(json, "text_delta"));
  NUVREL_MODEL_ASSIGN(v.InputDelta, base::GetString(json, "input_delta"));
  NUVREL_MODEL_CHECK(GetOptionalRecord(json, "replay", v.Replay));
  NUVREL_MODEL_ASSIGN(v.ProviderDetails, GetRawMap(json, "provider_details"));
  out = std::move(v);
  return base::Ok();
}

base::Status FromJson(const Json& json, StreamEvent& out) {
  NUVREL_MODEL_CHECK(base::CheckObject(json, "model.StreamEvent"));
  StreamEvent v;
  NUVREL_MODEL_ASSIGN(v.Type, base::GetString(json, "type"));
  NUVREL_MODEL_CHECK(GetOptionalRecord(json, "part_delta", v.PartDelta));
  NUVREL_MODEL_CHECK(GetOptionalRecord(json, "message", v.Message));
  // The embedded response exists as soon as one of its keys appears.
  bool has_response = false;
  for (const char* key : kResponseKeys) has_response = has_response || base::Field(json, key);
  if (has_response) {
    Response response;
    NUVREL_MODEL_CHECK(GetResponseFields(json, response));
    v.Response = std::move(response);
  }
  NUVREL_MODEL_ASSIGN(v.RawProviderEvent, GetRaw(json, "raw_provider_event"));
  out = std::move(v);
  return base::Ok();
}

}  // namespace nuvrel::sdk::model
