/*
 * Turns model responses, stream deltas, tool calls and tool results into session events that carry
 * protocol updates and metadata. Tool call and tool result events both go through
 * toolCallProtocol, which takes the kind and title from the tool name and its argument object.
 * mustObject turns raw argument text into that object. Metadata sits under kMetaRoot with version
 * 1 and is deep-merged by mergeEventMeta, so response and tool metadata can share one event.
 * modelToolCallEvents attaches the response message, its text and the response metadata only to
 * the first call's event.
 */
#include "sdk/runtime/agents/chat/events.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "base/strfmt/strfmt.h"
#include "base/text/text.h"

namespace nuvrel::sdk::runtime::agents::chat {
namespace {

using base::Json;
using base::TrimSpace;

// A string argument that is not blank, trimmed; empty otherwise.
std::string stringArg(const Json& args, const char* key) {
  // Non-object args, such as the null that mustObject returns, yield empty, so callers fall back
  // to the bare tool name.
  if (!args.is_object()) return "";
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return "";
  return TrimSpace(it->get_ref<const std::string&>());
}

// Deep merge: when both sides hold an object under a key, the objects merge recursively, and any
// other value from `from` overwrites. E.g. into {a:{x:1}} with from {a:{y:2},b:3} gives
// {a:{x:1,y:2},b:3}.
void mergeAnyMap(Json& into, const Json& from) {
  for (const auto& [key, value] : from.items()) {
    auto it = into.find(key);
    if (it != into.end() && it->is_object() && value.is_object()) {
      mergeAnyMap(*it, value);
    } else {
      into[key] = value;
    }
  }
}

// Keys are sorted before marshalling, so equal values produce the same text.
model::Part jsonPart(const Json& value) {
  return model::Part{.Kind = model::kPartJSON,
                     .JSON = model::JSONPart{.Value = base::MustMarshal(base::SortKeys(value))}};
}

}  // namespace

// Returns null Json, not an empty object, for blank text, unparsable text or a non-object value.
// stringArg then treats every key as missing.
Json mustObject(std::string_view args) {
  const std::string text = TrimSpace(args);
  if (text.empty()) return Json();
  auto parsed = base::Parse(text);
  if (!parsed || !parsed->is_object()) return Json();
  return std::move(*parsed);
}

// Matching ignores case and surrounding space, so " bash " maps to "execute". Any unlisted name,
// including an empty one, maps to "other".
std::string toolKindForName(std::string_view name) {
  const std::string upper = base::ToUpper(TrimSpace(name));
  if (upper == "BASH" || upper == "TASK" || upper == "SPAWN") return "execute";
  if (upper == "READ") return "read";
  if (upper == "WRITE" || upper == "PATCH") return "edit";
  if (upper == "GLOB" || upper == "LIST" || upper == "SEARCH") return "search";
  return "other";
}

// BASH, SPAWN and TASK titles use an upper-case prefix, while path tools keep the trimmed name's
// own case. E.g. "read" with {"path":" a.txt "} gives "read a.txt", and "bash" with
// {"command":"ls"} gives "BASH ls".
std::string toolCallTitle(std::string_view name, const Json& args) {
  const std::string trimmed = TrimSpace(name);
  const std::string upper = base::ToUpper(trimmed);
  if (upper == "BASH") {
    const std::string command = stringArg(args, "command");
    return command.empty() ? trimmed : base::Sprintf("BASH %s", command);
  }
  if (upper == "SPAWN") {
    std::string target = stringArg(args, "agent");
    // "agent" wins over "prompt" when both are set.
    if (target.empty()) target = stringArg(args, "prompt");
    return target.empty() ? trimmed : base::Sprintf("SPAWN %s", target);
  }
  if (upper == "TASK") {
    const std::string action = stringArg(args, "action");
    const std::string task_id = stringArg(args, "task_id");
    // Both action and task_id are required; if either is missing, the bare name is used.
    if (action.empty() || task_id.empty()) return trimmed;
    return base::Sprintf("TASK %s %s", action, task_id);
  }
  if (upper == "READ" || upper == "LIST" || upper == "GLOB" || upper == "SEARCH" ||
      upper == "WRITE" || upper == "PATCH") {
    const std::string path = stringArg(args, "path");
    return path.empty() ? trimmed : base::Sprintf("%s %s", trimmed, path);
  }
  return trimmed;
}

// Only these three in-progress states pass through from the result meta. Any other state,
// including "completed", is ignored in favour of IsError.
std::string toolCallStatus(const tool::Result& result) {
  const std::string state = stringArg(result.Meta.Get(), "state");
  if (state == "running" || state == "waiting_input" || state == "waiting_approval") return state;
  return result.IsError ? "failed" : "completed";
}

// The same ID, title, kind, status and raw payloads go into both the Update and the ToolCall view,
// so readers of either see matching values.
session::EventProtocol toolCallProtocol(std::string_view id, std::string_view name,
                                        std::string_view update_kind, std::string_view status,
                                        const Json& raw_input, const Json& raw_output) {
  session::ProtocolToolCall view{
      .ID = TrimSpace(id),
      .Name = TrimSpace(name),
      .Kind = toolKindForName(name),
      .Title = toolCallTitle(name, raw_input),
      .Status = TrimSpace(status),
      .RawInput = raw_input,
      .RawOutput = raw_output,
  };
  session::ProtocolUpdate update{
      .SessionUpdate = std::string(update_kind),
      .ToolCallID = view.ID,
      .Title = view.Title,
      .Kind = view.Kind,
      .Status = view.Status,
      .RawInput = raw_input,
      .RawOutput = raw_output,
  };
  return session::EventProtocol{.Update = std::move(update),
                                .UpdateType = std::string(update_kind),
                                .ToolCall = std::move(view)};
}

// Blank text leaves the protocol unchanged. Otherwise an Update is created if missing, and the
// untrimmed text becomes its content only when no content exists yet, so earlier content is never
// replaced.
session::EventProtocol protocolWithText(session::EventProtocol protocol, std::string_view text) {
  if (TrimSpace(text).empty()) return protocol;
  if (!protocol.Update) protocol.Update = session::ProtocolUpdate{};
  if (protocol.Update->Content.IsAbsent()) {
    protocol.Update->Content = session::TextContentObject(text);
  }
  return protocol;
}

// Model and provider are trimmed but finish_reason is copied as is. All four usage counters are
// always written, zeros included.
base::JSONMap responseMeta(const model::Response& response) {
  const model::Usage& usage = response.Usage;
  Json sdk = Json::object();
  sdk["model"] = TrimSpace(response.Model);
  sdk["provider"] = TrimSpace(response.Provider);
  sdk["finish_reason"] = response.FinishReason;
  sdk["usage"] = Json{{"prompt_tokens", usage.PromptTokens},
                      {"cached_input_tokens", usage.CachedInputTokens},
                      {"completion_tokens", usage.CompletionTokens},
                      {"total_tokens", usage.TotalTokens}};
  return Json{{kMetaRoot, Json{{"version", 1}, {"sdk", std::move(sdk)}}}};
}

base::JSONMap toolMeta(std::string_view name) {
  const std::string trimmed = TrimSpace(name);
  if (trimmed.empty()) return base::JSONMap();
  return Json{
      {kMetaRoot, Json{{"version", 1}, {"runtime", Json{{"tool", Json{{"name", trimmed}}}}}}}};
}

// For the same non-object key, the later map wins. Merging responseMeta with toolMeta gives one
// root holding version, sdk and runtime.tool.name. If nothing was merged, a default map is
// returned.
base::JSONMap mergeEventMeta(const std::vector<base::JSONMap>& maps) {
  Json out = Json::object();
  for (const base::JSONMap& map : maps) {
    if (map->is_object()) mergeAnyMap(out, map.Get());
  }
  if (out.empty()) return base::JSONMap();
  return out;
}

std::optional<session::Event> chunkEventFromStreamEvent(const model::StreamEvent& item) {
  // Empty deltas are dropped, and only text and reasoning parts produce an event.
  if (!item.PartDelta || item.PartDelta->TextDelta.empty()) return std::nullopt;
  const std::string& delta = item.PartDelta->TextDelta;
  model::Message message;
  std::string update_kind;
  if (item.PartDelta->Kind == model::kPartText) {
    message = model::NewTextMessage(model::kRoleAssistant, delta);
    update_kind = session::kUpdateAgentMessageChunk;
  } else if (item.PartDelta->Kind == model::kPartReasoning) {
    message = model::NewReasoningMessage(model::kRoleAssistant, delta, model::kReasoningVisible);
    update_kind = session::kUpdateAgentThoughtChunk;
  } else {
    return std::nullopt;
  }
  // Marked UI-only, unlike the canonical event that modelResponseEvent builds.
  return session::Event{
      .Type = session::kEventTypeAssistant,
      .Visibility = session::kVisibilityUIOnly,
      .Message = std::move(message),
      .Protocol =
          session::EventProtocol{
              .Update = session::ProtocolUpdate{.SessionUpdate = update_kind,
                                                .Content = session::TextContentObject(delta)},
              .UpdateType = update_kind},
      .Text = delta,
  };
}

session::Event modelResponseEvent(const model::Response& response) {
  const std::string text = response.Message.TextContent();
  // The update kind is a message chunk even when the text is empty; in that case no content is
  // set.
  session::ProtocolUpdate update{.SessionUpdate = session::kUpdateAgentMessageChunk};
  if (!text.empty()) update.Content = session::TextContentObject(text);
  session::Event event{
      .Visibility = session::kVisibilityCanonical,
      .Message = response.Message,
      .Protocol = session::EventProtocol{.Update = std::move(update),
                                         .UpdateType = session::kUpdateAgentMessageChunk},
      .Text = text,
      .Meta = responseMeta(response),
  };
  // Type is computed from an event holding only the message, so it depends on the message alone.
  event.Type = session::EventTypeOf(session::Event{.Message = response.Message});
  return event;
}

std::vector<session::Event> modelToolCallEvents(const model::Response& response,
                                                const std::vector<model::ToolCall>& calls) {
  std::vector<session::Event> out;
  out.reserve(calls.size());
  for (const model::ToolCall& call : calls) {
    // Each call starts as "pending" with null raw output. Malformed Args parse to null, which
    // gives a bare-name title.
    session::Event event{
        .Type = session::kEventTypeToolCall,
        .Protocol = toolCallProtocol(call.ID, call.Name, session::kUpdateToolCall, "pending",
                                     mustObject(call.Args), Json()),
        .Meta = toolMeta(call.Name),
    };
    // Only the first event carries the response message, its text and the merged
    // response-plus-tool meta, so a response with several calls records its message once. With no
    // calls, nothing is emitted.
    if (out.empty()) {
      const std::string text = response.Message.TextContent();
      event.Message = response.Message;
      event.Text = text;
      // Protocol was just set by toolCallProtocol, so the dereference is valid.
      event.Protocol = protocolWithText(std::move(*event.Protocol), text);
      event.Meta = mergeEventMeta({responseMeta(response), event.Meta});
    }
    out.push_back(std::move(event));
  }
  return out;
}

model::Message toolResultMessage(const model::ToolCall& call, const tool::Result& result) {
  // The result's ID and name are preferred; the call's are used when those are blank.
  auto firstNonBlank = [](const std::string& a, const std::string& b) {
    std::string trimmed = TrimSpace(a);
    return trimmed.empty() ? TrimSpace(b) : trimmed;
  };
  model::ToolResultPart part{
      .ToolUseID = firstNonBlank(result.ID, call.ID),
      .Name = firstNonBlank(result.Name, call.Name),
      .Content = model::CloneParts(result.Content),
      .IsError = result.IsError,
  };
  // A result without content still gets one JSON part: its Meta if that is an object, otherwise
  // {}.
  if (part.Content.empty()) {
    part.Content.push_back(jsonPart(result.Meta->is_object() ? result.Meta.Get() : Json::object()));
  }
  return model::Message{
      .Role = model::kRoleTool,
      .Parts = {model::Part{.Kind = model::kPartToolResult, .ToolResult = std::move(part)}}};
}

session::Event toolResultEvent(const model::ToolCall& call, const tool::Result& result,
                               const model::Message* message) {
  // Meta supplies the status and the raw output, while the separate Metadata field is merged with
  // the tool-name meta into the event meta.
  session::Event event{
      .Type = session::kEventTypeToolResult,
      .Protocol =
          toolCallProtocol(call.ID, call.Name, session::kUpdateToolCallUpdate,
                           toolCallStatus(result), mustObject(call.Args), result.Meta.Get()),
      .Meta = mergeEventMeta({toolMeta(call.Name), result.Metadata}),
  };
  // A null message leaves Message and Text unset.
  if (message != nullptr) {
    event.Message = *message;
    event.Text = message->TextContent();
  }
  return event;
}

// The error text is stored both as a JSON content part and as Meta {"error": text}. That Meta has
// no "state", so toolCallStatus reports "failed".
tool::Result toolErrorResult(const model::ToolCall& call, std::string_view text) {
  const Json error{{"error", std::string(text)}};
  return tool::Result{
      .ID = TrimSpace(call.ID),
      .Name = TrimSpace(call.Name),
      .Content = {jsonPart(error)},
      .Meta = error,
      .IsError = true,
  };
}

}  // namespace nuvrel::sdk::runtime::agents::chat
