/*
 * Declares the session records as plain aggregates with defaulted equality. Each is paired with a
 * ToJson that writes it as a JSON object and a FromJson that fills it and returns a status. Fields
 * marked as left out when empty are dropped on write, std::optional members are written only when
 * set, and MCPServerList keeps null apart from an empty list. The load and resume requests share
 * one field set, and the new, load and resume responses share the config-option, mode and model
 * triple, so session.cpp encodes each group with one template.
 */
#pragma once
// The records of the session methods: new, list, load, resume, close, and
// setting a mode, a model or a configuration option; with the mode, model and
// configuration-option states that their results carry.

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "acp/schema/protocol.h"
#include "base/errors/errors.h"
#include "base/json/json.h"
#include "base/json/json_map.h"

namespace nuvrel::acp::schema {

struct SessionMode {
  std::string ID{};
  std::string Name{};
  std::string Description{};  // left out when empty

  // Defaulted equality compares every member in declaration order, so two records are equal only
  // when all fields match, empty strings included.
  friend bool operator==(const SessionMode&, const SessionMode&) = default;
};

struct SessionModeState {
  std::vector<SessionMode> AvailableModes{};
  // Always written, even when empty.
  std::string CurrentModeID{};

  friend bool operator==(const SessionModeState&, const SessionModeState&) = default;
};

struct ModelInfo {
  std::string ModelID{};
  std::string Name{};
  std::string Description{};  // left out when empty

  friend bool operator==(const ModelInfo&, const ModelInfo&) = default;
};

struct SessionModelState {
  std::string CurrentModelID{};
  // Always written as an array, even when empty.
  std::vector<ModelInfo> AvailableModels{};

  friend bool operator==(const SessionModelState&, const SessionModelState&) = default;
};

struct SessionConfigSelectOption {
  std::string Value{};
  std::string Name{};
  std::string Description{};  // left out when empty

  friend bool operator==(const SessionConfigSelectOption&,
                         const SessionConfigSelectOption&) = default;
};

struct SessionConfigOption {
  std::string Type{};
  std::string ID{};
  std::string Name{};
  std::string Description{};                         // left out when empty
  std::string Category{};                            // left out when empty
  // Holds any JSON value; the round-trip rows store a string for a select option and a boolean for
  // a boolean option.
  base::JSONMap CurrentValue{};                      // any value; null when absent
  // The boolean option in the round-trip rows has no options key, so this stays empty for it.
  std::vector<SessionConfigSelectOption> Options{};  // left out when empty

  friend bool operator==(const SessionConfigOption&, const SessionConfigOption&) = default;
};

// The MCP server list of new, load and resume: unset (never filled) is written
// as null, an empty list as []; each server is kept as raw JSON.
using MCPServerList = std::optional<std::vector<RawJson>>;

struct NewSessionRequest {
  std::string CWD{};
  // Unset and empty are different values, written as null and [] respectively.
  MCPServerList MCPServers{};

  friend bool operator==(const NewSessionRequest&, const NewSessionRequest&) = default;
};

struct NewSessionResponse {
  std::string SessionID{};
  std::vector<SessionConfigOption> ConfigOptions{};  // left out when empty
  // Absent when the optional is empty; a set state is written whole, even with no modes and an
  // empty current id.
  std::optional<SessionModeState> Modes{};
  std::optional<SessionModelState> Models{};

  friend bool operator==(const NewSessionResponse&, const NewSessionResponse&) = default;
};

struct SessionListRequest {
  std::string Cursor{};  // left out when empty
  std::string CWD{};     // left out when empty

  friend bool operator==(const SessionListRequest&, const SessionListRequest&) = default;
};

// One entry of a list result; only SessionID is always written.
struct SessionSummary {
  std::string SessionID{};
  std::string CWD{};        // left out when empty
  std::string Title{};      // left out when empty
  std::string UpdatedAt{};  // left out when empty

  friend bool operator==(const SessionSummary&, const SessionSummary&) = default;
};

struct SessionListResponse {
  // Always written, even when empty.
  std::vector<SessionSummary> Sessions{};
  std::string NextCursor{};  // left out when empty

  friend bool operator==(const SessionListResponse&, const SessionListResponse&) = default;
};

struct LoadSessionRequest {
  std::string SessionID{};
  // Written even when empty, unlike the cwd of SessionListRequest.
  std::string CWD{};
  MCPServerList MCPServers{};

  friend bool operator==(const LoadSessionRequest&, const LoadSessionRequest&) = default;
};

struct ResumeSessionRequest {
  std::string SessionID{};
  std::string CWD{};
  MCPServerList MCPServers{};

  friend bool operator==(const ResumeSessionRequest&, const ResumeSessionRequest&) = default;
};

// Has no session id; the triple is the whole record, so a default value writes {}.
struct LoadSessionResponse {
  std::vector<SessionConfigOption> ConfigOptions{};  // left out when empty
  std::optional<SessionModeState> Modes{};
  std::optional<SessionModelState> Models{};

  friend bool operator==(const LoadSessionResponse&, const LoadSessionResponse&) = default;
};

struct ResumeSessionResponse {
  std::vector<SessionConfigOption> ConfigOptions{};  // left out when empty
  std::optional<SessionModeState> Modes{};
  std::optional<SessionModelState> Models{};

  friend bool operator==(const ResumeSessionResponse&, const ResumeSessionResponse&) = default;
};

struct CloseSessionRequest {
  std::string SessionID{};

  friend bool operator==(const CloseSessionRequest&, const CloseSessionRequest&) = default;
};

struct SetSessionModeRequest {
  std::string SessionID{};
  std::string ModeID{};

  friend bool operator==(const SetSessionModeRequest&, const SetSessionModeRequest&) = default;
};

struct SetSessionModelRequest {
  std::string SessionID{};
  std::string ModelID{};

  friend bool operator==(const SetSessionModelRequest&, const SetSessionModelRequest&) = default;
};

struct SetSessionConfigOptionRequest {
  std::string SessionID{};
  std::string ConfigID{};
  std::string Type{};           // left out when empty
  // Always written, unlike Type; the round-trip row stores a nested object here.
  base::JSONMap Value{};        // any value; null when absent

  friend bool operator==(const SetSessionConfigOptionRequest&,
                         const SetSessionConfigOptionRequest&) = default;
};

// The session's options after the change.
struct SetSessionConfigOptionResponse {
  // Always written, even when empty, unlike the ConfigOptions of the new, load and resume
  // responses.
  std::vector<SessionConfigOption> ConfigOptions{};

  friend bool operator==(const SetSessionConfigOptionResponse&,
                         const SetSessionConfigOptionResponse&) = default;
};

// Each ToJson returns a JSON object with its keys in a fixed order, which the round-trip test
// compares byte for byte.
base::Json ToJson(const SessionMode& v);
base::Json ToJson(const SessionModeState& v);
base::Json ToJson(const ModelInfo& v);
base::Json ToJson(const SessionModelState& v);
base::Json ToJson(const SessionConfigSelectOption& v);
base::Json ToJson(const SessionConfigOption& v);
base::Json ToJson(const NewSessionRequest& v);
base::Json ToJson(const NewSessionResponse& v);
base::Json ToJson(const SessionListRequest& v);
base::Json ToJson(const SessionSummary& v);
base::Json ToJson(const SessionListResponse& v);
base::Json ToJson(const LoadSessionRequest& v);
base::Json ToJson(const ResumeSessionRequest& v);
base::Json ToJson(const LoadSessionResponse& v);
base::Json ToJson(const ResumeSessionResponse& v);
base::Json ToJson(const CloseSessionRequest& v);
base::Json ToJson(const SetSessionModeRequest& v);
base::Json ToJson(const SetSessionModelRequest& v);
base::Json ToJson(const SetSessionConfigOptionRequest& v);
base::Json ToJson(const SetSessionConfigOptionResponse& v);

// Each FromJson fills out through base::DecodeRecord and returns its status; the round-trip test
// calls them on default-built records.
base::Status FromJson(const base::Json& json, SessionMode& out);
base::Status FromJson(const base::Json& json, SessionModeState& out);
base::Status FromJson(const base::Json& json, ModelInfo& out);
base::Status FromJson(const base::Json& json, SessionModelState& out);
base::Status FromJson(const base::Json& json, SessionConfigSelectOption& out);
base::Status FromJson(const base::Json& json, SessionConfigOption& out);
base::Status FromJson(const base::Json& json, NewSessionRequest& out);
base::Status FromJson(const base::Json& json, NewSessionResponse& out);
base::Status FromJson(const base::Json& json, SessionListRequest& out);
base::Status FromJson(const base::Json& json, SessionSummary& out);
base::Status FromJson(const base::Json& json, SessionListResponse& out);
base::Status FromJson(const base::Json& json, LoadSessionRequest& out);
base::Status FromJson(const base::Json& json, ResumeSessionRequest& out);
base::Status FromJson(const base::Json& json, LoadSessionResponse& out);
base::Status FromJson(const base::Json& json, ResumeSessionResponse& out);
base::Status FromJson(const base::Json& json, CloseSessionRequest& out);
base::Status FromJson(const base::Json& json, SetSessionModeRequest& out);
base::Status FromJson(const base::Json& json, SetSessionModelRequest& out);
base::Status FromJson(const base::Json& json, SetSessionConfigOptionRequest& out);
base::Status FromJson(const base::Json& json, SetSessionConfigOptionResponse& out);

}  // namespace nuvrel::acp::schema
