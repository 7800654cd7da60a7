#pragma once
// Pieces of the turns run by a session's external ACP controller.

#include <memory>
#include <string>

#include "base/errors/errors.h"
#include "sdk/controller/controller.h"
#include "sdk/runtime/runtime.h"

namespace nuvrel::sdk::runtime::local {

// The back end holds no live controller for the session (after a restart).
bool isMissingACPControllerRun(const base::Error& err);

// Hands the controller's permission requests to the run's approver (none:
// an empty answer). The tool is shown as "<agent>:<claimed name>" so that
// the agent's own name never passes for one of ours.
std::shared_ptr<controller::ApprovalRequester> newControllerApprovalRequester(
    std::shared_ptr<runtime::ApprovalRequester> requester, const session::SessionRef& ref,
    const session::Session& session, std::string run_id, std::string turn_id);

}  // namespace nuvrel::sdk::runtime::local
