#pragma once
// The pure parts of following a running task's output: the keys under which
// a SPAWN call is remembered as the parent of its task, and the input a TASK
// call that continues such a task shows under the SPAWN's panel.
// GatewayDriver::SubscribeStream builds on them.

#include <string>
#include <string_view>
#include <vector>

#include "base/json/json_map.h"
#include "gateway/core/stream_projection.h"

namespace nuvrel::tui::gatewaydriver {

// How many output events a live subscription holds while the UI lags.
inline constexpr std::size_t kStreamQueueSize = 32;

// Zero, one or two keys, the task's first: the session id (the request's
// session, else the stream's), "task" and the task id, then the session id,
// "terminal" and the terminal id, each joined by a NUL byte. Blank ids give
// no key.
std::vector<std::string> terminalStreamParentKeys(const gateway::core::StreamRequest& request);

// The SPAWN's input (a copy, or an empty object) with "prompt" set to the
// text a TASK "write" sends and "task_id" set to the TASK's task id, or
// `task_id` when it names none.
base::JSONMap taskContinuationRawInput(const base::JSONMap& parent_input,
                                       const base::JSONMap& task_input, std::string_view task_id);

}  // namespace nuvrel::tui::gatewaydriver
