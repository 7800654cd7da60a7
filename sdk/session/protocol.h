#pragma once
// The ACP-shaped payload of a session event: the only part of an event's
// content that is stored. Three fields are stored (method, update, permission
// request); the typed views beside them are derived by normalisation and are
// rebuilt whenever a payload is copied or decoded.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/box/box.h"
#include "base/errors/errors.h"
#include "base/json/json.h"
#include "base/json/json_map.h"

namespace nuvrel::sdk::session {

// Methods an event payload carries.
inline constexpr char kMethodSessionUpdate[] = "session/update";
inline constexpr char kMethodRequestPermission[] = "session/request_permission";
inline constexpr char kMethodHandoff[] = "nuvrel/handoff";
inline constexpr char kMethodLifecycle[] = "nuvrel/lifecycle";
inline constexpr char kMethodParticipant[] = "nuvrel/participant";
inline constexpr char kMethodContextCheckpoint[] = "nuvrel/context_checkpoint";

// Update kinds (ProtocolUpdate::SessionUpdate) with a meaning to this package.
inline constexpr char kUpdateUserMessageChunk[] = "user_message_chunk";
inline constexpr char kUpdateAgentMessageChunk[] = "agent_message_chunk";
inline constexpr char kUpdateAgentThoughtChunk[] = "agent_thought_chunk";
inline constexpr char kUpdateToolCall[] = "tool_call";
inline constexpr char kUpdateToolCallUpdate[] = "tool_call_update";
inline constexpr char kUpdatePlan[] = "plan";
inline constexpr char kUpdateCompact[] = "compact";

struct ProtocolToolCallLocation {
  std::string Path{};
  std::optional<std::int64_t> Line{};  // written only when present

  friend bool operator==(const ProtocolToolCallLocation&,
                         const ProtocolToolCallLocation&) = default;
};

struct ProtocolPlanEntry {
  std::string Content{};
  std::string Status{};
  std::string Priority{};

  friend bool operator==(const ProtocolPlanEntry&, const ProtocolPlanEntry&) = default;
};

// An ACP session update; its JSON keys are ACP's camel case.
struct ProtocolUpdate {
  std::string SessionUpdate{};
  // Any JSON value (absent when null); text travels as {"type":"text","text":...}.
  base::JSONMap Content{};
  std::string ToolCallID{};
  std::string Title{};
  std::string Kind{};  // ACP tool kind, or the tool's name when the call has none
  std::string Status{};
  base::JSONMap RawInput{};
  base::JSONMap RawOutput{};
  std::vector<ProtocolToolCallLocation> Locations{};
  std::vector<ProtocolPlanEntry> Entries{};
  base::JSONMap Meta{};  // "_meta"

  friend bool operator==(const ProtocolUpdate&, const ProtocolUpdate&) = default;
};

// The typed tool-call view, and the tool call of a permission request.
struct ProtocolToolCall {
  std::string ID{};
  std::string Name{};
  std::string Kind{};
  std::string Title{};
  std::string Status{};
  base::JSONMap RawInput{};
  base::JSONMap RawOutput{};

  friend bool operator==(const ProtocolToolCall&, const ProtocolToolCall&) = default;
};

struct ProtocolApprovalOption {
  std::string ID{};
  std::string Name{};
  std::string Kind{};

  friend bool operator==(const ProtocolApprovalOption&, const ProtocolApprovalOption&) = default;
};

// An ACP permission request.
struct ProtocolApproval {
  ProtocolToolCall ToolCall{};
  std::vector<ProtocolApprovalOption> Options{};

  friend bool operator==(const ProtocolApproval&, const ProtocolApproval&) = default;
};

struct ProtocolPlan {
  std::vector<ProtocolPlanEntry> Entries{};

  friend bool operator==(const ProtocolPlan&, const ProtocolPlan&) = default;
};

struct ProtocolParticipant {
  std::string Action{};  // "attached", "detached", ...

  friend bool operator==(const ProtocolParticipant&, const ProtocolParticipant&) = default;
};

struct ProtocolHandoff {
  std::string Phase{};

  friend bool operator==(const ProtocolHandoff&, const ProtocolHandoff&) = default;
};

struct EventProtocol {
  // Stored.
  std::string Method{};
  base::Box<ProtocolUpdate> Update{};
  base::Box<ProtocolApproval> Permission{};
  // Views, never stored. After normalisation Approval equals Permission.
  std::string UpdateType{};
  base::Box<ProtocolToolCall> ToolCall{};
  base::Box<ProtocolPlan> Plan{};
  base::Box<ProtocolApproval> Approval{};
  base::Box<ProtocolParticipant> Participant{};
  base::Box<ProtocolHandoff> Handoff{};

  friend bool operator==(const EventProtocol&, const EventProtocol&) = default;
};

// Normalises a payload: texts trimmed, a missing update derived from the
// tool-call, plan, participant or handoff view, the method defaulted, and the
// views rebuilt from the update and the permission request.
EventProtocol CloneEventProtocol(const EventProtocol& protocol);
// The same, made of the payload given rather than of a copy.
EventProtocol NormalizeEventProtocol(EventProtocol protocol);

// The text object ACP content carries: {"type":"text","text":text}.
base::Json TextContentObject(std::string_view text);

// The text of ACP content: a text object's "text" (else its "content"), the
// non-empty texts of a list joined by "\n", or a plain string.
std::string TextFromProtocolContent(const base::Json& content);

// JSON form. An EventProtocol is normalised before it is written, and
// normalised again after it is read, so its views come back but the
// participant and handoff views do not (their method and update do). Keys are
// left out when empty, except ProtocolApproval's "tool_call"; maps are written
// with sorted keys. A failed decode leaves `out` as it was.
base::Json ToJson(const ProtocolToolCallLocation& v);
base::Json ToJson(const ProtocolPlanEntry& v);
base::Json ToJson(const ProtocolUpdate& v);
base::Json ToJson(const ProtocolToolCall& v);
base::Json ToJson(const ProtocolApprovalOption& v);
base::Json ToJson(const ProtocolApproval& v);
base::Json ToJson(const EventProtocol& v);

base::Status FromJson(const base::Json& json, ProtocolToolCallLocation& out);
base::Status FromJson(const base::Json& json, ProtocolPlanEntry& out);
base::Status FromJson(const base::Json& json, ProtocolUpdate& out);
base::Status FromJson(const base::Json& json, ProtocolToolCall& out);
base::Status FromJson(const base::Json& json, ProtocolApprovalOption& out);
base::Status FromJson(const base::Json& json, ProtocolApproval& out);
base::Status FromJson(const base::Json& json, EventProtocol& out);

}  // namespace nuvrel::sdk::session
