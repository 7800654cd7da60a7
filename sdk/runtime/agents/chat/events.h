#pragma once
// The events the chat agent emits for one turn and the pieces they are made
// of: the ACP-shaped tool-call payload with its kind and title, the `_meta`
// maps under "nuvrel", and the tool message the model gets back. Internal to
// the package; the history rebuild reads what these write.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/json/json.h"
#include "base/json/json_map.h"
#include "sdk/model/model.h"
#include "sdk/session/session.h"
#include "sdk/tool/tool.h"

namespace nuvrel::sdk::runtime::agents::chat {

// The single key under which every `_meta` value of the agent sits.
inline constexpr char kMetaRoot[] = "nuvrel";

// A tool call's argument text as a JSON object: the trimmed text decoded;
// null when it is blank or not an object.
base::Json mustObject(std::string_view args);

// ACP tool kind by the upper-cased trimmed tool name ("execute", "read", ...).
std::string toolKindForName(std::string_view name);
// The title shown for a call: the tool's word plus its main argument, or the
// trimmed name when the argument is missing. `args` is mustObject's result.
std::string toolCallTitle(std::string_view name, const base::Json& args);
// "running", "waiting_input" or "waiting_approval" when the result's meta
// reports that state; else "failed" or "completed" by the error flag.
std::string toolCallStatus(const tool::Result& result);

// The payload of a tool_call or tool_call_update event: the typed view and
// the update, each with its own copies of the raw input and output.
session::EventProtocol toolCallProtocol(std::string_view id, std::string_view name,
                                        std::string_view update_kind, std::string_view status,
                                        const base::Json& raw_input, const base::Json& raw_output);
// The payload unchanged for a blank text; otherwise with the text as the
// update's content, unless the update already has content.
session::EventProtocol protocolWithText(session::EventProtocol protocol, std::string_view text);

// {"nuvrel": {"version": 1, "sdk": {model, provider, finish_reason, usage}}}.
base::JSONMap responseMeta(const model::Response& response);
// {"nuvrel": {"version": 1, "runtime": {"tool": {"name": name}}}}; absent for
// a blank name.
base::JSONMap toolMeta(std::string_view name);
// The maps folded left to right; maps under the same key merge recursively,
// anything else is replaced. Absent when nothing is left.
base::JSONMap mergeEventMeta(const std::vector<base::JSONMap>& maps);

// The display-only chunk of a text or reasoning delta; none for other items.
std::optional<session::Event> chunkEventFromStreamEvent(const model::StreamEvent& item);
// The canonical assistant event of a response without tool calls.
session::Event modelResponseEvent(const model::Response& response);
// One tool_call event per call; the first also carries the whole message,
// its text and the response meta.
std::vector<session::Event> modelToolCallEvents(const model::Response& response,
                                                const std::vector<model::ToolCall>& calls);

// The tool message for the model: one tool_result part with the result's
// content, or its meta as one JSON part when it has none.
model::Message toolResultMessage(const model::ToolCall& call, const tool::Result& result);
// The tool_result event of a call; a progress event is built without message.
session::Event toolResultEvent(const model::ToolCall& call, const tool::Result& result,
                               const model::Message* message);
// The error result of a failed or unknown call: content and meta both
// {"error": text}.
tool::Result toolErrorResult(const model::ToolCall& call, std::string_view text);

}  // namespace nuvrel::sdk::runtime::agents::chat
