#pragma once
// The pieces of the task-backed BASH, SPAWN and TASK tools that the turn's
// tool list and the tests reach: argument readers, the sandbox a BASH tool
// runs on, and the requester through which a sub-agent asks its parent run
// to approve one of its tool calls.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/errors.h"
#include "base/json/json.h"
#include "base/json/json_map.h"
#include "sdk/runtime/runtime.h"
#include "sdk/sandbox/sandbox.h"
#include "sdk/session/session.h"
#include "sdk/subagent/subagent.h"
#include "sdk/tool/tool.h"

namespace nuvrel::sdk::runtime::local {

class permissionGrantStore;

// The call's input as one JSON object: blank or null give an empty object;
// anything else that is not an object is the decoder's error.
base::Result<base::Json> decodeJSONMap(std::string_view input);
// How long a task tool waits, in milliseconds: `yield_time_ms` when it is a
// number (truncated toward zero), else `fallback`; never below 0.
std::int64_t taskToolYieldMillis(const base::Json& args, std::int64_t fallback);
// The trimmed text under `key`; none when absent or not text.
std::optional<std::string> stringArg(const base::Json& args, std::string_view key);
// "tool: arg %q is not supported" for the first key not allowed.
base::Status rejectUnknownArgs(const base::Json& args, const std::vector<std::string>& allowed);
// The policy gate's "sandbox_constraints" entry, normalised; empty when it
// is missing or unreadable.
sandbox::Constraints constraintsFromMetadata(const base::JSONMap& metadata);
// The sandbox the tool runs commands on, when it has one.
std::shared_ptr<sandbox::Runtime> sandboxRuntimeFromTool(const std::shared_ptr<tool::Tool>& tool);
// Turns a child's permission request into one of the parent run; none
// without a run requester (the runner then decides alone).
std::shared_ptr<subagent::ApprovalRequester> newSubagentApprovalRequester(
    std::shared_ptr<runtime::ApprovalRequester> requester, const session::Session& session,
    const session::SessionRef& ref);
// The runtime's request_permissions tool for one turn.
std::shared_ptr<tool::Tool> runtimeRequestPermissionsTool(
    const session::SessionRef& ref, const session::Session& session, std::string_view mode,
    std::shared_ptr<runtime::ApprovalRequester> requester, std::string_view run_id,
    std::string_view turn_id, std::shared_ptr<permissionGrantStore> grants);

}  // namespace nuvrel::sdk::runtime::local
