/*
 * Copies, encodes and decodes the request-side model types and the response and stream-event
 * records. The clone functions rebuild Request, ToolSpec and OutputSpec field by field, sending
 * schema maps through CopyJSONMap, while messages are assigned as they are. ToJson writes each
 * type as a JSON object with the Put helpers, and FromJson reads the same keys back through
 * DecodeRecord. Response and StreamEvent share one field writer and one reader, so an event
 * carries its response's fields flat beside its own keys.
 */
#include "sdk/model/request.h"

#include <utility>

#include "sdk/model/json_internal.h"

namespace nuvrel::sdk::model {

using namespace json_internal;

namespace {

// Tool parameters and output schemas are copied whole. An empty map at the
// top is dropped (absent and empty mean the same there), but empty objects
// inside are kept: a parameterless tool must still send "properties": {}.
base::JSONMap CopyJSONMap(const base::JSONMap& map) {
  // An empty map comes back as a default JSONMap, so an absent schema and an empty one leave the
  // copy in the same state.
  if (map.Empty()) return base::JSONMap();
  // Builds the copy from the whole contents, so nested empty objects such as "properties": {} pass
  // through unchanged.
  return base::JSONMap(map.Get());
}

}  // namespace

// ---------------------------------------------------------------------------
// Copies and views

std::vector<ToolSpec> CloneToolSpecs(const std::vector<ToolSpec>& specs) {
  std::vector<ToolSpec> out;
  // The output has exactly one entry per input spec, skipped or not.
  out.reserve(specs.size());
  for (const ToolSpec& spec : specs) {
    ToolSpec copy;
    // Kind is copied verbatim, and each optional branch is copied only when it is set, so a spec
    // with several branches keeps all of them.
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

// Instructions go through CloneParts, Tools through CloneToolSpecs, and Output is rebuilt so that
// its schema passes through CopyJSONMap. Reasoning, Stream and Memo are plain assignments.
Request CloneRequest(const Request& request) {
  Request out;
  out.Instructions = CloneParts(request.Instructions);
  out.Messages = request.Messages;  // immutable messages: sharing them is copying
  out.Tools = CloneToolSpecs(request.Tools);
  if (request.Output) {
    out.Output = OutputSpec{.Mode = request.Output->Mode,
                            .JSONSchema = CopyJSONMap(request.Output->JSONSchema),
                            .MaxOutputTokens = request.Output->MaxOutputTokens};
  }
  out.Reasoning = request.Reasoning;
  out.Stream = request.Stream;
  out.Memo = request.Memo;
  return out;
}

// A missing request stays missing; a present one is cloned as above.
std::optional<Request> CloneRequest(const std::optional<Request>& request) {
  if (!request) return std::nullopt;
  return CloneRequest(*request);
}

// Keeps only function-kind specs that have a Function branch and silently skips the rest, so
// [function f, mcp m] yields just [f]. Each parameter map is copied through CopyJSONMap.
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
  // Kind is always written, and each branch is nested under its own key only when it is set,
  // matching the Optional reads in FromJson.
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

// "output" appears only when Output is set, while "reasoning" is always written, even for a
// default ReasoningConfig.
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
  // These keys are written flat into whatever object is passed in, which lets StreamEvent embed a
  // response without a nested object.
  base::PutBool(o, "step_complete", v.StepComplete);
  base::PutBool(o, "turn_complete", v.TurnComplete);
  base::PutString(o, "status", v.Status);
  base::PutString(o, "finish_reason", v.FinishReason);
  base::PutString(o, "raw_finish_reason", v.RawFinishReason);
  o["usage"] = ToJson(v.Usage);
  base::PutString(o, "model", v.Model);
  base::PutString(o, "provider", v.Provider);
}

// Lists the keys PutResponseFields writes; the StreamEvent decoder uses it to decide whether an
// event carried a response. A key written there but not listed here would not by itself make the
// decoder rebuild the response.
constexpr const char* kResponseKeys[] = {"step_complete", "turn_complete",     "status",
                                         "finish_reason", "raw_finish_reason", "usage",
                                         "model",         "provider"};

// Reads the same keys as PutResponseFields, so a record written by one comes back field for field
// through the other.
void ReadResponseFields(base::RecordReader& r, Response& v) {
  r.Bool("step_complete", v.StepComplete);
  r.Bool("turn_complete", v.TurnComplete);
  r.String("status", v.Status);
  r.String("finish_reason", v.FinishReason);
  r.String("raw_finish_reason", v.RawFinishReason);
  r.Record("usage", v.Usage);
  r.String("model", v.Model);
  r.String("provider", v.Provider);
}

}  // namespace

// Nests the message under "message", then adds the response's fields beside it.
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
  // The provider's raw event is carried along as raw text, read back with RawTextValue.
  PutRaw(o, "raw_provider_event", v.RawProviderEvent);
  return o;
}

// ---------------------------------------------------------------------------
// Decoding

base::Status FromJson(const Json& json, FunctionToolSpec& out) {
  return base::DecodeRecord(json, "model.FunctionToolSpec", out,
                            [&](base::RecordReader& r, FunctionToolSpec& v) {
                              r.String("name", v.Name);
                              r.String("description", v.Description);
                              // The parameter schema is read with JSONMapValue, the same map type
                              // the clone functions copy.
                              r.Value("parameters", base::JSONMapValue, v.Parameters);
                            });
}

base::Status FromJson(const Json& json, ProviderDefinedToolSpec& out) {
  return base::DecodeRecord(json, "model.ProviderDefinedToolSpec", out,
                            [&](base::RecordReader& r, ProviderDefinedToolSpec& v) {
                              r.String("name", v.Name);
                              r.String("provider", v.Provider);
                              r.Value("provider_details", RawMapValue, v.ProviderDetails);
                            });
}

base::Status FromJson(const Json& json, ProviderExecutedToolSpec& out) {
  return base::DecodeRecord(json, "model.ProviderExecutedToolSpec", out,
                            [&](base::RecordReader& r, ProviderExecutedToolSpec& v) {
                              r.String("name", v.Name);
                              r.String("provider", v.Provider);
                              r.Value("provider_details", RawMapValue, v.ProviderDetails);
                            });
}

base::Status FromJson(const Json& json, MCPToolSpec& out) {
  return base::DecodeRecord(json, "model.MCPToolSpec", out,
                            [&](base::RecordReader& r, MCPToolSpec& v) {
                              r.String("name", v.Name);
                              r.String("server", v.Server);
                              r.String("tool", v.Tool);
                            });
}

base::Status FromJson(const Json& json, ToolSpec& out) {
  return base::DecodeRecord(json, "model.ToolSpec", out, [&](base::RecordReader& r, ToolSpec& v) {
    r.String("kind", v.Kind);
    r.Optional("function", v.Function);
    r.Optional("provider_defined", v.ProviderDefined);
    r.Optional("provider_executed", v.ProviderExecuted);
    r.Optional("mcp", v.MCP);
  });
}

base::Status FromJson(const Json& json, OutputSpec& out) {
  return base::DecodeRecord(json, "model.OutputSpec", out,
                            [&](base::RecordReader& r, OutputSpec& v) {
                              r.String("mode", v.Mode);
                              r.Value("json_schema", base::JSONMapValue, v.JSONSchema);
                              r.Int("max_output_tokens", v.MaxOutputTokens);
                            });
}

base::Status FromJson(const Json& json, ReasoningConfig& out) {
  return base::DecodeRecord(json, "model.ReasoningConfig", out,
                            [&](base::RecordReader& r, ReasoningConfig& v) {
                              r.Int("budget_tokens", v.BudgetTokens);
                              r.String("effort", v.Effort);
                            });
}

base::Status FromJson(const Json& json, Request& out) {
  return base::DecodeRecord(json, "model.Request", out, [&](base::RecordReader& r, Request& v) {
    r.List("instructions", v.Instructions, "[]model.Part");
    // Messages are decoded into a plain vector first and then moved into the field in one
    // assignment.
    std::vector<Message> messages;
    r.List("messages", messages, "[]model.Message");
    v.Messages = std::move(messages);
    r.List("tools", v.Tools, "[]model.ToolSpec");
    r.Optional("output", v.Output);
    r.Record("reasoning", v.Reasoning);
    r.Bool("stream", v.Stream);
  });
}

base::Status FromJson(const Json& json, Usage& out) {
  return base::DecodeRecord(json, "model.Usage", out, [&](base::RecordReader& r, Usage& v) {
    r.Int("prompt_tokens", v.PromptTokens);
    r.Int("cached_input_tokens", v.CachedInputTokens);
    r.Int("completion_tokens", v.CompletionTokens);
    r.Int("total_tokens", v.TotalTokens);
  });
}

base::Status FromJson(const Json& json, Response& out) {
  return base::DecodeRecord(json, "model.Response", out, [&](base::RecordReader& r, Response& v) {
    r.Record("message", v.Message);
    ReadResponseFields(r, v);
  });
}

base::Status FromJson(const Json& json, PartDelta& out) {
  return base::DecodeRecord(json, "model.PartDelta", out, [&](base::RecordReader& r, PartDelta& v) {
    r.Int("index", v.Index);
    r.String("kind", v.Kind);
    r.String("text_delta", v.TextDelta);
    r.String("input_delta", v.InputDelta);
    r.Optional("replay", v.Replay);
    r.Value("provider_details", RawMapValue, v.ProviderDetails);
  });
}

base::Status FromJson(const Json& json, StreamEvent& out) {
  return base::DecodeRecord(json, "model.StreamEvent", out,
                            [&](base::RecordReader& r, StreamEvent& v) {
                              r.String("type", v.Type);
                              r.Optional("part_delta", v.PartDelta);
                              r.Optional("message", v.Message);
                              // The embedded response exists as soon as one of its keys appears.
                              bool has_response = false;
                              // The || short-circuits, so checking stops at the first key found.
                              // For example, {"type":"x","usage":{}} sets the flag and yields a
                              // Response with default fields apart from Usage, while an event with
                              // only "type" and "message" gets no Response.
                              for (const char* key : kResponseKeys)
                                has_response = has_response || base::Field(json, key);
                              if (has_response) {
                                Response response;
                                ReadResponseFields(r, response);
                                v.Response = std::move(response);
                              }
                              // Read last, after the response fields.
                              r.Value("raw_provider_event", base::RawTextValue, v.RawProviderEvent);
                            });
}

}  // namespace nuvrel::sdk::model
