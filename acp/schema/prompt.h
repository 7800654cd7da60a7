#pragma once
// The records of a prompt turn: the prompt and its result, cancellation, the
// "session/update" notification, the permission request with its options and
// outcome, and the two content blocks with records of their own.

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "acp/schema/protocol.h"
#include "acp/schema/update.h"
#include "base/errors/errors.h"
#include "base/json/json.h"

namespace nuvrel::acp::schema {

struct PromptRequest {
  std::string SessionID{};
  std::optional<std::string> MessageID{};
  // Content blocks of every kind, each kept as raw JSON.
  std::vector<RawJson> Prompt{};

  friend bool operator==(const PromptRequest&, const PromptRequest&) = default;
};

struct PromptResponse {
  std::string StopReason{};

  friend bool operator==(const PromptResponse&, const PromptResponse&) = default;
};

struct CancelNotification {
  std::string SessionID{};

  friend bool operator==(const CancelNotification&, const CancelNotification&) = default;
};

struct SessionNotification {
  std::string SessionID{};
  // Written with the variant's own keys; null when unset.
  std::optional<schema::Update> Update{};

  friend bool operator==(const SessionNotification&, const SessionNotification&) = default;
};

struct PermissionOption {
  std::string OptionID{};
  std::string Name{};
  std::string Kind{};

  friend bool operator==(const PermissionOption&, const PermissionOption&) = default;
};

struct RequestPermissionRequest {
  std::string SessionID{};
  ToolCallUpdate ToolCall{};
  std::vector<PermissionOption> Options{};

  friend bool operator==(const RequestPermissionRequest&,
                         const RequestPermissionRequest&) = default;
};

struct PermissionOutcome {
  std::string Outcome{};
  std::string OptionID{};  // left out when empty

  friend bool operator==(const PermissionOutcome&, const PermissionOutcome&) = default;
};

struct RequestPermissionResponse {
  PermissionOutcome Outcome{};

  friend bool operator==(const RequestPermissionResponse&,
                         const RequestPermissionResponse&) = default;
};

// {"type":"text","text":...}; the builder sets Type to kContentText.
struct TextContent {
  std::string Type{};
  std::string Text{};

  friend bool operator==(const TextContent&, const TextContent&) = default;
};

struct ImageContent {
  std::string Type{};
  std::string MimeType{};  // left out when empty
  std::string Data{};      // base64; left out when empty
  std::string Name{};      // left out when empty
  std::string URI{};       // left out when empty

  friend bool operator==(const ImageContent&, const ImageContent&) = default;
};

base::Json ToJson(const PromptRequest& v);
base::Json ToJson(const PromptResponse& v);
base::Json ToJson(const CancelNotification& v);
base::Json ToJson(const SessionNotification& v);
base::Json ToJson(const PermissionOption& v);
base::Json ToJson(const RequestPermissionRequest& v);
base::Json ToJson(const PermissionOutcome& v);
base::Json ToJson(const RequestPermissionResponse& v);
base::Json ToJson(const TextContent& v);
base::Json ToJson(const ImageContent& v);

base::Status FromJson(const base::Json& json, PromptRequest& out);
base::Status FromJson(const base::Json& json, PromptResponse& out);
base::Status FromJson(const base::Json& json, CancelNotification& out);
// An update of an unknown kind fails the whole notification.
base::Status FromJson(const base::Json& json, SessionNotification& out);
base::Status FromJson(const base::Json& json, PermissionOption& out);
base::Status FromJson(const base::Json& json, RequestPermissionRequest& out);
base::Status FromJson(const base::Json& json, PermissionOutcome& out);
base::Status FromJson(const base::Json& json, RequestPermissionResponse& out);
base::Status FromJson(const base::Json& json, TextContent& out);
base::Status FromJson(const base::Json& json, ImageContent& out);

}  // namespace nuvrel::acp::schema
