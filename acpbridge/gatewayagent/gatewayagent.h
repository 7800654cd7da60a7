#pragma once
// The ACP agent of `nuvrel acp`, built once over the local stack: turns run on
// the stack's runtime with the agent its resolver picks for the "acp"
// surface, and the stack's ACP surface answers for modes, options, models,
// commands and prompt capabilities.

#include <memory>

#include "acpbridge/agentruntime/agentruntime.h"
#include "app/gatewayapp/acp_surface.h"
#include "base/errors/errors.h"

namespace nuvrel::acpbridge::gatewayagent {

// The stack's dependency error as it is.
base::Result<std::shared_ptr<agentruntime::RuntimeAgent>> New(
    std::shared_ptr<app::gatewayapp::Stack> stack);

// The agent of a turn as the gateway's resolver makes it for `session` on
// the "acp" surface; the prompt's text plays no part. Error: "gatewayapp:
// resolver not available".
agentruntime::BuildAgentSpecFunc BuildAgentSpec(std::shared_ptr<gateway::core::Gateway> gateway);

}  // namespace nuvrel::acpbridge::gatewayagent
