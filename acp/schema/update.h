#pragma once
// The session updates that "session/update" carries: seven variant records,
// each holding its own `sessionUpdate` text as data, and `Update`, which holds
// any one of them. A variant's builder sets `SessionUpdate` to the text of its
// kind (kUpdateToolCall, ...; a ContentChunk takes one of the three chunk
// kinds); readers get back whatever text was received.

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "acp/schema/protocol.h"
#include "base/errors/errors.h"
#include "base/json/json.h"
#include "base/json/json_map.h"

namespace nuvrel::acp::schema {

// "user_message_chunk", "agent_message_chunk" or "agent_thought_chunk".
struct ContentChunk {
  std::string SessionUpdate{};
  base::JSONMap Content{};  // one content block, any value; null when absent

  friend bool operator==(const ContentChunk&, const ContentChunk&) = default;
};

struct ToolCallContent {
  std::string Type{};             // "content" or "terminal"
  base::JSONMap Content{};        // for "content": one content block; left out when absent
  std::string TerminalID{};       // for "terminal"; left out when empty

  friend bool operator==(const ToolCallContent&, const ToolCallContent&) = default;
};

struct ToolCallLocation {
  std::string Path{};
  std::optional<std::int64_t> Line{};  // written when set, 0 included

  friend bool operator==(const ToolCallLocation&, const ToolCallLocation&) = default;
};

// A new tool call. Kind and status are free text; `Meta` is `_meta`.
struct ToolCall {
  std::string SessionUpdate{};
  std::string ToolCallID{};
  std::string Title{};
  std::string Kind{};                         // left out when empty
  std::string Status{};                       // left out when empty
  base::JSONMap RawInput{};                   // any value; left out when absent
  base::JSONMap RawOutput{};                  // any value; left out when absent
  std::vector<ToolCallContent> Content{};     // left out when empty
  std::vector<ToolCallLocation> Locations{};  // left out when empty
  base::JSONMap Meta{};                       // free keys; left out when empty
  // Write rawInput / rawOutput as null when absent, so the client sees that
  // the call has no input or output rather than that it is not told.
  bool NullRawInput = false;
  bool NullRawOutput = false;

  friend bool operator==(const ToolCall&, const ToolCall&) = default;
};

// A change to a tool call: only what is set changes it, so title, kind and
// status are written whenever set, "" included. Also the tool call of a
// permission request, where `sessionUpdate` is written as the builder set it.
struct ToolCallUpdate {
  std::string SessionUpdate{};
  std::string ToolCallID{};
  std::optional<std::string> Title{};
  std::optional<std::string> Kind{};
  std::optional<std::string> Status{};
  base::JSONMap RawInput{};
  base::JSONMap RawOutput{};
  std::vector<ToolCallContent> Content{};
  std::vector<ToolCallLocation> Locations{};
  base::JSONMap Meta{};
  bool NullRawInput = false;  // as for ToolCall
  bool NullRawOutput = false;

  friend bool operator==(const ToolCallUpdate&, const ToolCallUpdate&) = default;
};

// Status and priority are free text, always written.
struct PlanEntry {
  std::string Content{};
  std::string Status{};
  std::string Priority{};

  friend bool operator==(const PlanEntry&, const PlanEntry&) = default;
};

struct PlanUpdate {
  std::string SessionUpdate{};
  std::vector<PlanEntry> Entries{};

  friend bool operator==(const PlanUpdate&, const PlanUpdate&) = default;
};

struct CurrentModeUpdate {
  std::string SessionUpdate{};
  std::string CurrentModeID{};

  friend bool operator==(const CurrentModeUpdate&, const CurrentModeUpdate&) = default;
};

struct SessionInfoUpdate {
  std::string SessionUpdate{};
  std::optional<std::string> Title{};
  std::optional<std::string> UpdatedAt{};

  friend bool operator==(const SessionInfoUpdate&, const SessionInfoUpdate&) = default;
};

struct AvailableCommandInput {
  std::string Hint{};  // left out when empty

  friend bool operator==(const AvailableCommandInput&, const AvailableCommandInput&) = default;
};

struct AvailableCommand {
  std::string Name{};
  std::string Description{};  // left out when empty
  // Always written: null for a command that takes no input.
  std::optional<AvailableCommandInput> Input{};

  friend bool operator==(const AvailableCommand&, const AvailableCommand&) = default;
};

struct AvailableCommandsUpdate {
  std::string SessionUpdate{};
  std::vector<AvailableCommand> AvailableCommands{};

  friend bool operator==(const AvailableCommandsUpdate&, const AvailableCommandsUpdate&) = default;
};

// Any one of the seven variants. The set is closed: "config_option_update" is
// read by the client into a record of its own.
class Update {
 public:
  using Variant = std::variant<ContentChunk, ToolCall, ToolCallUpdate, PlanUpdate,
                               CurrentModeUpdate, SessionInfoUpdate, AvailableCommandsUpdate>;

  Update() = default;
  // Implicit, so a variant record can stand wherever an Update is expected.
  template <typename T>
  requires std::is_constructible_v<Variant, T&&> Update(T&& value)
      : value_(std::forward<T>(value)) {}  // NOLINT

  // The variant's `sessionUpdate` text as stored.
  const std::string& SessionUpdateType() const;

  // The variant if it is a T, else null.
  template <typename T>
  const T* As() const {
    return std::get_if<T>(&value_);
  }
  const Variant& Value() const { return value_; }

  friend bool operator==(const Update&, const Update&) = default;

 private:
  Variant value_;
};

base::Json ToJson(const ContentChunk& v);
base::Json ToJson(const ToolCallContent& v);
base::Json ToJson(const ToolCallLocation& v);
base::Json ToJson(const ToolCall& v);
base::Json ToJson(const ToolCallUpdate& v);
base::Json ToJson(const PlanEntry& v);
base::Json ToJson(const PlanUpdate& v);
base::Json ToJson(const CurrentModeUpdate& v);
base::Json ToJson(const SessionInfoUpdate& v);
base::Json ToJson(const AvailableCommandInput& v);
base::Json ToJson(const AvailableCommand& v);
base::Json ToJson(const AvailableCommandsUpdate& v);
// The variant's own keys, `sessionUpdate` first.
base::Json ToJson(const Update& v);

base::Status FromJson(const base::Json& json, ContentChunk& out);
base::Status FromJson(const base::Json& json, ToolCallContent& out);
base::Status FromJson(const base::Json& json, ToolCallLocation& out);
base::Status FromJson(const base::Json& json, ToolCall& out);
base::Status FromJson(const base::Json& json, ToolCallUpdate& out);
base::Status FromJson(const base::Json& json, PlanEntry& out);
base::Status FromJson(const base::Json& json, PlanUpdate& out);
base::Status FromJson(const base::Json& json, CurrentModeUpdate& out);
base::Status FromJson(const base::Json& json, SessionInfoUpdate& out);
base::Status FromJson(const base::Json& json, AvailableCommandInput& out);
base::Status FromJson(const base::Json& json, AvailableCommand& out);
base::Status FromJson(const base::Json& json, AvailableCommandsUpdate& out);
// Chooses the variant by the exact `sessionUpdate` text; any other text fails
// with "acp/schema: unknown session update %q".
base::Status FromJson(const base::Json& json, Update& out);

}  // namespace nuvrel::acp::schema
