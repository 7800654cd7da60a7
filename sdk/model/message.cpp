/*
 * Builds, reads and deep-copies conversation messages made of tagged parts, and keeps a
 * copy-on-write list of shared messages. Constructors turn surface inputs (plain text, user-input
 * items, flat tool calls) into parts. Accessors walk a message's parts in order and pick them by
 * the payload they carry; they turn tool uses back into flat calls and the first tool result into
 * a decoded response. Cloning recurses through tool-result content, so the Clone functions give
 * copies at every depth. MessageList holds each message behind a shared pointer to const. A
 * changeable message comes only from Mutable, which first copies a message that another holder
 * shares.
 */
#include "sdk/model/message.h"

#include <algorithm>
#include <memory>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/text/text.h"
#include "sdk/model/tool_input.h"

namespace nuvrel::sdk::model {
namespace {

// An absent replay stays absent; otherwise the provider, kind and token are copied field by field.
std::optional<ReplayMeta> CloneReplay(const std::optional<ReplayMeta>& replay) {
  if (!replay) return std::nullopt;
  return ReplayMeta{replay->Provider, replay->Kind, replay->Token};
}

// VisibleText is set only when the source has one, so a present empty text stays present and an
// absent one stays absent.
ReasoningPart CloneReasoning(const ReasoningPart& r) {
  ReasoningPart out;
  if (r.VisibleText) out.VisibleText = std::string(*r.VisibleText);
  out.Visibility = r.Visibility;
  out.Replay = CloneReplay(r.Replay);
  out.ProviderDetails = r.ProviderDetails;
  return out;
}

ToolUsePart CloneToolUse(const ToolUsePart& t) {
  ToolUsePart out;
  out.ID = t.ID;
  out.Name = t.Name;
  // Input is copied as stored, with no normalizing.
  out.Input = t.Input;
  out.Replay = CloneReplay(t.Replay);
  out.ProviderDetails = t.ProviderDetails;
  return out;
}

ToolResultPart CloneToolResult(const ToolResultPart& t) {
  ToolResultPart out;
  out.ToolUseID = t.ToolUseID;
  out.Name = t.Name;
  // CloneParts calls back into ClonePart, so tool results nested inside content are copied at
  // every depth.
  out.Content = CloneParts(t.Content);
  out.IsError = t.IsError;
  return out;
}

// Every present payload is copied whatever Kind says, so a part with several payloads, or with a
// payload that does not match its kind, keeps them all.
Part ClonePart(const Part& p) {
  Part out;
  out.Kind = p.Kind;
  if (p.Text) out.Text = TextPart{p.Text->Text};
  if (p.Reasoning) out.Reasoning = CloneReasoning(*p.Reasoning);
  if (p.ToolUse) out.ToolUse = CloneToolUse(*p.ToolUse);
  if (p.ToolResult) out.ToolResult = CloneToolResult(*p.ToolResult);
  if (p.Media) out.Media = *p.Media;
  if (p.JSON) out.JSON = JSONPart{p.JSON->Value};
  if (p.FileRef) out.FileRef = *p.FileRef;
  return out;
}

Part TextPartOf(std::string_view text) {
  Part p;
  p.Kind = kPartText;
  // The text is kept as given, blank or not; callers that drop blank text check before calling.
  p.Text = TextPart{std::string(text)};
  return p;
}

Part ToolUsePartOf(const ToolCall& call) {
  Part p;
  p.Kind = kPartToolUse;
  ToolUsePart use;
  use.ID = call.ID;
  use.Name = call.Name;
  // The arguments are trimmed before NormalizeToolUseInput produces the stored Input.
  use.Input = NormalizeToolUseInput(base::TrimSpace(call.Args));
  // A blank signature gives no replay. A non-blank one is stored untrimmed with empty provider and
  // kind, and ToolCalls trims it on the way back, so " sig " reads back as "sig".
  if (!base::TrimSpace(call.ThoughtSignature).empty()) {
    use.Replay = ReplayMeta{.Provider = "", .Kind = "", .Token = call.ThoughtSignature};
  }
  p.ToolUse = std::move(use);
  return p;
}

// The non-empty texts one per line, appended where they are rather than
// copied out to be joined.
template <typename Text>
std::string JoinedTexts(const std::vector<Part>& parts, Text text) {
  std::string out;
  bool first = true;
  for (const Part& p : parts) {
    const std::string* t = text(p);
    // Parts the selector maps to null or to an empty string add nothing, not even a separator:
    // texts "a", "" and "b" give "a", a newline, then "b".
    if (t == nullptr || t->empty()) continue;
    if (!first) out += '\n';
    out += *t;
    first = false;
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// Accessors

std::optional<std::string> Part::JSONValue() const {
  // An empty value counts as no value, so a tool result whose encoding failed reads as carrying no
  // JSON.
  if (!JSON || JSON->Value.empty()) return std::nullopt;
  return JSON->Value;
}

std::string Message::TextContent() const {
  return JoinedTexts(Parts, [](const Part& p) { return p.Text ? &p.Text->Text : nullptr; });
}

std::vector<ReasoningPart> Message::ReasoningParts() const {
  std::vector<ReasoningPart> out;
  for (const Part& p : Parts) {
    if (p.Reasoning) out.push_back(CloneReasoning(*p.Reasoning));
  }
  return out;
}

std::string Message::ReasoningText() const {
  return JoinedTexts(Parts, [](const Part& p) -> const std::string* {
    // Reasoning whose VisibleText is absent is skipped here, though ReasoningParts still returns
    // it.
    return p.Reasoning && p.Reasoning->VisibleText ? &*p.Reasoning->VisibleText : nullptr;
  });
}

std::vector<ToolUsePart> Message::ToolUses() const {
  std::vector<ToolUsePart> out;
  for (const Part& p : Parts) {
    if (p.ToolUse) out.push_back(CloneToolUse(*p.ToolUse));
  }
  return out;
}

std::vector<ToolCall> Message::ToolCalls() const {
  std::vector<ToolCall> out;
  for (const Part& p : Parts) {
    if (!p.ToolUse) continue;
    const ToolUsePart& use = *p.ToolUse;
    ToolCall call;
    call.ID = use.ID;
    call.Name = use.Name;
    call.Args = ToolUseInputArgs(use.Input);
    // Without a replay the signature stays empty.
    if (use.Replay) call.ThoughtSignature = base::TrimSpace(use.Replay->Token);
    out.push_back(std::move(call));
  }
  return out;
}

std::vector<ToolResultPart> Message::ToolResults() const {
  std::vector<ToolResultPart> out;
  for (const Part& p : Parts) {
    if (p.ToolResult) out.push_back(CloneToolResult(*p.ToolResult));
  }
  return out;
}

std::optional<ToolResponse> Message::ToolResponse() const {
  // Only the first part with a tool-result payload counts, whatever its Kind; later results are
  // ignored.
  auto part = std::find_if(Parts.begin(), Parts.end(),
                           [](const Part& p) { return p.ToolResult.has_value(); });
  if (part == Parts.end()) return std::nullopt;
  const ToolResultPart& first = *part->ToolResult;
  model::ToolResponse out;
  out.ID = first.ToolUseID;
  out.Name = first.Name;
  // Only the first content part is read, and only its JSON payload.
  if (!first.Content.empty()) {
    if (auto value = first.Content.front().JSONValue()) {
      // Anything but an object (a decoding failure, an array, null) leaves
      // the result empty.
      if (auto decoded = base::Parse(*value); decoded && decoded->is_object()) {
        out.Result = std::move(*decoded);
      }
    }
  }
  // The result becomes an empty object when there was no content, no JSON value or a non-object
  // value, so Result is never left absent.
  if (out.Result.IsAbsent()) out.Result = base::Json::object();
  return out;
}

bool Message::HasMedia(std::string_view modality) const {
  for (const Part& p : Parts) {
    if (p.Media && (modality.empty() || p.Media->Modality == modality)) return true;
  }
  return false;
}

bool Message::HasImages() const {
  return HasMedia(kModalityImage);
}

// ---------------------------------------------------------------------------
// Constructors

Message NewTextMessage(std::string_view role, std::string_view text) {
  Message m;
  m.Role = std::string(role);
  // Whitespace-only text is not empty, so it still yields a text part, unlike the builders below
  // that trim before checking.
  if (!text.empty()) m.Parts.push_back(TextPartOf(text));
  return m;
}

Message NewReasoningMessage(std::string_view role, std::string_view text,
                            std::string_view visibility) {
  Message m;
  m.Role = std::string(role);
  // Empty text returns the role alone, whatever the visibility.
  if (text.empty()) return m;
  Part p;
  p.Kind = kPartReasoning;
  ReasoningPart r;
  r.VisibleText = std::string(text);
  r.Visibility = visibility.empty() ? std::string(kReasoningVisible) : std::string(visibility);
  p.Reasoning = std::move(r);
  m.Parts.push_back(std::move(p));
  return m;
}

Part NewToolResultJSONPart(std::string_view tool_use_id, std::string_view tool_name,
                           const base::Json& result, bool is_error) {
  Part json_part;
  json_part.Kind = kPartJSON;
  JSONPart payload;
  // Written as Go writes a map: keys sorted at every level.
  auto encoded =
      base::KeysAscend(result) ? base::Marshal(result) : base::Marshal(base::SortKeys(result));
  // When encoding fails, Value stays empty and the json part is still attached; JSONValue then
  // reports no value, so ToolResponse yields an empty object.
  if (encoded) payload.Value = std::move(*encoded);
  json_part.JSON = std::move(payload);

  Part p;
  p.Kind = kPartToolResult;
  ToolResultPart tr;
  tr.ToolUseID = std::string(tool_use_id);
  tr.Name = std::string(tool_name);
  tr.Content.push_back(std::move(json_part));
  tr.IsError = is_error;
  p.ToolResult = std::move(tr);
  return p;
}

std::vector<ContentPart> ContentPartsFromParts(const std::vector<Part>& parts) {
  std::vector<ContentPart> out;
  for (const Part& p : parts) {
    // Here both the kind and the matching payload are required, unlike the accessors. Images held
    // by URI, file ID or local ref are dropped, and so are reasoning and tool parts.
    if (p.Kind == kPartText && p.Text) {
      out.push_back(ContentPart{.Type = kContentPartText, .Text = p.Text->Text});
    } else if (p.Kind == kPartMedia && p.Media && p.Media->Modality == kModalityImage &&
               p.Media->Source.Kind == kMediaSourceInline) {
      out.push_back(ContentPart{.Type = kContentPartImage,
                                .MimeType = p.Media->MimeType,
                                .Data = p.Media->Source.Data,
                                .FileName = p.Media->Name});
    }
  }
  return out;
}

Message MessageFromContentParts(std::string_view role, const std::vector<ContentPart>& parts) {
  Message m;
  m.Role = std::string(role);
  for (const ContentPart& c : parts) {
    // Any type other than image, unknown ones included, becomes a text part, even with empty text.
    if (c.Type == kContentPartImage) {
      Part p;
      p.Kind = kPartMedia;
      MediaPart media;
      media.Modality = kModalityImage;
      media.Source.Kind = kMediaSourceInline;
      media.Source.Data = c.Data;
      media.MimeType = c.MimeType;
      media.Name = c.FileName;
      p.Media = std::move(media);
      m.Parts.push_back(std::move(p));
    } else {
      m.Parts.push_back(TextPartOf(c.Text));
    }
  }
  return m;
}

Message MessageFromTextAndContentParts(std::string_view role, std::string_view text,
                                       const std::vector<ContentPart>& parts) {
  // Copied so the prompt can be inserted without touching the caller's items.
  std::vector<ContentPart> list = parts;
  const bool has_text = !base::TrimSpace(text).empty();
  // With no items the text is kept as given, untrimmed.
  if (has_text && list.empty()) return NewTextMessage(role, text);
  if (has_text) {
    bool carried = false;
    for (const ContentPart& c : list) {
      // Only a text item with non-blank text counts as carrying the prompt; its content is not
      // compared with the prompt.
      if (c.Type == kContentPartText && !base::TrimSpace(c.Text).empty()) {
        carried = true;
        break;
      }
    }
    if (!carried) {
      // Example: prompt "hi" with items [image] gives [text "hi", image]; with items [text "hi
      // again", image] the prompt is dropped. A blank prompt adds nothing, so a blank prompt with
      // no items gives a message with no parts.
      list.insert(list.begin(), ContentPart{.Type = kContentPartText, .Text = std::string(text)});
    }
  }
  return MessageFromContentParts(role, list);
}

Message MessageFromToolCalls(std::string_view role, const std::vector<ToolCall>& calls,
                             std::string_view text) {
  Message m;
  m.Role = std::string(role);
  if (!base::TrimSpace(text).empty()) m.Parts.push_back(TextPartOf(text));
  for (const ToolCall& call : calls) m.Parts.push_back(ToolUsePartOf(call));
  return m;
}

Message MessageFromAssistantParts(std::string_view text, std::string_view reasoning,
                                  const std::vector<ToolCall>& calls) {
  Message m;
  // The role is always assistant, and parts come in the fixed order reasoning, text, tool uses.
  m.Role = kRoleAssistant;
  if (!base::TrimSpace(reasoning).empty()) {
    Part p;
    p.Kind = kPartReasoning;
    // Visibility is always visible, with no replay and no provider details.
    p.Reasoning = ReasoningPart{.VisibleText = std::string(reasoning),
                                .Visibility = kReasoningVisible,
                                .Replay = std::nullopt,
                                .ProviderDetails = {}};
    m.Parts.push_back(std::move(p));
  }
  if (!base::TrimSpace(text).empty()) m.Parts.push_back(TextPartOf(text));
  for (const ToolCall& call : calls) m.Parts.push_back(ToolUsePartOf(call));
  return m;
}

// ---------------------------------------------------------------------------
// Clones

std::vector<Part> CloneParts(const std::vector<Part>& parts) {
  std::vector<Part> out;
  out.reserve(parts.size());
  for (const Part& p : parts) out.push_back(ClonePart(p));
  return out;
}

Message CloneMessage(const Message& message) {
  Message out;
  out.Role = message.Role;
  out.Parts = CloneParts(message.Parts);
  // Origin is copied only when present.
  if (message.Origin) out.Origin = *message.Origin;
  return out;
}

std::vector<Message> CloneMessages(const std::vector<Message>& messages) {
  std::vector<Message> out;
  out.reserve(messages.size());
  for (const Message& m : messages) out.push_back(CloneMessage(m));
  return out;
}

// ---------------------------------------------------------------------------
// MessageList

MessageList::MessageList(std::initializer_list<Message> messages) {
  items_.reserve(messages.size());
  // Elements of an initializer list are const, so each message is copied, not moved.
  for (const Message& m : messages) items_.push_back(std::make_shared<const Message>(m));
}

MessageList::MessageList(std::vector<Message> messages) {
  items_.reserve(messages.size());
  // The vector is taken by value so each message can be moved out of it.
  for (Message& m : messages) items_.push_back(std::make_shared<const Message>(std::move(m)));
}

MessageList::MessageList(std::vector<Shared> messages) : items_(std::move(messages)) {
  // Dropping nulls keeps every item non-null, which operator[], front, back and the iterators rely
  // on when they dereference.
  std::erase(items_, nullptr);
}

void MessageList::push_back(Message message) {
  items_.push_back(std::make_shared<const Message>(std::move(message)));
}

void MessageList::push_back(Shared message) {
  if (message) items_.push_back(std::move(message));
}

Message& MessageList::Mutable(std::size_t i) {
  // at throws std::out_of_range for an index past the end, unlike operator[].
  Shared& slot = items_.at(i);
  // A slot shared with another list copy or an outside holder is swapped for a fresh deep copy, so
  // the other holders keep seeing the old message. When the count is one the message is changed in
  // place. Keep the returned reference only until the list is next copied, because a later copy
  // shares the message and would see further changes.
  if (slot.use_count() > 1) slot = std::make_shared<const Message>(CloneMessage(*slot));
  // The list is the only holder now, and it created the message as mutable.
  return const_cast<Message&>(*slot);
}

std::vector<Message> MessageList::ToVector() const {
  std::vector<Message> out;
  out.reserve(items_.size());
  // Deep copies, so changing the result never reaches messages in the list.
  for (const Shared& m : items_) out.push_back(CloneMessage(*m));
  return out;
}

}  // namespace nuvrel::sdk::model
