// The gateway event's helpers and JSON form.

#include "gateway/core/event.h"

#include <limits>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/text/text.h"
#include "gateway/core/values.h"
#include "sdk/runtime/runtime.h"

namespace nuvrel::gateway::core {
namespace {

using base::Json;
using base::TrimSpace;
using values::FirstNonEmpty;
namespace session = sdk::session;

// ---------------------------------------------------------------------------
// Usage

// The first of `keys` whose value reads as a non-zero integer.
std::int64_t FirstNonZero(const Json& obj, std::initializer_list<std::string_view> keys) {
  // Keys are tried in order, and a key that is present but reads as zero does not stop the search:
  // {"prompt_tokens":0,"input_tokens":12} gives 12. The result is 0 when no key gives a non-zero
  // value.
  for (std::string_view key : keys) {
    if (const Json* v = values::Member(obj, key)) {
      if (std::int64_t n = values::Integer(*v); n != 0) return n;
    }
  }
  return 0;
}

// Reads obj[outer][inner] as an integer, or 0 when either level is missing.
std::int64_t NestedInteger(const Json& obj, std::string_view outer, std::string_view inner) {
  const Json* nested = values::Member(obj, outer);
  if (nested == nullptr) return 0;
  const Json* v = values::Member(*nested, inner);
  return v == nullptr ? 0 : values::Integer(*v);
}

// Reads token counts from one payload object and accepts both spellings, prompt/completion and
// input/output. It gives nothing for a non-object or when every count is zero, so an event without
// usage carries no usage payload.
std::optional<UsageSnapshot> UsageFromPayload(const Json& obj) {
  if (!obj.is_object()) return std::nullopt;
  UsageSnapshot u;
  u.PromptTokens = FirstNonZero(obj, {"prompt_tokens", "input_tokens"});
  u.CompletionTokens = FirstNonZero(obj, {"completion_tokens", "output_tokens"});
  u.TotalTokens = FirstNonZero(obj, {"total_tokens"});
  // A missing total is derived from the parts: prompt 100 and completion 20 give 120. An explicit
  // total is kept even when it differs from the sum of the parts.
  if (u.TotalTokens == 0 && (u.PromptTokens != 0 || u.CompletionTokens != 0)) {
    // Counts come from outside: a sum beyond the range stays at its end.
    if (__builtin_add_overflow(u.PromptTokens, u.CompletionTokens, &u.TotalTokens)) {
      // Signed addition can only overflow when both addends share a sign, so the prompt count's
      // sign decides which end of the range the total sticks to.
      u.TotalTokens = u.PromptTokens > 0 ? std::numeric_limits<std::int64_t>::max()
                                         : std::numeric_limits<std::int64_t>::min();
    }
  }
  // Cached counts take the first non-zero of several spellings. Only then are the nested details
  // objects tried, input details before prompt details.
  u.CachedInputTokens =
      FirstNonZero(obj, {"cached_input_tokens", "cached_prompt_tokens", "cached_tokens",
                         "prompt_cache_hit_tokens", "cache_read_input_tokens"});
  if (u.CachedInputTokens == 0) {
    u.CachedInputTokens = NestedInteger(obj, "input_tokens_details", "cached_tokens");
  }
  if (u.CachedInputTokens == 0) {
    u.CachedInputTokens = NestedInteger(obj, "prompt_tokens_details", "cached_tokens");
  }
  // When all four counts are zero, for example in an object of unrelated keys, the payload has no
  // usage.
  if (u == UsageSnapshot{}) return std::nullopt;
  return u;
}

// ---------------------------------------------------------------------------
// Approval payload

// The text items of a list, trimmed, blanks dropped; nothing for any other value.
std::vector<std::string> TextList(const Json* value) {
  std::vector<std::string> out;
  // A missing value or any non-array gives an empty list, which callers read as not given.
  if (value == nullptr || !value->is_array()) return out;
  for (const Json& item : *value) {
    // Non-text items are skipped, not converted.
    if (!item.is_string()) continue;
    std::string text = TrimSpace(item.get_ref<const std::string&>());
    if (!text.empty()) out.push_back(std::move(text));
  }
  return out;
}

// Gives the member at key only when values::IsFilledObject accepts it; otherwise null, so callers
// fall through to their next source.
const Json* FilledObject(const Json& obj, std::string_view key) {
  const Json* v = values::Member(obj, key);
  return v != nullptr && values::IsFilledObject(*v) ? v : nullptr;
}

// ---------------------------------------------------------------------------
// JSON

void PutMap(Json& obj, std::string_view key, const JSONMap& map) {
  // Keys are sorted before writing, so the JSON form has a stable key order.
  base::PutObject(obj, key, base::SortKeys(map.Get()));
}

// Writes the payload only when the optional is set, so an absent payload leaves no key. Overload
// resolution picks the ToJson for each payload type.
template <typename T>
void PutOptional(Json& obj, std::string_view key, const std::optional<T>& value) {
  if (value) obj[std::string(key)] = ToJson(*value);
}

}  // namespace

// ---------------------------------------------------------------------------
// `_meta`

std::string EventMetaString(const Json& meta, std::span<const std::string_view> path) {
  // Without this check an empty path would return meta itself whenever meta is a string.
  if (path.empty()) return "";
  const Json* current = &meta;
  for (std::string_view key : path) {
    // Each key descends one level, and a missing step ends the walk with empty text. For example,
    // path {"nuvrel","runtime","mode"} over {"nuvrel":{}} stops at runtime.
    current = values::Member(*current, key);
    if (current == nullptr) return "";
  }
  // Numbers or booleans at the end of the path are not converted to text.
  return current->is_string() ? TrimSpace(current->get_ref<const std::string&>()) : "";
}

std::string EventMetaString(const Json& meta, std::initializer_list<std::string_view> path) {
  // Adapts a braced list to the span overload; the list's storage lives for the whole call.
  return EventMetaString(meta, std::span<const std::string_view>(path.begin(), path.size()));
}

// Works on copies at each level (out, nuvrel, runtime, target) and writes them back from the
// innermost outward. Each parent is a copy, so skipping a write-back would lose the child's
// changes.
Json withNuvrelRuntimeSection(const Json& meta, std::string_view section, const Json& values) {
  // A present value that is not an object is replaced by a fresh object, and what it held is
  // dropped.
  auto object_or_new = [](const Json& parent, std::string_view key) {
    const Json* v = values::Member(parent, key);
    return v != nullptr && v->is_object() ? *v : Json::object();
  };
  Json out = meta.is_object() ? meta : Json::object();
  Json nuvrel = object_or_new(out, "nuvrel");
  // version is set on every call and overwrites any earlier value.
  nuvrel["version"] = 1;
  Json runtime = object_or_new(nuvrel, "runtime");
  Json target = object_or_new(runtime, section);
  if (values.is_object()) {
    // Keys in values replace the same keys in the section, and keys not in values are kept. A
    // blank text value neither writes nor erases, so an existing key keeps its old value.
    for (const auto& [key, value] : values.items()) {
      if (value.is_null()) continue;
      if (value.is_string()) {
        std::string text = TrimSpace(value.get_ref<const std::string&>());
        if (!text.empty()) target[key] = std::move(text);
        continue;
      }
      // Numbers, booleans, objects and arrays are copied as they are.
      target[key] = value;
    }
  }
  runtime[std::string(section)] = std::move(target);
  nuvrel["runtime"] = std::move(runtime);
  out["nuvrel"] = std::move(nuvrel);
  return out;
}

std::optional<UsageSnapshot> usageSnapshotFromSessionEvent(const session::Event* event) {
  // A null event, or meta that is not an object, gives no usage.
  if (event == nullptr) return std::nullopt;
  const Json& meta = event->Meta.Get();
  if (!meta.is_object()) return std::nullopt;
  // A "usage" entry decides alone, whatever it holds.
  if (const Json* usage = values::Member(meta, "usage")) return UsageFromPayload(*usage);
  // The SDK section is read only when meta has no usage key. Unlike the usage key, an SDK usage
  // that yields nothing falls through to meta's top level.
  const Json* sdk = values::Member(meta, "nuvrel");
  if (sdk != nullptr) sdk = values::Member(*sdk, "sdk");
  if (sdk != nullptr) {
    if (const Json* usage = values::Member(*sdk, "usage")) {
      if (auto u = UsageFromPayload(*usage)) return u;
    }
  }
  // Top-level counts are read as is: meta {"input_tokens":5} gives prompt 5 and total 5.
  return UsageFromPayload(meta);
}

// ---------------------------------------------------------------------------
// Origins

EventScope scopeFromSessionEvent(const session::Event& event) {
  // A scope whose participant id is blank counts as main even if its other fields are set. Any
  // participant kind other than an exact subagent becomes participant.
  if (!event.Scope || TrimSpace(event.Scope->Participant.ID).empty()) return kScopeMain;
  return event.Scope->Participant.Kind == kScopeSubagent ? kScopeSubagent : kScopeParticipant;
}

std::string actorDisplayFromSessionEvent(const session::Event& event) {
  // The name is preferred; the id shows only when the name is empty.
  return FirstNonEmpty({event.Actor.Name, event.Actor.ID});
}

// Picks the scope id by scope. A subagent prefers its participant session id, and a participant
// prefers the turn. Any other scope, main included, uses the session id and then the turn.
// All-empty inputs give empty text.
std::string canonicalScopeID(const session::SessionRef& ref, std::string_view scope,
                             std::string_view participant_id,
                             std::string_view participant_session_id, std::string_view turn_id) {
  if (scope == kScopeSubagent) {
    return FirstNonEmpty({participant_session_id, participant_id, turn_id});
  }
  if (scope == kScopeParticipant) {
    return FirstNonEmpty({turn_id, participant_session_id, participant_id});
  }
  return FirstNonEmpty({ref.SessionID, turn_id});
}

std::optional<EventOrigin> canonicalOriginFromSessionEvent(const session::SessionRef& ref,
                                                           const session::Event& event) {
  // Every field is a trimmed copy taken from the event's scope.
  EventOrigin o;
  o.Scope = scopeFromSessionEvent(event);
  std::string turn_id;
  if (event.Scope) {
    o.Source = TrimSpace(event.Scope->Source);
    o.ParticipantID = TrimSpace(event.Scope->Participant.ID);
    o.ParticipantKind = TrimSpace(event.Scope->Participant.Kind);
    o.ParticipantSessionID = TrimSpace(event.Scope->ACP.SessionID);
    turn_id = TrimSpace(event.Scope->TurnID);
  }
  // ScopeID depends on the Scope set above, so that assignment has to come first.
  o.ScopeID = canonicalScopeID(ref, o.Scope, o.ParticipantID, o.ParticipantSessionID, turn_id);
  o.Actor = actorDisplayFromSessionEvent(event);
  // An origin that holds nothing beyond the default main scope is dropped, so events without
  // origin data carry no origin key. A main origin with only a session id still counts.
  if (o.Scope == kScopeMain && o.ScopeID.empty() && o.Source.empty() && o.Actor.empty() &&
      o.ParticipantID.empty() && o.ParticipantKind.empty() && o.ParticipantSessionID.empty()) {
    return std::nullopt;
  }
  return o;
}

std::optional<EventOrigin> canonicalOriginFromApproval(const sdk::runtime::ApprovalRequest* request,
                                                       const session::SessionRef& handle_ref,
                                                       std::string_view handle_turn_id) {
  if (request == nullptr) return std::nullopt;
  const Json& meta = request->Metadata.Get();
  // The request's own reference is used only when its session id is non-blank; otherwise the
  // handle's reference is used.
  const session::SessionRef& ref =
      TrimSpace(request->SessionRef.SessionID).empty() ? handle_ref : request->SessionRef;
  EventOrigin o;
  o.ParticipantID = values::Text(meta, "participant_id");
  o.ParticipantKind = values::Text(meta, "participant_kind");
  // A generic session_id key in metadata stands in for participant_session_id.
  o.ParticipantSessionID = FirstNonEmpty(
      {values::Text(meta, "participant_session_id"), values::Text(meta, "session_id")});
  const std::string turn_id = FirstNonEmpty({request->TurnID, handle_turn_id});

  const Json* subagent = values::Member(meta, "subagent");
  const std::string scope_word = values::Text(meta, "scope");
  // Scope is settled in this order: a boolean true subagent flag, then any participant id or
  // participant session id, then the scope word compared without letter case, else main. The text
  // "true" is not a boolean, so it does not count. For example,
  // {"participant_id":"p1","scope":"subagent"} yields participant because the id check comes
  // first.
  if (subagent != nullptr && subagent->is_boolean() && subagent->get<bool>()) {
    o.Scope = kScopeSubagent;
  } else if (!o.ParticipantID.empty() || !o.ParticipantSessionID.empty()) {
    o.Scope = kScopeParticipant;
  } else if (base::EqualFold(scope_word, kScopeSubagent)) {
    o.Scope = kScopeSubagent;
  } else if (base::EqualFold(scope_word, kScopeParticipant)) {
    o.Scope = kScopeParticipant;
  } else {
    o.Scope = kScopeMain;
  }

  // An explicit scope_id wins. Otherwise a subagent prefers task_id, and main falls back to
  // canonicalScopeID with the resolved reference and turn.
  o.ScopeID = values::Text(meta, "scope_id");
  if (o.ScopeID.empty()) {
    if (o.Scope == kScopeSubagent) {
      o.ScopeID =
          FirstNonEmpty({values::Text(meta, "task_id"), o.ParticipantSessionID, o.ParticipantID});
    } else if (o.Scope == kScopeParticipant) {
      o.ScopeID = FirstNonEmpty({o.ParticipantSessionID, o.ParticipantID});
    } else {
      o.ScopeID =
          canonicalScopeID(ref, kScopeMain, o.ParticipantID, o.ParticipantSessionID, turn_id);
    }
  }
  // Source and actor come only from metadata.
  o.Source = values::Text(meta, "source");
  o.Actor = values::Text(meta, "agent");
  return o;
}

// ---------------------------------------------------------------------------
// Approval payload

std::optional<ApprovalPayload> canonicalApprovalPayload(
    const sdk::runtime::ApprovalRequest* request) {
  // Builds the payload in layers. The runtime call gives the defaults. The protocol approval
  // overrides the id and name when they are non-blank and supplies raw input and options. For the
  // review fields, metadata comes before raw input.
  if (request == nullptr) return std::nullopt;
  ApprovalPayload p;
  p.ToolCallID = TrimSpace(request->Call.ID);
  p.ToolName = FirstNonEmpty({request->Tool.Name, request->Call.Name});
  // A new payload is always pending.
  p.Status = kApprovalPending;
  if (request->Approval) {
    const session::ProtocolApproval& approval = *request->Approval;
    if (std::string id = TrimSpace(approval.ToolCall.ID); !id.empty()) p.ToolCallID = id;
    if (std::string name = TrimSpace(approval.ToolCall.Name); !name.empty()) p.ToolName = name;
    // The protocol's raw input is taken even when it is empty; the call's input text is then tried
    // below.
    p.RawInput = approval.ToolCall.RawInput;
    for (const session::ProtocolApprovalOption& option : approval.Options) {
      p.Options.push_back({.ID = TrimSpace(option.ID),
                           .Name = TrimSpace(option.Name),
                           .Kind = TrimSpace(option.Kind)});
    }
  }
  // Falls back to parsing the call's input text. Text that fails to parse, or parses to anything
  // but an object, leaves an empty map.
  if (p.RawInput.Empty()) {
    p.RawInput = JSONMap();
    const std::string input = TrimSpace(request->Call.Input);
    if (!input.empty()) {
      if (auto parsed = base::Parse(input); parsed && parsed->is_object()) {
        p.RawInput = std::move(*parsed);
      }
    }
  }

  const Json& meta = request->Metadata.Get();
  const Json& input = p.RawInput.Get();
  // Each review field reads metadata first and raw input second, so when both carry
  // approval_reason, metadata's text is used.
  p.Reason = FirstNonEmpty(
      {values::Text(meta, "approval_reason"), values::Text(input, "approval_reason")});
  p.Justification =
      FirstNonEmpty({values::Text(meta, "justification"), values::Text(input, "justification")});
  p.SandboxPermissions = FirstNonEmpty(
      {values::Text(meta, "sandbox_permissions"), values::Text(input, "sandbox_permissions")});
  p.PrefixRule = TextList(values::Member(meta, "prefix_rule"));
  // A missing metadata list, or one of blanks only, falls back to the input's list.
  if (p.PrefixRule.empty()) p.PrefixRule = TextList(values::Member(input, "prefix_rule"));
  if (const Json* extra = FilledObject(meta, "additional_permissions")) {
    p.AdditionalPermissions = *extra;
  } else if (const Json* extra = FilledObject(input, "additional_permissions")) {
    p.AdditionalPermissions = *extra;
  }

  // A payload with no tool name, raw input, options or reason is dropped; a tool call id alone
  // does not keep it.
  if (!p.ToolName.empty() || !p.RawInput.Empty() || !p.Options.empty() || !p.Reason.empty()) {
    return p;
  }
  return std::nullopt;
}

std::optional<ApprovalPayload> cloneApprovalPayload(const ApprovalPayload* payload) {
  // Records copy their maps and lists deeply.
  if (payload == nullptr) return std::nullopt;
  return *payload;
}

// ---------------------------------------------------------------------------
// Cursors

base::Result<std::size_t> startIndexAfterCursor(std::span<const EventEnvelope> envelopes,
                                                std::string_view cursor) {
  // Delegates to the template. When cursors repeat, the first match decides.
  return startIndexAfterCursorInLog(envelopes, cursor);
}

base::Result<std::vector<EventEnvelope>> replayAfterCursor(std::span<const EventEnvelope> envelopes,
                                                           std::string_view cursor,
                                                           std::int64_t limit) {
  // An empty log returns before the cursor is checked, so an unknown cursor is not an error there.
  if (envelopes.empty()) return std::vector<EventEnvelope>{};
  auto start = startIndexAfterCursor(envelopes, cursor);
  // An unknown cursor passes cursor_not_found to the caller unchanged.
  if (!start) return std::unexpected(start.error());
  auto rest = envelopes.subspan(*start);
  // A limit of zero or less means no limit. The unsigned cast happens only after the positive
  // check, so a negative limit is never converted. For example, 5 envelopes after the cursor with
  // limit 2 return the first 2.
  if (limit > 0 && static_cast<std::uint64_t>(limit) < rest.size()) {
    rest = rest.first(static_cast<std::size_t>(limit));
  }
  return std::vector<EventEnvelope>(rest.begin(), rest.end());
}

// ---------------------------------------------------------------------------
// JSON

Json ToJson(const EventOrigin& v) {
  // Each text field is written through PutString, so an origin holding only a scope writes just
  // that key.
  Json out = Json::object();
  base::PutString(out, "scope", v.Scope);
  base::PutString(out, "scope_id", v.ScopeID);
  base::PutString(out, "source", v.Source);
  base::PutString(out, "actor", v.Actor);
  base::PutString(out, "participant_id", v.ParticipantID);
  base::PutString(out, "participant_kind", v.ParticipantKind);
  base::PutString(out, "participant_session_id", v.ParticipantSessionID);
  return out;
}

Json ToJson(const UsageSnapshot& v) {
  Json out = Json::object();
  // Each count goes through PutInt: usage with prompt 5, cached 0, completion 0 and total 5 writes
  // only prompt_tokens and total_tokens.
  base::PutInt(out, "prompt_tokens", v.PromptTokens);
  base::PutInt(out, "cached_input_tokens", v.CachedInputTokens);
  base::PutInt(out, "completion_tokens", v.CompletionTokens);
  base::PutInt(out, "total_tokens", v.TotalTokens);
  return out;
}

Json ToJson(const NarrativePayload& v) {
  Json out = Json::object();
  base::PutString(out, "role", v.Role);
  base::PutString(out, "actor", v.Actor);
  base::PutString(out, "text", v.Text);
  base::PutString(out, "reasoning_text", v.ReasoningText);
  base::PutBool(out, "final", v.Final);
  base::PutString(out, "visibility", v.Visibility);
  base::PutString(out, "update_type", v.UpdateType);
  base::PutString(out, "scope", v.Scope);
  base::PutString(out, "participant_id", v.ParticipantID);
  return out;
}

Json ToJson(const ToolCallPayload& v) {
  Json out = Json::object();
  base::PutString(out, "call_id", v.CallID);
  base::PutString(out, "tool_name", v.ToolName);
  base::PutString(out, "tool_kind", v.ToolKind);
  base::PutString(out, "tool_title", v.ToolTitle);
  PutMap(out, "raw_input", v.RawInput);
  base::PutString(out, "status", v.Status);
  base::PutString(out, "actor", v.Actor);
  base::PutString(out, "scope", v.Scope);
  base::PutString(out, "participant_id", v.ParticipantID);
  return out;
}

Json ToJson(const ToolResultPayload& v) {
  Json out = Json::object();
  base::PutString(out, "call_id", v.CallID);
  base::PutString(out, "tool_name", v.ToolName);
  base::PutString(out, "tool_kind", v.ToolKind);
  base::PutString(out, "tool_title", v.ToolTitle);
  PutMap(out, "raw_input", v.RawInput);
  PutMap(out, "raw_output", v.RawOutput);
  base::PutString(out, "status", v.Status);
  base::PutBool(out, "error", v.Error);
  base::PutString(out, "actor", v.Actor);
  base::PutString(out, "scope", v.Scope);
  base::PutString(out, "participant_id", v.ParticipantID);
  return out;
}

Json ToJson(const PlanEntryPayload& v) {
  Json out = Json::object();
  base::PutString(out, "content", v.Content);
  base::PutString(out, "status", v.Status);
  base::PutString(out, "priority", v.Priority);
  return out;
}

Json ToJson(const PlanPayload& v) {
  Json out = Json::object();
  Json entries = Json::array();
  // Entries are written in their stored order.
  for (const PlanEntryPayload& e : v.Entries) entries.push_back(ToJson(e));
  base::PutArray(out, "entries", std::move(entries));
  return out;
}

Json ToJson(const ApprovalOption& v) {
  Json out = Json::object();
  base::PutString(out, "id", v.ID);
  base::PutString(out, "name", v.Name);
  base::PutString(out, "kind", v.Kind);
  return out;
}

Json ToJson(const ApprovalPayload& v) {
  Json out = Json::object();
  base::PutString(out, "tool_call_id", v.ToolCallID);
  base::PutString(out, "tool_name", v.ToolName);
  PutMap(out, "raw_input", v.RawInput);
  base::PutString(out, "reason", v.Reason);
  base::PutString(out, "justification", v.Justification);
  base::PutString(out, "sandbox_permissions", v.SandboxPermissions);
  base::PutStringList(out, "prefix_rule", v.PrefixRule);
  PutMap(out, "additional_permissions", v.AdditionalPermissions);
  base::PutString(out, "status", v.Status);
  Json options = Json::array();
  // Options keep their input order.
  for (const ApprovalOption& o : v.Options) options.push_back(ToJson(o));
  base::PutArray(out, "options", std::move(options));
  base::PutString(out, "review_id", v.ReviewID);
  base::PutString(out, "review_status", v.ReviewStatus);
  base::PutString(out, "review_text", v.ReviewText);
  base::PutString(out, "risk", v.Risk);
  base::PutString(out, "authorization", v.Authorization);
  base::PutString(out, "decision_source", v.DecisionSource);
  return out;
}

Json ToJson(const ParticipantPayload& v) {
  Json out = Json::object();
  base::PutString(out, "participant_id", v.ParticipantID);
  base::PutString(out, "participant_kind", v.ParticipantKind);
  base::PutString(out, "role", v.Role);
  base::PutString(out, "label", v.Label);
  base::PutString(out, "action", v.Action);
  base::PutString(out, "session_id", v.SessionID);
  base::PutString(out, "parent_turn_id", v.ParentTurnID);
  base::PutString(out, "delegation_id", v.DelegationID);
  base::PutString(out, "actor", v.Actor);
  base::PutString(out, "scope", v.Scope);
  return out;
}

Json ToJson(const LifecyclePayload& v) {
  Json out = Json::object();
  base::PutString(out, "status", v.Status);
  base::PutString(out, "reason", v.Reason);
  base::PutString(out, "actor", v.Actor);
  base::PutString(out, "scope", v.Scope);
  base::PutString(out, "participant_id", v.ParticipantID);
  return out;
}

Json ToJson(const Event& v) {
  Json out = Json::object();
  // kind, occurred_at and session_ref are written without a blank check, so every event has those
  // keys. Each payload below is written only when present.
  out["kind"] = v.Kind;
  base::PutString(out, "handle_id", v.HandleID);
  base::PutString(out, "run_id", v.RunID);
  base::PutString(out, "turn_id", v.TurnID);
  out["occurred_at"] = v.OccurredAt.FormatRFC3339Nano();
  out["session_ref"] = session::ToJson(v.SessionRef);
  PutOptional(out, "origin", v.Origin);
  PutMap(out, "_meta", v.Meta);
  // The protocol part is written by the session library's own ToJson.
  if (v.Protocol) out["protocol"] = session::ToJson(*v.Protocol);
  PutOptional(out, "usage", v.Usage);
  PutOptional(out, "narrative", v.Narrative);
  PutOptional(out, "tool_call", v.ToolCall);
  PutOptional(out, "tool_result", v.ToolResult);
  PutOptional(out, "plan", v.Plan);
  PutOptional(out, "approval", v.ApprovalPayload);
  PutOptional(out, "participant", v.Participant);
  PutOptional(out, "lifecycle", v.Lifecycle);
  return out;
}

Json ToJson(const EventEnvelope& v) {
  Json out = Json::object();
  base::PutString(out, "cursor", v.Cursor);
  // event is always written, while cursor is checked through PutString and err through
  // PutOptional.
  out["event"] = ToJson(v.Event);
  PutOptional(out, "err", v.Err);
  return out;
}

}  // namespace nuvrel::gateway::core
