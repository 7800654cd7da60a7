#pragma once
// Live output of background tools. A BASH, SPAWN or TASK tool can leave work
// running; its terminal output or sub-agent activity goes to a task output
// stream. StreamRequestFromEvent names the stream a running tool result
// points at; StreamFrameEvents turns each frame of that stream into gateway
// events: progress of the tool ("append"), its final result ("final") and
// the sub-agent's own events, anchored to the parent tool call. All of them
// are marked transient in `_meta` and never stored. Pure functions: inputs
// are only read and every map in a result is new.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/json/json.h"
#include "base/json/json_map.h"
#include "gateway/core/event.h"
#include "sdk/session/session.h"
#include "sdk/stream/stream.h"

namespace nuvrel::gateway::core {

// The stream a running tool result points at, with what the events made
// from its frames need of that result.
struct StreamRequest {
  std::string HandleID{};
  std::string RunID{};
  std::string TurnID{};
  sdk::session::SessionRef SessionRef{};  // the event's, untrimmed
  std::string CallID{};
  std::string ToolName{};  // in the event's letter case
  JSONMap RawInput{};
  sdk::stream::Ref Ref{};
  sdk::stream::Cursor Cursor{};  // stdout and stderr offsets; events stay 0
  std::optional<EventOrigin> Origin{};
  std::string Actor{};
  EventScope Scope{};
  std::string ParticipantID{};

  // Session id, task id, terminal id and call id, trimmed and joined with
  // "|" (empty parts keep their place): the same stream followed for the
  // same call.
  std::string Key() const;
};

// Whether a tool result says its tool is still running: its status, or the
// "running" flag or "state" of its output.
bool ToolResultRunning(const ToolResultPayload& result);

// The request of a tool result of a running BASH, SPAWN or TASK tool that
// names a task or terminal; none for any other event, and for a request
// without call id, tool name or stream session id.
std::optional<StreamRequest> StreamRequestFromEvent(const Event& event);

// The events of one frame in delivery order, at most two: the embedded
// sub-agent event, then the tool's append or final event, each only when made.
std::vector<EventEnvelope> StreamFrameEvents(const StreamRequest& request,
                                             const sdk::stream::Frame& frame);

// The append event of a frame: the running tool's progress.
EventEnvelope StreamFrameEvent(const StreamRequest& request, const sdk::stream::Frame& frame);

// --- The steps, exposed for their tests.

EventEnvelope streamFinalFrameEvent(const StreamRequest& request, const sdk::stream::Frame& frame);
std::optional<EventEnvelope> subagentStreamFrameEvent(const StreamRequest& request,
                                                      const sdk::stream::Frame& frame);
EventEnvelope subagentFinalFrameEvent(const StreamRequest& request,
                                      const sdk::stream::Frame& frame);
// The status of a closed frame's tool and whether it is an error.
std::pair<ToolStatus, bool> subagentFinalToolStatus(const sdk::stream::Frame& frame);
// False for reasoning, which never shows as output of the parent tool.
bool shouldProjectFrameTextToParentTool(const sdk::stream::Frame& frame);
std::optional<EventEnvelope> streamFrameEmbeddedEvent(const StreamRequest& request,
                                                      const sdk::stream::Frame& frame);
// Whether a sub-agent's event repeats the parent tool call itself.
bool streamFrameEventIsParentToolEcho(const StreamRequest& request, const Event& event);

// `_meta` markers: "nuvrel" -> "transient" true and "nuvrel" -> "runtime" ->
// "stream" -> "mode"; an anchored event also names "parent_call_id" and
// "parent_tool" there.
base::Json streamFrameMeta(std::string_view mode);
base::Json markStreamFrameTransient(const base::Json& meta);
base::Json markStreamFrameAnchor(const base::Json& meta, std::string_view call_id,
                                 std::string_view tool_name);

// Integers of any width (an unsigned one beyond the signed range gives 0),
// floats truncated toward zero, base-10 text; 0 for anything else.
std::int64_t int64FromAny(const base::Json& value);
// A boolean, or text reading "1", "t", "T", "TRUE", "true" or "True".
bool boolValue(const base::Json& value);

}  // namespace nuvrel::gateway::core
