#pragma once
// The records of "initialize" and "authenticate".

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "acp/schema/protocol.h"
#include "base/errors/errors.h"
#include "base/json/json.h"
#include "base/json/json_map.h"

namespace nuvrel::acp::schema {

struct Implementation {
  std::string Name{};
  std::string Title{};  // left out when empty
  std::string Version{};

  friend bool operator==(const Implementation&, const Implementation&) = default;
};

struct MCPCapabilities {
  bool HTTP = false;
  bool SSE = false;

  friend bool operator==(const MCPCapabilities&, const MCPCapabilities&) = default;
};

struct PromptCapabilities {
  bool Audio = false;
  bool EmbeddedContext = false;
  bool Image = false;

  friend bool operator==(const PromptCapabilities&, const PromptCapabilities&) = default;
};

// The two nested capability records are always written whole, even when every
// flag is false.
struct AgentCapabilities {
  base::JSONMap Auth{};  // free keys; left out when empty
  bool LoadSession = false;
  schema::MCPCapabilities MCPCapabilities{};
  schema::PromptCapabilities PromptCapabilities{};
  // Optional session methods by name ("list", "resume", ...), each with its
  // raw value; left out when empty.
  std::map<std::string, RawJson> SessionCapabilities{};

  friend bool operator==(const AgentCapabilities&, const AgentCapabilities&) = default;
};

struct InitializeRequest {
  std::int64_t ProtocolVersion = 0;
  base::JSONMap ClientCapabilities{};  // free keys, any values; left out when empty
  std::optional<Implementation> ClientInfo{};

  friend bool operator==(const InitializeRequest&, const InitializeRequest&) = default;
};

struct InitializeResponse {
  std::int64_t ProtocolVersion = 0;
  schema::AgentCapabilities AgentCapabilities{};
  std::optional<Implementation> AgentInfo{};
  std::vector<RawJson> AuthMethods{};  // left out when empty

  friend bool operator==(const InitializeResponse&, const InitializeResponse&) = default;
};

struct AuthenticateRequest {
  std::string MethodID{};

  friend bool operator==(const AuthenticateRequest&, const AuthenticateRequest&) = default;
};

base::Json ToJson(const Implementation& v);
base::Json ToJson(const MCPCapabilities& v);
base::Json ToJson(const PromptCapabilities& v);
base::Json ToJson(const AgentCapabilities& v);
base::Json ToJson(const InitializeRequest& v);
base::Json ToJson(const InitializeResponse& v);
base::Json ToJson(const AuthenticateRequest& v);

base::Status FromJson(const base::Json& json, Implementation& out);
base::Status FromJson(const base::Json& json, MCPCapabilities& out);
base::Status FromJson(const base::Json& json, PromptCapabilities& out);
base::Status FromJson(const base::Json& json, AgentCapabilities& out);
base::Status FromJson(const base::Json& json, InitializeRequest& out);
base::Status FromJson(const base::Json& json, InitializeResponse& out);
base::Status FromJson(const base::Json& json, AuthenticateRequest& out);

}  // namespace nuvrel::acp::schema
