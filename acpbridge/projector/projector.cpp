/*
 * Converts session events, whether live or reloaded from the store, into ACP session updates.
 * ProjectEvent first checks for a stored approval: one becomes a permission request and no
 * updates, and a malformed one is an error. Otherwise it takes the updates named by the payload's
 * UpdateType, and only when these come out empty does it infer updates from the event's type. Text
 * is taken from the event's Text, then its message, then the stored payload content. Tool calls
 * and tool updates gain terminal content and metadata when the display policy gives the tool a
 * terminal id. ProjectNotifications wraps each update with the event's trimmed session id.
 */
#include "acpbridge/projector/projector.h"

#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "acpbridge/terminal/terminal.h"
#include "base/text/text.h"
#include "sdk/displaypolicy/displaypolicy.h"
#include "sdk/session/reasoning.h"

namespace nuvrel::acpbridge::projector {

// Returned only by toolCallUpdateFromProtocol. It reaches callers only through permission
// requests, because tool-update projection turns it into no update; callers match it with
// base::Is.
const base::Error ErrMissingToolCallID =
    base::Error::New("acpbridge/projector: approval or tool update missing tool call id");

namespace {

namespace schema = acp::schema;
using base::Json;
using base::JSONMap;
using base::TrimSpace;
using sdk::session::Event;
using sdk::session::ProtocolToolCall;
using Updates = std::vector<schema::Update>;

constexpr char kToolCall[] = "tool_call";
constexpr char kToolCallUpdate[] = "tool_call_update";

// An ACP text content block: an object with "type" set to "text" and the text.
Json textBlock(const std::string& text) {
  Json block = Json::object();
  block["type"] = "text";
  block["text"] = text;
  return block;
}

schema::ContentChunk chunk(const char* kind, const std::string& text) {
  return schema::ContentChunk{.SessionUpdate = kind, .Content = textBlock(text)};
}

// No copy for an absent or empty map, so an empty one reads as absent.
JSONMap cloneAnyMap(const JSONMap& map) {
  if (map.Empty()) return JSONMap();
  return map;
}

// Returns a reference, so the null fallback is a static that outlives the call.
const Json& objectOrNull(const JSONMap& map) {
  static const Json null;
  return map->is_object() ? map.Get() : null;
}

// Order sets priority. For example {"", "BASH ls", "BASH"} gives "BASH ls", and an all-empty list
// gives "".
std::string firstNonEmpty(std::initializer_list<std::string> values) {
  for (const auto& v : values) {
    if (!v.empty()) return v;
  }
  return "";
}

// A stored event keeps only its payload: without text or message the text
// comes from the payload's content, so a replayed message is not lost.
std::string storedText(const Event& event) {
  if (!event.Protocol || !event.Protocol->Update) return "";
  return sdk::session::TextFromProtocolContent(event.Protocol->Update->Content.Get());
}

// Each source is trimmed before the emptiness check, so a whitespace-only Text falls through to
// the message and then to the stored payload.
std::string textForUserEvent(const Event& event) {
  std::string text = TrimSpace(event.Text);
  if (text.empty() && event.Message) text = TrimSpace(event.Message->TextContent());
  if (text.empty()) text = TrimSpace(storedText(event));
  return text;
}

// Unlike user text this is not trimmed, so a whitespace-only Text is returned as the answer and
// hides the message text.
std::string textForAssistantEvent(const Event& event) {
  if (!event.Text.empty()) return event.Text;
  if (event.Message) {
    if (std::string text = event.Message->TextContent(); !text.empty()) return text;
  }
  return storedText(event);
}

// The reasoning, then the text, of a model response: from its message while
// the event is live, from its stored record once reloaded.
Updates messageChunks(const Event& event) {
  Updates out;
  if (std::string thought = sdk::session::EventReasoning(event); !thought.empty()) {
    out.push_back(chunk(sdk::session::kUpdateAgentThoughtChunk, thought));
  }
  if (std::string text = textForAssistantEvent(event); !text.empty()) {
    out.push_back(chunk(sdk::session::kUpdateAgentMessageChunk, text));
  }
  return out;
}

// Without a message, the text comes from event.Text alone, not from the stored payload, so a
// stored assistant event with only payload content yields just its reasoning.
Updates inferredAssistantUpdates(const Event& event) {
  if (event.Message) return messageChunks(event);
  Updates out;
  if (std::string thought = sdk::session::EventReasoning(event); !thought.empty()) {
    out.push_back(chunk(sdk::session::kUpdateAgentThoughtChunk, thought));
  }
  if (!event.Text.empty()) out.push_back(chunk(sdk::session::kUpdateAgentMessageChunk, event.Text));
  return out;
}

Updates inferredAssistantMessageOnly(const Event& event) {
  // Only an assistant-role message narrates; an event with no message, or with any other role,
  // gives nothing.
  if (!event.Message || event.Message->Role != sdk::model::kRoleAssistant) return {};
  return messageChunks(event);
}

// The client drops a whole plan whose entries carry a status or priority
// outside its vocabulary, so such values become the vocabulary's defaults.
std::string planStatus(std::string_view stored) {
  std::string status = base::ToLower(TrimSpace(stored));
  if (status == "pending" || status == "in_progress" || status == "completed") return status;
  return "pending";
}

// For example "HIGH" becomes "high", while "urgent" becomes "medium".
std::string planPriority(std::string_view stored) {
  std::string priority = base::ToLower(TrimSpace(stored));
  if (priority == "high" || priority == "medium" || priority == "low") return priority;
  return "medium";
}

// Entries keep their stored order with content trimmed; an empty plan still yields a plan update
// with no entries.
schema::PlanUpdate planUpdateFromProtocol(const sdk::session::ProtocolPlan& plan) {
  schema::PlanUpdate out{.SessionUpdate = sdk::session::kUpdatePlan, .Entries = {}};
  for (const auto& entry : plan.Entries) {
    out.Entries.push_back(schema::PlanEntry{.Content = TrimSpace(entry.Content),
                                            .Status = planStatus(entry.Status),
                                            .Priority = planPriority(entry.Priority)});
  }
  return out;
}

// Args that are blank, unparseable or not an object give a null raw input, which still yields a
// title and kind. A call from a message always starts as "pending", and NullRawInput makes a null
// input appear in the JSON.
schema::ToolCall toolCallFromMessage(const sdk::model::ToolCall& call) {
  std::optional<Json> args = ParseObject(call.Args);
  const Json raw_input = args ? *args : Json();
  schema::ToolCall out;
  out.SessionUpdate = kToolCall;
  out.ToolCallID = TrimSpace(call.ID);
  out.Title = sdk::displaypolicy::SummarizeToolCallTitle(call.Name, raw_input);
  out.Kind = sdk::displaypolicy::ToolKindForName(call.Name);
  out.Status = "pending";
  out.RawInput = raw_input;
  out.NullRawInput = true;
  WithDisplayTerminal(call.Name, raw_input, out);
  return out;
}

void appendInitialOutput(Updates& out, const schema::ToolCall& call, std::string_view tool_name,
                         const Json& raw_input) {
  if (auto update = DisplayTerminalInitialOutputUpdate(call.ToolCallID, tool_name, raw_input)) {
    out.push_back(std::move(*update));
  }
}

// A stored tool-call payload wins over the message. Its title falls back from the stored title, to
// the display policy's summary, to the bare name. From a message, only the first tool call is
// projected here.
std::optional<schema::ToolCall> toolCallForEvent(const Event& event) {
  if (event.Protocol && event.Protocol->ToolCall) {
    const ProtocolToolCall& stored = *event.Protocol->ToolCall;
    schema::ToolCall out;
    out.SessionUpdate = kToolCall;
    out.ToolCallID = TrimSpace(stored.ID);
    out.Title = firstNonEmpty(
        {TrimSpace(stored.Title),
         sdk::displaypolicy::SummarizeToolCallTitle(stored.Name, stored.RawInput.Get()),
         TrimSpace(stored.Name)});
    out.Kind =
        firstNonEmpty({TrimSpace(stored.Kind), sdk::displaypolicy::ToolKindForName(stored.Name)});
    // ACPToolStatus returns "" for words it does not know, so such a stored status becomes
    // "pending".
    out.Status = firstNonEmpty({ACPToolStatus(stored.Status), "pending"});
    out.RawInput = cloneAnyMap(stored.RawInput);
    out.RawOutput = cloneAnyMap(stored.RawOutput);
    out.NullRawInput = true;
    out.NullRawOutput = true;
    return out;
  }
  if (event.Message) {
    auto calls = event.Message->ToolCalls();
    if (!calls.empty()) return toolCallFromMessage(calls.front());
  }
  return std::nullopt;
}

// The reasoning and text the model wrote before its tool calls: from the
// message while the event is live, from the stored record once reloaded.
Updates narrationChunks(const Event& event) {
  // A live event narrates only when its message is the assistant's. A reloaded event has no
  // message, so its stored reasoning and text are used.
  if (event.Message) return inferredAssistantMessageOnly(event);
  return messageChunks(event);
}

Updates explicitToolCallUpdates(const Event& event) {
  Updates out = narrationChunks(event);
  auto call = toolCallForEvent(event);
  if (!call) return out;
  // The name comes from the runtime metadata first, so the terminal id and initial output follow
  // the tool the runtime recorded.
  const std::string name = ToolNameForEvent(event);
  const Json raw_input = objectOrNull(call->RawInput);
  WithDisplayTerminal(name, raw_input, *call);
  // The id is copied because the call is moved into out on the next line.
  std::string id = call->ToolCallID;
  out.push_back(std::move(*call));
  if (auto update = DisplayTerminalInitialOutputUpdate(id, name, raw_input)) {
    out.push_back(std::move(*update));
  }
  return out;
}

Updates inferredToolCallUpdates(const Event& event) {
  // A stored tool-call payload takes the explicit path. Otherwise each of the message's tool calls
  // becomes its own call update, followed by its initial terminal output when there is one.
  if (event.Protocol && event.Protocol->ToolCall) return explicitToolCallUpdates(event);
  Updates out = inferredAssistantMessageOnly(event);
  if (!event.Message) return out;
  for (const auto& message_call : event.Message->ToolCalls()) {
    schema::ToolCall call = toolCallFromMessage(message_call);
    // Copied before the call is pushed, because the terminal output below needs the input too.
    const Json raw_input = call.RawInput.Get();
    out.push_back(call);
    appendInitialOutput(out, call, message_call.Name, raw_input);
  }
  return out;
}

// A blank id is the only failure. Title and status are set only when non-empty, so an update with
// an unknown status leaves the status the client already shows.
base::Result<schema::ToolCallUpdate> toolCallUpdateFromProtocol(const ProtocolToolCall& stored) {
  if (TrimSpace(stored.ID).empty()) return std::unexpected(ErrMissingToolCallID);
  schema::ToolCallUpdate out;
  out.SessionUpdate = kToolCallUpdate;
  out.ToolCallID = TrimSpace(stored.ID);
  std::string title = firstNonEmpty(
      {TrimSpace(stored.Title),
       TrimSpace(sdk::displaypolicy::SummarizeToolCallTitle(stored.Name, stored.RawInput.Get()))});
  if (!title.empty()) out.Title = title;
  out.Kind =
      firstNonEmpty({TrimSpace(stored.Kind), sdk::displaypolicy::ToolKindForName(stored.Name)});
  if (std::string status = ACPToolStatus(stored.Status); !status.empty()) out.Status = status;
  out.RawInput = cloneAnyMap(stored.RawInput);
  out.RawOutput = cloneAnyMap(stored.RawOutput);
  return out;
}

// The terminal a tool update refers to, under the id its call announced:
// the client knows a BASH or SPAWN terminal by its call id from the start.
std::vector<schema::ToolCallContent> terminalContent(const Event& event, std::string_view call_id) {
  // The terminal id comes from the call id and the tool name; when the display policy gives none,
  // an empty id is passed on.
  auto display = sdk::displaypolicy::DisplayTerminalID(call_id, ToolNameForEvent(event));
  return terminal::ContentFromEvent(&event, display.value_or(""));
}

// Only a boolean true at Meta.is_error counts; a string "true" or a missing key reads as success.
bool isError(const Event& event) {
  const Json& meta = event.Meta.Get();
  if (!meta.is_object()) return false;
  auto it = meta.find("is_error");
  return it != meta.end() && it->is_boolean() && it->get<bool>();
}

// The update's error is the permission road's alone: a stored tool update
// without an id simply shows nothing.
std::optional<schema::ToolCallUpdate> toolCallUpdateForEvent(const Event& event) {
  // A stored update's content is its terminal content, then the event's trimmed text as a text
  // block. A blank id gives no update rather than an error.
  if (event.Protocol && event.Protocol->ToolCall) {
    auto out = toolCallUpdateFromProtocol(*event.Protocol->ToolCall);
    if (!out) return std::nullopt;
    for (auto& item : terminalContent(event, out->ToolCallID))
      out->Content.push_back(std::move(item));
    if (std::string text = TrimSpace(event.Text); !text.empty()) {
      out->Content.push_back(
          schema::ToolCallContent{.Type = "content", .Content = textBlock(text), .TerminalID = ""});
    }
    return std::move(*out);
  }
  if (!event.Message) return std::nullopt;
  // From a message, only a tool response makes an update; its status is "failed" or "completed"
  // according to isError.
  auto response = event.Message->ToolResponse();
  if (!response) return std::nullopt;
  schema::ToolCallUpdate out;
  out.SessionUpdate = kToolCallUpdate;
  out.ToolCallID = TrimSpace(response->ID);
  out.Kind = sdk::displaypolicy::ToolKindForName(TrimSpace(response->Name));
  out.Status = isError(event) ? "failed" : "completed";
  out.RawOutput = cloneAnyMap(response->Result);
  out.NullRawOutput = true;
  out.Content = terminalContent(event, out.ToolCallID);
  return out;
}

Updates explicitUpdates(const Event& event) {
  // The update type is lowercased and trimmed before matching. An unmatched type, or a matched one
  // with nothing to show, returns empty, and ProjectEvent then infers from the event type.
  if (!event.Protocol) return {};
  const std::string type = base::ToLower(TrimSpace(event.Protocol->UpdateType));
  if (type == sdk::session::kUpdatePlan) {
    if (!event.Protocol->Plan) return {};
    return {planUpdateFromProtocol(*event.Protocol->Plan)};
  }
  if (type == sdk::session::kUpdateToolCall) return explicitToolCallUpdates(event);
  if (type == sdk::session::kUpdateToolCallUpdate) {
    if (auto update = toolCallUpdateForEvent(event)) return {std::move(*update)};
    return {};
  }
  if (type == sdk::session::kUpdateUserMessageChunk) {
    if (std::string text = textForUserEvent(event); !text.empty()) {
      return {chunk(sdk::session::kUpdateUserMessageChunk, text)};
    }
    return {};
  }
  if (type == sdk::session::kUpdateAgentMessageChunk) return messageChunks(event);
  if (type == sdk::session::kUpdateAgentThoughtChunk) {
    // The thought is the message's reasoning (the event's own text is the
    // answer); a stored thought has only its payload's content.
    std::string thought = event.Message ? event.Message->ReasoningText() : storedText(event);
    if (!thought.empty()) return {chunk(sdk::session::kUpdateAgentThoughtChunk, thought)};
  }
  return {};
}

// Keyed by the event's type rather than the payload's update type. Any type not listed yields no
// updates.
Updates inferredUpdates(const Event& event) {
  const std::string type = sdk::session::EventTypeOf(event);
  if (type == sdk::session::kEventTypePlan) {
    if (!event.Protocol || !event.Protocol->Plan) return {};
    return {planUpdateFromProtocol(*event.Protocol->Plan)};
  }
  if (type == sdk::session::kEventTypeUser) {
    if (std::string text = textForUserEvent(event); !text.empty()) {
      return {chunk(sdk::session::kUpdateUserMessageChunk, text)};
    }
    return {};
  }
  if (type == sdk::session::kEventTypeAssistant) return inferredAssistantUpdates(event);
  if (type == sdk::session::kEventTypeToolCall) return inferredToolCallUpdates(event);
  if (type == sdk::session::kEventTypeToolResult) {
    if (auto update = toolCallUpdateForEvent(event)) return {std::move(*update)};
  }
  return {};
}

}  // namespace

// The runtime's tool name in Meta at /nuvrel/runtime/tool/name wins when it is a non-blank string.
// Otherwise the stored tool call's trimmed name is used, or "" when there is none.
std::string ToolNameForEvent(const Event& event) {
  const Json& meta = event.Meta.Get();
  static const Json::json_pointer kRuntimeTool("/nuvrel/runtime/tool/name");
  if (meta.is_object() && meta.contains(kRuntimeTool) && meta.at(kRuntimeTool).is_string()) {
    std::string name = TrimSpace(meta.at(kRuntimeTool).get<std::string>());
    if (!name.empty()) return name;
  }
  if (!event.Protocol || !event.Protocol->ToolCall) return "";
  return TrimSpace(event.Protocol->ToolCall->Name);
}

// Matched after trimming and lowercasing. For example "Running" gives "in_progress", "cancelled"
// gives "failed", "COMPLETED" gives "completed", and "queued" gives "".
std::string ACPToolStatus(std::string_view status) {
  const std::string key = base::ToLower(TrimSpace(status));
  if (key == "running" || key == "waiting_approval") return "in_progress";
  if (key == "timeout" || key == "timed_out" || key == "canceled" || key == "cancelled" ||
      key == "terminated" || key == "interrupted") {
    return "failed";
  }
  if (key == "pending" || key == "in_progress" || key == "completed" || key == "failed") return key;
  // A client checks the status against its four words and drops the whole
  // update for any other; without a status the call keeps the one it had.
  return "";
}

// Blank text, invalid JSON or a non-object value such as "[1]" all give nullopt, so callers need
// handle only an object or nothing.
std::optional<Json> ParseObject(std::string_view text) {
  std::string trimmed = TrimSpace(text);
  if (trimmed.empty()) return std::nullopt;
  auto parsed = base::Parse(trimmed);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return std::move(*parsed);
}

// A shallow merge in which extra's top-level keys replace base's. A non-object base starts from an
// empty object, and an empty extra returns base unchanged.
JSONMap MergeMeta(const JSONMap& base, const JSONMap& extra) {
  if (extra.Empty()) return base;
  Json out = base->is_object() ? base.Get() : Json::object();
  for (const auto& [key, value] : extra->items()) out[key] = value;
  return out;
}

// Does nothing unless the display policy gives this tool a terminal id. It adds a terminal content
// item and merges terminal_info into Meta, taking cwd from the first non-blank string among
// "workdir" and then "cwd".
void WithDisplayTerminal(std::string_view tool_name, const Json& raw_input,
                         schema::ToolCall& call) {
  auto id = sdk::displaypolicy::DisplayTerminalID(call.ToolCallID, tool_name);
  if (!id) return;
  call.Content.push_back(
      schema::ToolCallContent{.Type = "terminal", .Content = {}, .TerminalID = *id});
  Json info = Json::object();
  info["terminal_id"] = *id;
  for (const char* key : {"workdir", "cwd"}) {
    // A raw input that is not an object ends the search, so terminal_info then carries only the
    // terminal id.
    if (!raw_input.is_object()) break;
    auto it = raw_input.find(key);
    if (it == raw_input.end() || !it->is_string()) continue;
    if (std::string cwd = TrimSpace(it->get<std::string>()); !cwd.empty()) {
      info["cwd"] = cwd;
      break;
    }
  }
  Json extra = Json::object();
  extra["terminal_info"] = std::move(info);
  call.Meta = MergeMeta(call.Meta, extra);
}

// An update is produced only when the tool has a terminal id and the display policy gives
// non-empty initial output. It carries just the call id and the terminal_output metadata, with no
// status or content.
std::optional<schema::ToolCallUpdate> DisplayTerminalInitialOutputUpdate(
    std::string_view tool_call_id, std::string_view tool_name, const Json& raw_input) {
  auto id = sdk::displaypolicy::DisplayTerminalID(tool_call_id, tool_name);
  if (!id) return std::nullopt;
  std::string text = sdk::displaypolicy::DisplayTerminalInitialOutput(tool_name, raw_input);
  if (text.empty()) return std::nullopt;
  Json output = Json::object();
  output["terminal_id"] = *id;
  output["data"] = text;
  Json meta = Json::object();
  meta["terminal_output"] = std::move(output);
  schema::ToolCallUpdate out;
  out.SessionUpdate = kToolCallUpdate;
  out.ToolCallID = TrimSpace(tool_call_id);
  out.Meta = std::move(meta);
  return out;
}

base::Result<std::optional<schema::RequestPermissionRequest>>
EventProjector::ProjectPermissionRequest(const Event* event) const {
  // A null event, or one with no approval, is "no request" rather than an error; only a stored
  // approval with a blank tool call id fails.
  if (event == nullptr || !event->Protocol || !event->Protocol->Approval) return std::nullopt;
  const auto& approval = *event->Protocol->Approval;
  auto call = toolCallUpdateFromProtocol(approval.ToolCall);
  if (!call) return std::unexpected(call.error());
  schema::RequestPermissionRequest out;
  out.SessionID = TrimSpace(event->SessionID);
  out.ToolCall = std::move(*call);
  // Options keep their stored order, each field trimmed.
  for (const auto& option : approval.Options) {
    out.Options.push_back(schema::PermissionOption{.OptionID = TrimSpace(option.ID),
                                                   .Name = TrimSpace(option.Name),
                                                   .Kind = TrimSpace(option.Kind)});
  }
  return out;
}

// A stored approval is projected as a permission request elsewhere and yields no updates here,
// which is why a replay sends nothing for it. A malformed approval's error ends the projection
// instead.
base::Result<Updates> EventProjector::ProjectEvent(const Event* event) const {
  if (event == nullptr) return Updates{};
  auto permission = ProjectPermissionRequest(event);
  if (!permission) return std::unexpected(permission.error());
  if (*permission) return Updates{};
  Updates out = explicitUpdates(*event);
  if (!out.empty()) return out;
  return inferredUpdates(*event);
}

// A null event gives an empty list. Every notification carries the same trimmed session id as its
// event.
base::Result<std::vector<schema::SessionNotification>> EventProjector::ProjectNotifications(
    const Event* event) const {
  auto updates = ProjectEvent(event);
  if (!updates) return std::unexpected(updates.error());
  std::vector<schema::SessionNotification> out;
  const std::string session_id = TrimSpace(event == nullptr ? "" : event->SessionID);
  for (auto& update : *updates) {
    out.push_back(
        schema::SessionNotification{.SessionID = session_id, .Update = std::move(update)});
  }
  return out;
}

}  // namespace nuvrel::acpbridge::projector
