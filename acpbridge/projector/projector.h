#pragma once
// Turns one session event into the ACP messages that show it to a client:
// session updates, or one permission request. Pure: no state, no store, the
// event is never changed.

#include <optional>
#include <string_view>
#include <vector>

#include "acp/schema/prompt.h"
#include "acp/schema/update.h"
#include "base/errors/errors.h"
#include "base/json/json.h"
#include "base/json/json_map.h"
#include "sdk/session/session.h"

namespace nuvrel::acpbridge::projector {

// "acpbridge/projector: approval or tool update missing tool call id"
extern const base::Error ErrMissingToolCallID;

class Projector {
 public:
  virtual ~Projector() = default;
  // Nothing for a null event or a permission request; the permission road's
  // error is passed on.
  virtual base::Result<std::vector<acp::schema::Update>> ProjectEvent(
      const sdk::session::Event* event) const = 0;
  virtual base::Result<std::vector<acp::schema::SessionNotification>> ProjectNotifications(
      const sdk::session::Event* event) const = 0;
  // None when the event carries no approval.
  virtual base::Result<std::optional<acp::schema::RequestPermissionRequest>>
  ProjectPermissionRequest(const sdk::session::Event* event) const = 0;
};

class EventProjector : public Projector {
 public:
  base::Result<std::vector<acp::schema::Update>> ProjectEvent(
      const sdk::session::Event* event) const override;
  base::Result<std::vector<acp::schema::SessionNotification>> ProjectNotifications(
      const sdk::session::Event* event) const override;
  base::Result<std::optional<acp::schema::RequestPermissionRequest>> ProjectPermissionRequest(
      const sdk::session::Event* event) const override;
};

// The tool a tool call event is about. A stored call's protocol record names
// its ACP kind ("execute"); the runtime keeps the tool's own name in _meta
// (nuvrel.runtime.tool.name), which wins.
std::string ToolNameForEvent(const sdk::session::Event& event);

// A stored status in the client's words: its own four ("pending",
// "in_progress", "completed", "failed") in any case, "running" →
// "in_progress", "canceled" → "failed"; empty for any other value, which
// leaves the status out.
std::string ACPToolStatus(std::string_view status);

// The trimmed text decoded when it is a JSON object; else none.
std::optional<base::Json> ParseObject(std::string_view text);

// A shallow copy of `base` with every key of `extra` set over it; `base`
// unchanged when `extra` is empty.
base::JSONMap MergeMeta(const base::JSONMap& base, const base::JSONMap& extra);

// The terminal a BASH or SPAWN call shows: a terminal content item and
// "terminal_info" (id, and the call's working directory when known) in _meta.
void WithDisplayTerminal(std::string_view tool_name, const base::Json& raw_input,
                         acp::schema::ToolCall& call);

// The first output of a SPAWN call's terminal, as a "terminal_output" _meta
// update; none for other tools.
std::optional<acp::schema::ToolCallUpdate> DisplayTerminalInitialOutputUpdate(
    std::string_view tool_call_id, std::string_view tool_name, const base::Json& raw_input);

}  // namespace nuvrel::acpbridge::projector
