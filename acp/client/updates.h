#pragma once
// The "session/update" notifications an external agent sends, decoded into
// typed records. The shared wire records are used where they fit; the three
// kinds whose free-form parts the owners read on their own terms have records
// of this package: chunks keep their content block as raw JSON, and the
// config option and available command updates keep what came.

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "acp/schema/session.h"
#include "acp/schema/update.h"
#include "base/errors/errors.h"
#include "base/json/json.h"
#include "base/json/json_map.h"

namespace nuvrel::acp::client {

// "user_message_chunk", "agent_message_chunk" or "agent_thought_chunk".
struct ContentChunk {
  std::string SessionUpdate{};
  schema::RawJson Content{};  // the content block as it came; empty when absent

  friend bool operator==(const ContentChunk&, const ContentChunk&) = default;
};

struct ConfigOptionUpdate {
  std::string SessionUpdate{};
  std::vector<schema::SessionConfigOption> ConfigOptions{};

  friend bool operator==(const ConfigOptionUpdate&, const ConfigOptionUpdate&) = default;
};

struct AvailableCommandsUpdate {
  std::string SessionUpdate{};
  std::vector<base::JSONMap> AvailableCommands{};  // objects with free keys

  friend bool operator==(const AvailableCommandsUpdate&, const AvailableCommandsUpdate&) = default;
};

// One decoded update; owners tell the kinds apart with std::get_if.
using Update = std::variant<schema::PlanUpdate, schema::ToolCall, schema::ToolCallUpdate,
                            ContentChunk, schema::CurrentModeUpdate, schema::SessionInfoUpdate,
                            ConfigOptionUpdate, AvailableCommandsUpdate>;

struct UpdateEnvelope {
  std::string SessionID{};  // trimmed
  client::Update Update{};
};

// The params of "session/update" as first read: the update is decoded later.
struct SessionNotification {
  std::string SessionID{};
  schema::RawJson Update{};  // empty when absent
};

// A text content block; owners read a chunk's content into it.
struct TextChunk {
  std::string Type{};
  std::string Text{};
};

base::Status FromJson(const base::Json& json, ContentChunk& out);
base::Status FromJson(const base::Json& json, ConfigOptionUpdate& out);
base::Status FromJson(const base::Json& json, AvailableCommandsUpdate& out);
base::Status FromJson(const base::Json& json, SessionNotification& out);
base::Status FromJson(const base::Json& json, TextChunk& out);

// Chooses the record by the update's `sessionUpdate` text and decodes the
// whole update into it. An unknown kind fails with
// "acp/client: unknown session update %q".
base::Result<Update> DecodeUpdate(std::string_view raw);

}  // namespace nuvrel::acp::client
