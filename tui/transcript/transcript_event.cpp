/*
 * Turns one gateway core event into the transcript events it shows: narrative and notices,
 * lifecycle and participant states, plan updates, tool calls and results, and approval waits and
 * reviews. ProjectGatewayEventToTranscriptEvents fills the fields shared by all of them (scope,
 * scope id, time), then hands off to a projector chosen by the event's kind and payload.
 * Afterwards it stamps the parent call and tool named in the event's meta on each projected event
 * and sanitizes its display text. A usage event, when present, is appended last. Raw tool input
 * and output are read first from the protocol update, then from the protocol tool call, and only
 * then from the payload's own map.
 */
#include "tui/transcript/transcript_event.h"

#include <nlohmann/json.hpp>

#include "base/text/text.h"
#include "sdk/displaypolicy/displaypolicy.h"
#include "tui/acpprojector/tool_text.h"
#include "tui/blocks/blocks.h"
#include "tui/transcript/approval_text.h"
#include "tui/transcript/tool_display.h"
#include "tui/tuikit/sanitize.h"

namespace nuvrel::tui::tuiapp {

namespace core = gateway::core;
namespace policy = sdk::displaypolicy;

// The first non-empty scope among Origin, Narrative and Participant wins. Any value other than the
// subagent or participant scope, including none, maps to the main scope.
ACPProjectionScope gatewayEventScope(const core::Event& event) {
  std::string scope;
  if (event.Origin && !event.Origin->Scope.empty()) {
    scope = event.Origin->Scope;
  } else if (event.Narrative && !event.Narrative->Scope.empty()) {
    scope = event.Narrative->Scope;
  } else if (event.Participant && !event.Participant->Scope.empty()) {
    scope = event.Participant->Scope;
  }
  if (scope == kScopeSubagent) return kScopeSubagent;
  if (scope == kScopeParticipant) return kScopeParticipant;
  return kScopeMain;
}

// Returns the trimmed origin ScopeID, else the session id, else the turn id, which may be empty.
std::string gatewayEventScopeID(const core::Event& event) {
  if (event.Origin) {
    if (std::string id = base::TrimSpace(event.Origin->ScopeID); !id.empty()) return id;
  }
  if (std::string id = base::TrimSpace(event.SessionRef.SessionID); !id.empty()) return id;
  return base::TrimSpace(event.TurnID);
}

std::string gatewayToolDisplayName(std::string_view name, std::string_view title,
                                   std::string_view kind) {
  // Kind is tried before title, although the parameters list title first.
  return firstTrimmed({std::string(name), std::string(kind), std::string(title)});
}

// Trimmed and lower-cased, so a source like "ACP_x" counts as ACP. A participant kind of "acp" in
// any case also counts.
bool gatewayEventFromACP(const core::Event& event) {
  if (!event.Origin) return false;
  const std::string source = base::ToLower(base::TrimSpace(event.Origin->Source));
  return source == "acp" || source.starts_with("acp_") ||
         base::EqualFold(base::TrimSpace(event.Origin->ParticipantKind), "acp");
}

std::string gatewayDisplayActor(std::string_view fallback, const core::Event& event) {
  if (event.Origin) {
    if (std::string actor = base::TrimSpace(event.Origin->Actor); !actor.empty()) return actor;
  }
  return base::TrimSpace(fallback);
}

// The status is trimmed and compared in any case, so " FAILED " also gives "stderr".
std::string transcriptToolStream(std::string_view status, bool failed) {
  return failed || base::EqualFold(base::TrimSpace(status), "failed") ? "stderr" : "stdout";
}

namespace {

// Returns a reference into the event or payload; the public wrappers below copy it into a value.
// The payload's map is returned even when it is empty.
const base::Json& firstNonEmpty(const core::JSONMap& payload, const core::Event& event,
                                bool output) {
  if (event.Protocol) {
    if (event.Protocol->Update) {
      const auto& m = output ? event.Protocol->Update->RawOutput : event.Protocol->Update->RawInput;
      if (!m.Empty()) return m.Get();
    }
    if (event.Protocol->ToolCall) {
      const auto& m =
          output ? event.Protocol->ToolCall->RawOutput : event.Protocol->ToolCall->RawInput;
      if (!m.Empty()) return m.Get();
    }
  }
  return payload.Get();
}

// Only a non-empty object counts; arrays and scalars never do.
bool hasEntries(const base::Json& map) {
  return map.is_object() && !map.empty();
}

bool isPlanTool(std::string_view name) {
  return base::EqualFold(name, "PLAN");
}

// Everything but narrative and notice text reaches the terminal as it stands,
// and comes from models, tools or external agents: strip escape sequences and
// controls here, once, or mark them where the text says what runs. Tool
// output keeps lone CRs, which its panel applies.
void sanitizeDisplayTexts(TranscriptEvent& ev) {
  for (std::string* s :
       {&ev.Actor, &ev.ToolName, &ev.ToolKind, &ev.ToolStatus, &ev.ToolTaskID, &ev.ToolTaskAction,
        &ev.ToolTaskInput, &ev.ToolTaskTargetKind, &ev.ApprovalTool, &ev.ApprovalStatus,
        &ev.ApprovalText, &ev.State, &ev.AnchorToolName}) {
    *s = tuikit::SanitizeLogText(*s);
  }
  // What a call runs is shown to its last byte, its controls marked: a
  // dropped escape sequence would hide the text the shell still ran.
  for (std::string* s : {&ev.ToolTitle, &ev.ToolArgs, &ev.ToolFullArgs, &ev.ApprovalCommand}) {
    *s = tuikit::ShowControlCharacters(*s);
  }
  ev.ToolOutput = tuikit::SanitizeLogTextKeepCR(ev.ToolOutput);
  // Plan entry text gets the same escape stripping as the other plain fields.
  for (PlanEntry& e : ev.PlanEntries) {
    e.Content = tuikit::SanitizeLogText(e.Content);
    e.Status = tuikit::SanitizeLogText(e.Status);
  }
}

// Each task field is derived from input, output and meta together. A call has no output yet and
// passes null.
void setTaskFields(TranscriptEvent& ev, const base::Json& in, const base::Json& out,
                   const base::Json& meta) {
  ev.ToolTaskID = policy::ToolTaskID(in, out, meta);
  ev.ToolTaskAction = policy::ToolTaskAction(in, out, meta);
  ev.ToolTaskInput = policy::ToolTaskInput(in, out, meta);
  ev.ToolTaskTargetKind = policy::ToolTaskTargetKind(in, out, meta);
}

// Takes the shared fields by value and fills in the tool fields. PLAN tools return nothing, since
// plans have their own event kind.
std::optional<TranscriptEvent> projectToolCall(const core::Event& event, TranscriptEvent ev) {
  const core::ToolCallPayload& p = *event.ToolCall;
  const std::string name = gatewayToolDisplayName(p.ToolName, p.ToolTitle, p.ToolKind);
  if (isPlanTool(name)) return std::nullopt;
  std::string status = base::TrimSpace(p.Status);
  // An empty status or "started" is shown as "running".
  if (status.empty() || p.Status == "started") status = "running";
  const std::string kind = base::TrimSpace(p.ToolKind);
  const std::string title = base::TrimSpace(p.ToolTitle);
  const std::string semantic = policy::SemanticToolName(name, p.ToolKind);
  const base::Json in = gatewayProtocolRawInput(p.RawInput, event);
  const std::string titleArgs = toolTitleDisplayArgs(semantic, p.ToolKind, p.ToolTitle);
  const std::string start = acpprojector::FormatToolStart(name, &in);
  ev.Kind = kTranscriptTool;
  ev.Actor = gatewayDisplayActor(p.Actor, event);
  ev.ToolCallID = base::TrimSpace(p.CallID);
  ev.ToolName = name;
  ev.ToolKind = kind;
  ev.ToolTitle = title;
  // Falls back to the title's arguments and then to the formatted start line when the input yields
  // none.
  ev.ToolArgs = toolDisplayArgs(semantic, in, {titleArgs, start});
  ev.ToolFullArgs = toolDisplayFullArgs(semantic, in);
  ev.ToolStatus = status;
  setTaskFields(ev, in, nullptr, event.Meta.Get());
  return ev;
}

// A refused call's result names the policy's action instead of the tool's
// output; with an approval asked, the approval was refused.
std::string toolRefusal(const base::Json& out) {
  // Example: {"policy_action":"x","approval_required":true} gives "rejected". Without
  // approval_required true it gives "denied", and a missing or blank policy_action gives "".
  if (!out.is_object()) return "";
  const auto action = out.find("policy_action");
  if (action == out.end() || !action->is_string() || base::IsBlank(action->get<std::string>())) {
    return "";
  }
  const auto asked = out.find("approval_required");
  return asked != out.end() && asked->is_boolean() && asked->get<bool>() ? "rejected" : "denied";
}

// The result says its command still runs ("running" true, or the state
// "running").
bool commandRunsOn(const base::Json& out) {
  if (!out.is_object()) return false;
  const auto running = out.find("running");
  if (running != out.end() && running->is_boolean() && running->get<bool>()) return true;
  const auto state = out.find("state");
  return state != out.end() && state->is_string() &&
         base::EqualFold(base::TrimSpace(state->get<std::string>()), "running");
}

// With no status, the payload's Error flag gives "failed", else "completed". The call counts as
// failed on that flag or on a "failed" status in any case.
std::optional<TranscriptEvent> projectToolResult(const core::Event& event, TranscriptEvent ev) {
  const core::ToolResultPayload& p = *event.ToolResult;
  const std::string name = gatewayToolDisplayName(p.ToolName, p.ToolTitle, p.ToolKind);
  if (isPlanTool(name)) return std::nullopt;
  std::string status = base::TrimSpace(p.Status);
  if (status.empty()) status = p.Error ? "failed" : "completed";
  const bool failed = p.Error || base::EqualFold(status, "failed");
  const std::string semantic = policy::SemanticToolName(name, p.ToolKind);
  const base::Json in = gatewayProtocolRawInput(p.RawInput, event);
  const base::Json out = gatewayProtocolRawOutput(p.RawOutput, event);
  // A SPAWN result shows input merged with its output rather than the raw input.
  const base::Json display =
      base::EqualFold(semantic, "SPAWN") ? policy::SpawnDisplayInputForResult(in, out) : in;
  const std::string resultText = acpprojector::FormatToolResult(name, &display, &out, status);
  const std::string output = toolDisplayOutput(semantic, display, out, resultText, status, failed);
  ev.ToolArgs = toolDisplayArgs(semantic, display,
                                {toolTitleDisplayArgs(semantic, p.ToolKind, p.ToolTitle),
                                 acpprojector::FormatToolStart(name, &display)});
  // A successful result with input or output entries may replace the arguments line with a header
  // taken from its output.
  if (!failed && (hasEntries(in) || hasEntries(out))) {
    if (std::string header = toolDisplayResultHeader(semantic, output); !header.empty()) {
      ev.ToolArgs = header;
    }
  }
  ev.Kind = kTranscriptTool;
  ev.Actor = gatewayDisplayActor(p.Actor, event);
  ev.ToolCallID = base::TrimSpace(p.CallID);
  ev.ToolName = name;
  ev.ToolKind = base::TrimSpace(p.ToolKind);
  ev.ToolTitle = base::TrimSpace(p.ToolTitle);
  ev.ToolFullArgs = toolDisplayFullArgs(semantic, display);
  ev.ToolOutput = toolDisplayPanelOutput(semantic, output);
  ev.ToolStream = transcriptToolStream(status, failed);
  ev.ToolStatus = status;
  ev.ToolError = failed;
  // A refusal is looked for only in failed results.
  if (failed) ev.ToolRefusal = toolRefusal(out);
  setTaskFields(ev, in, out, event.Meta.Get());
  ev.Final = transcriptToolStatusFinal(status, failed);
  // The call returned while its command goes on: the command's own end
  // comes later, on its stream.
  ev.ToolCommandRunning = ev.Final && !failed && commandRunsOn(out);
  return ev;
}

// Notice and system-message kinds become notices, and user messages become user narrative.
// Assistant messages branch on Role: reasoning is pushed before the reply, user and notice/system
// roles reuse the helpers, and any other role yields nothing.
void projectNarrative(const core::Event& event, const TranscriptEvent& base,
                      std::vector<TranscriptEvent>& out) {
  const core::NarrativePayload& p = *event.Narrative;
  const auto notice = [&](std::string_view kind) {
    std::string text = base::TrimSpace(p.Text);
    if (text.empty()) return;
    TranscriptEvent ev = base;
    ev.Kind = kTranscriptNotice;
    ev.NarrativeKind = std::string(kind);
    ev.Text = std::move(text);
    ev.Final = true;
    out.push_back(std::move(ev));
  };
  const auto user = [&] {
    std::string text = base::TrimSpace(p.Text);
    // User text is shown only in the main scope.
    if (base.Scope != kScopeMain || text.empty()) return;
    TranscriptEvent ev = base;
    ev.Kind = kTranscriptNarrative;
    ev.NarrativeKind = kNarrativeUser;
    ev.Text = std::move(text);
    ev.Final = true;
    out.push_back(std::move(ev));
  };
  if (event.Kind == core::kEventNotice || event.Kind == core::kEventSystemMessage) {
    notice(kNarrativeNotice);
    return;
  }
  if (event.Kind == core::kEventUserMessage) {
    user();
    return;
  }
  // An assistant message, by role.
  if (p.Role == "assistant") {
    const auto chunk = [&](std::string_view kind, const std::string& text) {
      // Empty chunks are skipped. A chunk of only white space is kept while streaming and dropped
      // only once final. Assistant text is not trimmed.
      if (text.empty() || (p.Final && base::IsBlank(text))) return;
      TranscriptEvent ev = base;
      ev.Kind = kTranscriptNarrative;
      ev.NarrativeKind = std::string(kind);
      ev.Actor = gatewayDisplayActor(p.Actor, event);
      ev.Text = text;
      ev.Final = p.Final;
      out.push_back(std::move(ev));
    };
    chunk(kNarrativeReasoning, p.ReasoningText);
    chunk(kNarrativeAssistant, p.Text);
  } else if (p.Role == "user") {
    user();
  } else if (p.Role == "notice" || p.Role == "system") {
    const std::size_t before = out.size();
    notice(p.Role == "notice" ? kNarrativeNotice : kNarrativeSystem);
    // The actor is set only when a notice was actually pushed, i.e. its text was not blank.
    if (out.size() > before) out.back().Actor = gatewayDisplayActor(p.Actor, event);
  }
}

// Where the call's approval stands: asked of the user or being reviewed,
// it waits; approved, it goes on. A refusal changes nothing: the call's
// refused result follows and says so.
void projectApprovalWait(const core::Event& event, const TranscriptEvent& common,
                         std::vector<TranscriptEvent>& out) {
  // A blank tool call id gives nothing. An automatic review waits while in progress and goes on
  // once approved. Otherwise approved goes on, rejected gives nothing, and any other status waits.
  const core::ApprovalPayload& p = *event.ApprovalPayload;
  const std::string id = base::TrimSpace(p.ToolCallID);
  if (id.empty()) return;
  std::string wait;
  if (isAutomaticApprovalEvent(&p)) {
    if (p.ReviewStatus == core::kReviewInProgress) wait = kApprovalWaiting;
    if (p.ReviewStatus == core::kReviewApproved) wait = kApprovalAllowed;
  } else if (p.Status == core::kApprovalApproved) {
    wait = kApprovalAllowed;
  } else if (p.Status != core::kApprovalRejected) {
    wait = kApprovalWaiting;
  }
  if (wait.empty()) return;
  TranscriptEvent ev = common;
  ev.Kind = kTranscriptTool;
  ev.Actor = gatewayDisplayActor("", event);
  ev.ToolCallID = id;
  ev.ToolName = base::TrimSpace(p.ToolName);
  ev.ToolStatus = wait == kApprovalWaiting ? core::kToolWaitingApproval : core::kToolRunning;
  ev.ToolApprovalWait = std::move(wait);
  out.push_back(std::move(ev));
}

}  // namespace

std::vector<TranscriptEvent> ProjectApprovalAllowed(const core::Event& event) {
  // Without an approval payload nothing is projected. Otherwise the event is projected as usual
  // with its approval status set to approved.
  if (!event.ApprovalPayload) return {};
  core::Event allowed = event;
  allowed.ApprovalPayload->Status = core::kApprovalApproved;
  return ProjectGatewayEventToTranscriptEvents(allowed);
}

base::Json gatewayProtocolRawInput(const core::JSONMap& payload, const core::Event& event) {
  return firstNonEmpty(payload, event, false);
}

base::Json gatewayProtocolRawOutput(const core::JSONMap& payload, const core::Event& event) {
  return firstNonEmpty(payload, event, true);
}

// At most one branch below runs per event; a kind whose payload is missing or blank projects
// nothing, apart from usage.
std::vector<TranscriptEvent> ProjectGatewayEventToTranscriptEvents(const core::Event& event) {
  TranscriptEvent common;
  common.Scope = gatewayEventScope(event);
  common.ScopeID = gatewayEventScopeID(event);
  common.OccurredAt = event.OccurredAt;
  // Tool events from ACP carry DisableToolGrouping.
  const bool fromACP = gatewayEventFromACP(event);

  std::vector<TranscriptEvent> out;
  const std::string& kind = event.Kind;
  if ((kind == core::kEventNotice || kind == core::kEventSystemMessage ||
       kind == core::kEventUserMessage || kind == core::kEventAssistantMessage) &&
      event.Narrative) {
    projectNarrative(event, common, out);
  } else if (kind == core::kEventLifecycle && event.Lifecycle &&
             !base::IsBlank(event.Lifecycle->Status)) {
    TranscriptEvent ev = common;
    ev.Kind = kTranscriptLifecycle;
    // The lifecycle state is trimmed and lower-cased; the participant action below is only
    // trimmed.
    ev.State = base::ToLower(base::TrimSpace(event.Lifecycle->Status));
    ev.Actor = gatewayDisplayActor(event.Lifecycle->Actor, event);
    out.push_back(std::move(ev));
  } else if (kind == core::kEventParticipant && event.Participant &&
             !base::IsBlank(event.Participant->Action)) {
    TranscriptEvent ev = common;
    ev.Kind = kTranscriptParticipant;
    ev.State = base::TrimSpace(event.Participant->Action);
    out.push_back(std::move(ev));
  } else if (kind == core::kEventPlanUpdate && event.Plan && !event.Plan->Entries.empty()) {
    TranscriptEvent ev = common;
    ev.Kind = kTranscriptPlan;
    for (const core::PlanEntryPayload& e : event.Plan->Entries) {
      ev.PlanEntries.push_back({e.Content, e.Status});
    }
    out.push_back(std::move(ev));
  } else if (kind == core::kEventToolCall && event.ToolCall) {
    TranscriptEvent ev = common;
    ev.DisableToolGrouping = fromACP;
    if (auto t = projectToolCall(event, std::move(ev))) out.push_back(std::move(*t));
  } else if (kind == core::kEventToolResult && event.ToolResult) {
    TranscriptEvent ev = common;
    ev.DisableToolGrouping = fromACP;
    if (auto t = projectToolResult(event, std::move(ev))) out.push_back(std::move(*t));
  } else if ((kind == core::kEventApprovalRequested || kind == core::kEventApprovalReview) &&
             event.ApprovalPayload) {
    // The wait event, if any, comes before the review line. Only an automatic review adds a final
    // approval line; a request never does.
    projectApprovalWait(event, common, out);
    const core::ApprovalPayload& p = *event.ApprovalPayload;
    std::string line;
    if (kind == core::kEventApprovalReview && isAutomaticApprovalEvent(&p)) {
      line = automaticApprovalReviewDisplayText(&p);
    }
    if (!line.empty()) {
      TranscriptEvent ev = common;
      ev.Kind = kTranscriptApproval;
      ev.Final = true;
      ev.Actor = gatewayDisplayActor("", event);
      ev.ToolCallID = base::TrimSpace(p.ToolCallID);
      ev.ApprovalTool = base::TrimSpace(p.ToolName);
      ev.ApprovalCommand = approvalCommandPreview(p.RawInput, kApprovalPreviewLimit);
      ev.ApprovalStatus = base::TrimSpace(p.ReviewStatus);
      ev.ApprovalText = std::move(line);
      out.push_back(std::move(ev));
    }
  }

  // The parent call and tool under nuvrel.runtime.stream in the meta are stamped on every event
  // projected above. Sanitizing follows so the anchor's tool name is cleaned too.
  const base::Json& meta = event.Meta.Get();
  const std::string anchorID =
      core::EventMetaString(meta, {"nuvrel", "runtime", "stream", "parent_call_id"});
  const std::string anchorTool =
      core::EventMetaString(meta, {"nuvrel", "runtime", "stream", "parent_tool"});
  for (TranscriptEvent& ev : out) {
    ev.AnchorToolCallID = anchorID;
    ev.AnchorToolName = anchorTool;
    sanitizeDisplayTexts(ev);
  }
  // Usage is appended after the loop, so it gets no anchor and no sanitizing. It is added even
  // when nothing else was projected.
  if (event.Usage) {
    TranscriptEvent ev = common;
    ev.Kind = kTranscriptUsage;
    ev.Usage = *event.Usage;
    out.push_back(std::move(ev));
  }
  return out;
}

}  // namespace nuvrel::tui::tuiapp
