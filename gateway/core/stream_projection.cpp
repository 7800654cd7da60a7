// Projection of task stream frames into gateway events.

#include "gateway/core/stream_projection.h"

#include <charconv>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/text/text.h"
#include "base/time/clock.h"
#include "gateway/core/projection.h"
#include "gateway/core/values.h"
#include "sdk/displaypolicy/displaypolicy.h"
#include "sdk/session/protocol.h"

namespace nuvrel::gateway::core {
namespace {

using base::Json;
using base::TrimSpace;
using values::FirstNonEmpty;
namespace session = sdk::session;
namespace stream = sdk::stream;

// Turns frames of a background tool's task output stream into gateway events.
// StreamRequestFromEvent reads a running BASH, SPAWN or TASK tool result into a StreamRequest.
// StreamFrameEvents then pairs that request with each frame and yields, in order, the frame's
// embedded session event, re-projected and anchored to the parent call, and then one tool event:
// SPAWN progress or final output, or, for other tools, a final event on close or an append event
// for visible text. ToolEvent builds every tool-result envelope, and the marker helpers write the
// transient flag and stream mode into `_meta`. int64FromAny and boolValue read loosely typed
// cursors and flags.
constexpr char kModeAppend[] = "append";
constexpr char kModeFinal[] = "final";

// The result keys a final BASH or TASK event copies, and those of a SPAWN one
// (which also gets the cleaned "result").
constexpr std::string_view kFinalResultKeys[] = {
    "target_kind",  "handle", "mention", "agent",  "prompt",         "result", "final_message",
    "finalMessage", "output", "stdout",  "stderr", "output_preview", "error"};
constexpr std::string_view kSpawnFinalResultKeys[] = {"handle", "mention", "agent", "prompt",
                                                      "error"};
// Where a sub-agent's final answer may be, in order of preference.
constexpr std::string_view kSpawnAnswerKeys[] = {"result", "final_message", "finalMessage",
                                                 "output", "stdout",        "output_preview"};

// Trims and upper-cases first, so " bash " or "Task" count; any other tool name gives no stream
// request.
bool IsBackgroundTool(std::string_view name) {
  const std::string upper = base::ToUpper(TrimSpace(name));
  return upper == "BASH" || upper == "SPAWN" || upper == "TASK";
}

// Case-insensitive on the trimmed name, the same test IsBackgroundTool applies for SPAWN.
bool IsSpawn(const StreamRequest& request) {
  return base::EqualFold(TrimSpace(request.ToolName), "SPAWN");
}

// Prefers the frame's task id over the request's, the reverse of the order FinalRawOutputBase uses
// for "task_id".
std::string FrameTaskFirst(const StreamRequest& request, const stream::Frame& frame) {
  return FirstNonEmpty({frame.Ref.TaskID, request.Ref.TaskID});
}

// Copies each key of `keys` whose value in `result` is non-blank text, trimmed.
template <std::size_t N>
void CopyResultTexts(Json& out, const Json& result, const std::string_view (&keys)[N]) {
  // Keys are written in array order; a key whose text is empty or absent is left out rather than
  // written blank.
  for (std::string_view key : keys) {
    if (std::string text = values::Text(result, key); !text.empty()) out[std::string(key)] = text;
  }
}

// The tool-result event every stream event of the parent tool starts from.
EventEnvelope ToolEvent(const StreamRequest& request, const stream::Frame& frame, Json raw_output,
                        std::string_view mode, const ToolStatus& status, bool error) {
  EventEnvelope env;
  Event& e = env.Event;
  e.Kind = kEventToolResult;
  e.HandleID = request.HandleID;
  e.RunID = request.RunID;
  e.TurnID = request.TurnID;
  // A frame without an update time is stamped with the current clock time, so every event carries
  // a time.
  e.OccurredAt = frame.UpdatedAt.IsZero() ? base::SystemClock()->Now() : frame.UpdatedAt;
  e.SessionRef = request.SessionRef;
  e.Origin = request.Origin;
  e.Meta = streamFrameMeta(mode);

  session::ProtocolUpdate update;
  update.SessionUpdate = session::kUpdateToolCallUpdate;
  update.ToolCallID = request.CallID;
  // Kind gets the trimmed tool name, while Title keeps the request's spelling.
  update.Kind = TrimSpace(request.ToolName);
  update.Title = request.ToolName;
  update.Status = status;
  update.RawInput = request.RawInput.Get();
  // Copied here, before the move into ToolResult below; reversing the two would leave the protocol
  // update without the output.
  update.RawOutput = raw_output;
  e.Protocol = session::EventProtocol{.Method = session::kMethodSessionUpdate,
                                      .Update = std::move(update),
                                      .UpdateType = session::kUpdateToolCallUpdate};

  e.ToolResult = ToolResultPayload{.CallID = request.CallID,
                                   .ToolName = request.ToolName,
                                   .RawInput = request.RawInput.Get(),
                                   .RawOutput = std::move(raw_output),
                                   .Status = status,
                                   .Error = error,
                                   .Actor = request.Actor,
                                   .Scope = request.Scope,
                                   .ParticipantID = request.ParticipantID};
  return env;
}

// The raw output keys a final event of any tool has.
Json FinalRawOutputBase(const StreamRequest& request, const stream::Frame& frame,
                        const ToolStatus& status) {
  Json out = Json::object();
  // The request's task id wins here, so a final event names the task the tool started even when
  // the frame reports another.
  out["task_id"] = FirstNonEmpty({request.Ref.TaskID, frame.Ref.TaskID});
  out["terminal_id"] = FirstNonEmpty({frame.Ref.TerminalID, request.Ref.TerminalID});
  out["running"] = false;
  std::string state = TrimSpace(frame.State);
  // A blank frame state falls back to the status, so a closed frame with no state and exit code 2
  // reads as failed.
  out["state"] = state.empty() ? status : state;
  if (frame.ExitCode) out["exit_code"] = *frame.ExitCode;
  return out;
}

// from_chars rejects a leading '+', so one is stripped; "+42" gives 42, while "+-5" and "++5" give
// 0.
std::int64_t ParseInt64(std::string_view text) {
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-') || text.starts_with('+')) return 0;
  }
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n, 10);
  // Any leftover character, empty text or a value past the int64 range counts as failure: "12ab",
  // "" and "99999999999999999999" all give 0.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return 0;
  return n;
}

}  // namespace

// ---------------------------------------------------------------------------
// Requests

std::string StreamRequest::Key() const {
  // Example: session " s1 ", task "t9", no terminal and call "c" give "s1|t9||c".
  return TrimSpace(SessionRef.SessionID) + "|" + TrimSpace(Ref.TaskID) + "|" +
         TrimSpace(Ref.TerminalID) + "|" + TrimSpace(CallID);
}

bool ToolResultRunning(const ToolResultPayload& result) {
  const Json& output = result.RawOutput.Get();
  const Json* running = values::Member(output, "running");
  // Any one signal is enough; the "running" flag also accepts text such as "true", and "state"
  // matches case-insensitively, so "Running" counts.
  return result.Status == kToolRunning || (running != nullptr && boolValue(*running)) ||
         base::EqualFold(values::Text(output, "state"), "running");
}

std::optional<StreamRequest> StreamRequestFromEvent(const Event& event) {
  // Only a running tool result of a background tool goes further; every other event returns none
  // before any field is read.
  if (event.Kind != kEventToolResult || !event.ToolResult) return std::nullopt;
  const ToolResultPayload& result = *event.ToolResult;
  if (!IsBackgroundTool(result.ToolName)) return std::nullopt;
  if (!ToolResultRunning(result)) return std::nullopt;
  const Json& output = result.RawOutput.Get();
  const Json& input = result.RawInput.Get();

  StreamRequest r;
  // For task and terminal ids the tool output wins over the input.
  r.Ref.TaskID = FirstNonEmpty({values::Text(output, "task_id"), values::Text(input, "task_id")});
  r.Ref.TerminalID =
      FirstNonEmpty({values::Text(output, "terminal_id"), values::Text(input, "terminal_id")});
  // A stream needs a task or a terminal; with neither there is nothing to follow.
  if (r.Ref.TaskID.empty() && r.Ref.TerminalID.empty()) return std::nullopt;
  // The event's session ref comes first, then the output, then the input.
  r.Ref.SessionID = FirstNonEmpty({event.SessionRef.SessionID, values::Text(output, "session_id"),
                                   values::Text(input, "session_id")});

  r.HandleID = TrimSpace(event.HandleID);
  r.RunID = TrimSpace(event.RunID);
  r.TurnID = TrimSpace(event.TurnID);
  r.SessionRef = event.SessionRef;
  r.CallID = TrimSpace(result.CallID);
  r.ToolName = TrimSpace(result.ToolName);
  r.RawInput = input;
  const Json* stdout_cursor = values::Member(output, "stdout_cursor");
  const Json* stderr_cursor = values::Member(output, "stderr_cursor");
  // A missing cursor starts at 0, as does any value int64FromAny cannot read.
  r.Cursor.Stdout = stdout_cursor ? int64FromAny(*stdout_cursor) : 0;
  r.Cursor.Stderr = stderr_cursor ? int64FromAny(*stderr_cursor) : 0;
  r.Origin = event.Origin;
  r.Actor = TrimSpace(result.Actor);
  r.Scope = result.Scope;
  r.ParticipantID = TrimSpace(result.ParticipantID);
  // The result's own actor, scope and participant win; the origin fills only those left blank.
  if (event.Origin) {
    if (r.Actor.empty()) r.Actor = event.Origin->Actor;
    if (r.Scope.empty()) r.Scope = event.Origin->Scope;
    if (r.ParticipantID.empty()) r.ParticipantID = event.Origin->ParticipantID;
  }
  // Checked after everything is filled, so a session id found only in the output or input still
  // passes.
  if (r.CallID.empty() || r.ToolName.empty() || r.Ref.SessionID.empty()) return std::nullopt;
  return r;
}

// ---------------------------------------------------------------------------
// Frames

std::vector<EventEnvelope> StreamFrameEvents(const StreamRequest& request,
                                             const stream::Frame& frame) {
  std::vector<EventEnvelope> out;
  // The embedded event is pushed first so it is delivered before the tool's own event.
  if (frame.Event) {
    if (auto embedded = streamFrameEmbeddedEvent(request, frame)) {
      out.push_back(std::move(*embedded));
    }
  }
  // SPAWN takes its own path whether closed or not; other tools always get a final event when
  // closed, even without text, and an append event only for visible text.
  if (IsSpawn(request)) {
    if (auto tool = subagentStreamFrameEvent(request, frame)) out.push_back(std::move(*tool));
  } else if (frame.Closed) {
    out.push_back(streamFinalFrameEvent(request, frame));
  } else if (!frame.Text.empty() && shouldProjectFrameTextToParentTool(frame)) {
    out.push_back(StreamFrameEvent(request, frame));
  }
  return out;
}

EventEnvelope StreamFrameEvent(const StreamRequest& request, const stream::Frame& frame) {
  Json out = Json::object();
  out["task_id"] = FirstNonEmpty({frame.Ref.TaskID, request.Ref.TaskID});
  out["terminal_id"] = FirstNonEmpty({frame.Ref.TerminalID, request.Ref.TerminalID});
  out["stream"] = TrimSpace(frame.Stream);
  out["text"] = frame.Text;
  out["running"] = frame.Running;
  // Running gives "running", otherwise closed gives "completed", otherwise the state is empty.
  out["state"] = frame.Running ? "running" : frame.Closed ? "completed" : "";
  out["stdout_cursor"] = frame.Cursor.Stdout;
  out["stderr_cursor"] = frame.Cursor.Stderr;
  if (frame.ExitCode) out["exit_code"] = *frame.ExitCode;
  // The envelope status is always running and never an error, even for a frame with an exit code;
  // that code shows only in the raw output.
  return ToolEvent(request, frame, std::move(out), kModeAppend, kToolRunning, false);
}

EventEnvelope streamFinalFrameEvent(const StreamRequest& request, const stream::Frame& frame) {
  // The same status rule serves every tool, not just sub-agents.
  auto [status, error] = subagentFinalToolStatus(frame);
  Json out = FinalRawOutputBase(request, frame, status);
  out["stream"] = TrimSpace(frame.Stream);
  // Trimmed and written only when non-blank, whereas append events keep the text exactly as sent.
  if (std::string text = TrimSpace(frame.Text); !text.empty()) out["text"] = text;
  out["stdout_cursor"] = frame.Cursor.Stdout;
  out["stderr_cursor"] = frame.Cursor.Stderr;
  CopyResultTexts(out, frame.Result.Get(), kFinalResultKeys);
  return ToolEvent(request, frame, std::move(out), kModeFinal, status, error);
}

std::optional<EventEnvelope> subagentStreamFrameEvent(const StreamRequest& request,
                                                      const stream::Frame& frame) {
  // Closed is tested first, so a closed SPAWN frame yields a final event even when it has no text.
  if (frame.Closed) return subagentFinalFrameEvent(request, frame);
  // Progress needs a running frame with text that is not reasoning; anything else gives no tool
  // event.
  if (!frame.Running || frame.Text.empty() || !shouldProjectFrameTextToParentTool(frame)) {
    return std::nullopt;
  }
  // The request's task id names the sub-agent the parent tool started.
  if (const std::string task = TrimSpace(request.Ref.TaskID); !task.empty()) {
    // Copied only so the request's task id replaces the frame's; StreamFrameEvent would otherwise
    // prefer the frame's own id.
    stream::Frame copy = frame;
    copy.Ref.TaskID = task;
    return StreamFrameEvent(request, copy);
  }
  return StreamFrameEvent(request, frame);
}

EventEnvelope subagentFinalFrameEvent(const StreamRequest& request, const stream::Frame& frame) {
  auto [status, error] = subagentFinalToolStatus(frame);
  Json out = FinalRawOutputBase(request, frame, status);
  const Json& result = frame.Result.Get();
  CopyResultTexts(out, result, kSpawnFinalResultKeys);
  std::string answer;
  // The first non-empty key in kSpawnAnswerKeys order wins: an empty "result" with "final_message"
  // "done" gives "done", and with none the trimmed frame text is used.
  for (std::string_view key : kSpawnAnswerKeys) {
    answer = values::Text(result, key);
    if (!answer.empty()) break;
  }
  if (answer.empty()) answer = TrimSpace(frame.Text);
  // "result" is written only if cleaning leaves some text; otherwise the key is absent.
  if (std::string cleaned = sdk::displaypolicy::CleanSubagentFinalOutput(answer);
      !cleaned.empty()) {
    out["result"] = cleaned;
  }
  return ToolEvent(request, frame, std::move(out), kModeFinal, status, error);
}

std::pair<ToolStatus, bool> subagentFinalToolStatus(const stream::Frame& frame) {
  // The frame's state is preferred over the result's "state", and both are lower-cased, so
  // "Cancelled" matches.
  const std::string candidate =
      base::ToLower(FirstNonEmpty({frame.State, values::Text(frame.Result.Get(), "state")}));
  if (candidate == "failed") return {kToolFailed, true};
  if (candidate == "canceled" || candidate == "cancelled") return {kToolCancelled, true};
  if (candidate == "interrupted") return {kToolInterrupted, true};
  // Exit code is consulted only when no state word matched: state "completed" with exit code 3
  // gives failed, while exit code 0 or none gives completed.
  if (frame.ExitCode && *frame.ExitCode != 0) return {kToolFailed, true};
  return {kToolCompleted, false};
}

bool shouldProjectFrameTextToParentTool(const stream::Frame& frame) {
  // A reasoning stream is excluded by name alone, whatever its embedded event says.
  if (base::EqualFold(TrimSpace(frame.Stream), "reasoning")) return false;
  if (!frame.Event) return true;
  const session::Event& event = *frame.Event;
  // A thought chunk named either by the update's SessionUpdate or by the protocol's UpdateType
  // excludes the text.
  if (event.Protocol && event.Protocol->Update &&
      TrimSpace(event.Protocol->Update->SessionUpdate) == session::kUpdateAgentThoughtChunk) {
    return false;
  }
  return !(event.Protocol &&
           TrimSpace(event.Protocol->UpdateType) == session::kUpdateAgentThoughtChunk);
}

std::optional<EventEnvelope> streamFrameEmbeddedEvent(const StreamRequest& request,
                                                      const stream::Frame& frame) {
  if (!frame.Event) return std::nullopt;
  // Cloned so that filling the delegation id and time leaves the frame's event as it was.
  session::Event event = session::CloneEvent(*frame.Event);
  const std::string task = FrameTaskFirst(request, frame);
  // Only a sub-agent scope with a blank delegation id is filled, and only when a task id is known.
  if (event.Scope && event.Scope->Participant.Kind == kScopeSubagent &&
      event.Scope->Participant.DelegationID.empty() && !task.empty()) {
    event.Scope->Participant.DelegationID = task;
  }
  if (event.Time.IsZero()) event.Time = frame.UpdatedAt;

  // Projects a one-element span; a projection that yields no events gives no embedded event.
  std::vector<EventEnvelope> projected =
      projectSessionEvents(request.SessionRef, std::span<const session::Event>(&event, 1));
  if (projected.empty()) return std::nullopt;
  EventEnvelope env = std::move(projected.front());
  Event& e = env.Event;
  // The sub-agent's copy of the parent tool call is dropped so that call does not show twice.
  if (streamFrameEventIsParentToolEcho(request, e)) return std::nullopt;

  if (e.Origin && e.Origin->Scope == kScopeSubagent && !task.empty()) e.Origin->ScopeID = task;
  e.HandleID = FirstNonEmpty({e.HandleID, request.HandleID});
  e.RunID = FirstNonEmpty({e.RunID, request.RunID});
  // The session ref is always replaced by the request's, while handle and run ids keep the event's
  // own when present.
  e.SessionRef = request.SessionRef;
  // Marked transient, then anchored to the parent call and tool; anchoring marks transient again,
  // which writes the same values.
  e.Meta = markStreamFrameAnchor(markStreamFrameTransient(e.Meta.Get()), request.CallID,
                                 request.ToolName);
  if (e.OccurredAt.IsZero()) e.OccurredAt = frame.UpdatedAt;
  return env;
}

bool streamFrameEventIsParentToolEcho(const StreamRequest& request, const Event& event) {
  const std::string call_id = TrimSpace(request.CallID);
  // Without a call id on the request nothing can count as an echo.
  if (call_id.empty()) return false;
  std::string event_call;
  std::string event_tool;
  if (event.Kind == kEventToolCall && event.ToolCall) {
    event_call = event.ToolCall->CallID;
    event_tool = event.ToolCall->ToolName;
  } else if (event.Kind == kEventToolResult && event.ToolResult) {
    event_call = event.ToolResult->CallID;
    event_tool = event.ToolResult->ToolName;
  } else {
    return false;
  }
  if (TrimSpace(event_call) != call_id) return false;
  const std::string a = TrimSpace(request.ToolName);
  const std::string b = TrimSpace(event_tool);
  // A blank tool name on either side matches; otherwise names compare case-insensitively, so equal
  // call ids with one tool name missing still count as an echo.
  return a.empty() || b.empty() || base::EqualFold(a, b);
}

// ---------------------------------------------------------------------------
// Markers

base::Json streamFrameMeta(std::string_view mode) {
  Json out = withNuvrelRuntimeSection(Json(), "stream", Json{{"mode", std::string(mode)}});
  out["nuvrel"]["transient"] = true;
  return out;
}

base::Json markStreamFrameTransient(const base::Json& meta) {
  // The stream mode written here is "append", so embedded events read as appends under their
  // parent call.
  Json out = withNuvrelRuntimeSection(meta, "stream", Json{{"mode", kModeAppend}});
  out["nuvrel"]["transient"] = true;
  return out;
}

base::Json markStreamFrameAnchor(const base::Json& meta, std::string_view call_id,
                                 std::string_view tool_name) {
  const std::string call = TrimSpace(call_id);
  const std::string tool = TrimSpace(tool_name);
  // When both are blank the meta is returned unchanged and not even marked transient.
  if (call.empty() && tool.empty()) return meta;
  // Blank values are left out by the section writer.
  Json out = withNuvrelRuntimeSection(markStreamFrameTransient(meta), "stream",
                                      Json{{"parent_call_id", call}, {"parent_tool", tool}});
  return out;
}

// ---------------------------------------------------------------------------
// Conversions

std::int64_t int64FromAny(const base::Json& value) {
  // A raw number is parsed from its text; a result that is still raw gives 0, which stops the
  // recursion.
  if (base::IsRaw(value)) {
    // A number the decoder kept digit for digit.
    auto parsed = base::Parse(base::RawText(value));
    if (!parsed || base::IsRaw(*parsed)) return 0;
    return int64FromAny(*parsed);
  }
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    // 2^63 or more gives 0 rather than wrapping to a negative value.
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return 0;
    return static_cast<std::int64_t>(u);
  }
  if (value.is_number()) return values::Integer(value);
  // Text is trimmed, then parsed in base 10: " 15 " gives 15, "0x1f" gives 0.
  if (value.is_string()) return ParseInt64(TrimSpace(value.get_ref<const std::string&>()));
  return 0;
}

bool boolValue(const base::Json& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (!value.is_string()) return false;
  const std::string text = TrimSpace(value.get_ref<const std::string&>());
  // Only these exact spellings count after trimming: "True" is true, but "tRUE", "yes" and "on"
  // are false.
  return text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true" ||
         text == "True";
}

}  // namespace nuvrel::gateway::core
