#pragma once
// The provider-neutral vocabulary of a conversation: messages made of tagged
// parts, user-input items, the flat tool-call view, the constructors every
// engine builds messages with, the accessors that read them, deep copies and
// the JSON form of each record.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/box/box.h"
#include "base/errors/errors.h"
#include "base/json/json.h"
#include "base/json/json_map.h"

namespace nuvrel::sdk::model {

// ---------------------------------------------------------------------------
// Named text types and the values the system gives them

using Role = std::string;
inline constexpr char kRoleUser[] = "user";
inline constexpr char kRoleAssistant[] = "assistant";
inline constexpr char kRoleSystem[] = "system";
inline constexpr char kRoleTool[] = "tool";

using PartKind = std::string;
inline constexpr char kPartText[] = "text";
inline constexpr char kPartReasoning[] = "reasoning";
inline constexpr char kPartToolUse[] = "tool_use";
inline constexpr char kPartToolResult[] = "tool_result";
inline constexpr char kPartMedia[] = "media";
inline constexpr char kPartJSON[] = "json";
inline constexpr char kPartFileRef[] = "file_ref";

using ReasoningVisibility = std::string;
inline constexpr char kReasoningVisible[] = "visible";
// Reasoning the provider returns only in opaque form.
inline constexpr char kReasoningRedacted[] = "redacted";

using MediaModality = std::string;
inline constexpr char kModalityImage[] = "image";

using MediaSourceKind = std::string;
// The bytes are in MediaSource::Data, base64-encoded.
inline constexpr char kMediaSourceInline[] = "inline";

using ContentPartType = std::string;
inline constexpr char kContentPartText[] = "text";
inline constexpr char kContentPartImage[] = "image";

// Raw JSON is a std::string holding the exact bytes of one JSON value (empty
// means absent). A map of provider details maps a provider name ("anthropic")
// to raw JSON that only that provider's adapter reads.
using RawJSONMap = std::map<std::string, std::string>;

// ---------------------------------------------------------------------------
// Records

struct MessageOrigin {
  std::string Provider{};
  std::string Model{};
  std::string RawFinishReason{};
  std::string CreatedAt{};  // free text; nothing in the system fills it
};

// A token the provider wants back when the reasoning or call is replayed.
struct ReplayMeta {
  std::string Provider{};
  std::string Kind{};  // e.g. "thinking_signature"
  std::string Token{};
};

struct TextPart {
  std::string Text{};
};

struct ReasoningPart {
  std::optional<std::string> VisibleText{};  // absent and empty differ
  ReasoningVisibility Visibility{};
  std::optional<ReplayMeta> Replay{};
  RawJSONMap ProviderDetails{};
};

struct ToolUsePart {
  std::string ID{};
  std::string Name{};
  std::string Input{};  // raw JSON, always valid (see NormalizeToolUseInput)
  std::optional<ReplayMeta> Replay{};
  RawJSONMap ProviderDetails{};
};

struct Part;

struct ToolResultPart {
  std::string ToolUseID{};
  std::string Name{};
  std::vector<Part> Content{};  // usually one "json" part
  bool IsError = false;
};

struct MediaSource {
  MediaSourceKind Kind{};
  std::string Data{};  // base64 bytes when Kind is "inline"
  std::string URI{};
  std::string FileID{};
  std::string LocalRef{};
};

struct MediaPart {
  MediaModality Modality{};
  MediaSource Source{};
  std::string MimeType{};
  std::string Name{};
};

struct JSONPart {
  std::string Value{};  // raw JSON
};

struct FileRefPart {
  std::string Name{};
  std::string MimeType{};
  std::string URI{};
  std::string FileID{};
  std::string LocalRef{};
};

// One tagged part: a kind and the payload that kind names. Accessors select
// parts by the payload they carry, not by the kind.
struct Part {
  PartKind Kind{};
  base::Box<TextPart> Text{};
  base::Box<ReasoningPart> Reasoning{};
  base::Box<ToolUsePart> ToolUse{};
  base::Box<ToolResultPart> ToolResult{};
  base::Box<MediaPart> Media{};
  base::Box<JSONPart> JSON{};
  base::Box<FileRefPart> FileRef{};

  // A copy of the JSON payload's value when the part carries one with a
  // non-empty value.
  std::optional<std::string> JSONValue() const;
};

// The flat view of one tool-use part.
struct ToolCall {
  std::string ID{};
  std::string Name{};
  std::string Args{};  // JSON text, or the model's raw text when it was not JSON
  std::string ThoughtSignature{};
};

// The first tool result of a message with its JSON content decoded.
struct ToolResponse {
  std::string ID{};
  std::string Name{};
  base::JSONMap Result{};  // never absent when built by Message::ToolResponse
};

// One item of user input as a surface hands it in.
struct ContentPart {
  ContentPartType Type{};
  std::string Text{};
  std::string MimeType{};
  std::string Data{};  // base64 image bytes
  std::string FileName{};
};

struct Message {
  model::Role Role{};
  std::vector<Part> Parts{};
  base::Box<MessageOrigin> Origin{};

  // Non-empty texts of the parts carrying a text payload, joined by "\n".
  std::string TextContent() const;
  // Deep copies of the reasoning payloads, in order.
  std::vector<ReasoningPart> ReasoningParts() const;
  // Present, non-empty visible reasoning texts joined by "\n".
  std::string ReasoningText() const;
  // Deep copies of the tool-use payloads; inputs stay as stored.
  std::vector<ToolUsePart> ToolUses() const;
  // One ToolCall per tool use, inputs unwrapped, signatures trimmed.
  std::vector<ToolCall> ToolCalls() const;
  // Copies of the tool-result payloads, content deep-copied.
  std::vector<ToolResultPart> ToolResults() const;
  // The first tool result with its JSON object decoded; absent without one.
  std::optional<model::ToolResponse> ToolResponse() const;
  // Whether some part carries media of `modality` (any modality when empty).
  bool HasMedia(std::string_view modality) const;
  bool HasImages() const;
};

// ---------------------------------------------------------------------------
// A conversation that copies cheaply

// Messages in order, each held once and shared by every copy of the list and
// by whoever else holds it: a message in the list is never changed in place
// (Mutable replaces a shared one with a copy first). So a conversation handed
// on every model round, and copied by the layers in between, costs pointers,
// not messages, and a reader can tell a message it has seen before by its
// address.
class MessageList {
 public:
  using value_type = Message;
  using size_type = std::size_t;
  using Shared = std::shared_ptr<const Message>;

  class const_iterator {
   public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = Message;
    using difference_type = std::ptrdiff_t;
    using pointer = const Message*;
    using reference = const Message&;

    const_iterator() = default;
    reference operator*() const { return **at_; }
    pointer operator->() const { return at_->get(); }
    reference operator[](difference_type n) const { return *at_[n]; }
    const_iterator& operator++() { return ++at_, *this; }
    const_iterator operator++(int) { return const_iterator(at_++); }
    const_iterator& operator--() { return --at_, *this; }
    const_iterator operator--(int) { return const_iterator(at_--); }
    const_iterator& operator+=(difference_type n) { return at_ += n, *this; }
    const_iterator& operator-=(difference_type n) { return at_ -= n, *this; }
    friend const_iterator operator+(const_iterator it, difference_type n) { return it += n; }
    friend const_iterator operator+(difference_type n, const_iterator it) { return it += n; }
    friend const_iterator operator-(const_iterator it, difference_type n) { return it -= n; }
    friend difference_type operator-(const const_iterator& a, const const_iterator& b) {
      return a.at_ - b.at_;
    }
    friend bool operator==(const const_iterator&, const const_iterator&) = default;
    friend auto operator<=>(const const_iterator&, const const_iterator&) = default;

   private:
    friend class MessageList;
    explicit const_iterator(std::vector<Shared>::const_iterator at) : at_(at) {}
    std::vector<Shared>::const_iterator at_{};
  };
  using iterator = const_iterator;
  using const_reverse_iterator = std::reverse_iterator<const_iterator>;

  MessageList() = default;
  MessageList(std::initializer_list<Message> messages);
  MessageList(std::vector<Message> messages);  // NOLINT: a list of values converts
  MessageList(std::vector<Shared> messages);   // NOLINT: null entries are dropped

  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  const Message& operator[](std::size_t i) const { return *items_[i]; }
  const Message& front() const { return *items_.front(); }
  const Message& back() const { return *items_.back(); }
  const_iterator begin() const { return const_iterator(items_.begin()); }
  const_iterator end() const { return const_iterator(items_.end()); }
  const_reverse_iterator rbegin() const { return const_reverse_iterator(end()); }
  const_reverse_iterator rend() const { return const_reverse_iterator(begin()); }

  void push_back(Message message);
  void push_back(Shared message);  // a null message is dropped
  void pop_back() { items_.pop_back(); }
  void clear() { items_.clear(); }
  void reserve(std::size_t n) { items_.reserve(n); }
  // The message at `i` for changing, first copied when someone else holds it.
  Message& Mutable(std::size_t i);

  // The shared messages themselves, for readers that remember what they saw.
  const std::vector<Shared>& SharedItems() const { return items_; }
  // A deep copy of every message, as a plain vector.
  std::vector<Message> ToVector() const;

 private:
  std::vector<Shared> items_;
};

// ---------------------------------------------------------------------------
// Constructors (results share nothing with their arguments)

// No parts when `text` is empty; otherwise one text part holding it unchanged.
Message NewTextMessage(std::string_view role, std::string_view text);
// One reasoning part (visibility "visible" when empty); no parts for empty text.
Message NewReasoningMessage(std::string_view role, std::string_view text,
                            std::string_view visibility);
// A tool_result part whose content is one json part holding the encoding of
// `result` (null encodes as null; an unencodable value leaves it empty).
Part NewToolResultJSONPart(std::string_view tool_use_id, std::string_view tool_name,
                           const base::Json& result, bool is_error);
// Text parts and inline image media parts as user-input items; others skipped.
std::vector<ContentPart> ContentPartsFromParts(const std::vector<Part>& parts);
// One part per item: "image" becomes inline image media, anything else text.
Message MessageFromContentParts(std::string_view role, const std::vector<ContentPart>& parts);
// The user message of a prompt with attachments; the separate text is dropped
// when an attached text item already carries the prompt.
Message MessageFromTextAndContentParts(std::string_view role, std::string_view text,
                                       const std::vector<ContentPart>& parts);
// A text part (when the trimmed text is non-empty) then one tool_use per call.
Message MessageFromToolCalls(std::string_view role, const std::vector<ToolCall>& calls,
                             std::string_view text);
// An assistant message: reasoning, text, then one tool_use part per call;
// blank texts give no part.
Message MessageFromAssistantParts(std::string_view text, std::string_view reasoning,
                                  const std::vector<ToolCall>& calls);

// ---------------------------------------------------------------------------
// Deep copies (empty lists, maps and raw values stay empty)

Message CloneMessage(const Message& message);
std::vector<Message> CloneMessages(const std::vector<Message>& messages);
std::vector<Part> CloneParts(const std::vector<Part>& parts);

// ---------------------------------------------------------------------------
// JSON form. Keys are left out when empty unless the record says otherwise;
// decoding ignores unknown keys and matches keys case-insensitively. Raw
// values are read back as the compact text of the decoded value (parse with
// JsonParseOptions::keep_number_text to keep numbers digit for digit).
// Raw text that is not valid JSON is written as null.

base::Json ToJson(const MessageOrigin& v);
base::Json ToJson(const ReplayMeta& v);
base::Json ToJson(const TextPart& v);
base::Json ToJson(const ReasoningPart& v);
base::Json ToJson(const ToolUsePart& v);
base::Json ToJson(const ToolResultPart& v);
base::Json ToJson(const MediaSource& v);
base::Json ToJson(const MediaPart& v);
base::Json ToJson(const JSONPart& v);
base::Json ToJson(const FileRefPart& v);
base::Json ToJson(const Part& v);
base::Json ToJson(const ToolCall& v);
base::Json ToJson(const ToolResponse& v);
base::Json ToJson(const ContentPart& v);
base::Json ToJson(const Message& v);

base::Status FromJson(const base::Json& json, MessageOrigin& out);
base::Status FromJson(const base::Json& json, ReplayMeta& out);
base::Status FromJson(const base::Json& json, TextPart& out);
base::Status FromJson(const base::Json& json, ReasoningPart& out);
base::Status FromJson(const base::Json& json, ToolUsePart& out);
base::Status FromJson(const base::Json& json, ToolResultPart& out);
base::Status FromJson(const base::Json& json, MediaSource& out);
base::Status FromJson(const base::Json& json, MediaPart& out);
base::Status FromJson(const base::Json& json, JSONPart& out);
base::Status FromJson(const base::Json& json, FileRefPart& out);
base::Status FromJson(const base::Json& json, Part& out);
base::Status FromJson(const base::Json& json, ToolCall& out);
base::Status FromJson(const base::Json& json, ToolResponse& out);
base::Status FromJson(const base::Json& json, ContentPart& out);
base::Status FromJson(const base::Json& json, Message& out);

}  // namespace nuvrel::sdk::model
