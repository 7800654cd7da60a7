// Event typing, text and notice views, canonicalisation and the visibility
// predicates.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json/json.h"
#include "base/text/text.h"
#include "sdk/session/reasoning.h"
#include "sdk/session/session.h"

namespace nuvrel::sdk::session {
namespace {

using base::Json;
using base::TrimSpace;

// The text value under `key` of an object, or nothing when it is not text.
std::string TextMember(const Json& obj, const char* key) {
  // Empty covers an absent key, a non-text value and an empty string alike, so callers cannot tell
  // these apart.
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

}  // namespace

// Flattens protocol content recursively. Raw JSON text is parsed and read again, an object gives
// its "text" member or else its "content" member, an array joins its elements' texts with
// newlines, and a string is itself. Numbers, booleans and null give empty.
std::string TextFromProtocolContent(const Json& content) {
  if (base::IsRaw(content)) {
    const std::string raw = base::RawText(content);
    if (raw.empty()) return "";
    auto parsed = base::Parse(raw);
    // Raw text that does not parse as JSON is returned as it is rather than dropped.
    if (!parsed) return raw;
    return TextFromProtocolContent(*parsed);
  }
  if (content.is_object()) {
    std::string text = TextMember(content, "text");
    // An empty or non-text "text" falls back to "content", so {"text":1,"content":"c"} gives "c".
    if (!text.empty()) return text;
    return TextMember(content, "content");
  }
  if (content.is_array()) {
    std::vector<std::string> texts;
    for (const Json& element : content) {
      std::string text = TextFromProtocolContent(element);
      // Empty elements are skipped so they leave no blank lines:
      // [{"text":"a"},{"x":1},{"content":"b"}] gives "a\nb".
      if (!text.empty()) texts.push_back(std::move(text));
    }
    return base::Join(texts, "\n");
  }
  if (content.is_string()) return content.get<std::string>();
  return "";
}

namespace {

// The text canonicalisation carries into the protocol payload.
std::string RuntimeText(const Event& event) {
  // Non-empty message text takes precedence over the event's own Text.
  if (event.Message) {
    std::string text = event.Message->TextContent();
    if (!text.empty()) return text;
  }
  return event.Text;
}

// Gives an event with text a payload update that matches its type. It fills sessionUpdate and
// content only where they are missing, so a payload's own kind or content is kept. Types other
// than user, compact, assistant and tool call, and events without text, are left unchanged.
void EnsureProtocolText(Event& event) {
  const std::string text = RuntimeText(event);
  if (text.empty()) return;
  std::string wanted;
  if (event.Type == kEventTypeUser) {
    wanted = kUpdateUserMessageChunk;
  } else if (event.Type == kEventTypeCompact) {
    wanted = kUpdateCompact;
    // A compact event with no payload also gets the checkpoint method, which EventTypeOf maps to
    // compact.
    if (!event.Protocol) event.Protocol = EventProtocol{.Method = kMethodContextCheckpoint};
  } else if (event.Type == kEventTypeAssistant) {
    std::string update_type = event.Protocol ? TrimSpace(event.Protocol->UpdateType) : "";
    // An assistant event keeps any update type it already names, such as agent_thought_chunk; only
    // a blank one becomes an agent message chunk.
    wanted = update_type.empty() ? std::string(kUpdateAgentMessageChunk) : update_type;
  } else if (event.Type == kEventTypeToolCall) {
    wanted = kUpdateToolCall;
  } else {
    return;
  }
  // The payload is replaced by a normalised clone, so canonicalising also normalises the payload's
  // views.
  EventProtocol protocol = CloneEventProtocol(event.Protocol ? *event.Protocol : EventProtocol{});
  if (!protocol.Update) protocol.Update = ProtocolUpdate{};
  if (protocol.Update->SessionUpdate.empty()) protocol.Update->SessionUpdate = wanted;
  // Content in any form, even a bare string, is kept. This is why a user update with its own
  // content keeps it over the event's text.
  if (protocol.Update->Content.IsAbsent()) protocol.Update->Content = TextContentObject(text);
  event.Protocol = std::move(protocol);
}

bool IsNotice(const Event* event) {
  return NoticeOf(event).has_value();
}

}  // namespace

// Derives a type from the first rule that fits: an explicit Type, then notices, the lifecycle
// view, the payload method, its update kind, its other views, and finally the message role.
// Anything else is custom, and a null event is custom too.
EventType EventTypeOf(const Event* event) {
  if (event == nullptr) return kEventTypeCustom;
  if (!event->Type.empty()) return event->Type;
  // Any notice view counts, even an empty one; without a view, NoticeOf's other sources decide.
  if (event->Notice || IsNotice(event)) return kEventTypeNotice;
  if (event->Lifecycle) return kEventTypeLifecycle;
  if (event->Protocol) {
    const EventProtocol& own = *event->Protocol;
    // Methods are compared after trimming, so padded methods still match.
    const std::string method = TrimSpace(own.Method);
    if (method == kMethodHandoff) return kEventTypeHandoff;
    if (method == kMethodLifecycle) return kEventTypeLifecycle;
    if (method == kMethodParticipant) return kEventTypeParticipant;
    if (method == kMethodContextCheckpoint) return kEventTypeCompact;
    if (method == kMethodRequestPermission) return kEventTypeLifecycle;

    // The update kind is read from a normalised clone rather than from the payload as stored.
    const EventProtocol normalized = CloneEventProtocol(own);
    if (normalized.Update) {
      const std::string kind = TrimSpace(normalized.Update->SessionUpdate);
      if (kind == kUpdatePlan) return kEventTypePlan;
      if (kind == kUpdateToolCall) return kEventTypeToolCall;
      if (kind == kUpdateToolCallUpdate) return kEventTypeToolResult;
      if (kind == kUpdateUserMessageChunk) return kEventTypeUser;
      if (kind == kUpdateAgentMessageChunk || kind == kUpdateAgentThoughtChunk) {
        return kEventTypeAssistant;
      }
    }
    // A plan view, or an update type that equals plan after trimming and ignoring case, makes a
    // plan when no update kind has decided.
    if (own.Plan || base::EqualFold(TrimSpace(own.UpdateType), kUpdatePlan)) {
      return kEventTypePlan;
    }
    // Views are tried in this fixed order, so a payload with both a tool call and an approval is a
    // tool call.
    if (own.ToolCall) return kEventTypeToolCall;
    if (own.Approval) return kEventTypeLifecycle;
    if (own.Participant) return kEventTypeParticipant;
    if (own.Handoff) return kEventTypeHandoff;
  }
  if (event->Message) {
    const model::Role& role = event->Message->Role;
    if (role == model::kRoleTool) return kEventTypeToolResult;
    if (role == model::kRoleUser) return kEventTypeUser;
    if (role == model::kRoleSystem) return kEventTypeSystem;
    if (role == model::kRoleAssistant) {
      // An assistant message with any tool call is a tool-call event, whatever text it also
      // carries.
      return event->Message->ToolCalls().empty() ? kEventTypeAssistant : kEventTypeToolCall;
    }
  }
  return kEventTypeCustom;
}

// Only a system message whose trimmed text starts with "warn:" or "note:" in any case is a notice.
// "warning:" does not match, and a prefix with nothing after it gives none.
std::optional<EventNotice> MessageNotice(const model::Message& message) {
  if (message.Role != model::kRoleSystem) return std::nullopt;
  const std::string text = TrimSpace(message.TextContent());
  const std::string lower = base::ToLower(text);
  std::string level;
  if (lower.starts_with("warn:")) {
    level = "warn";
  } else if (lower.starts_with("note:")) {
    level = "note";
  } else {
    return std::nullopt;
  }
  // Both prefixes are five ASCII bytes in the original text too.
  std::string rest = TrimSpace(std::string_view(text).substr(5));
  // For example, "  WARN:  disk is low " trims to "WARN:  disk is low"; after the five-byte prefix
  // is cut, the rest trims to "disk is low".
  if (rest.empty()) return std::nullopt;
  return EventNotice{.Level = std::move(level), .Text = std::move(rest)};
}

// Tries three sources in turn: the notice view, then notice_level and notice_text in _meta, then a
// system message's prefix. Each source needs both a level and a text after trimming, and the level
// is lowercased.
std::optional<EventNotice> NoticeOf(const Event* event) {
  if (event == nullptr) return std::nullopt;
  if (event->Notice) {
    EventNotice n{
        .Level = base::ToLower(TrimSpace(event->Notice->Level)),
        .Text = TrimSpace(event->Notice->Text),
        .Kind = TrimSpace(event->Notice->Kind),
        .Meta = event->Notice->Meta,
    };
    // A view that lacks either field falls through instead of failing, so _meta or the message can
    // still supply the notice.
    if (!n.Level.empty() && !n.Text.empty()) return n;
  }
  const Json& meta = event->Meta.Get();
  // Most events name no notice level: that is told without copying a text.
  if (meta.is_object() && meta.contains("notice_level")) {
    // A non-text level, such as a number, reads as empty, so _meta yields no notice.
    std::string level = base::ToLower(TrimSpace(TextMember(meta, "notice_level")));
    std::string text = TrimSpace(TextMember(meta, "notice_text"));
    if (!level.empty() && !text.empty()) {
      // The whole _meta object is copied into the notice's Meta.
      return EventNotice{.Level = std::move(level),
                         .Text = std::move(text),
                         .Kind = TrimSpace(TextMember(meta, "kind")),
                         .Meta = meta};
    }
  }
  if (event->Message) return MessageNotice(*event->Message);
  return std::nullopt;
}

// Returns the first non-empty of these: message text, the untrimmed Text, the trimmed notice text,
// and the text of the payload update's content. If none is set, it returns empty.
std::string EventText(const Event* event) {
  if (event == nullptr) return "";
  if (event->Message) {
    std::string text = event->Message->TextContent();
    if (!text.empty()) return text;
  }
  if (!event->Text.empty()) return event->Text;
  if (event->Notice) {
    std::string text = TrimSpace(event->Notice->Text);
    if (!text.empty()) return text;
  }
  // Normalising the payload keeps the update's content as it is and gives a
  // payload of views only none, so the update is read where it stands.
  if (event->Protocol && event->Protocol->Update) {
    // Update content is not trimmed, so " c " is returned as it is.
    return TextFromProtocolContent(event->Protocol->Update->Content.Get());
  }
  return "";
}

// Works on a clone, so the caller's event is unchanged. It fills a missing Type from EventTypeOf,
// then gives an event with text a payload, then stores reasoning unless the event is transient.
// EnsureProtocolText switches on the Type filled in just before it, so this order is required.
std::optional<Event> CanonicalizeEvent(const Event* event) {
  if (event == nullptr) return std::nullopt;
  Event out = CloneEvent(*event);
  if (out.Type.empty()) out.Type = EventTypeOf(&out);
  EnsureProtocolText(out);
  // Transient events, such as streamed UI-only thoughts, get no reasoning entry.
  if (!IsTransient(&out)) KeepReasoning(out);
  return out;
}

namespace {

// Reasoning is stored at _meta[kMetaRoot][kMetaReasoning]; the root object can also hold other
// keys, such as version.
constexpr char kMetaRoot[] = "nuvrel";
constexpr char kMetaReasoning[] = "reasoning";

std::string StoredReasoning(const Json& meta) {
  if (!meta.is_object()) return "";
  auto root = meta.find(kMetaRoot);
  if (root == meta.end() || !root->is_object()) return "";
  return TextMember(*root, kMetaReasoning);
}

}  // namespace

// When a message is present, its reasoning is used and the stored copy is ignored.
std::string EventReasoning(const Event& event) {
  if (event.Message) return event.Message->ReasoningText();
  return StoredReasoning(event.Meta.Get());
}

// Writes the message's reasoning into _meta and keeps any other keys already under the root. Empty
// reasoning, such as a message with only redacted reasoning, leaves _meta untouched.
void KeepReasoning(Event& event) {
  if (!event.Message) return;
  std::string reasoning = event.Message->ReasoningText();
  if (reasoning.empty()) return;
  Json& meta = event.Meta.Mutable();
  // A _meta that is not an object is replaced by an empty object, and its old value is lost.
  if (!meta.is_object()) meta = Json::object();
  Json& root = meta[kMetaRoot];
  // A new root starts with version 1; an existing root keeps its own keys, including version.
  if (!root.is_object()) root = Json{{"version", 1}};
  root[kMetaReasoning] = std::move(reasoning);
}

// Null, ui_only, overlay and any notice count as transient. Visibility must match exactly, so
// "UI_ONLY" is not transient.
bool IsTransient(const Event* event) {
  if (event == nullptr) return true;
  if (event->Visibility == kVisibilityUIOnly || event->Visibility == kVisibilityOverlay) {
    return true;
  }
  return IsNotice(event);
}

bool IsCanonicalHistoryEvent(const Event* event) {
  // Empty or unknown visibility counts as canonical; mirrors are excluded even though they are not
  // transient.
  return event != nullptr && !IsTransient(event) && event->Visibility != kVisibilityMirror;
}

bool IsInvocationVisibleEvent(const Event* event) {
  // Unlike history, an overlay stays visible to an invocation; ui_only, mirror and notices do not.
  return event != nullptr && event->Visibility != kVisibilityUIOnly &&
         event->Visibility != kVisibilityMirror && !IsNotice(event);
}

// Only user and assistant events that are in canonical history count as shared dialogue.
bool IsSharedDialogueEvent(const Event* event) {
  if (!IsCanonicalHistoryEvent(event)) return false;
  const EventType type = EventTypeOf(event);
  return type == kEventTypeUser || type == kEventTypeAssistant;
}

// An event with no scope or a blank participant id belongs to the main agent and needs only to be
// invocation visible. A participant's event is hidden when its role is exactly delegated or its
// source contains spawn in any case; otherwise it must be shared dialogue.
bool IsMainInvocationVisibleEvent(const Event* event) {
  if (!IsInvocationVisibleEvent(event)) return false;
  if (!event->Scope || TrimSpace(event->Scope->Participant.ID).empty()) return true;
  const EventScope& scope = *event->Scope;
  if (scope.Participant.Role == kParticipantDelegated) return false;
  // A source of " Agent_Spawn " trims and lowercases to agent_spawn, which contains spawn, so the
  // event is hidden.
  if (base::ToLower(TrimSpace(scope.Source)).find("spawn") != std::string::npos) return false;
  return IsSharedDialogueEvent(event);
}

}  // namespace nuvrel::sdk::session
