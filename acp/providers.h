#pragma once
// The parts an Agent is assembled from. The server never calls them; an agent
// implementation asks its providers for what a session's results carry. Those
// that answer for a stored session (modes, configuration options, models) are
// in acpbridge/providers. Operations that share a name with an adapter of
// agent.h have its signature, so one object can be both.

#include <memory>
#include <string_view>
#include <vector>

#include "acp/agent.h"
#include "acp/schema/initialization.h"
#include "acp/schema/session.h"
#include "acp/schema/update.h"
#include "base/context/context.h"
#include "base/errors/errors.h"

namespace nuvrel::acp {

class CommandProvider {
 public:
  virtual ~CommandProvider() = default;
  virtual base::Result<std::vector<schema::AvailableCommand>> AvailableCommands(
      const base::Context& ctx, std::string_view session_id) = 0;
};

class PromptCapabilitiesProvider {
 public:
  virtual ~PromptCapabilitiesProvider() = default;
  virtual base::Result<schema::PromptCapabilities> PromptCapabilities(const base::Context& ctx) = 0;
};

class SessionLoader {
 public:
  virtual ~SessionLoader() = default;
  virtual base::Result<schema::LoadSessionResponse> LoadSession(
      const base::Context& ctx, const schema::LoadSessionRequest& request,
      std::shared_ptr<PromptCallbacks> callbacks) = 0;
};

}  // namespace nuvrel::acp
